// The TV's pairing screen: its state over scripted pairing runs (failures beside a new code, expiries,
// the confirmation and what follows it, the group lost during the confirmation), then the screen
// itself in the TV application over the in-process relay, with real devices scanning its code.

#include <QSignalSpy>

#include <QQmlContext>
#include <QQmlExpression>

#include <gtest/gtest.h>

#include "zuvo/app/web_address.h"
#include "zuvo/testsupport/shell.h"
#include "zuvo/ui/tv/pages.h"
#include "zuvo/ui/tv/pairing_screen.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/node_join.h"

// After the system's headers: ZXing's headers define a name that they use too.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using screentest::ShellFixture;
using screentest::Timings;
using test::waitUntil;

// Pairing runs as a test ends them.
struct ScriptedJoin : JoinDisplaySource {
    struct Run {
        QString code;
        Completion<JoinResult> result;
        bool cancelled = false;
    };
    std::vector<std::shared_ptr<Run>> runs;
    bool isPaired = false;

    JoinSession beginJoinDisplay() override {
        auto run = std::make_shared<Run>();
        run->code = QStringLiteral("code-%1").arg(runs.size() + 1);
        runs.push_back(run);
        JoinSession session;
        session.code = run->code;
        session.result = run->result;
        session.cancel = [run] {
            if (run->result.complete(JoinResult{JoinOutcome::cancelled, std::nullopt, std::nullopt, false}))
                run->cancelled = true;
        };
        return session;
    }
    bool paired() const override { return isPaired; }
    QString getAppAddress() const override { return QStringLiteral("relay.example:8443/get"); }

    // Ends the newest run.
    void end(JoinOutcome outcome, std::optional<QString> peer = std::nullopt) {
        std::optional<DeviceInfo> device;
        if (peer) device = DeviceInfo{QStringLiteral("peer-id"), *peer, DeviceKind::phone};
        runs.back()->result.complete(JoinResult{outcome, device, std::nullopt, false});
    }
};

TEST(TvPairingModelTest, FailedAttemptsLeaveTheirSentenceBesideANewCode) {
    // From settings the TV is paired, and a failure is still a failure.
    for (const bool another : {false, true}) {
        SCOPED_TRACE(another ? "another device" : "first pairing");
        ScriptedJoin join;
        join.isPaired = another;
        TvPairingModel model(join, another);
        model.start();
        ASSERT_EQ(model.code(), "code-1");
        EXPECT_TRUE(model.error().isEmpty());

        struct Case {
            JoinOutcome outcome;
            std::optional<QString> peer;
            QString error;
        };
        const Case cases[] = {
            {JoinOutcome::failed, std::nullopt, "Pairing failed. Scan the new code to try again."},
            {JoinOutcome::conflict, QStringLiteral("Den"),
             "Den belongs to another group. Reset this TV to pair it with Den, or reset Den instead."},
            {JoinOutcome::failed, QStringLiteral("Den"), "Pairing failed. Scan the new code to try again."},
        };
        for (const auto& c : cases) {
            const auto before = join.runs.size();
            join.end(c.outcome, c.peer);
            ASSERT_TRUE(waitUntil([&] { return join.runs.size() == before + 1; }));
            EXPECT_EQ(model.error(), c.error);
            EXPECT_EQ(model.code(), join.runs.back()->code);
            EXPECT_FALSE(model.confirmed());
        }

        // A code that ran out is replaced without a new sentence; the last one stays.
        const QString lastError = model.error();
        join.end(JoinOutcome::expired);
        ASSERT_TRUE(waitUntil([&] { return join.runs.size() == 5; }));
        EXPECT_EQ(model.error(), lastError);

        // A fresh code asked for by the card cancels the shown run, whose ending says nothing.
        model.start();
        EXPECT_TRUE(join.runs[4]->cancelled);
        test::drainEvents();
        EXPECT_EQ(model.code(), "code-6");
        EXPECT_EQ(join.runs.size(), 6u);
        EXPECT_EQ(model.error(), lastError);
    }
}

TEST(TvPairingModelTest, ASuccessIsConfirmedThenHandedOver) {
    Timings timings;
    uiTiming().pairingConfirmation = 30ms;
    struct Case {
        JoinOutcome outcome;
        std::optional<QString> peer;
        bool pairedBefore; // the TV was paired by the time the result came
        QString title;
        QString body;
    };
    const Case cases[] = {
        {JoinOutcome::joined, QStringLiteral("Pocket"), false, "Paired with Pocket",
         "You can send files to this TV now."},
        {JoinOutcome::granted, std::nullopt, false, "Paired", "You can send files to this TV now."},
        {JoinOutcome::alreadyPaired, QStringLiteral("Pocket"), false, "Already paired",
         "Pocket and this TV are already paired."},
        {JoinOutcome::alreadyPaired, std::nullopt, false, "Already paired",
         "That phone and this TV are already paired."},
        // On the first pairing, a failure that arrives once the TV is paired after all is a success.
        {JoinOutcome::failed, QStringLiteral("Pocket"), true, "Paired with Pocket",
         "You can send files to this TV now."},
        {JoinOutcome::conflict, std::nullopt, true, "Paired", "You can send files to this TV now."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toString(c.outcome).toStdString());
        ScriptedJoin join;
        join.isPaired = c.pairedBefore;
        TvPairingModel model(join, false);
        model.setHandsOver(true);
        QSignalSpy done(&model, &TvPairingModel::done);
        QSignalSpy pops(&model, &TvPairingModel::popRequested);
        model.start();
        join.end(c.outcome, c.peer);
        ASSERT_TRUE(waitUntil([&] { return model.confirmed(); }));
        EXPECT_EQ(model.successTitle(), c.title);
        EXPECT_EQ(model.successBody(), c.body);
        EXPECT_FALSE(model.hasRun());
        // A success is final: nothing asks for a code while it is confirmed.
        model.start();
        EXPECT_EQ(join.runs.size(), 1u);
        EXPECT_TRUE(model.confirmed());

        join.isPaired = true;
        ASSERT_TRUE(waitUntil([&] { return done.count() == 1; }));
        EXPECT_EQ(pops.count(), 0);
        // The root takes over from here; the screen keeps its confirmation until it goes.
        EXPECT_TRUE(model.confirmed());
        EXPECT_EQ(join.runs.size(), 1u);
    }
}

TEST(TvPairingModelTest, FromSettingsASuccessLeavesThePage) {
    Timings timings;
    uiTiming().pairingConfirmation = 30ms;
    ScriptedJoin join;
    join.isPaired = true;
    TvPairingModel model(join, true);
    EXPECT_EQ(model.title(), "Pair another device");
    EXPECT_EQ(model.text(), "Scan the code with the phone you want to add.");
    EXPECT_TRUE(model.getAppLine().isEmpty());
    QSignalSpy done(&model, &TvPairingModel::done);
    QSignalSpy pops(&model, &TvPairingModel::popRequested);
    model.start();
    join.end(JoinOutcome::joined, QStringLiteral("Mia's phone"));
    ASSERT_TRUE(waitUntil([&] { return model.confirmed(); }));
    EXPECT_EQ(model.successTitle(), "Paired with Mia's phone");
    ASSERT_TRUE(waitUntil([&] { return pops.count() == 1; }));
    EXPECT_EQ(done.count(), 0);
}

TEST(TvPairingModelTest, TheGroupLostDuringTheConfirmationBringsANewCode) {
    Timings timings;
    uiTiming().pairingConfirmation = 30ms;
    ScriptedJoin join;
    TvPairingModel model(join, false);
    model.setHandsOver(true);
    EXPECT_EQ(model.title(), "Pair this TV");
    EXPECT_EQ(model.getAppLine(), "No zuvo on your phone yet? Get it at relay.example:8443/get.");
    QSignalSpy done(&model, &TvPairingModel::done);
    model.start();
    join.end(JoinOutcome::failed);
    ASSERT_TRUE(waitUntil([&] { return join.runs.size() == 2; }));
    ASSERT_FALSE(model.error().isEmpty());
    join.isPaired = true;
    join.end(JoinOutcome::joined, QStringLiteral("Pocket"));
    ASSERT_TRUE(waitUntil([&] { return model.confirmed(); }));
    // Deleted from another device before the confirmation ended.
    join.isPaired = false;
    ASSERT_TRUE(waitUntil([&] { return done.count() == 1; }));
    EXPECT_FALSE(model.confirmed());
    EXPECT_TRUE(model.error().isEmpty());
    ASSERT_EQ(join.runs.size(), 3u);
    EXPECT_EQ(model.code(), "code-3");
}

TEST(TvPairingModelTest, GoingAwayCancelsTheRun) {
    ScriptedJoin join;
    auto model = std::make_unique<TvPairingModel>(join, false);
    model->start();
    ASSERT_EQ(join.runs.size(), 1u);
    model.reset();
    EXPECT_TRUE(join.runs[0]->cancelled);
}

// ---- On screen, over the in-process relay ----

QString roomOf(const QString& code) {
    return JoinKeys::derive(*parseJoinText(code)).room();
}

QString decode(const QImage& picture) {
    const QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
    const ZXing::ImageView view(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum,
                                int(grey.bytesPerLine()));
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    return QString::fromStdString(ZXing::ReadBarcode(view, hints).text());
}

const QByteArray kTvApp = "import QtQuick\nimport Zuvo.Tv\nTvApp {}";

// The TV application over the in-process relay, its pairing screen shown by the root (first
// pairing) or pushed over settings (another device).
struct TvPairingScreenTest : ::testing::Test {
    ShellFixture shell{Shell::tv};
    ZuvoController& tv = shell.controller();
    TvPages* pages = nullptr;
    QPointer<QQuickItem> page;
    TvPairingModel* model = nullptr;

    void load() {
        auto* app = shell.load(kTvApp, {{"controller", QVariant::fromValue(&tv)}});
        ASSERT_TRUE(app);
        pages = app->property("pages").value<TvPages*>();
        ASSERT_TRUE(pages);
    }
    // The root's pairing screen.
    void openFirst() {
        ASSERT_TRUE(waitUntil(
            [&] { return pages->names() == QStringList({"root"}) && shell.screen().find("pairing"); }));
        follow(shell.screen().item("pairing"));
    }
    // The pairing screen over settings.
    void openAnother() {
        ASSERT_TRUE(waitUntil([&] { return shell.screen().find("home") != nullptr; }));
        if (pages->names() != QStringList({"root", "settings"})) pages->push("settings");
        follow(pages->push("pair"));
        EXPECT_EQ(pages->names(), QStringList({"root", "settings", "pair"}));
    }
    void follow(QQuickItem* shown) {
        page = shown;
        ASSERT_TRUE(page);
        model = page->property("model").value<TvPairingModel*>();
        ASSERT_TRUE(model);
        ASSERT_TRUE(waitUntil([&] { return model->hasRun(); }));
        ASSERT_TRUE(waitUntil([&] { return shell.relay().roomSockets(roomOf(model->code())) == 1; }));
        ASSERT_TRUE(waitUntil([&] { return page->opacity() == 1; }));
    }
    QString text(const QString& key) { return shell.screen().item(key)->property("text").toString(); }
    bool shown(const QString& key) {
        auto* item = shell.screen().find(key);
        return item && item->isVisible();
    }
    // A new code after `code`, on a card of its own, whose room the relay holds.
    void newCodeAfter(const QString& code) {
        ASSERT_TRUE(waitUntil([&] { return model->hasRun() && model->code() != code; }, 20s));
        ASSERT_TRUE(waitUntil([&] {
            return shell.screen().find("pairingCard") &&
                   shell.screen().item("pairingCard")->property("code") == model->code();
        }));
        ASSERT_TRUE(waitUntil([&] { return shell.relay().roomSockets(roomOf(model->code())) == 1; }));
    }
    // A new device that scans the shown code.
    JoinResult scanWith(ZuvoController& device) { return test::run(device.joinFromScan(model->code())); }
};

TEST_F(TvPairingScreenTest, AnUnpairedTvShowsTheCodeAndThenHomeOnceAPhoneScansIt) {
    Timings timings;
    uiTiming().pairingConfirmation = 300ms;
    load();
    openFirst();
    EXPECT_EQ(text("pairingTitle"), "Pair this TV");
    EXPECT_EQ(text("pairingText"), "Send photos, videos, and apps from your phone to this TV.");
    EXPECT_EQ(text("pairingGetApp"),
              "No zuvo on your phone yet? Get it at " + getAppAddress(shell.relay().url()) + ".");
    EXPECT_FALSE(shown("pairingErrorRow"));
    EXPECT_EQ(text("pairingCaption"), "Open zuvo on your phone and tap Add device.");
    const QImage picture = screentest::checkScreen(shell.screen(), "tv-pairing",
                                                   {"pairingLockup", "pairingTitle", "pairingText",
                                                    "pairingGetApp", "pairingCaption", "pairingCountdown"});
    // The drawn code reads back as the run's join link.
    const QRect qr = screentest::Screen::boxOf(shell.screen().item("pairingQr"));
    EXPECT_EQ(decode(picture.copy(qr.adjusted(-24, -24, 24, 24))), model->code());

    auto& phone = shell.addDevice("Pocket", Shell::phone);
    const auto result = scanWith(phone);
    EXPECT_TRUE(result.outcome == JoinOutcome::joined || result.outcome == JoinOutcome::granted);
    ASSERT_TRUE(waitUntil([&] { return model->confirmed(); }, 20s));
    EXPECT_EQ(text("confirmationTitle"), "Paired with " + phone.self().name);
    EXPECT_EQ(text("confirmationBody"), "You can send files to this TV now.");
    // Then the root shows home in its place.
    ASSERT_TRUE(waitUntil([&] { return !page && shown("home"); }, 20s));
    EXPECT_EQ(pages->names(), QStringList({"root"}));
    EXPECT_TRUE(tv.paired());
}

TEST_F(TvPairingScreenTest, AFailedAttemptShowsItsSentenceAndAnExpiryOnlyANewCode) {
    load();
    openFirst();
    const QString first = model->code();
    // The relay ends the room with a code other than the expiry's.
    shell.relay().closeRoomSide(roomOf(first), 0, 1000);
    newCodeAfter(first);
    EXPECT_TRUE(shown("pairingErrorRow"));
    EXPECT_EQ(text("pairingError"), "Pairing failed. Scan the new code to try again.");

    const QString second = model->code();
    shell.relay().expireRoom(roomOf(second));
    newCodeAfter(second);
    EXPECT_EQ(text("pairingError"), "Pairing failed. Scan the new code to try again.");
    EXPECT_FALSE(model->confirmed());
}

TEST_F(TvPairingScreenTest, FromSettingsAnotherGroupAnAlreadyPairedPhoneAndANewOne) {
    Timings timings;
    uiTiming().pairingConfirmation = 300ms;
    auto& studio = shell.addPairedDevice("Studio");
    load();
    openAnother();
    EXPECT_EQ(text("pairingTitle"), "Pair another device");
    EXPECT_EQ(text("pairingText"), "Scan the code with the phone you want to add.");
    EXPECT_FALSE(shown("pairingGetApp"));
    // The title keeps the title style: too long for one line beside the code, it wraps, whole, and
    // stays clear of the code's card.
    auto* title = shell.screen().item("pairingTitle");
    ASSERT_TRUE(waitUntil([&] { return shown("pairingCard"); }));
    QQmlExpression shownSize(qmlContext(title), title, QStringLiteral("fontInfo.pixelSize"));
    EXPECT_EQ(shownSize.evaluate().toInt(), 56);
    EXPECT_EQ(title->property("lineCount").toInt(), 2);
    EXPECT_FALSE(title->property("truncated").toBool());
    const QRect titleBox = screentest::Screen::boxOf(title);
    EXPECT_FALSE(titleBox.intersects(screentest::Screen::boxOf(shell.screen().item("pairingCard"))));
    EXPECT_LT(titleBox.bottom(), screentest::Screen::boxOf(shell.screen().item("pairingText")).top());
    screentest::checkScreen(shell.screen(), "tv-pair-another", {"pairingTitle", "pairingText"});

    // A phone of another group.
    auto& other = shell.addDevice("Attic", Shell::phone);
    auto& otherPartner = shell.addDevice("Loft");
    ShellFixture::pair(otherPartner, other);
    const QString first = model->code();
    EXPECT_EQ(scanWith(other).outcome, JoinOutcome::conflict);
    newCodeAfter(first);
    const QString name = other.self().name;
    EXPECT_EQ(text("pairingError"), name + " belongs to another group. Reset this TV to pair it with " +
                                        name + ", or reset " + name + " instead.");
    screentest::checkScreen(shell.screen(), "tv-pairing-another",
                            {"pairingTitle", "pairingText", "pairingError", "pairingCaption"});
    // A long sentence under the texts leaves the brand and itself on the page.
    const QRect window(QPoint(0, 0), shell.screen().window()->size());
    for (const char* key : {"pairingLockup", "pairingTitle", "pairingError"})
        EXPECT_TRUE(window.contains(screentest::Screen::boxOf(shell.screen().item(key)))) << key;

    // A device of the group already: confirmed, then back to settings.
    EXPECT_EQ(scanWith(studio).outcome, JoinOutcome::alreadyPaired);
    ASSERT_TRUE(waitUntil([&] { return model->confirmed(); }, 20s));
    EXPECT_EQ(text("confirmationTitle"), "Already paired");
    EXPECT_EQ(text("confirmationBody"), studio.self().name + " and this TV are already paired.");
    ASSERT_TRUE(waitUntil([&] { return pages->names() == QStringList({"root", "settings"}) && !page; }));

    // A new phone joins the group.
    openAnother();
    auto& phone = shell.addDevice("Pocket", Shell::phone);
    EXPECT_EQ(scanWith(phone).outcome, JoinOutcome::joined);
    ASSERT_TRUE(waitUntil([&] { return model->confirmed(); }, 20s));
    EXPECT_EQ(text("confirmationTitle"), "Paired with " + phone.self().name);
    ASSERT_TRUE(waitUntil([&] { return pages->names() == QStringList({"root", "settings"}) && !page; }));
    EXPECT_EQ(tv.devices().size(), 2u);
}

TEST_F(TvPairingScreenTest, LeavingTheScreenCancelsTheRun) {
    shell.addPairedDevice("Studio");
    load();
    openAnother();
    const QString room = roomOf(model->code());
    pages->pop();
    ASSERT_TRUE(waitUntil([&] { return !page && shell.relay().roomSockets(room) == 0; }));
}

TEST_F(TvPairingScreenTest, TheGroupDeletedDuringTheConfirmationBringsANewCode) {
    Timings timings;
    // The confirmation's end is run by hand once the group is gone.
    uiTiming().pairingConfirmation = 1h;
    load();
    openFirst();
    auto& phone = shell.addDevice("Pocket", Shell::phone);
    const auto result = scanWith(phone);
    EXPECT_TRUE(result.outcome == JoinOutcome::joined || result.outcome == JoinOutcome::granted);
    ASSERT_TRUE(waitUntil([&] { return model->confirmed() && tv.paired(); }, 20s));
    screentest::checkScreen(shell.screen(), "tv-paired", {"confirmationTitle", "confirmationBody"});
    EXPECT_TRUE(test::run(phone.deleteGroupEverywhere()));
    ASSERT_TRUE(waitUntil([&] { return !tv.paired(); }, 20s));
    ASSERT_TRUE(model->confirming());
    model->finish();
    // The root keeps the pairing screen, which shows a new code and no confirmation.
    ASSERT_TRUE(page);
    EXPECT_EQ(shell.screen().item("pairing"), page);
    ASSERT_TRUE(waitUntil([&] { return model->hasRun(); }, 20s));
    EXPECT_FALSE(model->confirmed());
    test::drainEvents();
    EXPECT_FALSE(shown("tvConfirmation"));
    EXPECT_TRUE(shown("pairingCard"));
    EXPECT_FALSE(shown("pairingErrorRow"));
    EXPECT_FALSE(shown("home"));
}

} // namespace
} // namespace zuvo
