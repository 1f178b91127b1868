// Quitting the real program from its status menu while it is paired and connected to a relay that runs
// as a process of its own: with the relay stopped in its tracks, and with an offer waiting for an
// answer in the window; and the program living on when a phone deletes the group after a restart. The
// other devices ("Pocket" and the rest) are application controllers in the test.

#include <csignal>

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "host/test/paired_desktop.h"
#include "zuvo_core/src/node.h"

namespace zuvo::test {
namespace {

using namespace std::chrono_literals;
using host_test::kIcon;
using host_test::kUnderIcon;

struct QuitWhilePaired : DesktopWithRelay {
    bool relayStopped = false;
    bool askPocket = false; // the desktop asks before it takes Pocket's files

    void prepareDesk(ZuvoController& desk) override {
        if (askPocket) run(desk.setAcceptAutomatically(pocket->snapshot().self.id, false));
    }
    void TearDown() override {
        if (relayStopped) ::kill(pid_t(relay.processId()), SIGCONT);
        DesktopWithRelay::TearDown();
    }

    // Whether the status menu is open: a window of the program's below the icon, taller than the icon's
    // tooltip and not the main window.
    bool menuOpen(HostProcess& desk) {
        for (const QString& id : windowsOf(desk))
            if (const auto r = windowRect(id, environment);
                r && r->top() > kIcon.top() && r->height() > 60 && r->size() != kUnderIcon.size())
                return true;
        return false;
    }
    // "Quit zuvo" from the status menu (a right click on the icon, then its key in the open menu). The
    // click is repeated until the menu is open: the tray may still be taking the icon in. A menu that
    // is mapped but does not take keys yet lets the key pass: then the menu is closed and all of it
    // done again, until the program is ending.
    void quitFromTheMenu(HostProcess& desk) {
        for (int round = 0; round < 5; ++round) {
            bool open = false;
            for (int attempt = 0; attempt < 10 && !open; ++attempt) {
                xdotool({"mousemove", QString::number(kIcon.center().x()),
                         QString::number(kIcon.center().y()), "click", "3"});
                open = waitUntil([&] { return menuOpen(desk); }, 3s);
            }
            ASSERT_TRUE(open) << "no status menu";
            xdotool({"key", "ctrl+q"});
            if (waitUntil([&] { return !menuOpen(desk); }, 5s)) return;
            xdotool({"key", "Escape"});
        }
        FAIL() << "the status menu took no key";
    }
    void stopRelay() {
        ASSERT_EQ(::kill(pid_t(relay.processId()), SIGSTOP), 0);
        relayStopped = true;
    }
};

// The relay neither reads nor answers, its connection stays open: the program still ends, by itself,
// with status 0.
TEST_F(QuitWhilePaired, QuittingEndsWithTheRelayStalled) {
    pairDesk();
    auto desk = startDesk();
    stopRelay();
    quitFromTheMenu(*desk);
    EXPECT_EQ(desk->waitForExit(60000), 0) << desk->standardError().toStdString();
}

// Quitting with an offer open in the window answers the offer before the connection closes: its
// sender learns that no answer will come, instead of waiting for one.
TEST_F(QuitWhilePaired, AnOfferOpenWhenQuittingIsAnsweredToItsSender) {
    askPocket = true;
    pairDesk();
    auto desk = startDesk();
    const QString file = devices.filePath("holiday.txt");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("sun and sea");
    }
    // An offer that comes before the program's screens listen for offers cannot be asked and is
    // refused at once as unanswered: it is sent again until the desktop asks.
    TransferPtr transfer;
    for (int attempt = 0; attempt < 10 && !(transfer && !transfer->isFinished()); ++attempt) {
        transfer = pocket->sendFiles(deskId, {OutgoingFile::fromPath(file)});
        ASSERT_TRUE(transfer);
        ASSERT_TRUE(waitUntil(
            [&] { return transfer->progress().state == TransferState::pending || transfer->isFinished(); },
            30s));
    }
    ASSERT_EQ(transfer->progress().state, TransferState::pending)
        << (transfer->isFinished() ? toString(transfer->result().value().reason).toStdString() : "");
    // The offer shows the window (with the offer's dialog) by itself.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const QString& id : windowsOf(*desk))
                if (windowRect(id, environment) == kUnderIcon) return true;
            return false;
        },
        30s))
        << "the offer did not show the window";
    quitFromTheMenu(*desk);
    EXPECT_EQ(desk->waitForExit(60000), 0) << desk->standardError().toStdString();
    ASSERT_TRUE(waitUntil([&] { return transfer->isFinished(); }, 30s)) << "the sender still waits";
    const TransferResult result = transfer->result().value();
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.reason, TransferFailureReason::unanswered) << toString(result.reason).toStdString();
}

// A phone deletes the group while the program runs, paired with two phones and a device without a
// screen, after a quit and a start: the program forgets the group and carries on (its status menu
// still quits it, with status 0). Ten rounds, each with a new group.
TEST_F(QuitWhilePaired, ThePhonesDeletionOfTheGroupLeavesTheProgramRunning) {
    auto attic = controllerIn("attic", Shell::phone);
    auto shelf = controllerIn("shelf", Shell::mac);
    const QString stateFile = QDir(stateOf("desk")).filePath("zuvo_state.json");
    // The desktop's state file holds a group until the program forgets it.
    const auto forgot = [&] {
        QFile f(stateFile);
        return f.open(QIODevice::ReadOnly) && !f.readAll().contains(("\"" + kGroupKey + "\"").toUtf8());
    };
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        pairDesk({attic.get(), shelf.get()});
        ASSERT_FALSE(forgot());
        auto first = startDesk();
        quitFromTheMenu(*first);
        ASSERT_EQ(first->waitForExit(60000), 0) << first->standardError().toStdString();
        ASSERT_TRUE(waitUntil([&] { return !deskOnline(); }, 30s));
        // Started again, with its window in every other round.
        auto desk = startDesk(round % 2 == 0);
        ASSERT_TRUE(run(pocket->deleteGroupEverywhere()));
        ASSERT_TRUE(waitUntil([&] { return forgot() && !attic->paired() && !shelf->paired(); }, 30s))
            << desk->standardError().toStdString();
        EXPECT_EQ(desk->process().state(), QProcess::Running) << desk->standardError().toStdString();
        quitFromTheMenu(*desk);
        ASSERT_EQ(desk->waitForExit(60000), 0) << desk->standardError().toStdString();
    }
}

} // namespace
} // namespace zuvo::test
