// The file panels as the user sees them: the host as a process on a private X server under openbox, so
// each panel has the window manager's frame with its title. Pictures of both are kept to be looked at.

#include <QDir>
#include <QFile>
#include <QJsonArray>

#include <gtest/gtest.h>

#include "host/test/desktop_fixture.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {
namespace {

struct PanelsUnderAWindowManager : Desktop {
    std::unique_ptr<HostProcess> host;

    void SetUp() override {
        Desktop::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(x->startWindowManager()) << "openbox did not start";
        // Something to list in the home folder the panels open in.
        for (const char* folder : {"Photos", "Received", "elsewhere"})
            QDir(home.path()).mkpath(folder);
        for (const char* file : {"holiday.jpg", "notes.txt", "Photos/beach.jpg", "elsewhere/notes.txt"})
            QFile(home.filePath(file)).open(QIODevice::WriteOnly);
        // Started from another folder, as from a terminal: the panels open in the home folder all the
        // same.
        workingDirectory = home.filePath("elsewhere");
        host = running({"--login"});
    }
    // The panel titled `title` once it is on the screen, framed, and its folder listed.
    QString panel(const QString& title) {
        QString id;
        EXPECT_TRUE(waitUntil([&] {
            id = visibleWindows({"--name", "^" + title + "$"}, environment).value(0);
            return !id.isEmpty() && properties(id).contains("_NET_FRAME_EXTENTS");
        })) << title.toStdString();
        return id;
    }
    QString properties(const QString& id) { return runTool("xprop", {"-id", id}, environment).value_or(""); }
    // The screen once it has stopped changing, saved as `name`.
    void picture(const QString& id, const char* name) {
        const auto rect = windowRect(id, environment);
        ASSERT_TRUE(rect);
        QImage screen, before;
        ASSERT_TRUE(waitUntil([&] {
            before = std::exchange(screen, x->grab());
            return !oneColour(screen, *rect) && screen == before;
        }));
        // The frame's title bar above the panel is drawn too.
        EXPECT_FALSE(oneColour(screen, QRect(rect->left(), rect->top() - 12, rect->width(), 8))) << name;
        EXPECT_TRUE(saveScreenshot(screen, QString::fromLatin1(name)));
    }
    bool active(const QString& id) {
        return waitUntil([&] {
            return runTool("xdotool", {"getactivewindow"}, environment).value_or("").trimmed() == id;
        });
    }
    void cancel(const QString& id, int call) {
        ASSERT_TRUE(active(id));
        xdotool({"key", "Escape"});
        ASSERT_TRUE(host->waitForLine("answer", QString::number(call)));
    }
    // Types `name` into the panel's name line and presses Return, as a person does.
    void typeAndReturn(const QString& name) {
        xdotool({"type", "--delay", "20", name});
        xdotool({"key", "Return"});
    }
    // The answer to call `call`, once it came.
    QJsonValue answerTo(int call) {
        const auto answer = host->waitForLine("answer", QString::number(call));
        return answer ? answer->value("value") : QJsonValue("<no answer>");
    }
};

TEST_F(PanelsUnderAWindowManager, PickFilesIsAFramedWindowOfItsOwnWhileTheWindowIsHidden) {
    const int call = host->post(mac_method::pickFiles, QJsonObject{{"message", "Pick files"}});
    const QString id = panel("Pick files");
    ASSERT_FALSE(id.isEmpty());
    const QString props = properties(id);
    EXPECT_FALSE(props.contains("_NET_WM_STATE_MODAL")) << props.toStdString();
    picture(id, "pick-files.png");
    // A folder named in the panel: its button still reads "Send" (it sends what is selected).
    ASSERT_TRUE(waitUntil(
        [&] { return runTool("xdotool", {"getactivewindow"}, environment).value_or("").trimmed() == id; }));
    xdotool({"type", "--delay", "20", "Photos/"});
    picture(id, "pick-files-folder.png");
    cancel(id, call);
}

// A name typed into a panel is read in the folder the panel shows: the home folder at first, then the
// folder of the panel last accepted. A folder's path typed there opens the folder instead of sending it.
TEST_F(PanelsUnderAWindowManager, PanelsOpenInTheHomeFolderThenInTheLastOneUsed) {
    const QString files = "Choose files to send.", folder = "Choose where zuvo saves received files.";
    // Asks for a panel and waits until it has the keyboard; the call's id.
    const auto open = [&](const QString& method, const QString& message) {
        const int call = host->post(method, QJsonObject{{"message", message}});
        EXPECT_TRUE(active(panel(message))) << method.toStdString();
        return call;
    };
    int call = open(mac_method::pickFiles, files);
    typeAndReturn("notes.txt");
    EXPECT_EQ(answerTo(call), QJsonArray{home.filePath("notes.txt")});

    call = open(mac_method::pickFiles, files);
    typeAndReturn("Photos");
    // Opened, not sent: the panel stays, showing the folder, where the next name is read.
    typeAndReturn("beach.jpg");
    EXPECT_EQ(answerTo(call), QJsonArray{home.filePath("Photos/beach.jpg")});

    // The next panel, of either kind, starts where the last one was accepted.
    call = open(mac_method::pickFiles, files);
    typeAndReturn("beach.jpg");
    EXPECT_EQ(answerTo(call), QJsonArray{home.filePath("Photos/beach.jpg")});
    call = open(mac_method::pickFolder, folder);
    xdotool({"key", "Return"});
    EXPECT_EQ(answerTo(call), home.filePath("Photos"));

    // A file typed with its whole path makes its folder the next panel's.
    call = open(mac_method::pickFiles, files);
    typeAndReturn(home.filePath("elsewhere/notes.txt"));
    EXPECT_EQ(answerTo(call), QJsonArray{home.filePath("elsewhere/notes.txt")});
    call = open(mac_method::pickFiles, files);
    typeAndReturn("notes.txt");
    EXPECT_EQ(answerTo(call), QJsonArray{home.filePath("elsewhere/notes.txt")});

    // A folder typed with its whole path opens it; Return again, with nothing chosen there, sends
    // nothing: the name typed next is what goes.
    call = open(mac_method::pickFiles, files);
    typeAndReturn(home.filePath("Photos"));
    xdotool({"key", "Return"});
    typeAndReturn("beach.jpg");
    EXPECT_EQ(answerTo(call), QJsonArray{home.filePath("Photos/beach.jpg")});
}

TEST_F(PanelsUnderAWindowManager, PickFolderIsTheVisibleWindowsModalPanel) {
    ASSERT_TRUE(host->call(mac_method::showWindow));
    ASSERT_TRUE(host->waitForLine("call", mac_method::windowShown));
    const QString window = mainWindowId();
    ASSERT_FALSE(window.isEmpty());
    const int call =
        host->post(mac_method::pickFolder, QJsonObject{{"message", "Choose where zuvo saves received files."},
                                                       {"start", home.path()}});
    const QString id = panel("Choose where zuvo saves received files.");
    ASSERT_FALSE(id.isEmpty());
    const QString props = properties(id);
    EXPECT_TRUE(props.contains(
        QString("WM_TRANSIENT_FOR(WINDOW): window id # 0x%1").arg(window.toULongLong(), 0, 16)))
        << props.toStdString();
    EXPECT_TRUE(props.contains("_NET_WM_STATE_MODAL"));
    picture(id, "pick-folder.png");
    cancel(id, call);
    EXPECT_EQ(host->call(mac_method::isWindowVisible)->value("value"), QJsonValue(true))
        << "cancelling hid the window";
}

} // namespace
} // namespace zuvo::test
