// The desktop's services behind the host operations: opening with the desktop's opener, revealing and
// notifications against mock freedesktop services on a private session bus, and the file panels
// (offscreen).

#include <QAbstractItemView>
#include <QCompleter>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QListView>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include "host/app_delegate.h"
#include "host/desktop_operations.h"
#include "host/file_panels.h"
#include "host/main_window.h"
#include "host/notifications.h"
#include "host/test/host_process.h"
#include "host/test/mock_desktop_services.h"
#include "host/testsupport/scripted_app.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {
namespace {

using host::DesktopOperations;
using host::DesktopServices;

// Makes an empty file, or empties one that is there; the folder it lies in must exist. The
// assertion leaves only this function when it fails, so the calling test goes on with the failure
// recorded.
void touch(const QString& path) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
}

// A process runner that records what it is asked and answers `exitCode`.
struct FakeRunner {
    // Both values are shared because the runner is handed over by value: a test still reads the
    // runs and changes the exit code after the operations object has taken its copy.
    std::shared_ptr<std::vector<QStringList>> runs = std::make_shared<std::vector<QStringList>>();
    std::shared_ptr<int> exitCode = std::make_shared<int>(0);
    ProcessRunner runner() const {
        auto r = runs;
        auto code = exitCode;
        // Program and arguments are taken by value, so the coroutine owns them. It awaits nothing,
        // so a run is recorded as soon as it is asked for, and the exit code is the one set at
        // that moment.
        return [r, code](QString program, QStringList arguments) -> QCoro::Task<int> {
            r->push_back(QStringList{program} + arguments);
            co_return *code;
        };
    }
};

// Runs four cases under two desktop names. An empty path and a file that was moved away must
// answer false without a run; for an existing file the opener runs and its exit code decides, 0
// giving true and 1 giving false.
TEST(DesktopOpen, OnlyAnExistingFileReachesTheOpenerAndItsOutcomeIsTheAnswer) {
    QTemporaryDir dir;
    const QString file = dir.filePath("a.txt");
    touch(file);
    const QString moved = dir.filePath("moved.txt");
    touch(moved);
    QFile::rename(moved, dir.filePath("elsewhere.txt"));
    FakeRunner fake;
    // No window and a bus connection by a name that was never connected: opening a path must need
    // neither.
    DesktopOperations ops(nullptr, DesktopServices{fake.runner(), QDBusConnection(QStringLiteral("none"))});
    struct Case {
        QString path;
        int exitCode;
        bool answer;
        bool runs;
    };
    // A named desktop's opener returns once the viewer runs; without one, GLib's launcher does.
    const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP");
    const QString launcher = QStandardPaths::findExecutable("gio");
    for (const char* named : {"KDE", ""}) {
        qputenv("XDG_CURRENT_DESKTOP", named);
        // The condition is the whole "named or no launcher" part. With "KDE" the command is
        // openCommand() and the file; with the empty name it is gio, "open" and the file, or
        // openCommand() again on a machine without gio.
        const QStringList command = *named || launcher.isEmpty() ? QStringList{openCommand(), file}
                                                                 : QStringList{launcher, "open", file};
        for (const Case& c : {Case{"", 0, false, false}, Case{moved, 0, false, false},
                              Case{file, 0, true, true}, Case{file, 1, false, true}}) {
            SCOPED_TRACE(c.path.toStdString() + " on " + named);
            // The runs are cleared for each case, so the count checked below is 0 or 1 for that
            // case alone.
            fake.runs->clear();
            *fake.exitCode = c.exitCode;
            std::optional<bool> answer;
            ops.openPath(c.path, [&](bool opened) { answer = opened; });
            ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
            EXPECT_EQ(*answer, c.answer);
            EXPECT_EQ(fake.runs->size(), c.runs ? 1u : 0u);
            if (c.runs) {
                EXPECT_EQ(fake.runs->front(), command);
            }
        }
    }
    // The environment belongs to the whole process, so the value read before the loop is put back
    // for the tests that run after this one.
    qputenv("XDG_CURRENT_DESKTOP", desktop);
}

// ---- Mock services on a private bus ----

struct SessionBusFixture : ::testing::Test {
    // A bus daemon of the test's own, so that which services exist is decided by the offer methods
    // below and not by the machine's session.
    QProcess daemon;
    QString address;
    // Empty until SetUp knows the daemon's address. It plays the service side of the bus, while
    // the operations get a second connection, so calls and signals between the two really pass
    // through the daemon.
    std::optional<QDBusConnection> mock;
    FakeRunner fake;
    std::unique_ptr<DesktopOperations> ops;
    QTemporaryDir dir;
    // The two mocks are registered on the bus by address and stay owned by the fixture. A test
    // that offers neither sees a bus without these services.
    MockFileManager fileManager;
    MockNotifications server;

    void SetUp() override {
        const QString program = QStandardPaths::findExecutable("dbus-daemon");
        if (program.isEmpty()) GTEST_SKIP() << "no dbus-daemon";
        // With --nofork the daemon stays the child that this QProcess started, so killing the
        // process ends the bus. The address it prints as its first line is what both connections
        // need, hence the wait for a full line.
        daemon.start(program, {"--session", "--nofork", "--print-address"});
        ASSERT_TRUE(waitUntil([&] { return daemon.canReadLine(); }));
        address = QString::fromUtf8(daemon.readLine()).trimmed();
        // QtDBus keeps connections by name for the whole process, and connecting under a used name
        // gives back the old connection, here one to an earlier test's dead daemon. The counter
        // avoids that: the first test gets "mock1" and "host1", the second "mock2" and "host2".
        static int serial = 0;
        const QString suffix = QString::number(++serial);
        mock = QDBusConnection::connectToBus(address, "mock" + suffix);
        ASSERT_TRUE(mock->isConnected());
        ops = std::make_unique<DesktopOperations>(
            nullptr, DesktopServices{fake.runner(), QDBusConnection::connectToBus(address, "host" + suffix)});
    }
    void TearDown() override {
        // The operations go first, while the bus they are connected to is still running.
        ops.reset();
        // TearDown also runs after a skipped SetUp, when no daemon was ever started.
        if (daemon.state() != QProcess::NotRunning) {
            daemon.kill();
            daemon.waitForFinished();
        }
    }
    void offerFileManager() {
        ASSERT_TRUE(mock->registerService("org.freedesktop.FileManager1"));
        ASSERT_TRUE(mock->registerObject("/org/freedesktop/FileManager1", &fileManager,
                                         QDBusConnection::ExportAllSlots));
    }
    void offerNotifications() {
        ASSERT_TRUE(mock->registerService("org.freedesktop.Notifications"));
        ASSERT_TRUE(
            mock->registerObject("/org/freedesktop/Notifications", &server, QDBusConnection::ExportAllSlots));
    }
    QString file(const QString& name) {
        const QString path = dir.filePath(name);
        touch(path);
        return path;
    }
    // The percent-encoded form, which is how the file manager is expected to receive paths.
    static QString uri(const QString& path) {
        return QString::fromUtf8(QUrl::fromLocalFile(path).toEncoded());
    }
    // Turns the callback into a return value by running the event loop until the answer comes. If
    // none comes, the test is marked failed and the empty string is returned; an assertion that
    // returns early cannot stand in a function with a result.
    QString notify(const host::NotificationRequest& request) {
        std::optional<QString> answer;
        ops->notify(request, [&](QString status) { answer = status; });
        EXPECT_TRUE(waitUntil([&] { return answer.has_value(); }));
        return answer.value_or(QString());
    }
};

using DesktopReveal = SessionBusFixture;
using DesktopNotify = SessionBusFixture;

// Three items are passed with the middle one deleted: one call must arrive with the other two, in
// the order given.
TEST_F(DesktopReveal, OneCallWithTheItemsThatStillExist) {
    offerFileManager();
    const QString a = file("a.txt"), b = file("b.txt"), gone = file("gone.txt");
    QFile::remove(gone);
    ops->reveal({a, gone, b});
    ASSERT_TRUE(waitUntil([&] { return fileManager.shown.size() == 1; }));
    EXPECT_EQ(fileManager.shown[0], QStringList({uri(a), uri(b)}));

    // Nothing left: no call (the later reveal's call is the only one that arrives).
    QFile::remove(a);
    QFile::remove(b);
    ops->reveal({a, b, gone});
    const QString c = file("c.txt");
    ops->reveal({c});
    ASSERT_TRUE(waitUntil([&] { return fileManager.shown.size() == 2; }));
    EXPECT_EQ(fileManager.shown[1], QStringList({uri(c)}));
    // The file manager took both calls, so the fallback through the opener must not have run.
    EXPECT_TRUE(fake.runs->empty());
}

// No file manager is offered here. The first item lies in "sub" and the second one level above, so
// opening "sub" shows that the first item alone decides the folder.
TEST_F(DesktopReveal, WithoutAFileManagerTheFirstItemsFolderIsOpened) {
    QDir(dir.path()).mkpath("sub");
    const QString a = file("sub/a.txt"), b = file("b.txt");
    ops->reveal({a, b});
    ASSERT_TRUE(waitUntil([&] { return fake.runs->size() == 1; }));
    EXPECT_EQ(fake.runs->front(), QStringList({openCommand(), dir.filePath("sub")}));
}

// The request's first field is its identifier. "T1", "T2" and "T1" again are posted, and only the
// third may replace something.
TEST_F(DesktopNotify, DeliveredWithItsTextsAndReplacedByItsIdentifier) {
    offerNotifications();
    EXPECT_EQ(notify({"T1", "Received", "a.txt from Desk", {}}), "delivered");
    ASSERT_EQ(server.posted.size(), 1u);
    const auto& first = server.posted[0];
    EXPECT_EQ(first.app, "zuvo");
    EXPECT_EQ(first.summary, "Received");
    EXPECT_EQ(first.body, "a.txt from Desk");
    // In the notification protocol 0 means a new notification, and any other value is the id of
    // the one to replace.
    EXPECT_EQ(first.replaces, 0u);
    EXPECT_EQ(first.hints.value("suppress-sound"), QVariant(true));
    EXPECT_TRUE(first.actions.contains("default"));
    // A timeout of -1 leaves it to the server how long the notification stays.
    EXPECT_EQ(first.timeout, -1);

    // Posted between the two "T1" so that replacing by identifier can be told from replacing
    // whatever was posted last.
    EXPECT_EQ(notify({"T2", "Other", "", {}}), "delivered");
    EXPECT_EQ(notify({"T1", "Received", "2 files from Desk", {}}), "delivered");
    ASSERT_EQ(server.posted.size(), 3u);
    EXPECT_EQ(server.posted[1].replaces, 0u);
    EXPECT_EQ(server.posted[2].replaces, 42u); // the server's id of the first "T1"

    std::optional<QString> status;
    ops->notificationStatus([&](QString s) { status = s; });
    ASSERT_TRUE(waitUntil([&] { return status.has_value(); }));
    EXPECT_EQ(*status, "authorized");
}

// The bus runs but nobody owns the notifications name. Only the start of the failure text is
// checked, as the rest comes from the bus.
TEST_F(DesktopNotify, WithoutAServerTheAnswerTellsTheFailure) {
    EXPECT_TRUE(notify({"T1", "Received", "", {}}).startsWith("failed: "));
    std::optional<QString> status;
    ops->notificationStatus([&](QString s) { status = s; });
    ASSERT_TRUE(waitUntil([&] { return status.has_value(); }));
    EXPECT_EQ(*status, "denied");
}

TEST_F(DesktopNotify, AClickRevealsTheNotificationsFilesThatStillExist) {
    offerNotifications();
    offerFileManager();
    const QString a = file("a.txt"), gone = file("gone.txt");
    ASSERT_EQ(notify({"T1", "Received", "", {a, gone}}), "delivered");
    QFile::remove(gone);
    const auto emitSignal = [&](const QString& name, const QVariantList& arguments) {
        auto signal = QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                                 "org.freedesktop.Notifications", name);
        // The argument types form part of the signal's signature: ids are passed as 42u because
        // the protocol declares them unsigned, and a plain 42 would travel as a signed integer and
        // not match.
        signal.setArguments(arguments);
        ASSERT_TRUE(mock->send(signal));
    };
    // Signals from one connection arrive in the order sent, so the "other" action is received
    // before the default one. Had it revealed anything, the file manager would have been called
    // once too often.
    emitSignal("ActionInvoked", {42u, QString("other")});
    emitSignal("ActionInvoked", {42u, QString("default")});
    ASSERT_TRUE(waitUntil([&] { return fileManager.shown.size() == 1; }));
    EXPECT_EQ(fileManager.shown[0], QStringList({uri(a)}));
    // Once the server closed it, its paths are let go.
    emitSignal("NotificationClosed", {42u, 2u});
    // The signal travels through the daemon, so the stored paths disappear a little later and are
    // polled for.
    ASSERT_TRUE(waitUntil([&] { return ops->notifications().kept().isEmpty(); }));

    // One that asks for the window shows it on a click and reveals nothing, also when it has paths; a
    // later notification with the same identifier that does not ask for it reveals again.
    int shown = 0;
    ops->notifications().setOnShowWindow([&] { ++shown; });
    // The last field asks for the window. "R" is a new identifier, so the server numbers it 43
    // after the 42 of "T1".
    ASSERT_EQ(notify({"R", "zuvo is running", "", {a}, true}), "delivered");
    emitSignal("ActionInvoked", {43u, QString("default")});
    ASSERT_TRUE(waitUntil([&] { return shown == 1; }));
    // Replacing "R" keeps the number 43, so the next click carries the same id as the last one;
    // what it does must come from the newer request.
    ASSERT_EQ(notify({"R", "Received", "", {a}}), "delivered");
    emitSignal("ActionInvoked", {43u, QString("default")});
    ASSERT_TRUE(waitUntil([&] { return fileManager.shown.size() == 2; }));
    // The second click on 43 revealed a file, which is the second call counted above, and left the
    // window alone.
    EXPECT_EQ(shown, 1);
}

// ---- File panels ----

QFileDialog* openDialog() {
    // Stays null when no dialog shows up in time, so callers check the result. Only visible
    // dialogs count: one that was closed but not yet deleted is not taken for the panel a test
    // opened next.
    QFileDialog* found = nullptr;
    waitUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) found = d;
        return found != nullptr;
    });
    return found;
}

// Waits until the dialog lists `count` entries of its folder, then checks it is drawn. (The pictures
// kept to be looked at are taken on a screen with a window manager, in panel_process_test.cpp.)
void expectDrawn(QFileDialog& widget, const char* name, int count) {
    // The file system model reads a folder in the background, so its row count grows after the
    // dialog has appeared. The wait is for at least `count` rows.
    auto* model = widget.findChild<QFileSystemModel*>();
    ASSERT_TRUE(model);
    EXPECT_TRUE(
        waitUntil([&] { return model->rowCount(model->index(widget.directory().absolutePath())) >= count; }));
    // Lets the view take in the new rows before the picture is made.
    drainEvents();
    const QImage picture = widget.grab().toImage();
    ASSERT_FALSE(picture.isNull());
    // A dialog that was not painted would give a picture of a single colour. The name serves only
    // the failure message.
    EXPECT_FALSE(oneColour(picture)) << name;
}

// The order of the members matters: the operations point to the window, and the delegate is built
// from the operations and the window's channel. They are destroyed in reverse, so nothing outlives
// what it refers to.
struct PanelFixture : ::testing::Test {
    host::MainWindow window;
    // An empty process runner and an unconnected bus are enough, as the panel tests neither open
    // nor reveal or notify.
    DesktopOperations ops{&window, DesktopServices{{}, QDBusConnection(QStringLiteral("none"))}};
    host::AppDelegate delegate{ops, window.channel()};
    QTemporaryDir dir;
};

using FilePanels = PanelFixture;

TEST_F(FilePanels, PickFilesTakesFilesAndFoldersTogether) {
    QDir(dir.path()).mkpath("folder");
    touch(dir.filePath("a.txt"));
    touch(dir.filePath("b.txt"));
    std::optional<QStringList> answer;
    ops.pickFiles(QStringLiteral("Pick files"), [&](QStringList paths) { answer = paths; });
    QFileDialog* dialog = openDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), "Pick files");
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Send");
    // The window has not been shown in this test, so the panel stands alone and blocks nothing.
    EXPECT_EQ(dialog->windowModality(), Qt::NonModal);
    dialog->setDirectory(dir.path());
    expectDrawn(*dialog, "pick files", 3);
    // Several names are entered in quotes, separated by spaces. The answer below keeps this order,
    // the folder first and "b.txt" before "a.txt", so it is not sorted by name.
    dialog->findChild<QLineEdit*>("fileNameEdit")->setText("\"folder\" \"b.txt\" \"a.txt\"");
    // QFileDialog makes accept() protected while QDialog has it public; the call through the base
    // class is virtual and still runs the file dialog's own version.
    static_cast<QDialog*>(dialog)->accept();
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, QStringList({dir.filePath("folder"), dir.filePath("b.txt"), dir.filePath("a.txt")}));

    answer.reset();
    // Cancelling must answer as well, with an empty list, so that the caller is not left waiting.
    ops.pickFiles(std::nullopt, [&](QStringList paths) { answer = paths; });
    dialog = openDialog();
    ASSERT_TRUE(dialog);
    dialog->reject();
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_TRUE(answer->isEmpty());
}

// The accept button as it is drawn, after a click on the entry `name` of the dialog's folder list.
QString drawnAcceptAfterClicking(QFileDialog& dialog, const QString& name) {
    auto* view = dialog.findChild<QListView*>(QStringLiteral("listView"));
    // The texts in angle brackets match no label, so a failed comparison tells which step went
    // wrong.
    if (!view) return QStringLiteral("<no list>");
    QModelIndex entry;
    waitUntil([&] {
        // Searched again on each poll, since the folder is listed little by little.
        for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row) {
            const QModelIndex index = view->model()->index(row, 0, view->rootIndex());
            if (index.data().toString() == name) entry = index;
        }
        return entry.isValid();
    });
    if (!entry.isValid()) return QStringLiteral("<not listed>");
    // An entry outside the visible part has a rectangle outside the viewport, and a click there
    // would miss it.
    view->scrollTo(entry);
    // Item views receive their mouse events through the viewport, and visualRect is given in its
    // coordinates.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(entry).center());
    drainEvents();
    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    QPushButton* accept = nullptr;
    // Found by role, so the same helper serves the file panel and the folder panel.
    for (QAbstractButton* button : buttons->buttons())
        if (buttons->buttonRole(button) == QDialogButtonBox::AcceptRole)
            accept = qobject_cast<QPushButton*>(button);
    if (!accept) return QStringLiteral("<no accept button>");
    // Drawing the dialog draws the button with the text it holds then.
    (void)dialog.grab();
    return accept->text();
}

// Clicks a file and then a folder in the file panel, then a folder in the folder panel: the labels
// "Send" and "Choose" must survive each selection.
TEST_F(FilePanels, TheAcceptButtonKeepsItsLabelWithAFolderSelected) {
    QDir(dir.path()).mkpath("folder/inner");
    touch(dir.filePath("a.txt"));
    std::optional<QStringList> files;
    ops.pickFiles(QStringLiteral("Pick files"), [&](QStringList paths) { files = paths; });
    QFileDialog* dialog = openDialog();
    ASSERT_TRUE(dialog);
    dialog->setDirectory(dir.path());
    EXPECT_EQ(drawnAcceptAfterClicking(*dialog, "a.txt").toStdString(), "Send");
    EXPECT_EQ(drawnAcceptAfterClicking(*dialog, "folder").toStdString(), "Send");
    // What the button says is what it does: the selected folder is sent.
    auto* buttons = dialog->findChild<QDialogButtonBox*>();
    QTest::mouseClick(buttons->button(QDialogButtonBox::Open), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return files.has_value(); }));
    EXPECT_EQ(*files, QStringList{dir.filePath("folder")});

    // The outer optional tells that the callback ran, the inner one whether a folder was chosen.
    std::optional<std::optional<QString>> folder;
    ops.pickFolder(std::nullopt, dir.filePath("folder"), [&](std::optional<QString> f) { folder = f; });
    dialog = openDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(drawnAcceptAfterClicking(*dialog, "inner").toStdString(), "Choose");
    dialog->reject();
    ASSERT_TRUE(waitUntil([&] { return folder.has_value(); }));
}

// A folder's path typed into the name line opens the folder with nothing chosen in it: "Send" waits
// for a choice, as after opening a folder with a double click, and Return sends nothing meanwhile.
TEST_F(FilePanels, ATypedFolderOpensWithSendWaitingForAChoice) {
    QDir(dir.path()).mkpath("folder");
    touch(dir.filePath("folder/a.txt"));
    std::optional<QStringList> answer;
    ops.pickFiles(QStringLiteral("Pick files"), [&](QStringList paths) { answer = paths; });
    QFileDialog* dialog = openDialog();
    ASSERT_TRUE(dialog);
    dialog->setDirectory(dir.path());
    expectDrawn(*dialog, "typed folder", 1);
    auto* line = dialog->findChild<QLineEdit*>("fileNameEdit");
    QPushButton* send = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open);
    ASSERT_TRUE(line && send);
    // The path is typed once with a closing slash and once without; both must end in the same
    // state.
    for (const QString& typed : {dir.filePath("folder") + "/", dir.filePath("folder")}) {
        SCOPED_TRACE(typed.toStdString());
        // The round before left the dialog inside "folder", so each round starts again from the
        // parent.
        dialog->setDirectory(dir.path());
        line->setFocus();
        // Typed key by key, because setting the text from code does not count as an edit by the
        // user, and the completion list follows such edits.
        QTest::keyClicks(line, typed);
        QTest::keyClick(line, Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return dialog->directory().absolutePath() == dir.filePath("folder"); }));
        expectDrawn(*dialog, "typed folder opened", 1);
        EXPECT_TRUE(line->text().isEmpty());
        EXPECT_FALSE(send->isEnabled());
        // Once the opened folder is listed, no list of completions hangs under the emptied line.
        auto* model = dialog->findChild<QFileSystemModel*>();
        ASSERT_TRUE(model);
        ASSERT_TRUE(waitUntil([&] { return model->rowCount(model->index(dir.filePath("folder"))) == 1; }));
        drainEvents();
        ASSERT_TRUE(line->completer());
        EXPECT_FALSE(line->completer()->popup()->isVisible());
        // Return on the emptied line with "Send" disabled: the panel must stay open and the
        // callback must not have run.
        QTest::keyClick(line, Qt::Key_Return);
        drainEvents();
        EXPECT_FALSE(answer.has_value());
    }
    // The dialog still stands in "folder" after the loop, so the bare name is resolved there and
    // enables "Send".
    QTest::keyClicks(line, "a.txt");
    EXPECT_TRUE(send->isEnabled());
    QTest::keyClick(line, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, QStringList{dir.filePath("folder/a.txt")});
}

TEST_F(FilePanels, OnTheVisibleWindowAPanelIsWindowModal) {
    // The two folders are the entries that expectDrawn waits for below.
    QDir(dir.path()).mkpath("Received");
    QDir(dir.path()).mkpath("Photos");
    delegate.showWindow();
    // The window has to be on screen before the panel is asked for, since that is what makes the
    // panel window modal instead of free-standing.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window.view()));
    std::optional<std::optional<QString>> answer;
    ops.pickFolder(QStringLiteral("Choose where zuvo saves received files."), dir.path(),
                   [&](std::optional<QString> folder) { answer = folder; });
    QFileDialog* dialog = openDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->windowHandle()->transientParent(), &window.view());
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Choose");
    // Compared in canonical form, as the temporary folder may be reached through a symbolic link.
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(dir.path()).canonicalPath());
    expectDrawn(*dialog, "pick folder", 2);
    // Accepted with nothing selected inside, which answers the folder the panel stands in, here
    // its start folder.
    static_cast<QDialog*>(dialog)->accept();
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(QDir(**answer).canonicalPath(), QDir(dir.path()).canonicalPath());
}

// The start folder "missing" is never created, so the panel has to fall back to its default.
TEST_F(FilePanels, PickFolderStartsInItsDefaultWithoutTheStartAndCancelsToNone) {
    std::optional<std::optional<QString>> answer;
    ops.pickFolder(std::nullopt, dir.filePath("missing"),
                   [&](std::optional<QString> folder) { answer = folder; });
    QFileDialog* dialog = openDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowModality(), Qt::NonModal);
    // Where panels open by default (the folder of the panel last accepted, else the home folder), never
    // the folder the program was started from.
    EXPECT_EQ(dialog->directory().absolutePath(), host::panelStartFolder());
    EXPECT_NE(dialog->directory().absolutePath(), QDir::currentPath());
    dialog->reject();
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    // The callback ran, but with no folder: this is how a cancelled panel differs from one that
    // has not answered yet.
    EXPECT_FALSE(answer->has_value());
}

} // namespace
} // namespace zuvo::test
