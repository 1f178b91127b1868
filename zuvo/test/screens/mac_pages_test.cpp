// The Mac window's pages in a 380 x 560 window against a scripted host and the in-process relay: the
// root's navigation, notices and Escape, the offer prompt at start, the home page's sections and
// actions, dragging over the tiles, and pairing by a shown code.

#include <QDir>
#include <QPointer>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickView>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include "zuvo/app/format.h"
#include "zuvo/test/files.h"
#include "zuvo/test/mac/scripted_host.h"
#include "zuvo/test/screens/mac_fixture.h"
#include "zuvo/testsupport/layout.h"
#include "zuvo/testsupport/screen.h"
#include "zuvo/ui/mac/home.h"
#include "zuvo/ui/mac/mac_app.h"
#include "zuvo/ui/mac/pairing.h"
#include "zuvo/ui/widgets/engine.h"
#include "zuvo/ui/widgets/qr.h"
#include "zuvo_core/src/control.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/node.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using namespace mactest;
using screentest::Screen;
using test::run;
using test::waitUntil;

TEST(MacStatusDot, ColoursFollowTheStatus) {
    const std::vector<std::pair<ConnectionStatus, QString>> cases = {
        {ConnectionStatus::online, "cyan"},
        {ConnectionStatus::connecting, "indigo"},
        {ConnectionStatus::waitingToRetry, "indigo"},
        {ConnectionStatus::offline, "textDim"},
        {ConnectionStatus::noGroup, "textDim"},
        {ConnectionStatus::replaced, "warning"},
        {ConnectionStatus::unauthorized, "warning"},
        {ConnectionStatus::enrollmentClosed, "warning"},
        {ConnectionStatus::tooManyDevices, "warning"},
        {ConnectionStatus::groupDeleted, "warning"},
    };
    for (const auto& [status, colour] : cases)
        EXPECT_EQ(statusDotColor(status), colour) << toString(status).toStdString();
}

TEST_F(MacPagesTest, NavigationEscapeAndLeavingTheGroup) {
    auto& mac = app("Mac");
    open(mac);
    ASSERT_TRUE(shown("macHome"));
    EXPECT_FALSE(screen->find("macPairing"));
    // No other device: the pairing button, no hint line.
    EXPECT_TRUE(shown("noDevices"));
    EXPECT_FALSE(shown("deviceHint"));
    screentest::checkScreen(*screen, "mac-home-empty", {"statusText", "emptyHistory"});

    // Escape on the first page hides the window.
    screen->key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return host->count(mac_method::hideWindow) == 1; }));

    // "Pair a device" pushes the pairing page; Escape closes only that page.
    screen->click("pairDevice");
    ASSERT_TRUE(waitUntil([&] { return shown("pairAnother"); }));
    screen->key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !screen->find("pairAnother"); }));
    EXPECT_TRUE(shown("macHome"));
    EXPECT_EQ(host->count(mac_method::hideWindow), 1);

    // Leaving the group while a page is pushed goes back to the first page, which now pairs.
    screen->click("pairDevice");
    ASSERT_TRUE(waitUntil([&] { return shown("pairAnother"); }));
    run(mac->resetThisDevice());
    ASSERT_TRUE(waitUntil([&] { return shown("macPairing"); }));
    EXPECT_FALSE(screen->find("pairAnother"));
    EXPECT_FALSE(screen->find("macHome"));
}

TEST_F(MacPagesTest, NoticesReplaceEachOtherAndStayFourSeconds) {
    auto& mac = app("Mac");
    open(mac);
    state->showNotice("First.");
    state->showNotice("zuvo could not save that setting.", true);
    ASSERT_TRUE(state->noticeShown());
    EXPECT_EQ(textOf("macNoticeText"), "zuvo could not save that setting.");
    noticeTimers.advance(3999ms);
    EXPECT_TRUE(state->noticeShown());
    noticeTimers.advance(1ms);
    EXPECT_FALSE(state->noticeShown());

    // Text pixels: the error colour, then the plain one.
    for (const auto& [error, colour] :
         {std::pair{true, QColor("#FF5C7A")}, std::pair{false, QColor("#F5F7FC")}}) {
        state->showNotice("Received files now go to Downloads/zuvo.", error);
        drawn();
        const QImage image = screen->grab();
        const QRect box = Screen::boxOf(screen->item("macNoticeText"));
        EXPECT_TRUE(screentest::holds(image, box, colour, 24)) << error;
        EXPECT_FALSE(screentest::holds(image, box, error ? QColor("#F5F7FC") : QColor("#FF5C7A"), 24))
            << error;
    }
    state->showNotice("Chosen is not available, so zuvo saved 2 files in Downloads/zuvo.", true);
    drawn();
    screentest::checkScreen(*screen, "mac-notice", {"macNoticeText"});
}

TEST_F(MacPagesTest, ANoticeBeforeTheFirstFrameAppearsOnceThePageExists) {
    auto& mac = app("Mac");
    QQuickView view;
    view.resize(screentest::kMacSize);
    prepareEngine(*view.engine());
    setMacChannel(*view.engine(), host->appEnd());
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setInitialProperties({{"controller", QVariant::fromValue(mac.c.get())}});
    view.setSource(QUrl("qrc:/qt/qml/Zuvo/Mac/MacApp.qml"));
    ASSERT_TRUE(view.errors().isEmpty());
    auto* early = view.rootObject()->findChild<MacAppState*>("macAppState");
    ASSERT_TRUE(early);
    early->showNotice("There are no files to send there.", true);
    EXPECT_FALSE(early->noticeShown());
    view.show();
    ASSERT_TRUE(waitUntil([&] { return early->noticeShown(); }));
    EXPECT_EQ(early->noticeText(), "There are no files to send there.");
    EXPECT_TRUE(early->noticeError());
}

TEST_F(MacPagesTest, AnOfferOpenAtStartIsPromptedOnceAfterTheFirstFrame) {
    auto& mac = app("Mac");
    auto& pocket = app("Pocket");
    ASSERT_TRUE(seesReady(mac, 1));
    run(mac->setAcceptAutomatically(pocket->self().id, false));
    writeFile(home.path() + "/src/a.txt");
    pocket->sendFiles(mac->self().id, {OutgoingFile::fromPath(home.path() + "/src/a.txt")});
    ASSERT_TRUE(waitUntil([&] { return !mac->openOffers().empty(); }));

    open(mac);
    ASSERT_TRUE(waitUntil([&] { return state->offerShows() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return screen->find("offerAccept") != nullptr; }));
    test::spinFor(200ms);
    EXPECT_EQ(state->offerShows(), 1);
    EXPECT_TRUE(state->offerOpen());
    // Escape while the prompt is open does nothing.
    screen->key(Qt::Key_Escape);
    test::drainEvents();
    EXPECT_EQ(host->count(mac_method::hideWindow), 0);
    EXPECT_TRUE(screen->find("offerAccept"));
    // Still open when the window goes, the prompt is destroyed with it: left over a dead engine, its
    // model's signals (the countdown, the offer resolving as the controller stops) would still run.
    QPointer<QObject> dialog = screen->find("offerAccept");
    while (dialog && dialog->objectName() != "offerDialog")
        dialog = dialog->parent();
    ASSERT_TRUE(dialog);
    screen.reset();
    state = nullptr;
    EXPECT_FALSE(dialog);
    run(mac->dispose());
    test::drainEvents();
}

// The prompt has the keyboard whenever the window has it: after a click elsewhere took the keyboard
// away, the window shown again or clicked (outside the prompt) gives it back to Accept, and Return
// accepts.
TEST_F(MacPagesTest, TheOfferPromptTakesTheKeyboardBackWithTheWindow) {
    auto& mac = app("Mac");
    auto& pocket = app("Pocket");
    ASSERT_TRUE(seesReady(mac, 1));
    run(mac->setAcceptAutomatically(pocket->self().id, false));
    writeFile(home.path() + "/src/a.txt");
    writeFile(home.path() + "/src/b.txt");
    open(mac);
    screen->show();
    auto* window = screen->window();
    QWindow elsewhere;
    elsewhere.resize(40, 40);
    elsewhere.show();
    for (const bool byClick : {false, true}) {
        SCOPED_TRACE(byClick ? "clicked" : "shown");
        const QString file = home.path() + (byClick ? "/src/b.txt" : "/src/a.txt");
        auto transfer = pocket->sendFiles(mac->self().id, {OutgoingFile::fromPath(file)});
        ASSERT_TRUE(waitUntil([&] { return screen->find("offerAccept") != nullptr; }));
        window->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        ASSERT_TRUE(waitUntil([&] { return screen->item("offerAccept")->hasActiveFocus(); }));
        // The keyboard goes to another window, and while it is away the page behind the prompt takes
        // the focus; then the keyboard comes back.
        elsewhere.requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));
        screen->item("macStack")->forceActiveFocus();
        if (byClick) {
            // A click into the window, outside the prompt, on the dimmed page.
            QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
        } else {
            // Hidden and shown again, as the host does it from the status menu.
            window->hide();
            host->call(mac_method::windowHidden);
            window->show();
            host->call(mac_method::windowShown);
        }
        window->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        ASSERT_TRUE(waitUntil([&] { return screen->item("offerAccept")->hasActiveFocus(); }));
        QTest::keyClick(window, Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return transfer->progress().state != TransferState::pending; }));
        EXPECT_TRUE(
            waitUntil([&] { return transfer->isFinished() && transfer->result().value().succeeded; }));
        ASSERT_TRUE(waitUntil([&] { return screen->find("offerAccept") == nullptr; }));
    }
}

TEST_F(MacPagesTest, HomeSectionsAndTheirActions) {
    auto& mac = app("Mac");
    open(mac);
    // Nothing received: where files go, and no activity section.
    EXPECT_EQ(textOf("emptyHistory"), "Files you receive go to Downloads/zuvo.");
    EXPECT_FALSE(shown("activitySection"));

    // Missed offers come above the empty-history line; dismissing one removes it.
    const auto miss = [&](const QString& from) {
        MissedOffer record;
        record.offer.peerName = from;
        record.offer.files = {TransferFile{"photo.jpg", 10, "image/jpeg", {}, {}}};
        record.when = QDateTime::currentDateTime();
        mac->missedOffers().add(record);
    };
    miss("Pocket");
    miss("Tablet");
    ASSERT_TRUE(waitUntil([&] { return countOf("missed-") == 2; }));
    EXPECT_LT(Screen::boxOf(screen->item("missed-1")).bottom(),
              Screen::boxOf(screen->item("emptyHistory")).top());
    screen->click(screen->item("missed-0")->findChild<QQuickItem*>("missedDismiss"));
    ASSERT_TRUE(waitUntil([&] { return countOf("missed-") == 1; }));
    ASSERT_EQ(ui().missed().size(), 1u);
    // A dismissal names the offer it was asked for, not its place: one that arrives in between moves
    // the rows, and the asked one still goes.
    auto* homeModel = screen->item("macHome")->findChild<MacHomeModel*>();
    ASSERT_TRUE(homeModel);
    const QString left = homeModel->missed()[0].toMap()["key"].toString();
    miss("Laptop");
    ASSERT_TRUE(waitUntil([&] { return countOf("missed-") == 2; }));
    homeModel->dismissMissed(left);
    ASSERT_TRUE(waitUntil([&] { return countOf("missed-") == 1; }));
    ASSERT_EQ(ui().missed().size(), 1u);
    EXPECT_EQ(ui().missed()[0]->offer.peerName, "Laptop");

    // 25 received items show 20 rows; "Show in Finder" reveals the item.
    std::vector<ReceivedItem> items;
    for (int i = 0; i < 25; ++i) {
        ReceivedItem item;
        item.id = QString("t%1/0").arg(i);
        item.name = QString("file%1.txt").arg(i);
        item.from = "Pocket";
        item.size = 1200;
        item.timeUs = (1'700'000'000'000 - i * 1000) * 1000;
        item.location = "Downloads/zuvo";
        item.target = home.path() + "/Downloads/zuvo/" + item.name;
        items.push_back(item);
    }
    writeFile(items[0].target);
    mac.env->history->remember(items);
    Q_EMIT mac->changed();
    ASSERT_TRUE(waitUntil([&] { return countOf("received-") == 20; }));
    EXPECT_FALSE(shown("emptyHistory"));
    press(screen->item("reveal-t0/0"));
    ASSERT_TRUE(waitUntil([&] { return host->count(mac_method::reveal) == 1; }));

    // Failed sends and retries: their cards and what their buttons call.
    auto failedHandle = TransferHandle::create(
        TransferDirection::outgoing, {TransferFile{"gone.txt", 5, "text/plain", {}, {}}}, "f1",
        []() -> QCoro::Task<void> { co_return; }, "peer", "Pocket", std::nullopt);
    auto failed = std::make_shared<FailedSend>();
    failed->transfer = failedHandle.transfer();
    failed->peerId = "peer";
    failed->failure = TransferResult::failure(TransferFailureReason::offline);
    mac->keepFailedSend(failed);
    auto retryHandle = TransferHandle::create(
        TransferDirection::incoming, {TransferFile{"big.bin", 5, "application/octet-stream", {}, {}}}, "r1",
        []() -> QCoro::Task<void> { co_return; }, "peer", "Pocket", std::nullopt);
    auto retry = std::make_shared<IncomingRetry>();
    retry->transfer = retryHandle.transfer();
    mac->keepIncomingRetry(retry);
    Q_EMIT mac->changed();
    ASSERT_TRUE(waitUntil([&] { return shown("failed-f1") && shown("retry-r1"); }));
    EXPECT_TRUE(shown("activitySection"));
    press(screen->item("retry-r1")->findChild<QQuickItem*>("transferCancel"));
    ASSERT_TRUE(waitUntil([&] { return mac->incomingRetries().empty(); }));
    press(screen->item("failed-f1")->findChild<QQuickItem*>("failedSendDismiss"));
    ASSERT_TRUE(waitUntil([&] { return mac->failedSends().empty(); }));
    ASSERT_TRUE(waitUntil([&] { return !shown("activitySection"); }));
    // "Send again" takes the entry off the list.
    mac->keepFailedSend(failed);
    Q_EMIT mac->changed();
    ASSERT_TRUE(waitUntil([&] { return shown("failed-f1"); }));
    press(screen->item("failed-f1")->findChild<QQuickItem*>("failedSendAgain"));
    ASSERT_TRUE(waitUntil([&] { return mac->failedSends().empty(); }));
}

TEST_F(MacPagesTest, HomeWithDevicesATransferAndReceivedItems) {
    auto& mac = app("Mac");
    auto& pocket = app("Pocket");
    app("Den");
    ASSERT_TRUE(seesReady(mac, 2));
    std::vector<ReceivedItem> items;
    const std::vector<std::tuple<QString, std::int64_t, std::optional<std::int64_t>>> received = {
        {"Holiday photos", 48'000'000, 36},
        {"invoice-march.pdf", 182'000, std::nullopt},
        {"notes.txt", 2'400, std::nullopt},
        {"quarterly-report-for-the-board-of-directors-final-version-2026-with-appendices.pdf", 9'000,
         std::nullopt}};
    for (const auto& [name, size, files] : received) {
        ReceivedItem item;
        item.id = name + "/0";
        item.name = name;
        item.size = size;
        item.files = files;
        item.from = "Pocket";
        item.timeUs = QDateTime::currentMSecsSinceEpoch() * 1000 - std::int64_t(items.size()) * 3'600'000'000;
        item.location = "Downloads/zuvo";
        item.target = home.path() + "/Downloads/zuvo/" + name;
        item.via = TransferPath::relay;
        items.push_back(item);
    }
    mac.env->history->remember(items);
    open(mac);
    // A send held halfway by the relay.
    writeFile(home.path() + "/src/slides.key", QByteArray(3 * 1024 * 1024, 'k'));
    relay.holdBinary(GroupKeys::derive(kSecret).groupId(), mac->self().id, pocket->self().id);
    mac->sendFiles(pocket->self().id, {OutgoingFile::fromPath(home.path() + "/src/slides.key")});
    ASSERT_TRUE(waitUntil([&] { return countOf("tile-") == 2 && !mac->snapshot().transfers.empty(); }));
    const QString sending = mac->snapshot().transfers.front()->id();
    ASSERT_TRUE(waitUntil([&] { return shown(sending); }));
    EXPECT_TRUE(shown("activitySection"));
    EXPECT_EQ(countOf("received-"), 4);
    // Names get the row's width: the short ones whole, a long one cut in its middle within the row,
    // and "Show in Finder" stays inside the row beside the details.
    for (auto* name : screen->findAll("receivedName")) {
        const QString label = name->property("text").toString();
        auto* row = name->parentItem()->parentItem()->parentItem();
        const QRect rowBox = Screen::boxOf(row);
        EXPECT_LE(Screen::boxOf(name).right(), rowBox.right()) << label.toStdString();
        if (label.startsWith("quarterly")) {
            EXPECT_TRUE(name->property("truncated").toBool());
            EXPECT_GT(name->width(), rowBox.width() * 0.5);
        } else {
            EXPECT_FALSE(name->property("truncated").toBool()) << label.toStdString();
        }
        auto* reveal = screen->item("reveal-" + row->property("item").toMap().value("id").toString());
        EXPECT_TRUE(screentest::inside(reveal, row)) << label.toStdString();
        // A button is at least the theme's target high.
        EXPECT_GE(reveal->height(), 48) << label.toStdString();
    }
    // Scrolled to the transfers and the received items, as a user would.
    screen->item("macHomeFlick")->setProperty("contentY", 300);
    drawn();
    screentest::checkScreen(*screen, "mac-home", {"deviceHint", "activitySection"});
    relay.releaseBinary(GroupKeys::derive(kSecret).groupId(), mac->self().id, pocket->self().id);
}

// A send cut off after some of its data came through, sent again from its card: the new card shows
// where the receiver stands from the first frame it is drawn in, while the receiver's answer is still
// on its way, and never less afterwards.
TEST_F(MacPagesTest, ASendSentAgainShowsWhereItResumesFromItsFirstFrame) {
    auto& mac = app("Mac");
    auto& pocket = app("Pocket");
    ASSERT_TRUE(seesReady(mac, 1));
    // Everything goes through the relay, where the test cuts the send off.
    run(mac->setDirectTransfer(false));
    open(mac);
    const QString macId = mac->self().id, pocketId = pocket->self().id;
    const QString group = GroupKeys::derive(kSecret).groupId();

    // Ten chunks of the first attempt get through, then the Mac's connection goes.
    int passed = 0;
    bool cutting = true;
    relay.setBinaryFilter(
        [&](const QString&, const QString& sender, const QString&, const QByteArray& payload) {
            if (sender != macId || payload.isEmpty() || payload[0] != 2) return true;
            return !cutting || ++passed <= 10;
        });
    const std::int64_t size = 30 * kChunkSize;
    const QString path = home.path() + "/src/film.bin";
    writeFile(path, QByteArray(size, 'f'));
    const TransferPtr first = mac->sendFiles(pocketId, {OutgoingFile::fromPath(path)});
    ASSERT_TRUE(waitUntil([&] { return first->progress().bytesDone == 10 * kChunkSize; }, 20s));
    run(mac->node().disconnect());
    ASSERT_TRUE(waitUntil([&] { return mac->failedSends().size() == 1; }, 20s));
    const QString resumed = formatProgress(10 * kChunkSize, size);
    ASSERT_TRUE(waitUntil([&] { return shown("failed-" + first->id()); }));
    EXPECT_EQ(
        screen->item("failed-" + first->id())->findChild<QQuickItem*>("failedSendBytes")->property("text"),
        resumed);

    // Online again. The Pocket's answer to the new offer waits at the relay while the new card is drawn.
    cutting = false;
    mac->connectWhenAllowed();
    ASSERT_TRUE(seesReady(mac, 1));
    relay.holdBinary(group, macId, pocketId);
    // The new card's byte line and bar in every frame drawn from now on.
    std::vector<std::pair<QString, double>> frames;
    const auto card = [&]() -> QQuickItem* {
        for (const auto& t : mac->snapshot().transfers)
            if (t->id() != first->id()) return screen->find(t->id());
        return nullptr;
    };
    QObject::connect(screen->window(), &QQuickWindow::frameSwapped, screen->window(), [&] {
        auto* drawnCard = card();
        auto* bytes = drawnCard ? drawnCard->findChild<QQuickItem*>("transferBytes") : nullptr;
        auto* bar = drawnCard ? drawnCard->findChild<QQuickItem*>("transferBar") : nullptr;
        if (bytes && bar && drawnCard->isVisible())
            frames.emplace_back(bytes->property("text").toString(), bar->property("value").toDouble());
    });
    press(screen->item("failed-" + first->id())->findChild<QQuickItem*>("failedSendAgain"));
    ASSERT_TRUE(waitUntil([&] { return !frames.empty(); }));
    drawn();
    EXPECT_EQ(frames.front().first.toStdString(), resumed.toStdString());
    EXPECT_NEAR(frames.front().second, 1.0 / 3, 1e-9);
    EXPECT_EQ(textOf("transferState"), "Waiting for Pocket");

    // The Pocket accepts at the same place; the rest comes and the file is whole.
    relay.releaseBinary(group, macId, pocketId);
    ASSERT_TRUE(waitUntil([&] { return pocket->history().size() == 1; }, 20s));
    EXPECT_EQ(QFileInfo(pocket->history().front().target).size(), size);
    for (const auto& [text, value] : frames) {
        EXPECT_NE(text.toStdString(), formatProgress(0, size).toStdString());
        EXPECT_GE(value, 1.0 / 3 - 1e-9) << text.toStdString();
    }
}

TEST_F(MacPagesTest, StagedFilesAndDraggingOverTheTiles) {
    auto& mac = app("Mac");
    auto& pocket = app("Pocket");
    auto& den = app("Den");
    ASSERT_TRUE(seesReady(mac, 2));
    open(mac);
    ASSERT_TRUE(waitUntil([&] { return countOf("tile-") == 2; }));
    EXPECT_EQ(textOf("deviceHint"), "Drop files on a device, or click it to choose files.");

    // Three staged paths: the banner, the hint and send icons; Cancel takes all of it away.
    QStringList paths;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        paths << home.path() + "/src/" + name;
        writeFile(paths.back());
    }
    run(ui().stage(paths));
    drawn();
    ASSERT_TRUE(shown("stagedBanner"));
    EXPECT_EQ(textOf("stagedLine"), "a.txt and 2 more");
    EXPECT_EQ(textOf("deviceHint"), "Click a device to send.");
    for (auto* icon : screen->findAll("tileTrailing"))
        EXPECT_EQ(icon->property("name").toString(), "send");
    screentest::checkScreen(*screen, "mac-home-staged", {"stagedLine", "deviceHint"});

    // Resting on an icon button shows its tooltip under it, which is also its accessible name.
    const auto tooltipShown = [&](const QString& text) {
        for (auto* tip : screen->findAll("iconButtonTooltipText"))
            if (screentest::drawnOpacity(tip) > 0 && tip->property("text").toString() == text) return tip;
        return static_cast<QQuickItem*>(nullptr);
    };
    for (const auto& [key, tip] :
         {std::pair{"stagedCancel", "Cancel"}, std::pair{"settingsButton", "Settings"}}) {
        SCOPED_TRACE(key);
        auto* button = screen->item(key);
        EXPECT_EQ(QQmlProperty(button, "Accessible.name", qmlContext(button)).read().toString(), tip);
        // The pointer comes from elsewhere (a move to where it already is is no move).
        QTest::mouseMove(screen->window(), QPoint(2, 2));
        QTest::mouseMove(screen->window(), Screen::boxOf(button).center());
        if (!waitUntil([&] { return tooltipShown(tip) != nullptr; })) {
            ADD_FAILURE() << "no tooltip";
            continue;
        }
        const QImage picture = screentest::checkScreen(*screen, QString("mac-tooltip-") + key);
        EXPECT_TRUE(screentest::drawnIn(picture, Screen::boxOf(tooltipShown(tip))));
        EXPECT_TRUE(screentest::apart(Screen::boxOf(tooltipShown(tip)), Screen::boxOf(button)));
        QTest::mouseMove(screen->window(), QPoint(190, 300));
        ASSERT_TRUE(waitUntil([&] { return tooltipShown(tip) == nullptr; }));
    }
    screen->click("stagedCancel");
    ASSERT_TRUE(waitUntil([&] { return !shown("stagedBanner"); }));
    EXPECT_EQ(textOf("deviceHint"), "Drop files on a device, or click it to choose files.");
    for (auto* icon : screen->findAll("tileTrailing"))
        EXPECT_EQ(icon->property("name").toString(), "upload_file");

    // A drag outside the tiles shows the hint; over a tile the hint goes and that tile alone is raised.
    drawn();
    host->call(mac_method::dragUpdate, QVariantMap{{"x", 190.0}, {"y", 540.0}});
    ASSERT_TRUE(waitUntil([&] { return shown("dropHint"); }));
    auto* denTile = screen->item("tile-" + den->self().id);
    const QPointF centre = denTile->mapToScene(QPointF(denTile->width() / 2, denTile->height() / 2));
    host->call(mac_method::dragUpdate, QVariantMap{{"x", centre.x()}, {"y", centre.y()}});
    ASSERT_TRUE(waitUntil([&] { return !shown("dropHint"); }));
    // The same laid-out tile, not a rebuilt one.
    EXPECT_EQ(screen->item("tile-" + den->self().id), denTile);
    auto* pocketTile = screen->item("tile-" + pocket->self().id);
    EXPECT_TRUE(denTile->property("focused").toBool());
    EXPECT_FALSE(pocketTile->property("focused").toBool());
    drawn();
    const QImage dragged = screentest::checkScreen(*screen, "mac-home-drag", {"deviceHint"});
    // The ring shows around the tile under the drag; the tile itself keeps its surface and outline.
    const QRect tileBox = Screen::boxOf(denTile);
    EXPECT_TRUE(screentest::near(dragged.pixelColor(tileBox.left() + 10, tileBox.center().y()),
                                 QColor("#141B42"), 4));
    auto* body = denTile->findChild<QQuickItem*>("deviceTileBody");
    ASSERT_TRUE(body);
    const QPoint edge = body->mapToScene(QPointF(0.5, body->height() / 2)).toPoint();
    EXPECT_TRUE(screentest::holds(dragged, QRect(edge.x() - 1, edge.y(), 3, 1), QColor("#2A3463"), 10))
        << "the tile's outline";
    EXPECT_TRUE(screentest::holds(dragged, tileBox.adjusted(-8, -8, 8, 8), QColor("#9B3DFF"), 24))
        << "the ring";
    host->call(mac_method::dragExit);
    ASSERT_TRUE(
        waitUntil([&] { return !screen->item("tile-" + den->self().id)->property("focused").toBool(); }));
    EXPECT_FALSE(shown("dropHint"));

    // A drop at the tile's centre sends to that device.
    std::vector<ReceivedItem> received;
    auto listening = den->received().listen([&](const ReceivedItem& i) { received.push_back(i); });
    host->call(mac_method::drop,
               QVariantMap{{"x", centre.x()}, {"y", centre.y()}, {"paths", QVariantList{paths[0]}}});
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }, 20s));
    EXPECT_EQ(received[0].name, "a.txt");
    // Rebuilt tiles keep their one key per device.
    EXPECT_EQ(ui().tileKeys().size(), 2u);
}

TEST_F(MacPagesTest, PairingShowsACodeOnlyWhileTheWindowIsVisible) {
    auto& mac = app("Mac", false);
    open(mac);
    ASSERT_TRUE(shown("macPairing"));
    auto* panel = screen->item("joinPanel")->findChild<JoinPanelState*>();
    ASSERT_TRUE(panel);
    // Hidden (started at login): no run.
    EXPECT_FALSE(panel->hasRun());
    EXPECT_TRUE(shown("joinSpinner"));

    host->call(mac_method::windowShown);
    ASSERT_TRUE(waitUntil([&] { return shown("joinQrCard"); }));
    EXPECT_EQ(textOf("pairingCountdown"), "Code expires in 10:00");
    screentest::checkScreen(*screen, "mac-pairing", {"pairingCaption", "pairingCountdown"});
    const QString first = panel->code();
    ASSERT_TRUE(waitUntil([&] { return relay.roomSockets(roomOf(first)) == 1; }));

    // Hiding closes the room at once; showing again gives a new code with a fresh countdown.
    host->call(mac_method::windowHidden);
    EXPECT_FALSE(panel->hasRun());
    ASSERT_TRUE(waitUntil([&] { return relay.roomSockets(roomOf(first)) == 0; }));
    uiClock.advance(60s);
    host->call(mac_method::windowShown);
    ASSERT_TRUE(waitUntil([&] { return panel->hasRun(); }));
    const QString second = panel->code();
    EXPECT_NE(second, first);
    drawn();
    EXPECT_EQ(textOf("pairingCountdown"), "Code expires in 10:00");

    // The relay ending the room as expired brings a new code without a click.
    ASSERT_TRUE(waitUntil([&] { return relay.roomSockets(roomOf(second)) == 1; }));
    relay.closeRoomSide(roomOf(second), 0, 4004);
    ASSERT_TRUE(waitUntil([&] { return panel->hasRun() && panel->code() != second; }));
    const QString third = panel->code();

    // Any other ending shows the failure, which stays while the window stays up.
    ASSERT_TRUE(waitUntil([&] { return relay.roomSockets(roomOf(third)) == 1; }));
    relay.closeRoomSide(roomOf(third), 0, 1000);
    ASSERT_TRUE(waitUntil([&] { return panel->mode() == "failure"; }));
    const auto expected =
        joinSentence(JoinResult{JoinOutcome::failed, std::nullopt, "closed", false}, DeviceKind::mac);
    drawn();
    EXPECT_EQ(textOf("joinFailureTitle"), expected.title);
    EXPECT_EQ(textOf("joinFailureBody"), expected.body);
    EXPECT_TRUE(shown("showNewCode"));
    screentest::checkScreen(*screen, "mac-pairing-failed", {"joinFailureTitle", "joinFailureBody"});
    EXPECT_TRUE(ui().controller().hasNode());
    test::spinFor(100ms);
    EXPECT_EQ(panel->mode(), "failure");
    host->call(mac_method::windowHidden);
    host->call(mac_method::windowShown);
    ASSERT_TRUE(waitUntil([&] { return panel->mode() == "code"; }));
    EXPECT_TRUE(state->noticeText().isEmpty());
}

TEST_F(MacPagesTest, PairingWithAPhoneSwitchesToHome) {
    auto& mac = app("Mac", false);
    auto& phone = app("Phone", false);
    open(mac);
    host->call(mac_method::windowShown);
    auto* panel = screen->item("joinPanel")->findChild<JoinPanelState*>();
    ASSERT_TRUE(waitUntil([&] { return panel->hasRun(); }));
    const auto result = run(phone->joinFromScan(panel->code()));
    EXPECT_TRUE(result.outcome == JoinOutcome::joined || result.outcome == JoinOutcome::granted);
    ASSERT_TRUE(waitUntil([&] { return shown("macHome"); }, 20s));
    ASSERT_TRUE(waitUntil([&] { return state->noticeShown(); }));
    EXPECT_EQ(state->noticeText(), "Paired with Phone.");
    EXPECT_FALSE(state->noticeError());

    // On the page for a further device, a pairing closes the page.
    auto& tablet = app("Tablet", false);
    state->push("PairAnotherPage");
    ASSERT_TRUE(waitUntil([&] { return shown("pairAnother"); }));
    auto* another = screen->item("pairAnother")->findChild<JoinPanelState*>();
    ASSERT_TRUE(another);
    ASSERT_TRUE(waitUntil([&] { return another->hasRun(); }));
    run(tablet->joinFromScan(another->code()));
    ASSERT_TRUE(waitUntil([&] { return !screen->find("pairAnother"); }, 20s));
    EXPECT_TRUE(shown("macHome"));
}

TEST_F(MacPagesTest, AResultOfACancelledRunRaisesNothing) {
    auto& mac = app("Mac", false);
    open(mac);
    host->call(mac_method::windowShown);
    auto* panel = screen->item("joinPanel")->findChild<JoinPanelState*>();
    ASSERT_TRUE(waitUntil([&] { return panel->hasRun(); }));
    const QString first = panel->code();
    panel->start(); // replaces the run, cancelling the first
    ASSERT_TRUE(waitUntil([&] { return relay.roomSockets(roomOf(first)) == 0; }));
    test::spinFor(100ms);
    EXPECT_EQ(panel->mode(), "code");
    EXPECT_NE(panel->code(), first);
    EXPECT_FALSE(state->noticeShown());
}

} // namespace
} // namespace zuvo
