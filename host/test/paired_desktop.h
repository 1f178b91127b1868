#pragma once

// The real program beside a relay that runs as a process of its own, on a private X server with a
// tray, with another device, "Pocket", an application controller in the test. The desktop's state
// (its pairings) is made by a controller on its state folder, which then lets go of it for the program.

#include <vector>

#include <QDir>

#include <gtest/gtest.h>

#include "host/test/desktop_fixture.h"
#include "zuvo/app/controller.h"
#include "zuvo/app/environment.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {

struct DesktopWithRelay : DesktopWithTray {
    QProcess relay;
    QString relayUrl;
    QTemporaryDir devices;
    std::unique_ptr<ZuvoController> pocket;
    QString deskId;

    void SetUp() override {
        using namespace std::chrono_literals;
        DesktopWithTray::SetUp();
        if (IsSkipped()) return;
        relay.start(QStringLiteral(ZUVO_RELAY_PROGRAM), {"--listen", "127.0.0.1:0"});
        ASSERT_TRUE(waitUntil([&] { return relay.canReadLine(); }, 20s));
        const QString listening = QString::fromUtf8(relay.readLine()).trimmed();
        ASSERT_TRUE(listening.startsWith("listening ")) << listening.toStdString();
        relayUrl = listening.mid(10);
        environment.insert("ZUVO_RELAY", relayUrl);
        // The desktop's own state folder, which is also where it keeps its state without one.
        environment.insert("XDG_DATA_HOME", devices.filePath("desk/data"));
        environment.insert("ZUVO_STATE_DIR", stateOf("desk"));
        environment.insert("ZUVO_DOWNLOAD_DIR", devices.filePath("desk/downloads"));
        // Transfers stay on the relay.
        environment.insert("ZUVO_DIRECT", "off");
        pocket = controllerIn("pocket", Shell::phone);
    }
    void TearDown() override {
        if (pocket) run(pocket->dispose());
        relay.kill();
        relay.waitForFinished();
    }

    // What a test adds to the desktop's state before the program takes it over.
    virtual void prepareDesk(ZuvoController&) {}

    // The desktop's state: paired with Pocket and `others`, one after the other, then what prepareDesk
    // adds. Made by a controller on the desktop's state folder, which then lets go of it.
    void pairDesk(const std::vector<ZuvoController*>& others = {}) {
        using namespace std::chrono_literals;
        auto desk = controllerIn("desk", Shell::mac);
        std::vector<ZuvoController*> joining{pocket.get()};
        joining.insert(joining.end(), others.begin(), others.end());
        for (ZuvoController* other : joining)
            ASSERT_NO_FATAL_FAILURE(pair(*desk, *other));
        deskId = desk->snapshot().self.id;
        ASSERT_NO_FATAL_FAILURE(prepareDesk(*desk));
        run(desk->dispose());
        // Pocket has seen that controller go: when it sees the desktop online again, it is the program.
        ASSERT_TRUE(waitUntil([&] { return !deskOnline(); }, 30s));
    }

    // `joiner` joins the group of `desk` by its code.
    static void pair(ZuvoController& desk, ZuvoController& joiner) {
        auto session = desk.beginJoinDisplay();
        auto scanned = joiner.joinFromScan(session.code);
        const auto joined = run(std::move(scanned));
        ASSERT_TRUE(joined.outcome == JoinOutcome::joined || joined.outcome == JoinOutcome::granted);
        ASSERT_TRUE(waitUntil([&] { return desk.paired() && joiner.paired(); }));
    }

    std::unique_ptr<ZuvoController> controllerIn(const QString& name, Shell shell) {
        LaunchPlatform platform = LaunchPlatform::system(shell);
        platform.environment = {{"ZUVO_STATE_DIR", stateOf(name)},
                                {"ZUVO_DOWNLOAD_DIR", devices.filePath(name + "/downloads")},
                                {"ZUVO_RELAY", relayUrl},
                                {"ZUVO_DIRECT", "off"}};
        platform.commands = nullptr;
        platform.hostName = [name] { return name; };
        auto detected = std::make_shared<const ZuvoEnvironment>(run(ZuvoEnvironment::detect(platform)));
        auto controller = std::make_unique<ZuvoController>(
            detected, [](AppZuvoConfig& config) { config.backoffUnit = std::chrono::milliseconds(20); });
        run(controller->start());
        return controller;
    }

    // The state folder of the device `name`: zuvo's folder in its data folder.
    QString stateOf(const QString& name) const { return devices.filePath(name + "/data/zuvo"); }

    bool deskOnline() {
        for (const auto& peer : pocket->snapshot().peers)
            if (peer.device.id == deskId) return peer.online;
        return false;
    }
    // The desktop program, started at login (or as a person starts it, with its window, when not),
    // once Pocket sees it online and its status icon is drawn.
    std::unique_ptr<HostProcess> startDesk(bool atLogin = true) {
        using namespace std::chrono_literals;
        auto desk = std::make_unique<HostProcess>(
            environment, atLogin ? QStringList{"--login"} : QStringList{}, QStringLiteral(ZUVO_HOST_PROGRAM));
        EXPECT_TRUE(waitUntil([&] { return deskOnline(); }, 60s)) << desk->standardError().toStdString();
        EXPECT_TRUE(waitUntil([&] { return !oneColour(x->grab(host_test::kIcon)); }, 20s))
            << "no status icon";
        return desk;
    }
    QStringList windowsOf(HostProcess& desk) {
        return visibleWindows({"--pid", QString::number(desk.process().processId())}, environment);
    }
};

// The same, paired with Pocket from the start.
struct PairedDesktop : DesktopWithRelay {
    void SetUp() override {
        DesktopWithRelay::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(pairDesk());
    }
};

} // namespace zuvo::test
