// The pairing QR card: a code that a reader decodes back, its countdown and its expiry.

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <gtest/gtest.h>

#include "zuvo/testsupport/screen.h"
#include "zuvo/ui/widgets/qr.h"
#include "zuvo/ui/widgets/timing.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using screentest::Screen;
using screentest::Theme;
using test::waitUntil;

const QString kCode = "https://127.0.0.1:8443/j#v1.q3mJt0e3ZbQjV2yM8pS1xA";

// Time from a hand-moved clock and a short tick, for the length of a test.
struct ShortTicks {
    ManualClock clock;
    UiTiming saved = uiTiming();
    ShortTicks() {
        uiTiming().clock = clock.clock();
        uiTiming().qrTick = 20ms;
    }
    ~ShortTicks() { uiTiming() = saved; }
};

// Decodes the QR code in a picture.
ZXing::Result decode(const QImage& picture) {
    const QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
    const ZXing::ImageView view(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum,
                                int(grey.bytesPerLine()));
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    return ZXing::ReadBarcode(view, hints);
}

const QByteArray kCard = R"(
import QtQuick
import Zuvo.Widgets
Item {
    property int expiries: 0
    Row {
        anchors.centerIn: parent
        spacing: 24
        PairingQrCard { objectName: "live"; width: 260; code: liveCode; expiresAt: liveExpiry; caption: "Scan with your phone" }
        PairingQrCard { objectName: "expired"; width: 260; code: liveCode; expiresAt: pastExpiry; caption: "Scan with your phone"
                        expiredAction: function() { parent.parent.expiries++ } }
    }
    required property string liveCode
    required property real liveExpiry
    required property real pastExpiry
}
)";

TEST(PairingQrCardTest, LiveAndExpiredCards) {
    ShortTicks ticks;
    Screen screen({640, 420});
    const double now = double(ticks.clock.now());
    auto* root = screen.load(
        kCard,
        {{"liveCode", kCode}, {"liveExpiry", now + (5 * 60 + 7) * 1000.0 + 500}, {"pastExpiry", now - 1000}},
        Theme::phone);
    ASSERT_TRUE(root);
    const auto countdownOf = [&](const char* card) {
        for (auto* text : screen.findAll("pairingCountdown"))
            if (screen.item(card)->isAncestorOf(text)) return text->property("text").toString();
        return QString();
    };
    EXPECT_EQ(countdownOf("live"), "Code expires in 5:07");
    // Expired from the start: faded code and the expired line at once, the callback after one tick,
    // and no more ticks afterwards.
    EXPECT_EQ(countdownOf("expired"), "This code expired");
    QQuickItem* fadedQr = nullptr;
    for (auto* qr : screen.findAll("pairingQr"))
        if (screen.item("expired")->isAncestorOf(qr)) fadedQr = qr;
    ASSERT_TRUE(fadedQr);
    EXPECT_DOUBLE_EQ(fadedQr->opacity(), 0.15);
    ASSERT_TRUE(waitUntil([&] { return root->property("expiries").toInt() == 1; }));
    auto* countdowns = screen.item("expired")->findChild<PairingCountdown*>();
    ASSERT_TRUE(countdowns);
    EXPECT_FALSE(countdowns->ticking());
    test::spinFor(100ms);
    EXPECT_EQ(root->property("expiries").toInt(), 1);

    // The live card counts down with the clock, and expires like the other one.
    ticks.clock.advance(7s);
    ASSERT_TRUE(waitUntil([&] { return countdownOf("live") == "Code expires in 5:00"; }));
    const QImage image = screentest::checkScreen(screen, "qr-card", {"pairingCaption", "pairingCountdown"});

    // A reader gets the code back at level M from the live card's picture.
    QQuickItem* liveQr = nullptr;
    for (auto* qr : screen.findAll("pairingQr"))
        if (screen.item("live")->isAncestorOf(qr)) liveQr = qr;
    ASSERT_TRUE(liveQr);
    const QRect qrBox = Screen::boxOf(liveQr).adjusted(-16, -16, 16, 16);
    const auto result = decode(image.copy(qrBox));
    ASSERT_TRUE(result.isValid());
    EXPECT_EQ(QString::fromStdString(result.text()), kCode);
    EXPECT_EQ(result.ecLevel(), "M");

    ticks.clock.advance(10min);
    auto* liveCountdown = screen.item("live")->findChild<PairingCountdown*>();
    ASSERT_TRUE(waitUntil([&] { return !liveCountdown->ticking(); }));
    EXPECT_EQ(countdownOf("live"), "This code expired");
    EXPECT_DOUBLE_EQ(liveQr->opacity(), 0.15);
}

TEST(PairingQrCardTest, SymbolAndSizeOnTheTvTheme) {
    // Level M in the smallest version; square dark modules on white with no margin.
    const QImage symbol = qrImage(kCode);
    ASSERT_FALSE(symbol.isNull());
    // 48 bytes: more than version 3 holds at level M (42), so version 4.
    EXPECT_EQ(symbol.width(), 17 + 4 * 4);
    EXPECT_EQ(symbol.pixelColor(0, 0), QColor("#0B1230"));
    EXPECT_EQ(symbol.pixelColor(7, 7), QColor("white"));
    EXPECT_TRUE(qrImage(QString(3000, 'x')).isNull());

    ShortTicks ticks;
    Screen screen({960, 900});
    auto* root = screen.load(R"(
import QtQuick
import Zuvo.Widgets
PairingQrCard { code: "hello"; expiresAt: 0; caption: "Scan" }
)",
                             {}, Theme::tv);
    ASSERT_TRUE(root);
    auto* qr = screen.item("pairingQr");
    EXPECT_EQ(qr->width(), 440);
    EXPECT_EQ(qr->height(), 440);
    // Without a callback the card still stops ticking and keeps the expired look.
    auto* countdown = root->findChild<PairingCountdown*>();
    ASSERT_TRUE(waitUntil([&] { return !countdown->ticking(); }));
    EXPECT_TRUE(countdown->expired());
}

} // namespace
} // namespace zuvo
