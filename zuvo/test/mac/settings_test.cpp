// The Mac settings operations against a scripted host: the receive folder (chosen, refused, fixed by
// the launch environment), the popup switch and the login item, each with its notices.

#include <QDir>

#include "zuvo/test/mac/mac_fixture.h"
#include "zuvo/ui/mac/launch_agent.h"

namespace zuvo {
namespace {

using test::MacTest;
using test::run;
using test::waitUntil;

// Makes the state file impossible to replace: its temporary file's place is taken by a folder.
void blockStateWrites(test::MacApp& a) {
    QDir().mkpath(a.env->storage->store().tempFile() + "/blocked");
}

TEST_F(MacTest, ChoosingTheReceiveFolder) {
    auto a = app("Alpha", true, false);
    const QString defaultFolder = home.path() + "/Downloads/zuvo";
    const QString elsewhere = home.path() + "/Pictures/Inbox";
    QDir().mkpath(defaultFolder);
    QDir().mkpath(elsewhere);
    auto s = shell(*a);
    ASSERT_TRUE(waitUntil([&] { return s->ui->receiveFolder().has_value(); }));
    EXPECT_TRUE(s->ui->receiveFolder()->isDefault);

    // A chosen folder is stored and announced by its label.
    run(s->ui->setReceiveFolder(elsewhere));
    EXPECT_EQ(run(a->env->storage->readApp("mac.downloadDir")), Json(elsewhere.toStdString()));
    EXPECT_EQ(s->ui->receiveFolder()->label, "Pictures/Inbox");
    EXPECT_EQ(s->notices.back(), std::make_pair(QString("Received files now go to Pictures/Inbox."), false));

    // Picking the default folder clears the choice; the picker starts at the current folder.
    s->host.answer(mac_method::pickFolder, defaultFolder);
    run(s->ui->chooseReceiveFolder());
    EXPECT_EQ(
        s->host.callsOf(mac_method::pickFolder)[0].arguments,
        QVariant(QVariantMap{{"message", "Choose where zuvo saves received files."}, {"start", elsewhere}}));
    EXPECT_EQ(run(a->env->storage->readApp("mac.downloadDir")), Json());
    EXPECT_TRUE(s->ui->receiveFolder()->isDefault);
    EXPECT_EQ(s->notices.back(), std::make_pair(QString("Received files now go to Downloads/zuvo."), false));

    // Cancelling the picker changes nothing.
    s->notices.clear();
    s->host.answer(mac_method::pickFolder, QVariant());
    run(s->ui->chooseReceiveFolder());
    EXPECT_TRUE(s->notices.empty());
}

TEST_F(MacTest, RefusedReceiveFoldersStoreNothing) {
    auto a = app("Alpha", true, false);
    auto s = shell(*a);
    struct Case {
        QString path;
        QString notice;
    };
    const std::vector<Case> cases = {
        {"/proc/1", "zuvo cannot save files in /proc/1. Choose another folder."},
        {home.path() + "/nowhere", "That folder is not there anymore. Choose another one."},
    };
    for (const auto& c : cases) {
        s->notices.clear();
        run(s->ui->setReceiveFolder(c.path));
        EXPECT_EQ(s->errors(), QStringList({c.notice}));
        EXPECT_EQ(run(a->env->storage->readApp("mac.downloadDir")), Json());
    }

    // A folder that checks out but cannot be stored.
    const QString fine = home.path() + "/Fine";
    QDir().mkpath(fine);
    blockStateWrites(*a);
    s->notices.clear();
    run(s->ui->setReceiveFolder(fine));
    EXPECT_EQ(s->errors(), QStringList({"zuvo could not save that setting."}));
}

TEST_F(MacTest, AReceiveFolderFixedByTheLaunchEnvironmentCannotBeChanged) {
    auto a = app("Alpha");
    auto s = shell(*a);
    ASSERT_TRUE(waitUntil([&] { return s->ui->receiveFolder().has_value(); }));
    const ReceiveFolder fixed{home.path() + "/Alpha/downloads",
                              home.path() + "/Alpha/downloads",
                              false,
                              true,
                              std::nullopt,
                              std::nullopt};
    EXPECT_EQ(*s->ui->receiveFolder(), fixed);
    QDir().mkpath(home.path() + "/Other");
    run(s->ui->chooseReceiveFolder());
    run(s->ui->setReceiveFolder(home.path() + "/Other"));
    run(s->ui->setReceiveFolder(std::nullopt));
    EXPECT_EQ(s->host.count(mac_method::pickFolder), 0);
    EXPECT_TRUE(s->notices.empty());
    EXPECT_EQ(*s->ui->receiveFolder(), fixed);
}

TEST_F(MacTest, ThePopupSwitchHoldsForTheRunWhenItCannotBeStored) {
    auto a = app("Alpha");
    auto s = shell(*a);
    ASSERT_TRUE(waitUntil([&] { return s->ui->popupSettingLoaded().isCompleted(); }));
    EXPECT_TRUE(s->ui->receivedPopup());
    blockStateWrites(*a);
    const int changes = s->changes;
    run(s->ui->setReceivedPopup(false));
    EXPECT_FALSE(s->ui->receivedPopup());
    EXPECT_GT(s->changes, changes);
    EXPECT_EQ(s->errors(), QStringList({"zuvo could not save that setting."}));
    EXPECT_EQ(run(s->ui->maybeShowReceivedPopup("t", {ReceivedItem{}})), "off");
}

TEST_F(MacTest, TheLoginSwitchShowsTheFileAsItIs) {
    auto a = app("Alpha");
    // Without a login item the switch does nothing.
    auto none = shell(*a);
    const int changes = none->changes;
    run(none->ui->setLaunchAtLogin(true));
    EXPECT_FALSE(none->ui->launchAtLogin());
    EXPECT_EQ(none->changes, changes);

    LaunchAgent agent(home.path() + "/agents", "/Applications/zuvo.app");
    auto s = shell(*a, {}, {}, &agent);
    run(s->ui->setLaunchAtLogin(true));
    EXPECT_TRUE(s->ui->launchAtLogin());
    EXPECT_TRUE(QFile::exists(home.path() + "/agents/ex.zuvo.app.plist"));
    run(s->ui->setLaunchAtLogin(false));
    EXPECT_FALSE(s->ui->launchAtLogin());
    EXPECT_TRUE(s->notices.empty());

    // A program outside a bundle gets the autostart entry, in the state folder's "LaunchAgents" when
    // the run has a state folder of its own.
    LaunchAgent desktop = LaunchAgent::forProgram("/opt/zuvo/bin/zuvo", {{"ZUVO_STATE_DIR", home.path()}});
    auto d = shell(*a, {}, {}, &desktop);
    run(d->ui->setLaunchAtLogin(true));
    EXPECT_TRUE(d->ui->launchAtLogin());
    EXPECT_TRUE(QFile::exists(home.path() + "/LaunchAgents/ex.zuvo.app.desktop"));

    // A folder that cannot be made, because a plain file lies in its way.
    test::writeFile(home.path() + "/file");
    LaunchAgent blocked(home.path() + "/file/agents", "/Applications/zuvo.app");
    auto t = shell(*a, {}, {}, &blocked);
    const int before = t->changes;
    run(t->ui->setLaunchAtLogin(true));
    EXPECT_EQ(t->errors(), QStringList({"zuvo could not change the login setting."}));
    EXPECT_FALSE(t->ui->launchAtLogin());
    EXPECT_GT(t->changes, before);
}

TEST_F(MacTest, StartUpRepairsAnExistingLoginItemOnly) {
    auto a = app("Alpha");
    LaunchAgent moved(home.path() + "/agents", "/Applications/Old place/zuvo.app");
    run(moved.enable());
    LaunchAgent agent(home.path() + "/agents", "/Applications/zuvo.app");
    auto s = shell(*a, {}, {}, &agent);
    ASSERT_TRUE(waitUntil([&] {
        QFile f(agent.file());
        return f.open(QIODevice::ReadOnly) && f.readAll() == agent.plist().toUtf8();
    }));

    LaunchAgent absent(home.path() + "/none", "/Applications/zuvo.app");
    auto t = shell(*a, {}, {}, &absent);
    test::drainEvents();
    EXPECT_FALSE(QDir(home.path() + "/none").exists());
}

} // namespace
} // namespace zuvo
