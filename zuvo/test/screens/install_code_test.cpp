// The install-code view on screen, driven by the install-code controller against the in-process
// relay's web service, or by a stand-in with the same properties for states the controller does not
// reach: its four panels, the buttons of the ready panel with and without copying, the address kept on
// one line, and a card that keeps its height while the code arrives.

#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>

#include <gtest/gtest.h>

#include "tools/relay/relay_server.h"
#include "tools/relay/relay_web.h"
#include "zuvo/app/install_code.h"
#include "zuvo/testsupport/screen.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using screentest::Screen;
using screentest::Theme;
using test::waitUntil;

const QByteArray kView = R"(
import QtQuick
import Zuvo.Widgets
import Zuvo.Install
Rectangle {
    id: root
    property var steps: []
    property QtObject codes
    property bool withCopy: false
    property var copied: []
    color: ZuvoPalette.background
    InstallCodeView {
        x: 16
        y: 16
        width: parent.width - 32
        controller: root.codes
        steps: root.steps
        copyAction: root.withCopy ? function(address) { root.copied = root.copied.concat([address]) } : null
    }
}
)";

// The controller's properties for states the controller never reaches.
const QByteArray kStandIn = R"(
import QtQuick
import Zuvo.Widgets
import Zuvo.Install
Rectangle {
    id: root
    property int requests: 0
    property real cardWidth: parent.width - 32
    color: ZuvoPalette.background
    QtObject {
        id: standIn
        property int state: 3
        property string address: ""
        property string error: ""
        property string worksFor: "Works for 9:41"
        function requestCode() { root.requests++ }
    }
    InstallCodeView {
        objectName: "view"
        x: 16
        y: 16
        width: root.cardWidth
        controller: standIn
        steps: []
    }
    function set(state, address) { standIn.state = state; standIn.address = address }
}
)";

class InstallCodeScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(relay.listen());
        web.settings().clock = clock.clock();
        web.settings().installCodeLifetime = 90s;
        // Any file stands in for the TV installer: nothing downloads it.
        web.settings().installerFile = QCoreApplication::applicationFilePath();
        timing.updateRetryDelays = {5ms, 5ms};
        timing.updateTimeout = 2s;
    }

    std::unique_ptr<InstallCodeController> controller(bool paired = true) {
        auto client = paired ? UpdateClient::forKeys(keys, relay.url(), timing) : nullptr;
        return std::make_unique<InstallCodeController>([client] { return client; }, DeviceKind::mac,
                                                       clock.clock(), 1h);
    }

    QQuickItem* load(InstallCodeController& c, bool withCopy = false) {
        return screen.load(kView,
                           {{"codes", QVariant::fromValue(static_cast<QObject*>(&c))},
                            {"withCopy", withCopy},
                            {"steps", installCodeSteps(DeviceKind::mac)}},
                           Theme::none);
    }

    relay::RelayServer relay;
    relay::RelayWeb web{relay};
    ManualClock clock;
    WebTiming timing;
    GroupKeys keys = GroupKeys::derive(QByteArray(32, 'i'));
    Screen screen;
};

TEST_F(InstallCodeScreenTest, ReadyWithAndWithoutCopy) {
    auto c = controller();
    test::run(c->request());
    ASSERT_EQ(c->state(), InstallCodeState::ready) << c->errorText().toStdString();
    const QString address = c->address();

    // Without a copy action: one full-width "New code", which asks again.
    auto* root = load(*c);
    ASSERT_TRUE(root);
    ASSERT_TRUE(screen.find("install-ready"));
    EXPECT_EQ(screen.item("install-address")->property("text").toString(), address);
    EXPECT_EQ(screen.item("install-works-for")->property("text").toString(), "Works for 1:30");
    EXPECT_FALSE(screen.item("install-copy")->isVisible());
    const QRect card = Screen::boxOf(screen.item("install-ready"));
    const QRect alone = Screen::boxOf(screen.item("install-new"));
    EXPECT_EQ(alone.width(), card.width());
    screentest::checkScreen(screen, "install-code-ready",
                            {"install-address", "install-works-for", "install-new"});
    const auto before = web.installCodes(keys.groupId()).size();
    screen.click("install-new");
    ASSERT_TRUE(waitUntil([&] { return web.installCodes(keys.groupId()).size() == before + 1; }));
    ASSERT_TRUE(waitUntil([&] { return c->state() == InstallCodeState::ready; }));

    // With one: two buttons of equal width; "Copy" passes the address shown.
    root = load(*c, true);
    ASSERT_TRUE(root);
    auto* copy = screen.item("install-copy");
    ASSERT_TRUE(copy->isVisible());
    EXPECT_EQ(Screen::boxOf(copy).width(), Screen::boxOf(screen.item("install-new")).width());
    EXPECT_LT(Screen::boxOf(copy).width(), card.width() / 2 + 1);
    screen.click("install-copy");
    ASSERT_TRUE(waitUntil([&] { return root->property("copied").toList().size() == 1; }));
    EXPECT_EQ(root->property("copied").toList().at(0).toString(), c->address());
}

TEST_F(InstallCodeScreenTest, LoadingExpiredAndFailed) {
    // Loading: about as tall as the ready panel's caption, address and time line.
    auto c = controller();
    ASSERT_TRUE(load(*c));
    ASSERT_TRUE(screen.find("install-loading"));
    const int loadingHeight = Screen::boxOf(screen.item("install-loading")).height();
    screentest::checkScreen(screen, "install-code-loading", {"install-loading"});
    test::run(c->request());
    ASSERT_TRUE(waitUntil([&] { return screen.find("install-ready") != nullptr; }));
    const QRect ready = Screen::boxOf(screen.item("install-ready"));
    const int captionToTime = Screen::boxOf(screen.item("install-works-for")).bottom() - ready.top();
    EXPECT_NEAR(loadingHeight, captionToTime, 16);

    // Expired: the address dimmed and the sentence; "New code" asks again.
    c->dispose();
    auto expiredCode = controller();
    web.settings().installCodeLifetime = 0s;
    test::run(expiredCode->request());
    ASSERT_EQ(expiredCode->state(), InstallCodeState::expired);
    ASSERT_TRUE(load(*expiredCode));
    ASSERT_TRUE(screen.find("install-expired"));
    EXPECT_FALSE(screen.item("install-address")->property("text").toString().isEmpty());
    screentest::checkScreen(screen, "install-code-expired", {"install-address", "install-new"});
    web.settings().installCodeLifetime = 90s;
    screen.click("install-new");
    ASSERT_TRUE(waitUntil([&] { return expiredCode->state() == InstallCodeState::ready; }));

    // Failed with the controller's sentence.
    auto unpaired = controller(false);
    test::run(unpaired->request());
    ASSERT_EQ(unpaired->state(), InstallCodeState::failed);
    ASSERT_TRUE(load(*unpaired));
    ASSERT_TRUE(screen.find("install-failed"));
    screentest::checkScreen(screen, "install-code-failed",
                            {"install-failed-icon", "install-error", "install-retry"});
}

TEST(InstallCodeStandIn, FailureWithoutASentenceAndALongAddressInANarrowCard) {
    Screen screen;
    auto* root = screen.load(kStandIn, {}, Theme::none);
    ASSERT_TRUE(root);
    ASSERT_TRUE(screen.find("install-failed"));
    EXPECT_TRUE(screen.item("install-failed-icon")->isVisible());
    EXPECT_EQ(screen.item("install-error")->property("text").toString(), "");
    EXPECT_GT(screen.item("install-error")->height(), 10);
    screen.click("install-retry");
    EXPECT_EQ(root->property("requests").toInt(), 1);

    // A long address in a narrow card: one line, inside the card, smaller than asked.
    root->setProperty("cardWidth", 180);
    QMetaObject::invokeMethod(root, "set", Q_ARG(QVariant, 1),
                              Q_ARG(QVariant, QStringLiteral("zuvo.example.net/i/123456")));
    ASSERT_TRUE(waitUntil([&] { return screen.find("install-address") != nullptr; }));
    auto* address = screen.item("install-address");
    test::drainEvents();
    EXPECT_EQ(address->property("lineCount").toInt(), 1);
    EXPECT_LE(address->property("contentWidth").toDouble(), address->width() + 0.5);
    EXPECT_LE(address->width(), 180 - 40);
    QQmlExpression shownSize(qmlContext(address), address, QStringLiteral("fontInfo.pixelSize"));
    EXPECT_LT(shownSize.evaluate().toDouble(), 28);
}

} // namespace
} // namespace zuvo
