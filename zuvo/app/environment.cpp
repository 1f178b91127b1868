/*
 * Settles the facts and services the application starts with and gathers them in one
 * ZuvoEnvironment. The shell form of `detect` collects the running machine's facts into a
 * LaunchPlatform and hands it to the second form, which does the work. That one parses the
 * overrides, makes the state folder, and only then builds the services, so a bad variable stops it
 * before anything is created. The storage comes first among the services because the phone's and
 * Mac's deliveries and the update checker share it.
 */
#include "zuvo/app/environment.h"

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QSysInfo>

#include "zuvo/app/chosen_folder.h"
#include "zuvo/app/gallery.h"
#include "zuvo_core/src/errors.h"

#ifndef ZUVO_VERSION
// Must expand to a string literal, since `LaunchPlatform::system` passes it to QStringLiteral; the
// same holds for ZUVO_BUILD.
#define ZUVO_VERSION "0.0.0"
#endif
#ifndef ZUVO_BUILD
#define ZUVO_BUILD "0"
#endif

namespace zuvo {

namespace {

// The Mac's tool that prints the computer's name as the user set it.
constexpr const char* kComputerNameTool = "/usr/sbin/scutil";

// Bounds for the computer-name tool; it normally answers in a fraction of a second.
constexpr int kToolStartMs = 5000;
// With the start limit and the wait after a kill, a hanging tool blocks for at most about 5 + 10 +
// 5 = 20 seconds.
constexpr int kToolFinishMs = 10000;

// The trimmed value of `name`, or none when it is missing or blank.
std::optional<QString> launchValue(const EnvironmentMap& environment, const char* name) {
    const auto it = environment.find(QString::fromLatin1(name));
    if (it == environment.end()) return std::nullopt;
    const QString value = it->second.trimmed();
    if (value.isEmpty()) return std::nullopt;
    return value;
}

// Only the leading "/" is checked, not whether the folder exists: "~/files" is refused,
// "/srv/files" passes, and an unset variable passes through as none.
std::optional<QString> absolutePath(const EnvironmentMap& environment, const char* name,
                                    const char* message) {
    auto value = launchValue(environment, name);
    if (value && !value->startsWith(u'/')) throw FormatError(QString::fromLatin1(message), *value);
    return value;
}

// Avoids a double slash: "/" and "incoming" give "/incoming". An empty directory would give a path
// at the root, so callers must rule that out first.
QString joinPath(const QString& directory, const QString& name) {
    return directory.endsWith(u'/') ? directory + name : directory + u'/' + name;
}

CommandResult runCommand(const QString& program, const QStringList& arguments) {
    QProcess process;
    // A tool that reads its input gets end of file at once instead of waiting for it.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, arguments);
    // The default result has `ran` false and exit code -1, which `macName` takes as no answer.
    if (!process.waitForStarted(kToolStartMs)) return {};
    if (!process.waitForFinished(kToolFinishMs)) {
        // The second wait lets the killed process end before `process` is destroyed.
        process.kill();
        process.waitForFinished(kToolStartMs);
        return {};
    }
    CommandResult result;
    result.ran = true;
    // A crash leaves `ran` true with exit code -1, so callers must check both fields.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = process.readAllStandardOutput();
    return result;
}

QString systemAppSupportDir(Shell shell) {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // Without this check an empty data location would become a folder at the root, such as
    // "/zuvo".
    if (data.isEmpty()) throw FileSystemError(QStringLiteral("no folder for application data"), QString());
    return joinPath(data, appSupportName(shell));
}

// The host name without ".local", with "-" as spaces, trimmed.
QString cleanHostName(QString name) {
    // 6 is the length of ".local"; only one such ending is cut, so "my-mac.local" becomes "my
    // mac".
    if (name.endsWith(QStringLiteral(".local"))) name.chop(6);
    return name.replace(u'-', u' ').trimmed();
}

} // namespace

DeviceKind deviceKindOf(Shell shell) {
    switch (shell) {
    case Shell::mac:
        return DeviceKind::mac;
    case Shell::tv:
        return DeviceKind::tv;
    case Shell::phone:
        return DeviceKind::phone;
    }
    // Reached only by a value outside the enumerators.
    return DeviceKind::mac;
}

EnvironmentMap processEnvironment() {
    EnvironmentMap map;
    const auto environment = QProcessEnvironment::systemEnvironment();
    for (const QString& name : environment.keys())
        map[name] = environment.value(name);
    return map;
}

LaunchOverrides LaunchOverrides::parse(const EnvironmentMap& environment) {
    LaunchOverrides overrides;
    if (auto relay = launchValue(environment, kRelay)) {
        // Strict mode refuses malformed text that the tolerant mode would try to repair.
        QUrl url(*relay, QUrl::StrictMode);
        // Lets "WSS" pass as "wss"; the host test below is needed because a URL can be valid with
        // an empty host.
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || (scheme != u"ws" && scheme != u"wss") || url.host().isEmpty())
            throw FormatError(QStringLiteral("ZUVO_RELAY must be a ws:// or wss:// URL"), *relay);
        url.setScheme(scheme);
        overrides.relay = url;
    }
    // The direct mode is read now but checked last: the other variables' errors come first.
    const auto direct = launchValue(environment, kDirect);
    overrides.stateDir = absolutePath(environment, kStateDir, "ZUVO_STATE_DIR must be an absolute path");
    overrides.downloadDir =
        absolutePath(environment, kDownloadDir, "ZUVO_DOWNLOAD_DIR must be an absolute path");
    // When unset, `direct` stays none and `detect` falls back to DirectMode::all.
    if (direct) overrides.direct = parseDirectMode(*direct);
    return overrides;
}

std::shared_ptr<NoPushService> NoPushService::instance() {
    // Built on the first call and shared from then on, which works because the class keeps no
    // state.
    static const auto service = std::make_shared<NoPushService>();
    return service;
}

QCoro::Task<void> NoPushService::start(ZuvoNode&) {
    co_return;
}

QCoro::Task<void> NoPushService::onPaired() {
    co_return;
}

QCoro::Task<void> NoPushService::onUnpaired() {
    co_return;
}

QCoro::Task<void> NoPushService::dispose() {
    co_return;
}

QString appSupportName(Shell shell) {
    switch (shell) {
    case Shell::phone:
        return QStringLiteral("zuvo-phone");
    case Shell::tv:
        return QStringLiteral("zuvo-tv");
    case Shell::mac:
        // Leaves the switch for the shared return below, which also serves a value outside the
        // enumerators.
        break;
    }
    return QStringLiteral("zuvo");
}

CommandRunner systemCommandRunner() {
    return &runCommand;
}

LaunchPlatform LaunchPlatform::system(Shell shell) {
    LaunchPlatform platform;
    platform.shell = shell;
    platform.environment = processEnvironment();
    // Kept as a function so that a missing data folder fails inside `detect`, not here; `shell` is
    // captured by value because the platform outlives this call.
    platform.appSupportDir = [shell] { return systemAppSupportDir(shell); };
    platform.version = QStringLiteral(ZUVO_VERSION);
    platform.buildText = QStringLiteral(ZUVO_BUILD);
    platform.commands = systemCommandRunner();
    platform.hostName = [] { return QSysInfo::machineHostName(); };
    platform.opener = systemProcessRunner();
    return platform;
}

QUrl ZuvoEnvironment::defaultRelay() {
    return QUrl(QStringLiteral("wss://relay.zuvo.invalid"));
}

QString ZuvoEnvironment::defaultLinkSender() {
    return QStringLiteral("links@zuvo.invalid");
}

int ZuvoEnvironment::parseBuildNumber(const QString& text) {
    bool ok = false;
    // " 42 " gives 42, while "42a", "1.2" and a number too large for int give 0.
    const int value = text.trimmed().toInt(&ok, 10);
    return ok ? value : 0;
}

QString ZuvoEnvironment::macName() {
    return macName(systemCommandRunner(), QSysInfo::machineHostName());
}

QString ZuvoEnvironment::macName(const CommandRunner& commands, const QString& hostName) {
    // An empty runner skips the tool. A tool that did not run, failed or printed only blanks leads
    // to the host name instead.
    if (commands) {
        const auto result = commands(QString::fromLatin1(kComputerNameTool),
                                     {QStringLiteral("--get"), QStringLiteral("ComputerName")});
        if (result.ran && result.exitCode == 0) {
            // Trimming drops the line end after the name; hyphens stay, unlike in a host name.
            const QString name = QString::fromUtf8(result.output).trimmed();
            if (!name.isEmpty()) return name;
        }
    }
    const QString name = cleanHostName(hostName);
    return name.isEmpty() ? QStringLiteral("Mac") : name;
}

// "living-room.local" gives "living room TV" for the TV. Every shell but the TV gets the phone's
// word, so `detect` calls this only when the shell is not the Mac.
QString ZuvoEnvironment::shellName(Shell shell, const QString& hostName) {
    const QString word = shell == Shell::tv ? QStringLiteral("TV") : QStringLiteral("phone");
    const QString name = cleanHostName(hostName);
    if (name.isEmpty()) return shell == Shell::tv ? word : QStringLiteral("Phone");
    return name + u' ' + word;
}

QCoro::Task<ZuvoEnvironment> ZuvoEnvironment::detect(Shell shell) {
    // Not a coroutine itself: the environment is read at once, while failures in the called
    // coroutine reach whoever awaits the task.
    return detect(LaunchPlatform::system(shell));
}

QCoro::Task<ZuvoEnvironment> ZuvoEnvironment::detect(LaunchPlatform platform) {
    // Asked before the overrides are parsed, so its failure comes ahead of any bad variable's.
    const QString appSupport = platform.appSupportDir();
    const int buildNumber = parseBuildNumber(platform.buildText);

    const auto overrides = LaunchOverrides::parse(platform.environment);

    const QString stateDir = overrides.stateDir.value_or(appSupport);
    // Octal 0700 grants access to the owner alone. The folder must be there before the storage and
    // history below, whose files lie in it.
    makeFolders(stateDir, 0700);

    const bool mac = platform.shell == Shell::mac;
    ZuvoEnvironment env;
    env.shell = platform.shell;
    env.storage =
        std::make_shared<AppStorage>(joinPath(stateDir, QString::fromLatin1(AppStorage::kFileName)));
    // The override wins on every shell, so a phone then bypasses its gallery folders. The path
    // doubles as the label shown to the user.
    if (overrides.downloadDir) {
        env.delivery = std::make_shared<DirectoryDelivery>(*overrides.downloadDir, *overrides.downloadDir,
                                                           platform.opener);
    } else if (platform.shell == Shell::phone) {
        // The phone's photos and videos go to its gallery folders while the setting says so.
        env.delivery = std::make_shared<GalleryDelivery>(env.storage, platform.opener);
    } else if (!mac) {
        // The TV window has no folder of its own to choose.
        env.delivery = std::make_shared<DirectoryDelivery>(DirectoryDelivery::macDownloads(platform.opener));
    } else {
        // The chosen-folder delivery reads its setting from the storage: keep the storage alive with it.
        auto storage = env.storage;
        // The deleter holds its own reference to the storage and deletes the delivery while still
        // holding it, so the reference the delivery was built with stays valid through its
        // destructor.
        env.delivery = std::shared_ptr<Delivery>(
            new ChosenFolderDelivery(*storage, DirectoryDelivery::macDownloads(platform.opener)),
            [storage](Delivery* delivery) { delete delivery; });
    }
    env.history = std::make_shared<ReceivedHistory>(
        joinPath(stateDir, QString::fromLatin1(ReceivedHistory::kFileName)));
    // Only the path is settled here; the folder itself is not created.
    env.incomingDir = joinPath(stateDir, QString::fromLatin1(kIncomingDirName));
    // Without a host name function the empty text ends as "Phone" or "TV", or as "Mac" when the
    // tool gives nothing either.
    const QString hostName = platform.hostName ? platform.hostName() : QString();
    env.deviceName = mac ? macName(platform.commands, hostName) : shellName(platform.shell, hostName);
    // Must be set before the update checker below, which is built with this address.
    env.relayUri = overrides.relay.value_or(defaultRelay());
    env.directSetup = directSetupFor(overrides.direct.value_or(DirectMode::all));
    // The phone and TV builds have no releases to check for.
    if (mac) env.updateChecker = std::make_shared<UpdateChecker>(buildNumber, env.relayUri, env.storage);
    env.pushService = NoPushService::instance();
    env.version = platform.version;
    env.buildNumber = buildNumber;
    env.foregroundApp = true;
    co_return env;
}

} // namespace zuvo
