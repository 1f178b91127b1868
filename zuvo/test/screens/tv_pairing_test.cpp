// The TV's pairing screen: its state over scripted pairing runs (failures beside a new code, expiries,
// the confirmation and what follows it, the group lost during the confirmation), then the screen
// itself on the TV canvas over the in-process relay with real devices scanning its code.

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "zuvo/app/web_address.h"
#include "zuvo/testsupport/shell.h"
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

const QByteArray kPairing = R"(
import QtQuick
import Zuvo.Tv
TvPairingScreen {
    property int doneCount: 0
    property int popCount: 0
    required property bool fromSettings
    another: fromSettings
    doneAction: fromSettings ? null : function() { doneCount++ }
    popAction: function() { popCount++ }
}
)";

struct TvPairingScreenTest : ::testing::Test {
    ShellFixture shell{Shell::tv};
    QQuickItem* page = nullptr;
    TvPairingModel* model = nullptr;

    void open(bool another) {
        page = shell.load(kPairing, {{"fromSettings", another}});
        ASSERT_TRUE(page);
        model = page->property("model").value<TvPairingModel*>();
        ASSERT_TRUE(model);
        ASSERT_TRUE(waitUntil([&] { return model->hasRun(); }));
        ASSERT_TRUE(waitUntil([&] { return shell.relay().roomSockets(roomOf(model->code())) == 1; }));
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
};

TEST_F(TvPairingScreenTest, FirstPairingShowsTheCodeAndConfirmsAPhoneThatScansIt) {
    Timings timings;
    uiTiming().pairingConfirmation = 200ms;
    open(false);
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
    const auto result = test::run(phone.joinFromScan(model->code()));
    EXPECT_TRUE(result.outcome == JoinOutcome::joined || result.outcome == JoinOutcome::granted);
    ASSERT_TRUE(waitUntil([&] { return model->confirmed(); }, 20s));
    EXPECT_EQ(text("confirmationTitle"), "Paired with " + phone.self().name);
    EXPECT_EQ(text("confirmationBody"), "You can send files to this TV now.");
    ASSERT_TRUE(waitUntil([&] { return page->property("doneCount").toInt() == 1; }));
    EXPECT_EQ(page->property("popCount").toInt(), 0);
    EXPECT_TRUE(shell.controller().paired());
    screentest::checkScreen(shell.screen(), "tv-paired", {"confirmationTitle", "confirmationBody"});
}

TEST_F(TvPairingScreenTest, AFailedAttemptShowsItsSentenceAndAnExpiryOnlyANewCode) {
    open(false);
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
    uiTiming().pairingConfirmation = 200ms;
    auto& studio = shell.addPairedDevice("Studio");
    open(true);
    EXPECT_EQ(text("pairingTitle"), "Pair another device");
    EXPECT_EQ(text("pairingText"), "Scan the code with the phone you want to add.");
    EXPECT_FALSE(shown("pairingGetApp"));

    // A phone of another group.
    auto& other = shell.addDevice("Attic", Shell::phone);
    auto& otherPartner = shell.addDevice("Loft");
    ShellFixture::pair(otherPartner, other);
    const QString first = model->code();
    const auto conflict = test::run(other.joinFromScan(first));
    EXPECT_EQ(conflict.outcome, JoinOutcome::conflict);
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

    // A device of the group already.
    const auto again = test::run(studio.joinFromScan(model->code()));
    EXPECT_EQ(again.outcome, JoinOutcome::alreadyPaired);
    ASSERT_TRUE(waitUntil([&] { return model->confirmed(); }, 20s));
    EXPECT_EQ(text("confirmationTitle"), "Already paired");
    EXPECT_EQ(text("confirmationBody"), studio.self().name + " and this TV are already paired.");
    ASSERT_TRUE(waitUntil([&] { return page->property("popCount").toInt() == 1; }));
    EXPECT_EQ(page->property("doneCount").toInt(), 0);

    // A new phone joins the group.
    open(true);
    auto& phone = shell.addDevice("Pocket", Shell::phone);
    const auto joined = test::run(phone.joinFromScan(model->code()));
    EXPECT_EQ(joined.outcome, JoinOutcome::joined);
    ASSERT_TRUE(waitUntil([&] { return model->confirmed(); }, 20s));
    EXPECT_EQ(text("confirmationTitle"), "Paired with " + phone.self().name);
    ASSERT_TRUE(waitUntil([&] { return page->property("popCount").toInt() == 1; }));
}

TEST_F(TvPairingScreenTest, LeavingTheScreenCancelsTheRun) {
    open(true);
    const QString room = roomOf(model->code());
    shell.load("import QtQuick\nItem {}\n");
    ASSERT_TRUE(waitUntil([&] { return shell.relay().roomSockets(room) == 0; }));
}

TEST_F(TvPairingScreenTest, TheGroupDeletedDuringTheConfirmationBringsANewCode) {
    Timings timings;
    // The confirmation's end is run by hand once the group is gone.
    uiTiming().pairingConfirmation = 1h;
    open(false);
    auto& phone = shell.addDevice("Pocket", Shell::phone);
    const auto result = test::run(phone.joinFromScan(model->code()));
    EXPECT_TRUE(result.outcome == JoinOutcome::joined || result.outcome == JoinOutcome::granted);
    ASSERT_TRUE(waitUntil([&] { return model->confirmed() && shell.controller().paired(); }, 20s));
    EXPECT_TRUE(test::run(phone.deleteGroupEverywhere()));
    ASSERT_TRUE(waitUntil([&] { return !shell.controller().paired(); }, 20s));
    ASSERT_TRUE(model->confirming());
    model->finish();
    EXPECT_EQ(page->property("doneCount").toInt(), 1);
    ASSERT_TRUE(waitUntil([&] { return model->hasRun(); }, 20s));
    EXPECT_FALSE(model->confirmed());
    test::drainEvents();
    EXPECT_FALSE(shown("tvConfirmation"));
    EXPECT_TRUE(shown("pairingCard"));
    EXPECT_FALSE(shown("pairingErrorRow"));
}

} // namespace
} // namespace zuvo
