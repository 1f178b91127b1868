// The TV application: its page stack, the root's two faces, what opens when transfers arrive, offers
// over the page stack and keeping the screen on, over started controllers on the in-process relay.
// Then the TV worked with keys only, as a person meets its screens: each page a transfer opens by
// itself, and the home after every way to a new pairing, must have a focused control and take the
// keys itself, nothing beneath it; and the transfer card of a send that resumes.

#include <QGuiApplication>
#include <QJSValue>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include "zuvo/app/format.h"
#include "zuvo/app/native.h"
#include "zuvo/test/files.h"
#include "zuvo/test/screens/tv_pictures.h"
#include "zuvo/testsupport/shell.h"
#include "zuvo/ui/tv/app_model.h"
#include "zuvo/ui/tv/incoming_scope.h"
#include "zuvo/ui/tv/notices_scope.h"
#include "zuvo/ui/tv/pairing_screen.h"
#include "zuvo/ui/tv/tv_app.h"
#include "zuvo_core/src/crypto.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using screentest::Screen;
using screentest::ShellFixture;
using screentest::Timings;
using test::run;
using test::waitUntil;

const QByteArray kStack = R"(
import QtQuick
import Zuvo.Tv
Item {
    readonly property alias pages: pages
    readonly property alias guarded: guarded
    TvPages {
        id: pages
        anchors.fill: parent
        focus: true
        firstPage: Component {
            FocusScope {
                objectName: "first"
                TvButton { objectName: "firstButton"; label: "First"; autofocus: true }
                TvButton { objectName: "secondButton"; label: "Second"; y: 100 }
            }
        }
    }
    Component {
        id: guarded
        FocusScope {
            objectName: "guarded"
            property bool canGoBack: false
            property int refusals: 0
            function backRefused() { refusals += 1 }
        }
    }
}
)";

ReceivedItem received(const QString& id, const QString& name, const QString& mime = "image/jpeg") {
    ReceivedItem item;
    item.id = id;
    item.name = name;
    item.mime = mime;
    return item;
}

// Off the stack and out of the scene (deleted later).
bool gone(const QPointer<QQuickItem>& page) {
    return !page || !page->parentItem();
}

QQuickItem* shownPage(Screen& screen, const QString& key) {
    auto* page = screen.find(key);
    return page && page->isVisible() && page->opacity() == 1 ? page : nullptr;
}

TEST(TvPagesTest, PushPopRemoveAndTheBackKey) {
    Screen screen({960, 540});
    auto* root = screen.load(kStack, {}, screentest::Theme::tv);
    ASSERT_TRUE(root);
    auto* pages = root->property("pages").value<TvPages*>();
    ASSERT_TRUE(pages);
    EXPECT_EQ(pages->names(), QStringList({"root"}));
    QQuickItem* first = screen.item("first");
    EXPECT_TRUE(pages->isTop(first));
    ASSERT_TRUE(waitUntil([&] { return screen.item("firstButton")->hasActiveFocus(); }));
    screen.focus("secondButton");

    // A route whose screen is missing shows the bare page under its name, with the route's arguments.
    // ("later" names no screen: the real screens need a controller, which this stack has not.)
    // The photos here have no files: the viewer says it cannot show them.
    screen.expectWarnings("QML Image: ");
    const ReceivedItem a = received("T/0", "a.jpg");
    const ReceivedItem b = received("T/1", "b.jpg");
    QPointer<QQuickItem> later = pages->push("later");
    QPointer<QQuickItem> photo = pages->push("photo", tvRouteArguments(OpenPhotos{{a, b}, 1}));
    ASSERT_TRUE(later && photo);
    EXPECT_EQ(pages->names(), QStringList({"root", "later", "photo"}));
    EXPECT_EQ(photo->objectName(), "photo");
    EXPECT_EQ(photo->property("index").toInt(), 1);
    EXPECT_EQ(receivedItemsOf(photo->property("photos")).size(), 2u);
    EXPECT_EQ(screen.item("laterTitle")->property("text"), "later");
    ASSERT_TRUE(waitUntil([&] { return shownPage(screen, "photo") && !first->isVisible(); }));
    EXPECT_TRUE(pages->isTop(photo));
    EXPECT_FALSE(pages->isTop(later));
    EXPECT_EQ(pages->pageOf(screen.item("photoName")), photo);

    // Removed from the middle, a page goes at once.
    pages->remove(later);
    EXPECT_EQ(pages->names(), QStringList({"root", "photo"}));
    ASSERT_TRUE(waitUntil([&] { return gone(later); }));

    // A page that refuses the back key stays and is told.
    auto* component = root->property("guarded").value<QQmlComponent*>();
    QPointer<QQuickItem> guard = pages->pushPage(component, "guard");
    ASSERT_TRUE(guard);
    screen.key(Qt::Key_Escape);
    EXPECT_EQ(pages->names(), QStringList({"root", "photo", "guard"}));
    EXPECT_EQ(guard->property("refusals").toInt(), 1);
    pages->remove(guard);
    EXPECT_TRUE(pages->isTop(photo));

    // Back pops the top page, which fades out and goes; the focus returns to where it was.
    screen.key(Qt::Key_Escape);
    EXPECT_EQ(pages->names(), QStringList({"root"}));
    EXPECT_TRUE(first->isVisible());
    ASSERT_TRUE(waitUntil([&] { return gone(photo); }));
    EXPECT_TRUE(screen.item("secondButton")->hasActiveFocus());
    // The first page stays.
    screen.key(Qt::Key_Escape);
    pages->pop();
    EXPECT_EQ(pages->names(), QStringList({"root"}));
}

TEST(TvPagesTest, PopToFirstEndsEveryWaitingPage) {
    Screen screen({960, 540});
    auto* root = screen.load(kStack, {}, screentest::Theme::tv);
    ASSERT_TRUE(root);
    auto* pages = root->property("pages").value<TvPages*>();
    bool offerGone = false;
    auto waiting = [](TvPages* stack, bool& gone) -> QCoro::Task<void> {
        auto shown = stack->pushUntilGone("offer");
        co_await std::move(shown);
        gone = true;
    };
    auto task = waiting(pages, offerGone);
    pages->push("video");
    pages->push("saved");
    EXPECT_EQ(pages->names(), QStringList({"root", "offer", "video", "saved"}));
    pages->popToFirst();
    EXPECT_EQ(pages->names(), QStringList({"root"}));
    ASSERT_TRUE(waitUntil([&] { return offerGone; }));
    ASSERT_TRUE(
        waitUntil([&] { return screen.findAll("saved").isEmpty() && screen.findAll("video").isEmpty(); }));
    EXPECT_TRUE(screen.item("first")->isVisible());
}

const QByteArray kTvApp = "import QtQuick\nimport Zuvo.Tv\nTvApp {}";

struct TvAppTest : ::testing::Test {
    explicit TvAppTest(ZuvoController::ConfigTweak tweak = {}) : shell(Shell::tv, {}, std::move(tweak)) {}
    ShellFixture shell;
    ZuvoController& tv = shell.controller();

    Screen& screen() { return shell.screen(); }
    QQuickItem* load() {
        auto* app = shell.load(kTvApp, {{"controller", QVariant::fromValue(&tv)}});
        pages = app ? app->property("pages").value<TvPages*>() : nullptr;
        return app;
    }
    bool shows(const QStringList& names) { return pages && pages->names() == names; }
    // The root's face is `face`, and no page stands over it.
    bool rootShows(const QString& face) { return shows({"root"}) && shownPage(screen(), face); }

    // Files of one transfer from `from` to the TV, written into the test's home: each holds its name,
    // a photo `picture` when one is given.
    TransferPtr send(ZuvoController& from, const QStringList& names, const QByteArray& picture = {}) {
        std::vector<SourceFile> sources;
        for (const auto& name : names) {
            const QString path = shell.home() + "/" + name;
            const QByteArray bytes = name.endsWith(".jpg") && !picture.isEmpty() ? picture : name.toUtf8();
            test::writeBytes(path, bytes);
            const QString mime = name.endsWith(".jpg")   ? "image/jpeg"
                                 : name.endsWith(".mp4") ? "video/mp4"
                                 : name.endsWith(".apk") ? "application/vnd.android.package-archive"
                                                         : "text/plain";
            sources.push_back(SourceFile{path, name, bytes.size(), mime, std::nullopt, nullptr});
        }
        return from.sendFiles(tv.self().id, outgoingFilesOf(sources));
    }
    bool historyHolds(std::size_t count) { return tv.history().size() == count; }
    bool ready(ZuvoController& device) {
        for (const auto& entry : tv.devices())
            if (entry.device.id == device.self().id && entry.state == DeviceState::ready) return true;
        return false;
    }

    // ---- Worked with the remote
    // The window is active, as a TV's is, so keys reach the focused control.
    void activate() {
        screen().window()->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(screen().window()));
    }
    // A key as the remote sends it: down, then up.
    void press(int key) {
        QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
        QGuiApplication::sendEvent(screen().window(), &down);
        QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
        QGuiApplication::sendEvent(screen().window(), &up);
    }
    QQuickItem* focusItem() { return screen().window()->activeFocusItem(); }
    bool focused(const QString& key) {
        auto* found = screen().find(key);
        return found && found->hasActiveFocus();
    }
    bool focusOn(const QQuickItem* item) {
        auto* at = focusItem();
        return item && at && (at == item || item->isAncestorOf(at));
    }
    // The window has drawn `count` more frames: whatever waited for a frame has run.
    void frames(int count = 3) {
        int drawn = 0;
        auto watch = QObject::connect(screen().window(), &QQuickWindow::frameSwapped, [&] { ++drawn; });
        EXPECT_TRUE(waitUntil([&] {
            screen().window()->update();
            return drawn >= count;
        }));
        QObject::disconnect(watch);
    }
    // The page stack shows `names`, its top page faded in.
    bool settled(const QStringList& names) {
        auto* top = pages ? pages->top() : nullptr;
        return shows(names) && top && top->opacity() == 1.0 && top->isVisible();
    }
    bool shown(const QString& key) {
        auto* found = screen().find(key);
        for (QQuickItem* at = found; at; at = at->parentItem())
            if (!at->isVisible()) return false;
        return found != nullptr;
    }
    QString newestTile() { return "recent-" + tv.history().front().id; }
    // The home, with one item `desk` (paired) sent before it showed; that item's tile has the focus
    // and nothing lies over the home.
    void homeWithOneItem(ZuvoController& desk) {
        ASSERT_TRUE(waitUntil([&] { return ready(desk); }, 20s));
        send(desk, {"notes.txt"});
        ASSERT_TRUE(waitUntil([&] { return tv.history().size() == 1; }, 20s));
        ASSERT_TRUE(load());
        activate();
        // The summary of that file may still open as the application starts; it is closed.
        test::spinFor(200ms);
        pages->popToFirst();
        ASSERT_TRUE(waitUntil([&] { return settled({"root"}) && shown("home"); }));
        ASSERT_TRUE(waitUntil([&] { return focused(newestTile()); }));
    }
    // The root's pairing screen shows a code, which `phone` scans; then the home shows.
    void pairThroughTheScreen(ZuvoController& phone) {
        ASSERT_TRUE(waitUntil([&] { return settled({"root"}) && shown("pairing"); }, 20s));
        auto* model = screen().item("pairing")->property("model").value<TvPairingModel*>();
        ASSERT_TRUE(model);
        ASSERT_TRUE(waitUntil([&] { return model->hasRun(); }, 20s));
        const auto result = run(phone.joinFromScan(model->code()));
        EXPECT_TRUE(result.outcome == JoinOutcome::joined || result.outcome == JoinOutcome::granted)
            << int(result.outcome);
        ASSERT_TRUE(waitUntil([&] { return settled({"root"}) && shown("home"); }, 20s));
    }

    TvPages* pages = nullptr;
};

TEST_F(TvAppTest, TheRootShowsPairingUntilItsDoneAndAgainWhenTheGroupGoes) {
    ASSERT_TRUE(load());
    ASSERT_TRUE(waitUntil([&] { return rootShows("pairing"); }));
    EXPECT_EQ(screen().item("pairing")->property("another").toBool(), false);

    // Paired while the pairing screen shows: it stays until its done callback.
    shell.addPairedDevice("desk-mac");
    test::spinFor(100ms);
    EXPECT_TRUE(rootShows("pairing"));
    EXPECT_FALSE(screen().find("home"));
    auto done = screen().item("pairing")->property("done").value<QJSValue>();
    ASSERT_TRUE(done.isCallable());
    done.call();
    ASSERT_TRUE(waitUntil([&] { return rootShows("home"); }));

    // The group is deleted while a video plays: back to the root, which shows pairing.
    pages->pushPlan(OpenVideo{received("V/0", "clip.mp4", "video/mp4")});
    ASSERT_TRUE(waitUntil([&] { return shows({"root", "video"}) && shownPage(screen(), "videoScreen"); }));
    ASSERT_TRUE(run(tv.deleteGroupEverywhere()));
    ASSERT_TRUE(waitUntil([&] { return rootShows("pairing"); }, 20s));
    EXPECT_FALSE(screen().find("home"));
}

TEST_F(TvAppTest, PagesReachTheirStackTheIncomingTrackerAndTheToasts) {
    auto* app = load();
    ASSERT_TRUE(app);
    ASSERT_TRUE(waitUntil([&] { return rootShows("pairing"); }));
    auto* model = app->property("model").value<TvAppModel*>();
    ASSERT_TRUE(model && model->incoming());
    // A page posts through the notices' scope and follows the tracker through the incoming scope.
    QQmlComponent component(screen().view().engine());
    component.setData(R"(
import QtQuick
import Zuvo.Tv
FocusScope {
    objectName: "poster"
    readonly property var tracker: TvIncomingScope.incoming
    readonly property var stack: TvPages.stack
    readonly property bool receiving: tracker ? tracker.active : false
    Component.onCompleted: TvNoticesScope.post("Saved to the TV")
}
)",
                      QUrl("poster.qml"));
    ASSERT_TRUE(pages->pushPage(&component, "poster"));
    auto* page = screen().item("poster");
    EXPECT_EQ(page->property("tracker").value<TvIncoming*>(), model->incoming());
    EXPECT_EQ(TvIncomingScope::maybeOf(page), model->incoming());
    EXPECT_EQ(page->property("stack").value<TvPages*>(), pages);
    ASSERT_TRUE(waitUntil([&] {
        auto* text = screen().find("tvToastText");
        return text && text->property("text") == "Saved to the TV";
    }));
    // Outside the scopes there is nothing to reach.
    EXPECT_FALSE(TvIncomingScope::maybeOf(app));
    EXPECT_FALSE(TvNoticesScope::maybeOf(app));
    // The layers over the pages take no input.
    EXPECT_FALSE(screen().item("tvLayers")->isEnabled());
}

TEST_F(TvAppTest, AReceivedTransferOpensOnceOverTheRootAndTheScreenStaysOn) {
    auto& desk = shell.addPairedDevice("desk-mac");
    ASSERT_TRUE(load());
    ASSERT_TRUE(waitUntil([&] { return rootShows("home"); }));
    ASSERT_TRUE(waitUntil([&] { return ready(desk); }, 20s));
    const int atStart = shell.keepAwake().count;
    EXPECT_GE(atStart, 1);
    // The application comes back to the foreground; going to the background asks nothing.
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_EQ(shell.keepAwake().count, atStart);
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(shell.keepAwake().count, atStart + 1);

    // Three photos in one transfer open the photo viewer once, on all three (which hold no pictures,
    // so the viewer says it cannot show them).
    screen().expectWarnings("QML Image: ");
    send(desk, {"a.jpg", "b.jpg", "c.jpg"});
    ASSERT_TRUE(waitUntil([&] { return historyHolds(3) && shows({"root", "photo"}); }, 20s));
    QPointer<QQuickItem> photo = pages->top();
    ASSERT_TRUE(waitUntil([&] { return !tv.hasActiveTransfers(); }, 20s));
    test::spinFor(100ms);
    EXPECT_EQ(pages->top(), photo);
    EXPECT_EQ(pages->names(), QStringList({"root", "photo"}));
    const auto photos = receivedItemsOf(photo->property("photos"));
    EXPECT_EQ(photos.size(), 3u);
    EXPECT_EQ(photo->property("index").toInt(), 0);
    // The transfer's end asked for the screen to stay on.
    EXPECT_GE(shell.keepAwake().count, atStart + 2);

    // Over settings and the photos, a new transfer leaves the root and its own page.
    pages->push("settings");
    ASSERT_TRUE(shows({"root", "photo", "settings"}));
    send(desk, {"clip.mp4"});
    ASSERT_TRUE(waitUntil([&] { return historyHolds(4) && shows({"root", "video"}); }, 20s));
    ASSERT_TRUE(waitUntil([&] { return shownPage(screen(), "videoScreen"); }));
    EXPECT_FALSE(screen().item("home")->isVisible());
}

TEST_F(TvAppTest, AnOfferOpenAtStartShowsOnceAndWhatArrivesOverItNeverOpens) {
    auto& desk = shell.addPairedDevice("desk-mac");
    auto& lounge = shell.addPairedDevice("lounge-mac");
    ASSERT_TRUE(waitUntil([&] { return ready(desk) && ready(lounge); }, 20s));
    run(tv.setAcceptAutomatically(desk.self().id, false));
    send(desk, {"notes.txt"});
    ASSERT_TRUE(waitUntil([&] { return tv.openOffers().size() == 1; }, 20s));

    ASSERT_TRUE(load());
    ASSERT_TRUE(waitUntil([&] { return shows({"root", "offer"}) && shownPage(screen(), "offer"); }));
    QPointer<QQuickItem> offerPage = pages->top();
    const auto offer = offerPage->property("offer").value<std::shared_ptr<IncomingOffer>>();
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->id, tv.openOffers().front()->id);

    // A photo arriving while the offer shows opens nothing, then or after the answer.
    send(lounge, {"beach.jpg"});
    ASSERT_TRUE(waitUntil([&] { return historyHolds(1); }, 20s));
    test::spinFor(100ms);
    EXPECT_EQ(pages->names(), QStringList({"root", "offer"}));
    EXPECT_EQ(pages->top(), offerPage);
    run(offer->decline());
    pages->remove(offerPage);
    ASSERT_TRUE(waitUntil([&] { return tv.openOffers().empty(); }, 20s));
    test::spinFor(100ms);
    EXPECT_EQ(pages->names(), QStringList({"root"}));
}

// Each screen a transfer opens over the home: the control that must hold the focus (none: the
// page itself takes the keys), and what Return then does on it.
TEST_F(TvAppTest, AScreenATransferOpensTakesTheRemoteAndNothingBeneathDoes) {
    auto& desk = shell.addPairedDevice("desk-mac");
    // The home has something already: its newest tile holds the focus when a transfer arrives.
    ASSERT_NO_FATAL_FAILURE(homeWithOneItem(desk));
    screen().expectWarnings("QML Image: ");

    struct Case {
        const char* file;
        const char* route;
        const char* page;
        // The control that takes the focus; empty when the page takes the keys itself.
        const char* control;
    };
    const Case cases[] = {
        {"beach.jpg", "photo", "photo", ""},
        {"clip.mp4", "video", "videoScreen", ""},
        {"report.txt", "saved", "savedScreen", "done"},
        {"player.apk", "install", "installScreen", "install"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        const std::size_t before = tv.history().size();
        // A photo is read back through the native side, from where the TV saves it.
        const QByteArray picture = screentest::scenePicture({1280, 720}, QColor("#3C7A9A"));
        shell.native().contents[shell.rootOf(tv) + "/downloads/" + c.file] = picture;
        send(desk, {c.file}, picture);
        ASSERT_TRUE(waitUntil(
            [&] {
                return tv.history().size() == before + 1 && settled({"root", c.route});
            },
            20s));
        QPointer<QQuickItem> page = pages->top();
        // Whatever the home scheduled for after the frame has run.
        frames();
        QQuickItem* control = std::string(c.control).empty() ? page.data() : screen().item(c.control);
        EXPECT_TRUE(focusOn(control)) << (focusItem() ? focusItem()->objectName().toStdString() : "nothing");
        if (!std::string(c.control).empty()) {
            EXPECT_TRUE(control->hasActiveFocus());
            EXPECT_TRUE(screen().item(QString(c.control) + "Frame")->property("focused").toBool());
        }
        screentest::checkScreen(screen(), QStringLiteral("tv-opened-%1").arg(c.route));

        // The arrows stay on the page: the home's row beneath keeps its focus where it was.
        const QString homeTile = newestTile();
        press(Qt::Key_Right);
        press(Qt::Key_Left);
        EXPECT_TRUE(focusOn(page));
        EXPECT_EQ(pages->top(), page);

        if (std::string(c.route) == "saved") {
            // Return presses Done at once, which closes the summary.
            press(Qt::Key_Return);
            ASSERT_TRUE(waitUntil([&] { return settled({"root"}); }));
        } else if (std::string(c.route) == "install") {
            // Return presses Install at once: the installer is asked once.
            const auto installs = [&] { return shell.native().calls.filter("installApk").size(); };
            press(Qt::Key_Return);
            ASSERT_TRUE(waitUntil([&] { return installs() == 1; }));
            EXPECT_EQ(pages->top(), page);
            press(Qt::Key_Escape);
            ASSERT_TRUE(waitUntil([&] { return settled({"root"}); }));
        } else {
            // Return acts on the page, and opens nothing again beneath or above it.
            press(Qt::Key_Return);
            frames();
            EXPECT_EQ(pages->top(), page);
            EXPECT_EQ(pages->names(), QStringList({"root", c.route}));
            EXPECT_EQ(screen().findAll(c.page).size(), 1);
            press(Qt::Key_Escape);
            ASSERT_TRUE(waitUntil([&] { return settled({"root"}); }));
        }
        // Back on the home, the newest item has the focus.
        EXPECT_TRUE(waitUntil([&] { return focused(homeTile); }));
        shell.native().calls.clear();
    }
}

// Select held on the newest tile, twenty times in a row, each as X11 delivers a key held for 2.5 s
// with the keyboard's repeat on (a delay of 660 ms, then 25 a second): a press, release and press
// pairs that share their time stamp (Qt marks only some of them as auto-repeat), the release. Each
// opens the item's menu once, with the focus on its first entry, and never opens the item; back
// closes it and gives the tile the focus again.
TEST_F(TvAppTest, AHeldOkOpensTheMenuOnceWithItsFocusEveryTime) {
    auto& desk = shell.addPairedDevice("desk-mac");
    ASSERT_NO_FATAL_FAILURE(homeWithOneItem(desk));
    const QString tile = newestTile();
    const auto menus = [&] { return screen().findAll("received-menu").size(); };

    ulong time = 1000;
    // Return with its X11 key code.
    const auto key = [&](QEvent::Type type, bool autoRepeat) {
        QKeyEvent event(type, Qt::Key_Return, Qt::NoModifier, 36, 0, 0, {}, autoRepeat);
        event.setTimestamp(time);
        QGuiApplication::sendEvent(screen().window(), &event);
    };
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        key(QEvent::KeyPress, false);
        time += 660;
        for (int repeat = 0; repeat < 46; ++repeat, time += 40) {
            const bool marked = (repeat + round) % 3 == 0;
            key(QEvent::KeyRelease, marked);
            key(QEvent::KeyPress, marked);
        }
        key(QEvent::KeyRelease, false);
        time += 1000;
        ASSERT_TRUE(waitUntil([&] { return menus() == 1 && focused("menu-open"); }));
        // Whatever the keys left to run after the frame has run.
        frames();
        EXPECT_EQ(menus(), 1);
        EXPECT_TRUE(focused("menu-open"));
        EXPECT_EQ(pages->names(), QStringList({"root"}));
        press(Qt::Key_Escape);
        ASSERT_TRUE(waitUntil([&] { return menus() == 0; }));
        EXPECT_TRUE(focused(tile));
    }
}

// After each way to a new pairing the home has a focused control, and keys work it.
TEST_F(TvAppTest, AfterPairingTheHomeHasAFocusedControl) {
    Timings timings;
    uiTiming().pairingConfirmation = 200ms;
    ASSERT_TRUE(load());
    activate();

    // The first pairing: the new phone's card takes the focus.
    auto& phone = shell.addDevice("Pocket", Shell::phone);
    pairThroughTheScreen(phone);
    const QString phoneCard = "device-" + phone.self().id;
    frames();
    ASSERT_TRUE(waitUntil([&] { return focused(phoneCard); }));
    EXPECT_TRUE(focused(phoneCard));
    screentest::checkScreen(screen(), "tv-home-after-pairing");
    // Up reaches Settings, Return opens them.
    press(Qt::Key_Up);
    EXPECT_TRUE(focused("settings"));
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return settled({"root", "settings"}); }));

    // "Reset this TV", confirmed with the remote, then a new pairing.
    while (!focused("reset"))
        press(Qt::Key_Down);
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return focused("cancel"); }));
    press(Qt::Key_Right);
    press(Qt::Key_Return);
    auto& second = shell.addDevice("Tablet", Shell::phone);
    pairThroughTheScreen(second);
    ASSERT_TRUE(waitUntil([&] { return focused("device-" + second.self().id); }));
    press(Qt::Key_Up);
    EXPECT_TRUE(focused("settings"));

    // The group deleted from the phone, and a new pairing.
    ASSERT_TRUE(run(second.deleteGroupEverywhere()));
    auto& third = shell.addDevice("Slate", Shell::phone);
    pairThroughTheScreen(third);
    ASSERT_TRUE(waitUntil([&] { return focused("device-" + third.self().id); }));
    press(Qt::Key_Up);
    EXPECT_TRUE(focused("settings"));
}

// The TV gives up on a silent sender soon, and waits for it to send again.
struct TvResumeTest : TvAppTest {
    TvResumeTest() : TvAppTest([](AppZuvoConfig& config) { config.idleTimeout = 1500ms; }) {}
};

// A send cut off after some of its data came and sent again resumes where the TV stands: the TV's card
// shows the bytes it has from its first frame on, never "0 B" of the whole.
TEST_F(TvResumeTest, ATransferSentAgainShowsWhereItResumesFromItsFirstFrame) {
    auto& desk = shell.addPairedDevice("desk-mac");
    ASSERT_TRUE(waitUntil([&] { return ready(desk); }, 20s));
    ASSERT_TRUE(load());
    activate();
    auto* model = screen().root()->property("model").value<TvAppModel*>();
    ASSERT_TRUE(model && model->incoming());
    std::vector<QString> shownBytes;
    QObject::connect(model->incoming(), &TvIncoming::changed, [&] {
        const auto card = model->incoming()->card();
        if (!card.isEmpty()) shownBytes.push_back(card.value("bytes").toString());
    });

    // Ten chunks of the first attempt come through, then the desk's connection drops.
    const QString from = desk.self().id;
    int passed = 0;
    bool holding = true;
    shell.relay().setBinaryFilter(
        [&](const QString&, const QString& sender, const QString&, const QByteArray& payload) {
            if (sender != from || payload.isEmpty() || payload[0] != 2) return true;
            return !holding || ++passed <= 10;
        });
    const QString path = shell.home() + "/film.bin";
    test::writeBytes(path, QByteArray(30 * kChunkSize, 'f'));
    desk.sendFiles(tv.self().id,
                   outgoingFilesOf({SourceFile{path, "film.bin", 30 * kChunkSize, "application/octet-stream",
                                               std::nullopt, nullptr}}));
    const QString tenChunks = formatProgress(10 * kChunkSize, 30 * kChunkSize);
    ASSERT_TRUE(waitUntil([&] { return !shownBytes.empty() && shownBytes.back() == tenChunks; }, 20s));
    run(desk.node().disconnect());
    ASSERT_TRUE(waitUntil([&] { return desk.failedSends().size() == 1; }, 20s));
    ASSERT_TRUE(waitUntil([&] { return tv.incomingRetries().size() == 1; }, 20s));
    EXPECT_EQ(model->incoming()->card().value("line"), "Connection lost. Trying again.");

    // "Send again" on the desk.
    holding = false;
    shownBytes.clear();
    desk.connectWhenAllowed();
    ASSERT_TRUE(waitUntil([&] { return ready(desk); }, 20s));
    ASSERT_TRUE(run(desk.sendAgain(desk.failedSends().front())));
    ASSERT_TRUE(waitUntil([&] { return tv.history().size() == 1; }, 20s));
    ASSERT_FALSE(shownBytes.empty());
    for (const auto& bytes : shownBytes)
        EXPECT_NE(bytes, formatProgress(0, 30 * kChunkSize));
}

} // namespace
} // namespace zuvo
