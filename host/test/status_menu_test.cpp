// The status menu as the delegate builds it, against a scripted application end and recording
// operations: its items for each state, what each one does, and which clicks open it.

#include <QMenu>

#include <gtest/gtest.h>

#include "host/app_delegate.h"
#include "host/status_item.h"
#include "host/test/recording_operations.h"
#include "host/testsupport/scripted_app.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {
namespace {

using host::AppDelegate;

// Drives an AppDelegate on one end of a channel pair from a ScriptedApp on the other, then reads
// and triggers the actions of its status menu. State enters through setMenuState calls, and
// rebuildMenu turns it into actions, so a test rebuilds before it looks at the menu. Effects are
// read back from the recorded operations or from the calls the scripted application counted. The
// click test at the end uses none of this and checks a plain mapping from click to action.
struct StatusMenu : ::testing::Test {
    std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
    // Handed to the delegate, which records into it. Members are destroyed in reverse order, so
    // the delegate goes first, while the operations and timers still exist.
    RecordingOperations ops;
    std::unique_ptr<ScriptedApp> app;
    std::unique_ptr<AppDelegate> delegate;

    StatusMenu() {
        auto [hostEnd, appEnd] = MacChannelEnd::createPair();
        app = std::make_unique<ScriptedApp>(appEnd);
        delegate = std::make_unique<AppDelegate>(ops, hostEnd, host::HostTiming{}, timers);
        delegate->installHandler();
    }

    // Entries are numbered from 1, so index 2 of the list is "r3.txt" at "/in/r3.txt". A different
    // prefix makes a second list distinguishable from the first.
    void setMenuState(bool paired, int recentCount, const QString& prefix = "r") {
        QVariantList recent;
        for (int i = 1; i <= recentCount; ++i)
            recent << QVariantMap{{"title", QString("%1%2.txt").arg(prefix).arg(i)},
                                  {"path", QString("/in/%1%2.txt").arg(prefix).arg(i)}};
        app->call(mac_method::setMenuState, QVariantMap{{"paired", paired}, {"recent", recent}});
    }

    // The menu as lines: "-" for a separator, the text with "(off)" when disabled.
    QStringList shown() {
        QStringList lines;
        for (QAction* action : delegate->statusMenu().actions())
            lines << (action->isSeparator() ? QString("-")
                                            : action->text() + (action->isEnabled() ? "" : " (off)"));
        return lines;
    }
    // Gives nullptr when no action has exactly this text, which is how a test shows that an entry
    // is gone.
    QAction* item(const QString& text) {
        for (QAction* action : delegate->statusMenu().actions())
            if (action->text() == text) return action;
        return nullptr;
    }
    // One string per reveal call, its paths joined by "|", so two calls with one path each stay
    // distinct from one call with two.
    QStringList reveals() {
        QStringList out;
        for (const auto& c : ops.calls)
            if (c.name == "reveal") out << c.arguments[0].toStringList().join(u'|');
        return out;
    }
};

TEST_F(StatusMenu, UnpairedWithoutRecentItems) {
    // No state has been sent yet, so this is the menu of a fresh delegate.
    delegate->rebuildMenu();
    EXPECT_EQ(shown(), QStringList({"Open zuvo", "Send files\u2026 (off)", "-", "Quit zuvo"}));
    EXPECT_EQ(item("Quit zuvo")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    // A disabled "Send files…" sends nothing even when triggered.
    item("Send files\u2026")->trigger();
    item("Open zuvo")->trigger();
    // The exact list also proves that the disabled item, triggered first, caused no operation.
    EXPECT_EQ(ops.names(), QStringList({"positionWindow", "presentWindow"}));
    ASSERT_TRUE(app->call(mac_method::isWindowVisible).value.toBool());
    EXPECT_EQ(app->count(mac_method::menuSendFiles), 0);
}

TEST_F(StatusMenu, PairedWithSevenRecentItemsShowsTheFirstFive) {
    setMenuState(true, 7);
    delegate->rebuildMenu();
    // Of the seven entries sent, r6 and r7 are cut. The heading is a disabled action, so it can't
    // be chosen.
    EXPECT_EQ(shown(), QStringList({"Open zuvo", "Send files\u2026", "-", "Recently received (off)", "r1.txt",
                                    "r2.txt", "r3.txt", "r4.txt", "r5.txt", "-", "Quit zuvo"}));
    for (const char* title : {"r1.txt", "r5.txt"})
        EXPECT_EQ(item(title)->toolTip(), "Show in Finder");
    EXPECT_TRUE(delegate->statusMenu().toolTipsVisible());
    item("r3.txt")->trigger();
    EXPECT_EQ(reveals(), QStringList({"/in/r3.txt"}));
    item("Send files\u2026")->trigger();
    // The reveal above is recorded by the time trigger() returns, but this call has to cross the
    // channel, hence the wait.
    ASSERT_TRUE(waitUntil([&] { return app->count(mac_method::menuSendFiles) == 1; }));
}

TEST_F(StatusMenu, EntriesWithoutTitleOrPath) {
    app->call(mac_method::setMenuState,
              QVariantMap{{"paired", true},
                          {"recent", QVariantList{QVariantMap{{"path", "/in/untitled"}},
                                                  QVariantMap{{"title", "nowhere"}},
                                                  QVariantMap{{"title", "blank"}, {"path", ""}}}}});
    delegate->rebuildMenu();
    const QList<QAction*> actions = delegate->statusMenu().actions();
    // Two commands, a separator, the heading, three entries, a separator and the quit item make
    // nine, which puts the entries at indexes 4 to 6. They are reached by index because the first
    // one has no text.
    ASSERT_EQ(actions.size(), 9);
    EXPECT_EQ(actions[4]->text(), "");
    // The entries with a missing and an empty path go first, so that the list of reveals can be
    // checked while it should still be empty.
    actions[5]->trigger();
    actions[6]->trigger();
    EXPECT_TRUE(reveals().isEmpty());
    actions[4]->trigger();
    EXPECT_EQ(reveals(), QStringList({"/in/untitled"}));
}

// A finished transfer can replace the recent list while the menu is open: each item still reveals the
// entry it shows.
TEST_F(StatusMenu, AnItemRevealsWhatItShowsAfterTheListChanged) {
    setMenuState(true, 5);
    delegate->rebuildMenu();
    QAction* third = item("r3.txt");
    setMenuState(true, 5, "new");
    // The delegate already holds the new list while the old action is still in the menu. An action
    // that looked up index 2 when triggered would reveal "/in/new3.txt" here.
    EXPECT_EQ(delegate->recent()[2].value("path"), "/in/new3.txt");
    third->trigger();
    EXPECT_EQ(reveals(), QStringList({"/in/r3.txt"}));
    // The next pop-up shows the new list.
    delegate->rebuildMenu();
    EXPECT_TRUE(item("new1.txt"));
    EXPECT_FALSE(item("r1.txt"));
}

TEST_F(StatusMenu, QuitAsksTheApplicationFirst) {
    // The answer is set before the trigger, because termination waits for the application's reply.
    app->answer(mac_method::quitRequested, true);
    delegate->rebuildMenu();
    item("Quit zuvo")->trigger();
    ASSERT_TRUE(waitUntil([&] { return ops.terminations == 1; }));
    EXPECT_EQ(app->count(mac_method::quitRequested), 1);
}

TEST(StatusItemClicks, WhichClicksToggleAndWhichOpenTheMenu) {
    using Action = host::StatusItem::ClickAction;
    struct Case {
        QSystemTrayIcon::ActivationReason reason;
        Qt::KeyboardModifiers modifiers;
        Action action;
    };
    // Control turns a Trigger into the menu even with Shift held, so it is tested as a flag and
    // not by equality. A middle click does nothing, with or without Control.
    const Case cases[] = {
        {QSystemTrayIcon::Trigger, Qt::NoModifier, Action::toggle},
        {QSystemTrayIcon::DoubleClick, Qt::NoModifier, Action::toggle},
        {QSystemTrayIcon::Trigger, Qt::ShiftModifier, Action::toggle},
        {QSystemTrayIcon::Trigger, Qt::ControlModifier, Action::menu},
        {QSystemTrayIcon::Trigger, Qt::ControlModifier | Qt::ShiftModifier, Action::menu},
        {QSystemTrayIcon::Context, Qt::NoModifier, Action::menu},
        {QSystemTrayIcon::MiddleClick, Qt::NoModifier, Action::none},
        {QSystemTrayIcon::MiddleClick, Qt::ControlModifier, Action::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host::StatusItem::actionFor(c.reason, c.modifiers), c.action)
            << int(c.reason) << " " << int(c.modifiers);
}

} // namespace
} // namespace zuvo::test
