// Files handed to the real program by "zuvo --send", as the desktop's "Send with zuvo" entries do, while
// it is paired with two devices: Pocket (online, an application controller in the test) and Tablet
// (offline), so that what comes is staged until a device tile is clicked.

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "host/test/paired_desktop.h"

namespace zuvo::test {
namespace {

using namespace std::chrono_literals;
using host_test::kUnderIcon;

struct HandOvers : PairedDesktop {
    std::vector<ReceivedItem> received;
    Subscription listening;
    std::unique_ptr<HostProcess> desk;

    // Tablet is paired too, and offline from then on.
    void prepareDesk(ZuvoController& deskState) override {
        auto tablet = controllerIn("tablet", Shell::phone);
        ASSERT_NO_FATAL_FAILURE(pair(deskState, *tablet));
        run(tablet->dispose());
    }
    void SetUp() override {
        PairedDesktop::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // One program per user: without a state folder of its own the program keeps its state in its
        // data folder, where the test made it, and a later start hands its files to the running one.
        environment.remove("ZUVO_STATE_DIR");
        listening = pocket->received().listen([this](const ReceivedItem& item) { received.push_back(item); });
        desk = startDesk();
    }

    // "zuvo --send PATHS..." from the folder of the test's files, started without waiting for it.
    std::unique_ptr<QProcess> send(const QStringList& paths) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->setWorkingDirectory(devices.path());
        process->start(QStringLiteral(ZUVO_HOST_PROGRAM), QStringList{"--send"} + paths);
        return process;
    }
    static void handedOver(QProcess& process) {
        ASSERT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    }
    QString file(const QString& name) {
        const QString path = devices.filePath(name);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(name.toUtf8());
        return path;
    }
    // Waits until the program's log holds `line`.
    bool said(const QString& line) {
        return waitUntil([&] { return desk->standardError().contains(line); }, 30s);
    }
    // Clicks Pocket's tile, the first of the devices on the window's home page, once the window is up.
    void clickPocket() {
        ASSERT_TRUE(waitUntil([&] {
            for (const QString& id : windowsOf(*desk))
                if (windowRect(id, environment) == kUnderIcon) return true;
            return false;
        })) << "the window did not come up";
        saveScreenshot(x->grab(kUnderIcon), "hand-over-staged.png");
        const QPoint tile = kUnderIcon.topLeft() + QPoint(120, kPocketTileY);
        xdotool({"mousemove", QString::number(tile.x()), QString::number(tile.y()), "click", "1"});
    }
    QStringList receivedNames() const {
        QStringList names;
        for (const auto& item : received)
            names << item.name;
        names.sort();
        return names;
    }
    // Pocket's tile on the home page with the staged-files banner above the devices.
    static constexpr int kPocketTileY = 270;
};

// Thunar hands a mixed selection over as two runs of the entry a moment apart: its folders, then its
// files. Both are one staged set, and all of it goes to the device clicked.
TEST_F(HandOvers, TwoHandOversAMomentApartAreOneStagedSet) {
    const QString folder = devices.filePath("a folder");
    file("a folder/inside.txt");
    const QString notes = file("notes.txt"), photo = file("photo.png");
    auto first = send({"a folder"});
    spinFor(170ms);
    auto second = send({"notes.txt", "photo.png"});
    handedOver(*first);
    handedOver(*second);
    ASSERT_TRUE(said("staged 3 paths")) << desk->standardError().toStdString();
    ASSERT_NO_FATAL_FAILURE(clickPocket());
    ASSERT_TRUE(waitUntil([&] { return received.size() == 3; }, 60s)) << desk->standardError().toStdString();
    EXPECT_EQ(receivedNames(), QStringList({"a folder", "notes.txt", "photo.png"}));
    const QString downloads = devices.filePath("pocket/downloads");
    EXPECT_TRUE(QFile::exists(downloads + "/a folder/inside.txt"));
    EXPECT_TRUE(QFile::exists(downloads + "/notes.txt"));
    EXPECT_TRUE(QFile::exists(downloads + "/photo.png"));
}

// Selecting all of a folder of 600 files and handing them over sends none of them: the person is told
// why, as for a folder of as many files.
TEST_F(HandOvers, SixHundredLooseFilesAreToldAndNothingIsSent) {
    QStringList many;
    for (int i = 0; i < 600; ++i)
        many << file(QString::asprintf("many/f%03d.txt", i));
    handedOver(*send(many));
    ASSERT_TRUE(said("notice: That is more than 500 files. zuvo sends up to 500 at a time."))
        << desk->standardError().toStdString();
    EXPECT_FALSE(desk->standardError().contains("staged"));
    // The next hand-over is one file, and Pocket gets that file alone.
    handedOver(*send({file("one.txt")}));
    ASSERT_TRUE(said("staged 1 path"));
    ASSERT_NO_FATAL_FAILURE(clickPocket());
    ASSERT_TRUE(waitUntil([&] { return !received.empty(); }, 60s));
    ASSERT_TRUE(waitUntil([&] { return pocket->transfers().empty(); }, 30s));
    EXPECT_EQ(receivedNames(), QStringList({"one.txt"}));
}

} // namespace
} // namespace zuvo::test
