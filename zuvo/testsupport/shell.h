#pragma once

// The phone and TV shells under test: a shell root in its window (the phone at 412 × 915, the TV on
// its 960 × 540 canvas) over a started controller with its own temporary folders and the in-process
// relay, optionally paired with further controllers; the scriptable native bridge set as the
// process's bridge, a counting keep-awake, and lifecycle changes passed as a test scripts them.

#include <functional>
#include <memory>
#include <vector>

#include "tools/relay/relay_server.h"
#include "zuvo/app/controller.h"
#include "zuvo/shells/tv/keep_awake.h"
#include "zuvo/test/fake_native.h"
#include "zuvo/testsupport/screen.h"

namespace zuvo::screentest {

// The phone's whole application, as a document for a screen.
inline const QByteArray kPhoneApp = "import QtQuick\nimport Zuvo.Phone\nPhoneApp {}";

class CountingKeepAwake : public KeepAwake {
public:
    int count = 0;
    void keepAwake() override { ++count; }
};

class ShellFixture {
public:
    // Changes the shell's environment before its controller starts (a release checker, a stored group).
    using EnvironmentAdjust = std::function<void(ZuvoEnvironment&)>;

    // Starts the shell's controller, named from the host name "den-pc" ("den pc phone", "den pc TV").
    // `tweak` changes its configuration after the fixture's own short timings.
    explicit ShellFixture(Shell shell, EnvironmentAdjust adjust = {}, ZuvoController::ConfigTweak tweak = {});
    ~ShellFixture();
    ShellFixture(const ShellFixture&) = delete;
    ShellFixture& operator=(const ShellFixture&) = delete;

    Shell shell() const { return m_shell; }
    relay::RelayServer& relay() { return m_relay; }
    ZuvoController& controller() { return *m_devices.front(); }
    test::FakeNative& native() { return *m_native; }
    CountingKeepAwake& keepAwake() { return m_keepAwake; }
    Screen& screen() { return *m_screen; }
    QString home() const { return m_home.path(); }

    // Another started controller with folders of its own on the same relay, named from `hostName`.
    ZuvoController& addDevice(const QString& hostName, Shell shell = Shell::mac);
    // Pairs `joining` into the group of `showing` (which shows the code); fails the test otherwise.
    static void pair(ZuvoController& showing, ZuvoController& joining);
    // A second device, paired with the shell's controller.
    ZuvoController& addPairedDevice(const QString& hostName, Shell shell = Shell::mac);

    // Loads a QML document in the shell's window under its theme and the controller's scope (on the
    // TV canvas for the TV).
    QQuickItem* load(const QByteArray& qml, const QVariantMap& properties = {});
    // Passes a lifecycle change to the controller as the binder would.
    void lifecycle(LifecycleState state);

    // The folders of a device made by this fixture.
    QString rootOf(const ZuvoController& controller) const;

private:
    Shell m_shell;
    test::TestHome m_home;
    relay::RelayServer m_relay;
    std::shared_ptr<ZuvoNative> m_previousNative;
    std::shared_ptr<test::FakeNative> m_native = std::make_shared<test::FakeNative>();
    CountingKeepAwake m_keepAwake;
    std::vector<std::unique_ptr<ZuvoController>> m_devices;
    std::vector<QString> m_roots;
    std::unique_ptr<Screen> m_screen;

    ZuvoController& start(const QString& hostName, Shell shell, const EnvironmentAdjust& adjust = {},
                          ZuvoController::ConfigTweak tweak = {});
};

} // namespace zuvo::screentest
