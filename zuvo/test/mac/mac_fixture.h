#pragma once

// Running applications with the Mac shell state on top: controllers over the in-process relay, each
// with its own folders, and a Mac shell whose host end is scripted.

#include <map>
#include <memory>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include "tools/relay/relay_server.h"
#include "zuvo/app/controller.h"
#include "zuvo/test/mac/scripted_host.h"
#include "zuvo/ui/mac/mac_state.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {

inline const QByteArray kMacGroupSecret = QByteArray(32, '\x5d');

inline void writeFile(const QString& path, const QByteArray& bytes = "x") {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// One running application and what it announced.
struct MacApp {
    std::shared_ptr<ZuvoEnvironment> env;
    std::unique_ptr<ZuvoController> c;
    std::vector<ReceivedItem> received;
    std::vector<Subscription> listening;

    ~MacApp() {
        if (c) run(c->dispose());
    }
    ZuvoController* operator->() { return c.get(); }
    QString id() const { return c->self().id; }
};

// The Mac shell of one application, its scripted host and what it told the user.
struct MacShell {
    ScriptedHost host;
    std::unique_ptr<MacBridge> bridge;
    std::unique_ptr<MacUi> ui;
    std::vector<std::pair<QString, bool>> notices;
    int homeShown = 0;
    int changes = 0;

    QStringList errors() const {
        QStringList texts;
        for (const auto& [text, error] : notices)
            if (error) texts << text;
        return texts;
    }
};

struct MacTest : ::testing::Test {
    TestHome home;
    relay::RelayServer relay;
    std::function<void(AppZuvoConfig&)> tweak;
    // A window for the device tiles the tests lay out.
    QQuickWindow window;

    void SetUp() override { ASSERT_TRUE(relay.listen()); }

    // Starts an application named `name`; a paired one is online when this returns. With
    // `fixedDownloads` its receive folder is fixed by the launch environment; otherwise the user
    // chooses it, and it is "Downloads/zuvo" in the test's home folder until then.
    std::unique_ptr<MacApp> app(const QString& name, bool paired = true, bool fixedDownloads = true) {
        auto a = std::make_unique<MacApp>();
        LaunchPlatform platform = LaunchPlatform::system();
        platform.environment = {{"ZUVO_STATE_DIR", home.path() + "/" + name + "/state"},
                                {"HOME", home.path()},
                                {"ZUVO_RELAY", relay.url().toString()},
                                // Transfers stay on the relay: no direct links over this machine's network.
                                {"ZUVO_DIRECT", "off"}};
        if (fixedDownloads)
            platform.environment["ZUVO_DOWNLOAD_DIR"] = home.path() + "/" + name + "/downloads";
        platform.commands = nullptr;
        platform.hostName = [name] { return name + ".local"; };
        a->env = std::make_shared<ZuvoEnvironment>(run(ZuvoEnvironment::detect(platform)));
        a->env->pushService = NoPushService::instance();
        a->env->updateChecker = nullptr;
        if (paired) run(a->env->storage->write(kGroupKey, base64Encode(kMacGroupSecret)));
        a->c = std::make_unique<ZuvoController>(a->env, [this](AppZuvoConfig& config) {
            config.backoffUnit = std::chrono::milliseconds(20);
            config.retryDelays = {std::chrono::milliseconds(50)};
            if (tweak) tweak(config);
        });
        a->c->setTiming({.clockCheck = std::chrono::milliseconds(5)});
        auto* raw = a.get();
        a->listening.push_back(
            a->c->received().listen([raw](const ReceivedItem& i) { raw->received.push_back(i); }));
        run(a->c->start());
        if (paired) {
            EXPECT_TRUE(waitUntil([&] { return a->c->status() == ConnectionStatus::online; }));
        }
        return a;
    }

    // The Mac shell over `a`; `script` prepares the host's answers before the shell starts.
    std::unique_ptr<MacShell> shell(MacApp& a, const std::function<void(ScriptedHost&)>& script = {},
                                    MacTiming timing = {}, LaunchAgent* agent = nullptr) {
        auto s = std::make_unique<MacShell>();
        if (script) script(s->host);
        s->bridge = std::make_unique<MacBridge>(s->host.appEnd());
        auto* raw = s.get();
        s->ui = std::make_unique<MacUi>(
            *s->bridge, *a.c, agent, [raw] { raw->homeShown++; },
            [raw](const QString& text, bool error) { raw->notices.emplace_back(text, error); }, timing);
        QObject::connect(s->ui.get(), &MacUi::changed, [raw] { raw->changes++; });
        // Construction asks two things of the host; let both answers arrive.
        (void)waitUntil([&] { return raw->host.count(mac_method::takeHandedFiles) == 1; });
        drainEvents();
        return s;
    }

    // A laid-out tile for a device, at a place of the window.
    QQuickItem* tile(MacUi& ui, const QString& deviceId, QRectF rect) {
        auto* item = new QQuickItem(window.contentItem());
        item->setPosition(rect.topLeft());
        item->setSize(rect.size());
        ui.setTileItem(ui.tileKey(deviceId), item);
        return item;
    }

    // Devices `a` sees in the given states, by name.
    static bool seesStates(MacApp& a, std::map<QString, DeviceState> expected) {
        return waitUntil([&] {
            std::map<QString, DeviceState> states;
            for (const auto& entry : a->devices())
                states[entry.device.name] = entry.state;
            return states == expected;
        });
    }

    // `count` small files in a fresh folder; the folder's path.
    QString folderOf(const QString& name, int count) {
        const QString dir = home.path() + "/src/" + name;
        for (int i = 0; i < count; ++i)
            writeFile(dir + QString::asprintf("/f%04d.txt", i));
        return dir;
    }
};

} // namespace zuvo::test
