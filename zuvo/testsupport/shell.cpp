/*
 * Runs real application controllers against an in-process relay, each with folders of its own, and
 * shows the shell's screen over the first of them. The constructor brings up the relay, then the
 * native bridge and keep-awake hook, then the controller, then the window; the destructor takes
 * the window down before the controllers its items read. `m_devices` and `m_roots` grow together,
 * so one index names a device and its folder in both.
 */
#include "zuvo/testsupport/shell.h"

#include <QQmlEngine>

#include <gtest/gtest.h>

#include "zuvo/app/environment.h"
#include "zuvo/shells/program.h"
#include "zuvo/ui/tv/tv_app.h"

namespace zuvo::screentest {

using namespace std::chrono_literals;

ShellFixture::ShellFixture(Shell shell, EnvironmentAdjust adjust, ZuvoController::ConfigTweak tweak)
    : m_shell(shell) {
    // The relay has to listen before `start`, which writes its address into the device's
    // environment.
    EXPECT_TRUE(m_relay.listen());
    // The bridge is process-wide; the earlier one is kept so that the destructor can put it back
    // for later tests.
    m_previousNative = ZuvoNative::instance();
    ZuvoNative::setInstance(m_native);
    // The TV application asks the counting fake to keep the screen on.
    if (shell == Shell::tv) setTvKeepAwake([this] { m_keepAwake.keepAwake(); });
    // This must be the first call of `start`, because `controller()` returns the front of
    // `m_devices`.
    start(QStringLiteral("den-pc"), shell, adjust, std::move(tweak));
    // The TV's canvas is drawn at its own size; the phone's window is its portrait size.
    m_screen = std::make_unique<Screen>(shell == Shell::tv ? kTvCanvasSize : kPhoneWindowSize);
}

ShellFixture::~ShellFixture() {
    m_screen.reset();
    // The hook captures this fixture, so it must not stay set after the fixture is gone.
    setTvKeepAwake({});
    for (auto& device : m_devices)
        test::run(device->dispose());
    ZuvoNative::setInstance(m_previousNative);
}

ZuvoController& ShellFixture::start(const QString& hostName, Shell shell, const EnvironmentAdjust& adjust,
                                    ZuvoController::ConfigTweak tweak) {
    // The number is the count of devices so far: the shell's own folder is `device-0`, the next
    // device gets `device-1`.
    const QString root = m_home.path() + QStringLiteral("/device-%1").arg(m_devices.size());
    LaunchPlatform platform = LaunchPlatform::system(shell);
    platform.environment = {{QStringLiteral("ZUVO_STATE_DIR"), root + QStringLiteral("/state")},
                            {QStringLiteral("ZUVO_DOWNLOAD_DIR"), root + QStringLiteral("/downloads")},
                            {QStringLiteral("ZUVO_RELAY"), m_relay.url().toString()},
                            // Transfers stay on the relay: no direct links over this machine's network.
                            {QStringLiteral("ZUVO_DIRECT"), QStringLiteral("off")}};
    platform.commands = nullptr;
    platform.hostName = [hostName] { return hostName; };
    auto detected = std::make_shared<ZuvoEnvironment>(test::run(ZuvoEnvironment::detect(platform)));
    if (adjust) adjust(*detected);
    // The environment can be changed up to here, by `adjust`; from now on it is shared as const.
    std::shared_ptr<const ZuvoEnvironment> environment = std::move(detected);
    auto controller = std::make_unique<ZuvoController>(environment, [tweak](AppZuvoConfig& config) {
        config.backoffUnit = 20ms;
        config.pairingWait = 10s;
        config.pairingStep = 5s;
        // Runs last, so a test's values win over the short timings above.
        if (tweak) tweak(config);
    });
    test::run(controller->start());
    // Screens read it through the scope; the test owns it, never QML's collector.
    QQmlEngine::setObjectOwnership(controller.get(), QQmlEngine::CppOwnership);
    // The vector holds pointers, so references returned earlier stay valid when it grows.
    m_devices.push_back(std::move(controller));
    m_roots.push_back(root);
    return *m_devices.back();
}

ZuvoController& ShellFixture::addDevice(const QString& hostName, Shell shell) {
    return start(hostName, shell);
}

void ShellFixture::pair(ZuvoController& showing, ZuvoController& joining) {
    auto session = showing.beginJoinDisplay();
    auto scanned = joining.joinFromScan(session.code);
    const auto result = test::run(std::move(scanned));
    // The scanning side joins a group, or grants its own group to a device without one.
    EXPECT_TRUE(result.outcome == JoinOutcome::joined || result.outcome == JoinOutcome::granted)
        << int(result.outcome);
    // The scan finishing on the joining side does not show that the other side is done, so its
    // session and both paired states are awaited too.
    EXPECT_TRUE(test::waitUntil([&] { return session.result.isCompleted(); }));
    EXPECT_TRUE(test::waitUntil([&] { return showing.paired() && joining.paired(); }));
}

ZuvoController& ShellFixture::addPairedDevice(const QString& hostName, Shell shell) {
    auto& other = addDevice(hostName, shell);
    // A shell already in a group shows the code and the new device joins that group. An unpaired
    // shell scans the new device's code instead, so the first call and later ones take different
    // branches.
    if (controller().paired())
        pair(controller(), other);
    else
        pair(other, controller());
    return other;
}

QQuickItem* ShellFixture::load(const QByteArray& qml, const QVariantMap& properties) {
    return m_screen->load(qml, properties, m_shell == Shell::tv ? Theme::tv : Theme::phone, &controller());
}

void ShellFixture::lifecycle(LifecycleState state) {
    controller().handleLifecycle(state);
}

// Compares addresses; a controller this fixture did not make gives an empty string.
QString ShellFixture::rootOf(const ZuvoController& device) const {
    for (std::size_t i = 0; i < m_devices.size(); ++i)
        if (m_devices[i].get() == &device) return m_roots[i];
    return {};
}

} // namespace zuvo::screentest
