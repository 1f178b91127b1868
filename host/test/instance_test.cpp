// The host as a process under a private X server: one instance per user, the window it shows, closing
// it, waking from sleep and an engine that did not start.

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "host/single_instance.h"
#include "host/test/host_process.h"
#include "zuvo/testsupport/read_only_folder.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {

using namespace std::chrono_literals;

namespace {

using host::SingleInstance;

struct HostInstance : HostProcessFixture {
    QString socketPath() const { return home.filePath(QStringLiteral("run/")) + SingleInstance::kName; }

    // The dialog by which a start that cannot run says why: the one window of the process on the screen
    // (a start with "--login" shows nothing else), once it is drawn. Its picture is kept as `picture`.
    QString failureDialog(HostProcess& host, const char* picture) {
        const QString pid = QString::number(host.process().processId());
        QString id;
        std::optional<QRect> rect;
        const bool drawn = waitUntil([&] {
            id = visibleWindows({"--pid", pid}, environment).value(0);
            rect = id.isEmpty() ? std::nullopt : windowRect(id, environment);
            return rect && !oneColour(x->grab(*rect));
        });
        if (!drawn) return {};
        EXPECT_EQ(runTool("xdotool", {"getwindowname", id}, environment).value_or("").trimmed(), "zuvo");
        saveScreenshot(x->grab(), QString::fromLatin1(picture));
        return id;
    }
    // Closes the dialog as a person does, with Return on its button.
    void dismiss(const QString& dialog) {
        xdotool({"windowfocus", "--sync", dialog});
        xdotool({"key", "Return"});
    }
};

TEST_F(HostInstance, ASecondStartShowsTheFirstWindowAndEnds) {
    auto first = running({"--login"});
    ASSERT_EQ(first->call(mac_method::isWindowVisible)->value("value"), QJsonValue(false));
    // Arguments or not, "--login" included, a second start asks the first to show its window.
    for (const QStringList& arguments : {QStringList(), QStringList({"--login"})}) {
        auto second = start(arguments);
        EXPECT_EQ(second->waitForExit(), 0);
        EXPECT_TRUE(second->lines().empty());
        ASSERT_TRUE(first->waitForLine(QStringLiteral("call"), mac_method::windowShown));
        first->call(mac_method::hideWindow);
        ASSERT_TRUE(first->waitForLine(QStringLiteral("call"), mac_method::windowHidden));
    }
    EXPECT_EQ(first->count(mac_method::windowShown), 2);
}

TEST_F(HostInstance, AKilledInstanceLeavesNothingInTheWay) {
    auto first = running({"--login"});
    first->process().kill();
    first->waitForExit();
    ASSERT_TRUE(QFile::exists(socketPath()));
    auto next = running({"--login"});
    EXPECT_EQ(next->process().state(), QProcess::Running);
    // The new owner answers a later start.
    EXPECT_EQ(start()->waitForExit(), 0);
    EXPECT_TRUE(next->waitForLine(QStringLiteral("call"), mac_method::windowShown));
}

TEST_F(HostInstance, SimultaneousStartsLeaveOne) {
    std::vector<std::unique_ptr<HostProcess>> hosts;
    for (int i = 0; i < 3; ++i)
        hosts.push_back(start({"--login"}));
    ASSERT_TRUE(waitUntil(
        [&] {
            int ended = 0;
            for (auto& h : hosts)
                ended += h->process().state() == QProcess::NotRunning;
            return ended == 2;
        },
        std::chrono::seconds(30)));
    int runningCount = 0;
    for (auto& h : hosts) {
        if (h->process().state() == QProcess::Running) {
            ++runningCount;
            EXPECT_TRUE(h->waitForLine(QStringLiteral("started")));
        } else {
            EXPECT_EQ(h->waitForExit(), 0);
        }
    }
    EXPECT_EQ(runningCount, 1);
}

// The socket removed while the host runs (a cleaner of the runtime folder): the host listens again,
// and a later start still reaches it.
TEST_F(HostInstance, ARemovedSocketIsMadeAgain) {
    auto owner = running({"--login"});
    ASSERT_TRUE(QFile::remove(socketPath()));
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(socketPath()); }));
    EXPECT_EQ(start()->waitForExit(), 0);
    EXPECT_TRUE(owner->waitForLine(QStringLiteral("call"), mac_method::windowShown));
    EXPECT_TRUE(owner->standardError().contains(socketPath() + " was removed; listening there again"));
}

// The lock file removed while the host runs: the host locks a new one, so that a later start finds it
// taken (and still reaches the host).
TEST_F(HostInstance, ARemovedLockFileIsLockedAgain) {
    auto owner = running({"--login"});
    const QString lock = socketPath() + ".lock";
    ASSERT_TRUE(QFile::remove(lock));
    ASSERT_TRUE(waitUntil([&] {
        return owner->standardError().contains(lock + " was removed; locked again");
    })) << owner->standardError().toStdString();
    const int fd = ::open(QFile::encodeName(lock).constData(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the new lock file is free";
    ::close(fd);
    EXPECT_EQ(start()->waitForExit(), 0);
    EXPECT_TRUE(owner->waitForLine(QStringLiteral("call"), mac_method::windowShown));
}

TEST_F(HostInstance, AStateFolderOfItsOwnSkipsTheRuleButABlankOneDoesNot) {
    auto own = environment;
    own.insert(QStringLiteral("ZUVO_STATE_DIR"), home.filePath(QStringLiteral("state")));
    auto a = running({"--login"}, &own);
    auto b = running({"--login"}, &own);
    EXPECT_EQ(a->process().state(), QProcess::Running);
    EXPECT_EQ(b->process().state(), QProcess::Running);
    // Neither took the socket: a plain start becomes the owner.
    EXPECT_FALSE(QFile::exists(socketPath()));

    auto owner = running({"--login"});
    for (const QString& blank : {QString(), QStringLiteral("   ")}) {
        auto env = environment;
        env.insert(QStringLiteral("ZUVO_STATE_DIR"), blank);
        auto second = start({}, &env);
        EXPECT_EQ(second->waitForExit(), 0) << "ZUVO_STATE_DIR='" << blank.toStdString() << "'";
    }
    EXPECT_TRUE(waitUntil([&] { return owner->count(mac_method::windowShown) >= 1; }));
}

TEST_F(HostInstance, ARequestFromAnotherUserDoesNothing) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    auto owner = running({"--login"});
    // Open the socket to everyone, so that only the check of the peer's user stands in the way.
    ASSERT_EQ(::chmod(QFile::encodeName(home.filePath("run")).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(home.path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(socketPath()).constData(), 0777), 0);
    const QByteArray path = QFile::encodeName(socketPath());
    const QByteArray request = SingleInstance::encode({QStringLiteral("show"), {}});
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(4);
        // The host may refuse the connection before the request is written: that is no failure here.
        if (send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size()) _exit(5);
        char c;
        (void)read(fd, &c, 1); // the host closes the connection
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 5)
        << "the other user could not connect: " << WEXITSTATUS(status);
    // The host answers its own user's calls after the foreign request, and showed nothing.
    ASSERT_TRUE(owner->call(mac_method::isWindowVisible));
    EXPECT_EQ(owner->call(mac_method::isWindowVisible)->value("value"), QJsonValue(false));
    EXPECT_EQ(owner->count(mac_method::windowShown), 0);
}

// A start that cannot run says why at once, in one line of its own and in a dialog on the display (a
// start from a menu or at login has nobody reading standard error), and ends with status 1 once the
// dialog is closed.
TEST_F(HostInstance, AFolderThatCannotHoldTheLockIsNamedWithItsReason) {
    QFile(home.filePath("a-file")).open(QIODevice::WriteOnly);
    // The lock file's place taken by a folder.
    QDir().mkpath(home.filePath("run/") + SingleInstance::kName + ".lock");
    struct Case {
        QString runtime;
        QString said;
    };
    const Case cases[] = {
        {home.filePath("a-file/run"), "zuvo: cannot keep the lock file in " + home.filePath("a-file/run") +
                                          ": " + home.filePath("a-file") + " is not a folder\n"},
        {home.filePath("run"),
         "zuvo: cannot create the lock file " + socketPath() + ".lock: Is a directory\n"},
    };
    for (const Case& c : cases) {
        auto env = environment;
        env.insert("XDG_RUNTIME_DIR", c.runtime);
        auto host = start({"--login"}, &env);
        ASSERT_TRUE(waitUntil([&] { return host->standardError().endsWith(c.said); }))
            << host->standardError().toStdString();
        const QString dialog = failureDialog(*host, "start-failure-runtime-folder.png");
        ASSERT_FALSE(dialog.isEmpty()) << "no dialog";
        EXPECT_EQ(host->process().state(), QProcess::Running) << "ended before the dialog was read";
        dismiss(dialog);
        EXPECT_EQ(host->waitForExit(), 1) << c.runtime.toStdString();
        // Qt may warn about the runtime folder first; the last line is ours.
        const QString said = host->standardError();
        EXPECT_TRUE(said.endsWith(c.said)) << said.toStdString();
        EXPECT_FALSE(said.contains("another zuvo")) << said.toStdString();
    }
}

TEST_F(HostInstance, AStateFolderThatCannotBeWrittenIsNamedWithItsReason) {
    ReadOnlyFolder state(home.filePath("state"));
    if (state.writable()) GTEST_SKIP() << "no read-only folder here";
    auto env = environment;
    env.insert("ZUVO_STATE_DIR", state.path());
    env.insert("ZUVO_RELAY", "ws://127.0.0.1:9");
    HostProcess host(env, {"--login"}, ZUVO_HOST_PROGRAM);
    QString said;
    ASSERT_TRUE(waitUntil([&] {
        said = host.standardError();
        return said.contains("start-up failed");
    }));
    // The start-up error screen says the same.
    const QString reason = getuid() == 0 ? "operation not permitted" : "permission denied";
    // The folder is what refuses: it is named, with what zuvo needs it for, not the file inside it.
    EXPECT_TRUE(said.contains("start-up failed: zuvo cannot create files in the folder " + state.path() +
                              ", where it keeps its state: " + reason + "."))
        << said.toStdString();
    // The window stays hidden after a start at login: a dialog says it on the display. Closing it leaves
    // the program with its status icon and the start-up error screen in its window.
    const QString dialog = failureDialog(host, "start-failure-state-folder.png");
    ASSERT_FALSE(dialog.isEmpty()) << "no dialog";
    dismiss(dialog);
    ASSERT_TRUE(waitUntil([&] { return !viewable(dialog, environment); }));
    EXPECT_EQ(host.process().state(), QProcess::Running);
}

// A state file this user may not read (it belongs to another user, as after a start with sudo) is no
// damaged file: the start fails with a dialog that names it and the reason, and the file stays as it is.
// Root reads any file; it is kept from this one by running the program without the capabilities that
// pass over file modes, the file belonging to another user.
TEST_F(HostInstance, AStateFileItMayNotReadIsNamedAndLeftAlone) {
    const QString state = home.filePath("state"), file = state + "/zuvo_state.json";
    QDir().mkpath(state);
    const QByteArray content = R"({"zuvo.group":"secret"})";
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    QString program = ZUVO_HOST_PROGRAM;
    QStringList arguments{"--login"};
    if (getuid() == 0) {
        ASSERT_EQ(::chown(QFile::encodeName(file).constData(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0600), 0);
        const QStringList withoutCapabilities{"--inh-caps=-dac_override,-dac_read_search",
                                              "--bounding-set=-dac_override,-dac_read_search"};
        if (runTool("setpriv", withoutCapabilities + QStringList{"cat", file}, environment).has_value())
            GTEST_SKIP() << "cannot keep root from reading a file here (setpriv)";
        program = "setpriv";
        arguments = withoutCapabilities + QStringList{ZUVO_HOST_PROGRAM, "--login"};
    } else {
        ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0), 0);
    }
    auto env = environment;
    env.insert("ZUVO_STATE_DIR", state);
    env.insert("ZUVO_RELAY", "ws://127.0.0.1:9");
    HostProcess host(env, arguments, program);
    QString said;
    ASSERT_TRUE(waitUntil([&] {
        said = host.standardError();
        return said.contains("start-up failed");
    }));
    EXPECT_TRUE(said.contains("start-up failed: zuvo cannot read the file " + file + ": permission denied."))
        << said.toStdString();
    const QString dialog = failureDialog(host, "start-failure-state-file.png");
    ASSERT_FALSE(dialog.isEmpty()) << "no dialog";
    dismiss(dialog);
    ASSERT_TRUE(waitUntil([&] { return !viewable(dialog, environment); }));
    // Nothing was moved aside or written.
    EXPECT_EQ(QDir(state).entryList(QDir::Files), QStringList{"zuvo_state.json"});
    ::chmod(QFile::encodeName(file).constData(), 0600);
    QFile kept(file);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), content);
}

TEST_F(HostInstance, QuittingEndsWithinItsBoundThoughTheTeardownHangs) {
    // No answer to the handshake, and an end of the event loop that would hang for minutes.
    auto host = running({"--login", "--quit-silent", "--quit-fallback", "400", "--stall-teardown"});
    ASSERT_TRUE(host->local("quit"));
    ASSERT_TRUE(host->waitForLine(QStringLiteral("call"), mac_method::quitRequested));
    EXPECT_EQ(host->waitForExit(60000), 0);
}

TEST(HostWithoutADisplay, SaysSoAndEnds) {
    QTemporaryDir home;
    for (const QString& display : {QString(), QStringLiteral(":4099")}) {
        QProcess host;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_RUNTIME_DIR", home.path());
        env.remove("WAYLAND_DISPLAY");
        if (display.isEmpty())
            env.remove("DISPLAY");
        else
            env.insert("DISPLAY", display);
        host.setProcessEnvironment(env);
        host.start(ZUVO_HOST_PROGRAM, {"--login"});
        ASSERT_TRUE(host.waitForFinished(scaledMs(30s)));
        EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(host.exitCode(), 1);
        EXPECT_EQ(
            QString::fromUtf8(host.readAllStandardError()),
            display.isEmpty()
                ? "zuvo needs an X display to show its window, and DISPLAY is not set.\n"
                : "zuvo needs an X display to show its window, and it cannot open the display :4099.\n");
    }
}

// Handing files or the showing of the window to the running host needs no display here: only a start
// that would show the window itself does.
TEST_F(HostInstance, WithoutADisplayAStartStillHandsItsRequestToTheRunningHost) {
    auto owner = running({"--login"});
    ASSERT_TRUE(owner->call(mac_method::takeHandedFiles));
    const QString file = home.filePath("a b.txt");
    QFile(file).open(QIODevice::WriteOnly);
    auto headless = environment;
    headless.remove("DISPLAY");
    headless.remove("WAYLAND_DISPLAY");
    const auto startHeadless = [&](const QStringList& arguments) {
        auto program = std::make_unique<QProcess>();
        program->setProcessEnvironment(headless);
        program->setWorkingDirectory(home.path());
        program->start(ZUVO_HOST_PROGRAM, arguments);
        EXPECT_TRUE(program->waitForFinished(30000));
        return program;
    };

    auto sending = startHeadless({"--send", "a b.txt"});
    EXPECT_EQ(sending->exitCode(), 0) << sending->readAllStandardError().toStdString();
    ASSERT_TRUE(owner->waitForLine(QStringLiteral("call"), mac_method::statusDrop));
    EXPECT_EQ(owner->calls(mac_method::statusDrop)[0].value("arguments").toObject(),
              (QJsonObject{{"paths", QJsonArray{file}}, {"source", "service"}}));

    owner->call(mac_method::hideWindow);
    ASSERT_TRUE(owner->waitForLine(QStringLiteral("call"), mac_method::windowHidden));
    const int shown = owner->count(mac_method::windowShown);
    auto showing = startHeadless({});
    EXPECT_EQ(showing->exitCode(), 0) << showing->readAllStandardError().toStdString();
    EXPECT_TRUE(waitUntil([&] { return owner->count(mac_method::windowShown) == shown + 1; }));

    // Without a running host this start would have to be the host: it says what is missing, and holds
    // nothing that keeps the next start from becoming the host.
    owner->process().kill();
    owner->waitForExit();
    auto alone = startHeadless({"--send", "a b.txt"});
    EXPECT_EQ(alone->exitCode(), 1);
    EXPECT_EQ(QString::fromUtf8(alone->readAllStandardError()),
              "zuvo needs an X display to show its window, and DISPLAY is not set.\n");
    auto next = running({"--login"});
    EXPECT_EQ(next->process().state(), QProcess::Running);
}

// What the dialog of a start that cannot keep its lock says: the folder it needed, what for, and what is
// in the way.
TEST(SingleInstanceFailure, SaysWhichFolderItNeededAndWhatFor) {
    QTemporaryDir home;
    QFile(home.filePath("runfile")).open(QIODevice::WriteOnly);
    QDir().mkpath(home.filePath("run/") + SingleInstance::kName + ".lock");
    const QString needs = " for the lock file and the socket that keep one zuvo running for this user, but ";
    struct Case {
        QString runtime;
        QString folder;
        QString said;
    };
    const Case cases[] = {
        {home.filePath("runfile"), home.filePath("runfile"),
         "zuvo needs the folder " + home.filePath("runfile") + " (XDG_RUNTIME_DIR)" + needs +
             home.filePath("runfile") + " is not a folder."},
        {home.filePath("runfile"), home.filePath("runfile/zuvo"),
         "zuvo needs the folder " + home.filePath("runfile/zuvo") + needs + home.filePath("runfile") +
             " is not a folder."},
        {home.filePath("run"), home.filePath("run"),
         "zuvo needs the folder " + home.filePath("run") + " (XDG_RUNTIME_DIR)" + needs +
             "cannot create the file " + home.filePath("run/") + SingleInstance::kName +
             ".lock: a folder is in its place."},
    };
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    for (const Case& c : cases) {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(c.runtime));
        SingleInstance instance(c.folder);
        EXPECT_EQ(instance.claimOrHandOver({"show", {}}), SingleInstance::Outcome::failed);
        EXPECT_EQ(instance.failure().text, c.said);
        EXPECT_FALSE(instance.failure().mayPass);
    }
    qputenv("XDG_RUNTIME_DIR", runtime);
}

TEST(SingleInstanceRequest, PathsOfAnyCharacterMakeOneLine) {
    const host::InstanceRequest request{QStringLiteral("open"),
                                        {QStringLiteral("/a\nb"), QStringLiteral("/ü \"q\"\t")}};
    const QByteArray line = SingleInstance::encode(request);
    EXPECT_EQ(line.count('\n'), 1);
    EXPECT_EQ(SingleInstance::decode(line), request);
    for (const char* bad : {"", "[]", "{\"kind\":1}", "{\"kind\":\"show\",\"paths\":[1]}", "{"})
        EXPECT_FALSE(SingleInstance::decode(bad)) << bad;
}

} // namespace
} // namespace zuvo::test
