// The TV application: its page stack, the root's two faces, what opens when transfers arrive, offers
// over the page stack and keeping the screen on, over started controllers on the in-process relay.

#include <QGuiApplication>
#include <QJSValue>
#include <QQmlComponent>

#include <gtest/gtest.h>

#include "zuvo/app/native.h"
#include "zuvo/test/files.h"
#include "zuvo/testsupport/shell.h"
#include "zuvo/ui/tv/tv_app.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using screentest::Screen;
using screentest::ShellFixture;
using test::run;
using test::waitUntil;

const QByteArray kStack = R"(
import QtQuick
import Zuvo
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
    ShellFixture shell{Shell::tv};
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

    // Files of one transfer from `from` to the TV, written into the test's home.
    TransferPtr send(ZuvoController& from, const QStringList& names) {
        std::vector<SourceFile> sources;
        for (const auto& name : names) {
            const QString path = shell.home() + "/" + name;
            test::writeBytes(path, name.toUtf8());
            const QString mime = name.endsWith(".jpg")   ? "image/jpeg"
                                 : name.endsWith(".mp4") ? "video/mp4"
                                                         : "text/plain";
            sources.push_back(SourceFile{path, name, name.size(), mime, std::nullopt, nullptr});
        }
        return from.sendFiles(tv.self().id, outgoingFilesOf(sources));
    }
    bool historyHolds(std::size_t count) { return tv.history().size() == count; }
    bool ready(ZuvoController& device) {
        for (const auto& entry : tv.devices())
            if (entry.device.id == device.self().id && entry.state == DeviceState::ready) return true;
        return false;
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
import Zuvo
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

} // namespace
} // namespace zuvo
