// The Mac's share-link pages in the Mac window against the in-process relay and its link service: the
// home page's links row (listing when the window shows, uploads, the count), the staged files' "Create
// a link", the links page with "New link", the creation page over gathered files, and the links page
// always directly on the home page.

#include "tools/relay/relay_share.h"
#include "zuvo/app/links.h"
#include "zuvo/test/links_support.h"
#include "zuvo/test/screens/mac_fixture.h"
#include "zuvo/testsupport/layout.h"
#include "zuvo/ui/mac/links_pages.h"

namespace zuvo {
namespace {

using namespace mactest;
using namespace std::chrono_literals;

struct MacLinksTest : MacPagesTest {
    relay::RelayWeb web{relay};
    relay::RelayShares stored{web};
    ManualClock linksClock{QDateTime::currentMSecsSinceEpoch()};
    QString group = GroupKeys::derive(kSecret).groupId();

    LinksController& linksOf(App& a) {
        auto& links = LinksController::of(*a.c);
        links.setClock(linksClock.clock());
        return links;
    }
    int listings() const {
        int n = 0;
        for (const auto& e : web.requests())
            n += e.method == "GET" && e.path == "/g/" + group + "/shares";
        return n;
    }
    int depth() { return screen->item("macStack")->property("depth").toInt(); }
    QVariantList pathsAnswer(const QStringList& paths) {
        QVariantList list;
        for (const auto& p : paths)
            list << p;
        return list;
    }
    // Scrolls the list that holds the item until the item is in view, and clicks it.
    void clickInView(const QString& key) {
        auto* target = screen->item(key);
        for (auto* at = target->parentItem(); at; at = at->parentItem()) {
            if (!at->property("contentY").isValid() || !at->property("contentHeight").isValid()) continue;
            auto* content = at->property("contentItem").value<QQuickItem*>();
            const qreal y = target->mapToItem(content, QPointF(0, 0)).y();
            const qreal most = std::max(0.0, at->property("contentHeight").toReal() - at->height());
            at->setProperty("contentY", std::clamp(y - 100, 0.0, most));
            break;
        }
        drawn();
        screen->click(target);
    }
    MacLinkCreateState* createState() {
        auto* page = screen->find("macLinkCreate");
        return page ? page->findChild<MacLinkCreateState*>() : nullptr;
    }
};

TEST_F(MacLinksTest, TheRowListsWhenTheWindowShowsAndCountsUploads) {
    auto& mac = app("Mac");
    auto& links = linksOf(mac);
    open(mac);
    // No other device yet: the row still follows the pairing button.
    ASSERT_TRUE(waitUntil([&] { return shown("mac-shared-links"); }));
    EXPECT_LT(Screen::boxOf(screen->item("noDevices")).bottom(),
              Screen::boxOf(screen->item("mac-shared-links")).top());
    EXPECT_EQ(screen->item("mac-shared-links")->property("subtitle").toString(), "For people without zuvo");
    EXPECT_FALSE(shown("linksCount"));
    // The window is hidden (started at login): nothing listed.
    test::spinFor(50ms);
    EXPECT_EQ(listings(), 0);

    host->call(mac_method::windowShown);
    ASSERT_TRUE(waitUntil([&] { return listings() == 1 && links.lastRefreshed(); }));
    // Shown again within the minute: no new listing; after it, one.
    host->call(mac_method::windowHidden);
    host->call(mac_method::windowShown);
    test::spinFor(100ms);
    EXPECT_EQ(listings(), 1);
    linksClock.advance(61s);
    host->call(mac_method::windowHidden);
    host->call(mac_method::windowShown);
    ASSERT_TRUE(waitUntil([&] { return listings() == 2; }));

    // Three links listed and two uploads running.
    for (int i = 0; i < 3; ++i) {
        test::ScriptedFile file(QString("done%1.txt").arg(i), "hello");
        auto upload = links.create(file.files(), LinkExpiry(7), {});
        ASSERT_TRUE(waitUntil([&] { return upload->phase() == LinkUploadPhase::done; }));
    }
    test::ScriptedFile slow1("slow1.txt", "later", false), slow2("slow2.txt", "later", false);
    links.create(slow1.files(), LinkExpiry(7), {});
    ASSERT_TRUE(waitUntil([&] {
        return screen->item("mac-shared-links")->property("subtitle").toString() == "1 link is uploading";
    }));
    links.create(slow2.files(), LinkExpiry(7), {});
    ASSERT_TRUE(waitUntil([&] {
        return screen->item("mac-shared-links")->property("subtitle").toString() == "2 links are uploading";
    }));
    EXPECT_EQ(textOf("linksCountText"), "5");
    drawn();
    screentest::checkScreen(*screen, "mac-links-row", {"mac-shared-links", "linksCountText"});
    slow1.release();
    slow2.release();
    ASSERT_TRUE(waitUntil([&] {
        return screen->item("mac-shared-links")->property("subtitle").toString() == "For people without zuvo";
    }));

    // The row opens the links page.
    screen->click("mac-shared-links");
    ASSERT_TRUE(waitUntil([&] { return shown("macLinks"); }));
    ASSERT_TRUE(waitUntil([&] { return screen->findAll("linkTitle").size() == 5; }));
    drawn();
    screentest::checkScreen(*screen, "mac-links", {"linkTitle", "linkStatus"});

    // Keys go where they went before a dialog: Escape closes "Email it", then leaves the page.
    screen->click(screen->findAll("linkEmail").first());
    ASSERT_TRUE(waitUntil([&] { return shown("email-help"); }));
    screen->key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !shown("email-help"); }));
    EXPECT_TRUE(shown("macLinks"));
    screen->key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !screen->find("macLinks"); }));
}

TEST_F(MacLinksTest, AnUnpairedMacShowsNoRowAndListsNothing) {
    auto& mac = app("Mac", false);
    open(mac);
    host->call(mac_method::windowShown);
    // The pairing page stands in for home; the links row is nowhere.
    ASSERT_TRUE(shown("macPairing"));
    state->push("MacLinksPage");
    ASSERT_TRUE(waitUntil([&] { return shown("macLinks"); }));
    test::spinFor(100ms);
    EXPECT_FALSE(shown("mac-shared-links"));
    EXPECT_EQ(listings(), 0);
}

TEST_F(MacLinksTest, StagedFilesBecomeALink) {
    auto& mac = app("Mac");
    open(mac);
    QStringList paths;
    for (const char* name : {"one.txt", "two.txt"}) {
        paths << home.path() + "/src/" + name;
        writeFile(paths.back());
    }
    run(ui().stage(paths));
    ASSERT_TRUE(waitUntil([&] { return shown("mac-create-link"); }));
    EXPECT_FALSE(shown("mac-shared-links"));
    drawn();
    screen->click("mac-create-link");
    ASSERT_TRUE(waitUntil([&] { return createState() && createState()->gathered(); }));
    EXPECT_FALSE(ui().staged());
    ASSERT_EQ(createState()->files().size(), 2u);
    EXPECT_EQ(createState()->files()[0].name(), "one.txt");
    ASSERT_TRUE(createState()->flow());
    EXPECT_FALSE(createState()->flow()->problem());
    EXPECT_FALSE(shown("linkNothing"));
    ASSERT_TRUE(waitUntil([&] { return shown("link-form"); }));
    EXPECT_FALSE(shown("link-problem"));
    EXPECT_TRUE(screen->item("link-create")->property("enabledNow").toBool());
    drawn();
    screentest::checkScreen(*screen, "mac-link-create", {"link-summary-title", "link-summary-files"});

    // The finished link's "Shared links" leaves the home page directly under the links page.
    clickInView("link-create");
    ASSERT_TRUE(waitUntil([&] { return shown("link-open-links"); }, 20s));
    clickInView("link-open-links");
    ASSERT_TRUE(waitUntil([&] { return shown("macLinks") && !screen->find("macLinkCreate"); }));
    EXPECT_EQ(depth(), 2);
    // Back home, nothing is staged any more.
    screen->key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return shown("mac-shared-links"); }));
}

TEST_F(MacLinksTest, NewLinkPicksFilesAndTheCreationPageGathersThem) {
    auto& mac = app("Mac");
    open(mac);
    state->openLinks();
    ASSERT_TRUE(waitUntil([&] { return shown("macLinks"); }));
    drawn();

    // A cancelled picker leaves the page as it was.
    host->answer(mac_method::pickFiles, QVariantList{});
    screen->click("new-link");
    ASSERT_TRUE(waitUntil([&] { return host->count(mac_method::pickFiles) == 1; }));
    test::spinFor(50ms);
    EXPECT_TRUE(shown("macLinks"));
    EXPECT_EQ(depth(), 2);
    EXPECT_EQ(host->calls().back().arguments.toMap().value("message").toString(), "Choose files for a link.");

    // Three files and a folder of 600: 501 gathered, which the flow refuses.
    QStringList paths;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        paths << home.path() + "/pick/" + name;
        writeFile(paths.back());
    }
    for (int i = 0; i < 600; ++i)
        writeFile(home.path() + QString("/pick/Lots/%1.txt").arg(i, 3, 10, QChar('0')));
    paths << home.path() + "/pick/Lots";
    host->answer(mac_method::pickFiles, pathsAnswer(paths));
    screen->click("new-link");
    ASSERT_TRUE(waitUntil([&] { return createState() && createState()->gathered(); }));
    EXPECT_EQ(createState()->files().size(), 501u);
    ASSERT_TRUE(createState()->flow());
    EXPECT_TRUE(createState()->flow()->problem());
    EXPECT_EQ(depth(), 3);
    // The form says why and offers no way to create the link.
    ASSERT_TRUE(waitUntil([&] { return shown("link-problem"); }));
    EXPECT_FALSE(screen->item("link-create")->property("enabledNow").toBool());

    // Opening the links from there leaves the home page directly under the links page.
    state->linkHost()->openLinks();
    ASSERT_TRUE(waitUntil([&] { return !screen->find("macLinkCreate"); }));
    EXPECT_TRUE(shown("macLinks"));
    EXPECT_EQ(depth(), 2);

    // A folder of hidden files and a path deleted after picking: nothing to put in a link.
    writeFile(home.path() + "/hidden/.a");
    host->answer(mac_method::pickFiles,
                 pathsAnswer({home.path() + "/hidden", home.path() + "/pick/deleted.txt"}));
    screen->click("new-link");
    ASSERT_TRUE(waitUntil([&] { return createState() && createState()->gathered(); }));
    EXPECT_FALSE(createState()->flow());
    ASSERT_TRUE(waitUntil([&] { return shown("linkNothing"); }));
    EXPECT_FALSE(shown("linkGathering"));
    // The sentence under the mark, centred in the page below its title bar.
    drawn();
    const QImage picture = screentest::checkScreen(*screen, "mac-link-nothing");
    auto* nothing = screen->item("linkNothing");
    EXPECT_TRUE(screentest::hasText(nothing->findChild<QQuickItem*>("emptyStateMessage"),
                                    "There are no files to put in a link there."));
    const QRect body = Screen::boxOf(nothing->parentItem());
    EXPECT_TRUE(screentest::inside(Screen::boxOf(nothing), body));
    EXPECT_TRUE(screentest::centredIn(screentest::drawnBox(picture, body, QColor("#0B1230")), body,
                                      screentest::Axis::both, 8));
}

TEST_F(MacLinksTest, APickAnsweredAfterThePageWentOpensNothing) {
    auto& mac = app("Mac");
    open(mac);
    state->openLinks();
    ASSERT_TRUE(waitUntil([&] { return shown("macLinks"); }));
    drawn();
    host->hold(mac_method::pickFiles);
    screen->click("new-link");
    ASSERT_TRUE(waitUntil([&] { return host->count(mac_method::pickFiles) == 1; }));
    screen->key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !screen->find("macLinks"); }));
    writeFile(home.path() + "/late.txt");
    host->release(mac_method::pickFiles, QVariantList{home.path() + "/late.txt"});
    test::spinFor(100ms);
    EXPECT_FALSE(screen->find("macLinkCreate"));
    EXPECT_EQ(depth(), 1);
}

} // namespace
} // namespace zuvo
