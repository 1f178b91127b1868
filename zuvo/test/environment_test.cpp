/*
 * Checks how launch variables, host facts and the chosen shell turn into the settings the
 * application starts with. The tests work from the inside out: first parsing of the variables and
 * naming of the device, then full detection over a fake platform, then the setup of direct links
 * per mode. Detection parses the variables before it touches the disk, then makes the state
 * folder, and the tests look at both the returned environment and the files left in a temporary
 * home. Most tests are tables of cases, so a new rule usually means a new row.
 */
#include "zuvo/app/environment.h"

#include <cerrno>
#include <cstring>

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <gtest/gtest.h>

#include "zuvo/app/chosen_folder.h"
#include "zuvo/app/gallery.h"
#include "zuvo/p2p/p2p.h"
#include "zuvo/p2p/webrtc_plugin.h"
#include "zuvo/test/fake_rtc.h"
#include "zuvo/test/files.h"
#include "zuvo_core/src/errors.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo {
namespace {

using test::run;
using test::TestHome;

// The message and refused text of the FormatError that parsing `environment` throws; none when it
// parses.
std::optional<std::pair<QString, QString>> parseError(const EnvironmentMap& environment) {
    try {
        LaunchOverrides::parse(environment);
    } catch (const FormatError& e) {
        return std::make_pair(e.message(), e.source().value_or(QStringLiteral("<none>")));
    }
    return std::nullopt;
}

// The messages are compared in full, so a change of wording in the parser has to be repeated here.
// The one for the direct mode is also expected from `parseDirectMode` when it is called on its
// own.
const QString kRelayMessage = "ZUVO_RELAY must be a ws:// or wss:// URL";
const QString kStateMessage = "ZUVO_STATE_DIR must be an absolute path";
const QString kDownloadMessage = "ZUVO_DOWNLOAD_DIR must be an absolute path";
const QString kDirectMessage = "ZUVO_DIRECT must be all, off, lan, or p2p";

TEST(LaunchOverridesTest, RefusedValuesGiveTheirMessageAndTrimmedText) {
    struct Case {
        EnvironmentMap environment;
        QString message;
        QString refused;
    };
    const std::vector<Case> cases = {
        {{{"ZUVO_RELAY", "http://relay.example"}}, kRelayMessage, "http://relay.example"},
        {{{"ZUVO_RELAY", " ws:///path "}}, kRelayMessage, "ws:///path"},
        {{{"ZUVO_RELAY", "relay.example"}}, kRelayMessage, "relay.example"},
        {{{"ZUVO_STATE_DIR", " state "}}, kStateMessage, "state"},
        {{{"ZUVO_DOWNLOAD_DIR", "~/Downloads"}}, kDownloadMessage, "~/Downloads"},
        {{{"ZUVO_DIRECT", " tcp "}}, kDirectMessage, "tcp"},
        // Several bad values: relay, then state folder, then receive folder, then direct mode.
        {{{"ZUVO_DIRECT", "x"},
          {"ZUVO_DOWNLOAD_DIR", "d"},
          {"ZUVO_STATE_DIR", "s"},
          {"ZUVO_RELAY", "ftp://h"}},
         kRelayMessage,
         "ftp://h"},
        {{{"ZUVO_DIRECT", "x"}, {"ZUVO_DOWNLOAD_DIR", "d"}, {"ZUVO_STATE_DIR", "s"}}, kStateMessage, "s"},
        {{{"ZUVO_DIRECT", "x"}, {"ZUVO_DOWNLOAD_DIR", "d"}}, kDownloadMessage, "d"},
    };
    for (const auto& c : cases) {
        const auto error = parseError(c.environment);
        // Stops the whole test when a value is wrongly accepted, since the next two lines
        // dereference the optional.
        ASSERT_TRUE(error) << c.message.toStdString();
        EXPECT_EQ(error->first, c.message);
        EXPECT_EQ(error->second, c.refused);
    }
}

TEST(LaunchOverridesTest, AcceptedValuesAndBlanks) {
    const auto parsed = LaunchOverrides::parse({{"ZUVO_RELAY", " WSS://h:1/p "},
                                                {"ZUVO_STATE_DIR", "/s/t "},
                                                {"ZUVO_DOWNLOAD_DIR", "\t/x/y"},
                                                {"ZUVO_DIRECT", " Lan "},
                                                {"HOME", "relative"}});
    ASSERT_TRUE(parsed.relay);
    EXPECT_EQ(parsed.relay->scheme(), "wss");
    EXPECT_EQ(parsed.relay->host(), "h");
    EXPECT_EQ(parsed.relay->port(), 1);
    EXPECT_EQ(parsed.relay->path(), "/p");
    EXPECT_EQ(parsed.stateDir, QString("/s/t"));
    EXPECT_EQ(parsed.downloadDir, QString("/x/y"));
    EXPECT_EQ(parsed.direct, DirectMode::lan);

    // Values of blanks only count as unset; paths are neither normalised nor checked.
    const auto blank = LaunchOverrides::parse(
        {{"ZUVO_RELAY", "   "}, {"ZUVO_STATE_DIR", ""}, {"ZUVO_DOWNLOAD_DIR", " \t"}, {"ZUVO_DIRECT", "  "}});
    EXPECT_FALSE(blank.relay);
    EXPECT_FALSE(blank.stateDir);
    EXPECT_FALSE(blank.downloadDir);
    EXPECT_FALSE(blank.direct);
    EXPECT_EQ(LaunchOverrides::parse({{"ZUVO_STATE_DIR", "/a/../b"}}).stateDir, QString("/a/../b"));
}

TEST(EnvironmentTest, MacNameFromTheToolOrTheHostName) {
    // Builds a runner that answers with a fixed result and checks the command line it is given.
    // The inner lambda captures by value because it outlives the call that made it.
    const auto tool = [](bool ran, int code, QByteArray output) {
        return [=](const QString& program, const QStringList& arguments) {
            EXPECT_EQ(program, "/usr/sbin/scutil");
            EXPECT_EQ(arguments, QStringList({"--get", "ComputerName"}));
            return CommandResult{ran, code, output};
        };
    };
    struct Case {
        CommandRunner commands;
        QString host;
        QString name;
    };
    // The tool's answer counts only when it ran, exited with 0 and printed something besides
    // blanks; otherwise the host name is used. "-desk-.local" loses its suffix, its dashes become
    // blanks and the ends are trimmed, leaving "desk". Just one ".local" is removed, so
    // "a-b.local.local" gives "a b.local". When nothing is left the name is "Mac", and a null
    // runner is accepted as no tool.
    const std::vector<Case> cases = {
        {tool(true, 0, "  Studio Mac\n"), "ignored.local", "Studio Mac"},
        {tool(false, -1, {}), "my-mac-mini.local", "my mac mini"},
        {tool(true, 1, "Studio"), "desk", "desk"},
        {tool(true, 0, " \n"), "-desk-.local", "desk"},
        {tool(false, -1, {}), ".local", "Mac"},
        {tool(false, -1, {}), "", "Mac"},
        {nullptr, "a-b.local.local", "a b.local"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZuvoEnvironment::macName(c.commands, c.host), c.name) << c.host.toStdString();
}

TEST(EnvironmentTest, BuildNumberIsADecimalIntegerOrZero) {
    // The whole text must be a number: "12a" does not count as 12, and a hexadecimal prefix is not
    // understood.
    EXPECT_EQ(ZuvoEnvironment::parseBuildNumber("12a"), 0);
    EXPECT_EQ(ZuvoEnvironment::parseBuildNumber(""), 0);
    EXPECT_EQ(ZuvoEnvironment::parseBuildNumber("0x10"), 0);
    EXPECT_EQ(ZuvoEnvironment::parseBuildNumber("42"), 42);
}

// Fixture for full detection. Each test gets a fresh object and so its own `TestHome`; `home` must
// stay declared before `appSupport`, whose initialiser reads its path.
struct DetectTest : ::testing::Test {
    TestHome home;
    QString appSupport = home.path() + "/support/zuvo";

    // A platform with fixed answers in place of the real system. The default command result yields
    // no computer name, so device names come from the host name, and the build text "12a" leads to
    // build number 0. The opener reports success without starting anything.
    LaunchPlatform platform(EnvironmentMap environment) const {
        LaunchPlatform p;
        p.environment = std::move(environment);
        // Copies the path into the lambda, so the platform does not depend on the fixture object.
        p.appSupportDir = [dir = appSupport] { return dir; };
        p.version = "2.4.0";
        p.buildText = "12a";
        p.commands = [](const QString&, const QStringList&) { return CommandResult{}; };
        p.hostName = [] { return QStringLiteral("my-mac-mini.local"); };
        p.opener = [](QString, QStringList) -> QCoro::Task<int> { co_return 0; };
        return p;
    }
};

TEST_F(DetectTest, DefaultsWithoutOverrides) {
    const auto env = run(ZuvoEnvironment::detect(platform({})));
    EXPECT_EQ(env.shell, Shell::mac);
    EXPECT_EQ(deviceKindOf(env.shell), DeviceKind::mac);
    EXPECT_TRUE(QFileInfo(appSupport).isDir());
    // Mode 0700 lets the owner alone list, enter or change the folder that will hold the state and
    // the history.
    EXPECT_EQ(test::modeOf(appSupport), 0700u);
    EXPECT_EQ(env.storage->store().file(), appSupport + "/zuvo_state.json");
    EXPECT_EQ(env.history->store().file(), appSupport + "/history.json");
    EXPECT_EQ(env.incomingDir, appSupport + "/incoming");
    // Only the state folder is made.
    EXPECT_EQ(QDir(appSupport).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList());
    // With no ZUVO_DOWNLOAD_DIR the Mac gets the delivery that can follow a folder chosen in the
    // settings; with the variable set it gets a plain `DirectoryDelivery`, as the next test shows.
    EXPECT_TRUE(dynamic_cast<ChosenFolderDelivery*>(env.delivery.get()));
    EXPECT_EQ(env.deviceName, "my mac mini");
    EXPECT_EQ(env.relayUri, ZuvoEnvironment::defaultRelay());
    EXPECT_EQ(env.relayUri.scheme(), "wss");
    EXPECT_TRUE(env.directSetup.directLinks);
    EXPECT_TRUE(env.directSetup.lan);
    EXPECT_EQ(env.pushService, NoPushService::instance());
    EXPECT_TRUE(env.foregroundApp);
    EXPECT_EQ(env.version, "2.4.0");
    EXPECT_EQ(env.buildNumber, 0);
    ASSERT_TRUE(env.updateChecker);
    EXPECT_EQ(env.updateChecker->build(), 0);
    EXPECT_EQ(env.updateChecker->publicClient()->base(), "https://relay.zuvo.invalid");
}

TEST_F(DetectTest, OverridesTakePrecedence) {
    const QString state = home.path() + "/elsewhere/state";
    // A folder the user chose earlier does not matter while the launch fixes the receive folder.
    AppStorage earlier(state + "/zuvo_state.json");
    run(earlier.writeApp(ChosenFolderDelivery::kSettingKey, Json("/chosen")));

    const auto env = run(ZuvoEnvironment::detect(platform({{"ZUVO_STATE_DIR", state},
                                                           {"ZUVO_DOWNLOAD_DIR", "/x/y"},
                                                           {"ZUVO_RELAY", "ws://127.0.0.1:9/r"},
                                                           {"ZUVO_DIRECT", "OFF"}})));
    EXPECT_EQ(env.storage->store().file(), state + "/zuvo_state.json");
    EXPECT_EQ(env.incomingDir, state + "/incoming");
    // With the state folder overridden, the default one must not appear as a side effect.
    EXPECT_FALSE(QFileInfo::exists(appSupport));
    const auto* fixed = dynamic_cast<DirectoryDelivery*>(env.delivery.get());
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->directory(), "/x/y");
    EXPECT_EQ(fixed->label(), "/x/y");
    EXPECT_EQ(env.relayUri, QUrl("ws://127.0.0.1:9/r"));
    // The update address is derived from the relay: ws becomes http and wss becomes https, while
    // host, port and path are kept.
    EXPECT_EQ(env.updateChecker->publicClient()->base(), "http://127.0.0.1:9/r");
    EXPECT_FALSE(env.directSetup.directLinks);
    EXPECT_FALSE(env.directSetup.lan);
    // The receive folder is taken as a path and is not created at launch.
    EXPECT_FALSE(QFileInfo::exists("/x/y"));
}

TEST_F(DetectTest, FailuresLeaveNothingBehind) {
    // A state folder that is a file: the platform's own reason.
    const QString file = home.path() + "/plain";
    test::writeBytes(file, "x");
    try {
        run(ZuvoEnvironment::detect(platform({{"ZUVO_STATE_DIR", file}})));
        ADD_FAILURE() << "detection passed";
    } catch (const FileSystemError& e) {
        // The reason is compared with what `strerror` gives on this machine, because its wording
        // depends on the platform and the locale.
        EXPECT_TRUE(e.message().contains(QString::fromLocal8Bit(std::strerror(EEXIST)))) << e.what();
        EXPECT_EQ(e.path(), file);
    }

    // A bad variable stops detection before anything is created.
    const QString state = home.path() + "/never";
    // The state folder is valid and the direct mode is not, so this fails if detection creates the
    // folder before all variables have been parsed.
    EXPECT_THROW(run(ZuvoEnvironment::detect(platform({{"ZUVO_STATE_DIR", state}, {"ZUVO_DIRECT", "tcp"}}))),
                 FormatError);
    EXPECT_FALSE(QFileInfo::exists(state));
}

TEST_F(DetectTest, PhoneAndTvShells) {
    struct Case {
        Shell shell;
        DeviceKind kind;
        EnvironmentMap environment;
        QString name;
        QString label;
    };
    const QString fixed = home.path() + "/fixed";
    const std::vector<Case> cases = {
        {Shell::phone, DeviceKind::phone, {}, "den pc phone", "Downloads/zuvo"},
        {Shell::tv, DeviceKind::tv, {}, "den pc TV", "Downloads/zuvo"},
        {Shell::phone, DeviceKind::phone, {{"ZUVO_DOWNLOAD_DIR", fixed}}, "den pc phone", fixed},
        {Shell::tv, DeviceKind::tv, {{"ZUVO_DOWNLOAD_DIR", fixed}}, "den pc TV", fixed},
    };
    // The rounds share one `appSupport`, so each detection opens a state file that already exists
    // and holds a chosen folder.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString() + " " + c.label.toStdString());
        auto p = platform(c.environment);
        p.shell = c.shell;
        p.hostName = [] { return QStringLiteral("den-pc.local"); };
        // A folder chosen by a Mac's settings never counts for these shells.
        run(AppStorage(appSupport + "/zuvo_state.json")
                .writeApp(ChosenFolderDelivery::kSettingKey, Json("/chosen")));
        const auto env = run(ZuvoEnvironment::detect(p));
        EXPECT_EQ(env.shell, c.shell);
        EXPECT_EQ(deviceKindOf(env.shell), c.kind);
        EXPECT_EQ(env.deviceName, c.name);
        // The phone without a fixed folder sorts photos and videos into its gallery folders and
        // everything else into its downloads.
        auto* gallery = dynamic_cast<GalleryDelivery*>(env.delivery.get());
        // A label other than `fixed` stands for a row without ZUVO_DOWNLOAD_DIR, so a gallery is
        // expected in the first row alone; the fixed folder replaces it on the phone too.
        EXPECT_EQ(gallery != nullptr, c.shell == Shell::phone && c.label != fixed);
        // Either way this ends at a `DirectoryDelivery`, so the label and folder checks below
        // serve both kinds.
        const auto* delivery =
            gallery ? &gallery->downloads() : dynamic_cast<DirectoryDelivery*>(env.delivery.get());
        ASSERT_TRUE(delivery);
        EXPECT_EQ(delivery->label(), c.label);
        EXPECT_EQ(delivery->directory(),
                  c.label == fixed ? fixed : DirectoryDelivery::macDownloads().directory());
        EXPECT_FALSE(env.updateChecker);
        EXPECT_EQ(env.pushService, NoPushService::instance());
        EXPECT_TRUE(env.foregroundApp);
        EXPECT_EQ(env.storage->store().file(), appSupport + "/zuvo_state.json");
    }

    // Each shell keeps its state in a folder of its own; the Mac's stays where it was.
    const auto dirOf = [](Shell shell) { return LaunchPlatform::system(shell).appSupportDir(); };
    EXPECT_TRUE(dirOf(Shell::mac).endsWith("/zuvo"));
    // A set drops duplicates, so a size of 3 means that no two shells share a folder.
    EXPECT_EQ(QSet<QString>({dirOf(Shell::mac), dirOf(Shell::phone), dirOf(Shell::tv)}).size(), 3);
    EXPECT_EQ(LaunchPlatform::system().shell, Shell::mac);
    EXPECT_EQ(LaunchPlatform::system(Shell::tv).shell, Shell::tv);
}

TEST(EnvironmentTest, ShellNamesFromTheHostName) {
    // The host name is cleaned as for a Mac and the shell's word is appended: " lab-1 " gives "lab
    // 1 phone". When nothing is left, as with ".local" or "--", the word stands alone, and the
    // phone's then starts with a capital.
    const std::vector<std::tuple<Shell, QString, QString>> cases = {
        {Shell::phone, "den-pc.local", "den pc phone"},
        {Shell::tv, "den-pc.local", "den pc TV"},
        {Shell::phone, " lab-1 ", "lab 1 phone"},
        {Shell::phone, ".local", "Phone"},
        {Shell::tv, "", "TV"},
        {Shell::tv, "--", "TV"},
    };
    for (const auto& [shell, host, name] : cases)
        EXPECT_EQ(ZuvoEnvironment::shellName(shell, host), name) << host.toStdString();
}

TEST(DirectSetupTest, ParsesModes) {
    const std::vector<std::pair<QString, DirectMode>> accepted = {
        {"", DirectMode::all},      {"  ", DirectMode::all},  {"ALL", DirectMode::all},
        {" Lan ", DirectMode::lan}, {"off", DirectMode::off}, {"P2P", DirectMode::p2p},
    };
    for (const auto& [text, mode] : accepted)
        EXPECT_EQ(parseDirectMode(text), mode) << text.toStdString();
    // Blanks inside a word are not removed, so "al l" is refused. The error carries the text
    // untouched, " tcp" with its blank, whereas `LaunchOverrides::parse` reports the trimmed
    // "tcp".
    for (const QString text : {"none", " tcp", "al l"}) {
        try {
            parseDirectMode(text);
            ADD_FAILURE() << text.toStdString();
        } catch (const FormatError& e) {
            EXPECT_EQ(e.message(), kDirectMessage);
            EXPECT_EQ(e.source(), text); // as given, blanks included
        }
    }
}

TEST(DirectSetupTest, ModesGiveTheirSetup) {
    // The setup only passes the provider on, so a pointer that is never used stands in for one.
    const auto owner = std::make_shared<int>(0);
    // The aliasing constructor shares ownership of the int while pointing elsewhere. The last
    // release therefore deletes the int and never runs a provider's destructor through the cast
    // pointer.
    const std::shared_ptr<DirectLinkProvider> provider(owner,
                                                       reinterpret_cast<DirectLinkProvider*>(owner.get()));
    struct Case {
        DirectMode mode;
        bool directLinks;
        bool lan;
        bool provider;
    };
    // The three flags vary separately: lan keeps links on the local network but drops the
    // provider, while p2p keeps the provider and turns the local network off.
    for (const auto& c : std::vector<Case>{{DirectMode::all, true, true, true},
                                           {DirectMode::off, false, false, false},
                                           {DirectMode::lan, true, true, false},
                                           {DirectMode::p2p, true, false, true}}) {
        const auto setup = DirectSetup::forMode(c.mode, provider);
        EXPECT_EQ(setup.directLinks, c.directLinks) << directModeWord(c.mode).toStdString();
        EXPECT_EQ(setup.lan, c.lan) << directModeWord(c.mode).toStdString();
        EXPECT_EQ(setup.provider != nullptr, c.provider) << directModeWord(c.mode).toStdString();
        // With a WebRTC implementation the modes that use peer-to-peer links get a provider over it;
        // without one no mode does, so no node offers links it cannot make.
        const auto withFactory = directSetupFor(c.mode, std::make_shared<test::FakeFactory>());
        EXPECT_EQ(withFactory.directLinks, c.directLinks);
        EXPECT_EQ(withFactory.lan, c.lan);
        const auto* p2p = dynamic_cast<P2pProvider*>(withFactory.provider.get());
        EXPECT_EQ(p2p != nullptr, c.provider) << directModeWord(c.mode).toStdString();
        if (p2p) {
            EXPECT_FALSE(p2p->isUnavailable());
        }
        // Lack of a factory removes the provider and nothing else: in p2p mode `directLinks` stays
        // true and `lan` false.
        const auto without = directSetupFor(c.mode, nullptr);
        EXPECT_EQ(without.directLinks, c.directLinks);
        EXPECT_EQ(without.lan, c.lan);
        EXPECT_EQ(without.provider, nullptr) << directModeWord(c.mode).toStdString();
    }
    // The program's own setup goes over its GStreamer binding.
    EXPECT_NE(dynamic_cast<PlatformRtcFactory*>(platformRtcFactory().get()), nullptr);
    EXPECT_NE(dynamic_cast<P2pProvider*>(directSetupFor(DirectMode::p2p).provider.get()), nullptr);
    // Even with the program's own factory at hand, lan mode gets no provider.
    EXPECT_EQ(directSetupFor(DirectMode::lan).provider, nullptr);
}

} // namespace
} // namespace zuvo
