#pragma once

// The launch environment: what the application settles before its first screen (shell, state folder
// and its files, receive folder, device name, relay address, push service, release checker, version,
// direct-link setup), and the overrides read from the process environment.

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "zuvo/app/delivery.h"
#include "zuvo/app/history.h"
#include "zuvo/app/storage.h"
#include "zuvo/app/update.h"
#include "zuvo/p2p/setup.h"
#include "zuvo_core/src/model.h"

namespace zuvo {

class ZuvoNode;

// Which user interface runs. The host program runs the Mac shell; `zuvo-phone` and `zuvo-tv`, two more
// programs of the same build, run the phone and TV shells as desktop windows.
enum class Shell { phone, tv, mac };

// The own device kind of a shell: mac for mac, tv for tv, phone for phone.
DeviceKind deviceKindOf(Shell shell);

// The process environment as a map from name to value.
using EnvironmentMap = std::map<QString, QString>;
EnvironmentMap processEnvironment();

// Settings taken from the process environment at start. Values are trimmed; a blank value is unset.
struct LaunchOverrides {
    static constexpr const char* kRelay = "ZUVO_RELAY";
    static constexpr const char* kStateDir = "ZUVO_STATE_DIR";
    static constexpr const char* kDownloadDir = "ZUVO_DOWNLOAD_DIR";
    static constexpr const char* kDirect = "ZUVO_DIRECT";

    std::optional<QUrl> relay;
    std::optional<QString> stateDir;
    std::optional<QString> downloadDir;
    std::optional<DirectMode> direct;

    // Checks the variables in the order relay, state folder, receive folder, direct mode; the first
    // bad one throws FormatError with its message and the trimmed value as the refused text.
    static LaunchOverrides parse(const EnvironmentMap& environment);
};

// The hook through which a push layer registers the device for push messages and follows its pairing.
class PushService {
public:
    virtual ~PushService() = default;
    // Once, at the end of the controller's start, with the started node.
    virtual QCoro::Task<void> start(ZuvoNode& node) = 0;
    // The device became paired / unpaired.
    virtual QCoro::Task<void> onPaired() = 0;
    virtual QCoro::Task<void> onUnpaired() = 0;
    // After the controller disposed the node.
    virtual QCoro::Task<void> dispose() = 0;
};

// The push service of the desktop application: it never registers for push messages.
class NoPushService final : public PushService {
public:
    static std::shared_ptr<NoPushService> instance();

    QCoro::Task<void> start(ZuvoNode& node) override;
    QCoro::Task<void> onPaired() override;
    QCoro::Task<void> onUnpaired() override;
    QCoro::Task<void> dispose() override;
};

// Gives the web-service client a release check or an install code goes through, or none.
using UpdateClientProvider = UpdateChecker::ClientProvider;

// Runs a command and waits for it (the event loop is blocked meanwhile).
struct CommandResult {
    bool ran = false;
    int exitCode = -1;
    QByteArray output;
};
using CommandRunner = std::function<CommandResult(const QString& program, const QStringList& arguments)>;
CommandRunner systemCommandRunner();

// The folder below the user's data folder that holds a shell's state: a phone, a TV and a Mac
// running on one desktop never share a state file.
QString appSupportName(Shell shell);

// What detection asks of the platform. `system()` is the running machine; tests replace parts.
struct LaunchPlatform {
    // The shell the build runs.
    Shell shell = Shell::mac;
    EnvironmentMap environment;
    // The application-support folder of this user; throws FileSystemError when there is none.
    std::function<QString()> appSupportDir;
    QString version;
    // The package's build number as text.
    QString buildText;
    CommandRunner commands;
    std::function<QString()> hostName;
    // Opens received items (handed to the deliveries).
    ProcessRunner opener;

    static LaunchPlatform system(Shell shell = Shell::mac);
};

// The start-up facts and services; built once and shared, never changed.
struct ZuvoEnvironment {
    static constexpr const char* kIncomingDirName = "incoming";
    // The relay the application uses unless ZUVO_RELAY names another.
    static QUrl defaultRelay();
    // The address the link service sends e-mailed links from, as the e-mail dialog names it.
    static QString defaultLinkSender();

    Shell shell = Shell::mac;
    std::shared_ptr<AppStorage> storage;
    std::shared_ptr<Delivery> delivery;
    std::shared_ptr<ReceivedHistory> history;
    QString incomingDir;
    QString deviceName;
    QUrl relayUri;
    QString linkSender = defaultLinkSender();
    std::shared_ptr<PushService> pushService;
    // None in the background receive entry.
    std::shared_ptr<UpdateChecker> updateChecker;
    QString version;
    // 0 when the package's build is not a decimal integer.
    int buildNumber = 0;
    // True when the application runs with its screens: the user can be asked about offers.
    bool foregroundApp = true;
    DirectSetup directSetup;

    // Detection for the build's shell. Fails with the FormatError of the first bad launch variable, or
    // with the platform's failure (FileSystemError) while making the state folder; it creates the state
    // folder and nothing else. The phone and TV take the Mac's way except that they name the device
    // with `shellName`, receive into ZUVO_DOWNLOAD_DIR or "Downloads/zuvo" (no chosen folder) and have
    // no release checker.
    static QCoro::Task<ZuvoEnvironment> detect(Shell shell = Shell::mac);
    static QCoro::Task<ZuvoEnvironment> detect(LaunchPlatform platform);

    // The device name the Mac way: the computer-name tool's answer, else the host name without
    // ".local" and with "-" as spaces, else "Mac".
    static QString macName();
    static QString macName(const CommandRunner& commands, const QString& hostName);
    // The device name of a phone or TV shell: the host name cleaned as for the Mac, then " phone" or
    // " TV"; "Phone" or "TV" when nothing of the host name is left.
    static QString shellName(Shell shell, const QString& hostName);

    // The build number of a build text: the decimal integer, else 0.
    static int parseBuildNumber(const QString& text);
};

} // namespace zuvo
