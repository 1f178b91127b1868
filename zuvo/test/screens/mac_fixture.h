#pragma once

// The Mac window in a 380 x 560 window against a scripted host and the in-process relay (with its
// web service): applications with their own folders, the Mac root over one of them, and ways to find,
// read and press what it shows.

#include <QDir>
#include <QQmlEngine>
#include <QQuickView>

#include <gtest/gtest.h>

#include "tools/relay/relay_server.h"
#include "tools/relay/relay_web.h"
#include "zuvo/app/update.h"
#include "zuvo/test/files.h"
#include "zuvo/test/mac/scripted_host.h"
#include "zuvo/testsupport/screen.h"
#include "zuvo/ui/mac/mac_app.h"
#include "zuvo/ui/widgets/engine.h"
#include "zuvo/ui/widgets/timing.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/node.h"

namespace zuvo::mactest {

using screentest::Screen;
using test::run;
using test::waitUntil;

inline const QByteArray kSecret(32, '\x3c');

inline void writeFile(const QString& path, const QByteArray& bytes = "x") {
    QDir().mkpath(QFileInfo(path).path());
    test::writeBytes(path, bytes);
}

struct App {
    std::shared_ptr<ZuvoEnvironment> env;
    std::unique_ptr<ZuvoController> c;
    ~App() {
        if (c) run(c->dispose());
    }
    ZuvoController* operator->() { return c.get(); }
};

inline QString roomOf(const QString& code) {
    return JoinKeys::derive(*parseJoinText(code)).room();
}

struct MacPagesTest : ::testing::Test {
    test::TestHome home;
    relay::RelayServer relay;
    std::vector<std::unique_ptr<App>> apps;
    ManualTimers noticeTimers;
    ManualClock uiClock;
    Clock savedUiClock = uiTiming().clock;
    std::unique_ptr<test::ScriptedHost> host = std::make_unique<test::ScriptedHost>();
    std::unique_ptr<Screen> screen;
    MacAppState* state = nullptr;
    // What the root ran through the desktop's opener: program and arguments.
    std::vector<QStringList> opened;

    void SetUp() override {
        ASSERT_TRUE(relay.listen());
        macAppTiming().timers = std::shared_ptr<TimerSource>(&noticeTimers, [](TimerSource*) {});
        uiTiming().clock = uiClock.clock();
        macAppPlatform().opener = [this](QString program, QStringList arguments) -> QCoro::Task<int> {
            opened.push_back(QStringList{program} + arguments);
            co_return 0;
        };
    }
    void TearDown() override {
        screen.reset();
        test::drainEvents();
        macAppTiming() = MacAppTiming();
        macAppPlatform() = MacAppPlatform();
        uiTiming().clock = savedUiClock;
    }

    // An application named `name`; a paired one is online when this returns. The Mac's receive
    // folder is the default one below the test's home unless `fixed`. With `releases` it runs version
    // 1.4.2 (build 42) with a release checker against the relay's web service.
    App& app(const QString& name, bool paired = true, bool fixed = false, bool releases = false) {
        auto a = std::make_unique<App>();
        LaunchPlatform platform = LaunchPlatform::system();
        platform.environment = {{"ZUVO_STATE_DIR", home.path() + "/" + name + "/state"},
                                {"ZUVO_RELAY", relay.url().toString()}};
        if (fixed) platform.environment["ZUVO_DOWNLOAD_DIR"] = home.path() + "/" + name + "/downloads";
        platform.commands = nullptr;
        platform.hostName = [name] { return name + ".local"; };
        a->env = std::make_shared<ZuvoEnvironment>(run(ZuvoEnvironment::detect(platform)));
        a->env->pushService = NoPushService::instance();
        a->env->updateChecker = nullptr;
        if (releases) {
            a->env->version = "1.4.2";
            a->env->buildNumber = 42;
            WebTiming timing;
            timing.updateRetryDelays = {std::chrono::milliseconds(5)};
            a->env->updateChecker =
                std::make_shared<UpdateChecker>(42, a->env->relayUri, a->env->storage, systemClock(), timing);
        }
        if (paired) run(a->env->storage->write(kGroupKey, base64Encode(kSecret)));
        a->c = std::make_unique<ZuvoController>(a->env, [](AppZuvoConfig& config) {
            config.backoffUnit = std::chrono::milliseconds(20);
            config.retryDelays = {std::chrono::milliseconds(50)};
        });
        a->c->setTiming({.clockCheck = std::chrono::milliseconds(5)});
        run(a->c->start());
        if (paired) {
            EXPECT_TRUE(waitUntil([&] { return a->c->status() == ConnectionStatus::online; }));
        }
        apps.push_back(std::move(a));
        return *apps.back();
    }

    // The Mac root over `a`, drawn.
    void open(App& a) {
        screen = std::make_unique<Screen>();
        setMacChannel(*screen->view().engine(), host->appEnd());
        auto* root =
            screen->load("import Zuvo.Mac\nMacApp {}\n", {{"controller", QVariant::fromValue(a.c.get())}},
                         screentest::Theme::none, a.c.get());
        ASSERT_TRUE(root);
        state = qobject_cast<MacAppState*>(screen->find("macAppState"));
        ASSERT_TRUE(state);
        ASSERT_TRUE(waitUntil([&] { return state->offerQueue() != nullptr; }));
        test::drainEvents();
    }
    MacUi& ui() { return *state->ui(); }

    bool shown(const QString& key) {
        auto* item = screen->find(key);
        return item && item->isVisible();
    }
    QString textOf(const QString& key) {
        auto* item = screen->find(key);
        return item ? item->property("text").toString() : QString();
    }
    int countOf(const QString& prefix) {
        int n = 0;
        std::function<void(QQuickItem*)> walk = [&](QQuickItem* at) {
            if (at->objectName().startsWith(prefix) && at->isVisible()) n++;
            for (auto* child : at->childItems())
                walk(child);
        };
        walk(screen->window()->contentItem());
        return n;
    }
    // Sees the other devices ready.
    bool seesReady(App& a, int count) {
        return waitUntil([&] {
            int ready = 0;
            for (const auto& d : a->devices())
                ready += d.state == DeviceState::ready;
            return ready == count;
        });
    }
    // Presses a button that may lie below the fold, without scrolling to it.
    static void press(QQuickItem* button) {
        ASSERT_TRUE(button);
        QMetaObject::invokeMethod(button, "clicked");
    }
    void drawn() {
        screen->window()->update();
        test::drainEvents();
        (void)screen->grab();
    }
};

} // namespace zuvo::mactest
