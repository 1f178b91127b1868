// The phone's pairing: the scanner, the add-device page (camera permission, scanning, pairing and its
// outcomes, join links from the platform) and the page that shows a code for another phone.

#include <QPainter>
#include <QQmlProperty>
#include <QTest>

#include <gtest/gtest.h>

#include "zuvo/app/messages.h"
#include "zuvo/shells/phone/screen_scanner.h"
#include "zuvo/testsupport/injected_scanner.h"
#include "zuvo/testsupport/layout.h"
#include "zuvo/testsupport/shell.h"
#include "zuvo/ui/phone/add_device.h"
#include "zuvo/ui/phone/navigator.h"
#include "zuvo/ui/phone/qr_reader.h"
#include "zuvo/ui/phone/show_code.h"
#include "zuvo/ui/widgets/qr.h"
#include "zuvo/ui/widgets/timing.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;
using screentest::InjectedScanner;
using screentest::Screen;
using screentest::ShellFixture;
using test::run;
using test::waitUntil;

using screentest::kPhoneApp;
const QString kLink = "https://127.0.0.1:8443/j#v1.q3mJt0e3ZbQjV2yM8pS1xA";

// `texts` as QR codes side by side on a grey desk, each in its white margin, as a camera would see
// them.
QImage codesPicture(const QStringList& texts) {
    const int module = 6;
    QImage picture(texts.size() * 360 + 40, 400, QImage::Format_RGB32);
    picture.fill(QColor("#555555"));
    QPainter painter(&picture);
    int x = 40;
    for (const auto& text : texts) {
        const QImage code = qrImage(text);
        const QSize size = code.size() * module;
        painter.fillRect(QRect(x, 40, size.width() + 8 * module, size.height() + 8 * module), Qt::white);
        painter.drawImage(QRect(QPoint(x + 4 * module, 40 + 4 * module), size), code);
        x += 360;
    }
    return picture;
}

std::vector<QStringList> texts(const std::vector<CodeScanner::Capture>& captures) {
    std::vector<QStringList> out;
    for (const auto& capture : captures) {
        QStringList list;
        for (const auto& code : capture)
            list << code.rawText.value_or(QString());
        out.push_back(list);
    }
    return out;
}

TEST(QrReaderTest, ReadsEveryCodeOfAPicture) {
    EXPECT_TRUE(readQrCodes(QImage()).empty());
    QImage blank(200, 200, QImage::Format_RGB32);
    blank.fill(Qt::white);
    EXPECT_TRUE(readQrCodes(blank).empty());
    const auto two = readQrCodes(codesPicture({kLink, "WIFI:S:home;;"}));
    ASSERT_EQ(two.size(), 2u);
    QStringList found;
    for (const auto& code : two)
        found << code.rawText.value_or(QString());
    QStringList expected{kLink, "WIFI:S:home;;"};
    found.sort();
    expected.sort();
    EXPECT_EQ(found, expected);
}

TEST(CodeScannerTest, ATextIsRepeatedOnlyAfterAnotherAndPicturesAreRead) {
    InjectedScanner scanner;
    std::vector<CodeScanner::Capture> captures;
    scanner.onCapture = [&](const CodeScanner::Capture& capture) { captures.push_back(capture); };
    // Not started: nothing is reported.
    scanner.feed({"A"});
    EXPECT_TRUE(captures.empty());

    scanner.start();
    for (const char* text : {"A", "A", "B", "A"})
        scanner.feed({text});
    // Nothing in view does not make the last code new again.
    scanner.feed({});
    scanner.feed({"A"});
    EXPECT_EQ(texts(captures), (std::vector<QStringList>{{"A"}, {"B"}, {"A"}}));

    // A join link drawn by the encoder comes out of the picture unchanged, through the same reading as
    // the platform's scanner, and the picture becomes the camera's.
    captures.clear();
    const QImage picture = codesPicture({kLink});
    ASSERT_TRUE(scanner.show(picture));
    ASSERT_TRUE(waitUntil([&] { return !captures.empty(); }));
    EXPECT_EQ(texts(captures), (std::vector<QStringList>{{kLink}}));
    EXPECT_EQ(scanner.picture().size(), picture.size());

    // Stopped: captures are dropped, also one on its way back; started again it reports.
    captures.clear();
    ASSERT_TRUE(scanner.show(codesPicture({"C"})));
    scanner.stop();
    ASSERT_TRUE(waitUntil([&] { return !scanner.reading(); }));
    scanner.feed({"D"});
    EXPECT_TRUE(captures.empty());
    scanner.start();
    scanner.feed({"D"});
    EXPECT_EQ(texts(captures), (std::vector<QStringList>{{"D"}}));
    scanner.dispose();
    scanner.start();
    EXPECT_FALSE(scanner.running());
}

TEST(CodeScannerTest, WithoutACameraOrAScreenItCannotStart) {
    // No platform scanner set: no camera.
    auto none = CodeScanner::create();
    none->start();
    EXPECT_TRUE(none->couldNotStart());
    EXPECT_FALSE(none->running());
    // The screen scanner of the phone program, offscreen: no screen to read.
    ScreenScanner screen;
    screen.start();
    EXPECT_TRUE(screen.couldNotStart());
    EXPECT_FALSE(screen.running());
}

// ---- The add-device page in the phone's window ----

struct AddDeviceTest : ::testing::Test {
    ShellFixture shell{Shell::phone};
    ZuvoController& phone = shell.controller();
    InjectedScanner::Installed scanners;

    Screen& screen() { return shell.screen(); }
    test::FakeNative& native() { return shell.native(); }
    QString text(const QString& key) { return screen().item(key)->property("text").toString(); }
    bool shown(const QString& key) {
        auto* item = screen().find(key);
        if (!item) return false;
        for (QQuickItem* at = item; at; at = at->parentItem())
            if (!at->isVisible() || at->opacity() <= 0.0) return false;
        return true;
    }
    PhoneNavigator& navigator() { return *PhoneNavigator::current(); }
    // The page stack holds `depth` pages and no push or pop is running, so clicks reach the top page.
    bool settled(int depth) {
        auto* stack = navigator().stack();
        return navigator().depth() == depth && !stack->property("busy").toBool();
    }
    AddDeviceModel* page() {
        auto* top = navigator().currentItem();
        return top ? top->findChild<AddDeviceModel*>() : nullptr;
    }
    // The view of the top page's stage, drawn and no longer fading in.
    bool showsView(const QString& key) {
        return shown(key) && screen().item(key)->parentItem()->opacity() >= 1.0;
    }

    void loadApp() {
        ASSERT_TRUE(shell.load(kPhoneApp));
        ASSERT_TRUE(waitUntil([&] { return PhoneNavigator::current() && settled(1); }));
    }
    void openAddDevice() {
        screen().click(screen().find("homeAddDevice") ? "homeAddDevice" : "emptyStateAction");
        ASSERT_TRUE(waitUntil([&] { return settled(2); }));
    }
    // The room sockets the relay accepted from the `from`th log entry on.
    int roomUpgrades(std::size_t from = 0) {
        int n = 0;
        const auto log = shell.relay().log();
        for (std::size_t i = from; i < log.size(); ++i)
            if (log[i].kind == relay::LogEntry::Kind::Upgrade && log[i].endpoint == relay::Endpoint::Room)
                ++n;
        return n;
    }
    std::size_t logSize() { return shell.relay().log().size(); }
};

TEST_F(AddDeviceTest, CameraPermissionDeniedBlockedAndTriedAgain) {
    native().permAnswers["camera"] = {PermissionState::denied, PermissionState::granted};
    native().askAnswers["camera"] = {PermissionState::denied, PermissionState::blocked};
    loadApp();
    openAddDevice();
    EXPECT_EQ(text("pageTitle"), "Add device");
    ASSERT_TRUE(waitUntil([&] { return showsView("perm"); }));
    EXPECT_EQ(text("permTitle"), "Scan the pairing code");
    EXPECT_EQ(text("permBody"), "zuvo uses the camera only to scan the code on your TV or Mac.");
    screentest::checkScreen(screen(), "phone-add-perm",
                            {"pageTitle", "permTitle", "permBody", "allowCamera"});

    // Refused once: the same question stays.
    screen().click("allowCamera");
    ASSERT_TRUE(waitUntil([&] { return native().calls.count("ask camera") == 1; }));
    test::spinFor(100ms);
    EXPECT_EQ(page()->stageName(), "permission");
    EXPECT_TRUE(shown("perm"));
    // Refused for good.
    screen().click("allowCamera");
    ASSERT_TRUE(waitUntil([&] { return showsView("blocked"); }));
    EXPECT_EQ(text("blockedTitle"), "Camera access is off");
    EXPECT_EQ(text("blockedBody"), "Turn on the camera for zuvo in Settings, then come back.");
    // The settings open once; coming back does not check again by itself.
    screen().click("openSettings");
    ASSERT_TRUE(waitUntil([&] { return native().settingsOpened == 1; }));
    test::spinFor(100ms);
    EXPECT_EQ(page()->stageName(), "blocked");
    EXPECT_EQ(native().calls.count("perm camera"), 1);
    // "Try again" checks: the camera is allowed now.
    screen().click("tryAgain");
    ASSERT_TRUE(waitUntil([&] { return showsView("scan"); }));
    EXPECT_EQ(native().calls.count("perm camera"), 2);
    EXPECT_EQ(scanners.made, 1);
}

// A change of stage cross-fades: the view before fades out beneath the new one as it fades in.
TEST_F(AddDeviceTest, AStageChangeCrossFades) {
    screentest::Timings timings;
    // A fade that outlasts the test, so its middle can be looked at.
    uiTiming().stageFade = 600'000ms;
    native().permAnswers["camera"] = {PermissionState::denied};
    native().askAnswers["camera"] = {PermissionState::granted};
    loadApp();
    openAddDevice();
    ASSERT_TRUE(waitUntil([&] { return shown("allowCamera"); }));
    const QPointer<QQuickItem> before = screen().item("perm");
    screen().click("allowCamera");
    ASSERT_TRUE(waitUntil([&] { return screen().find("scan"); }));
    const QPointer<QQuickItem> after = screen().item("scan");
    ASSERT_TRUE(waitUntil([&] {
        const double out = screentest::drawnOpacity(before);
        const double in = screentest::drawnOpacity(after);
        return out > 0 && in > 0 && in < 1;
    }));
    EXPECT_GT(after->parentItem()->z(), before->parentItem()->z());
}

TEST_F(AddDeviceTest, ScanningAForeignCodeHintsAndAJoinLinkPairs) {
    native().permissions["camera"] = PermissionState::granted;
    auto& desk = shell.addDevice("desk-mac");
    loadApp();
    openAddDevice();
    ASSERT_TRUE(waitUntil([&] { return showsView("scan"); }));
    ASSERT_TRUE(scanners.last);
    EXPECT_EQ(text("scanLine"), "Point the camera at the code on your TV or Mac.");
    EXPECT_FALSE(shown("cameraFailed"));
    // What the camera sees is drawn under the frame.
    scanners.last->show(codesPicture({"https://example.com/menu"}));
    ASSERT_TRUE(
        waitUntil([&] { return text("scanLine") != "Point the camera at the code on your TV or Mac."; }));
    EXPECT_EQ(text("scanLine"), "That is not a zuvo code. Scan the code on your TV or Mac.");
    EXPECT_EQ(page()->stageName(), "scanning");
    screentest::checkScreen(screen(), "phone-add-scan", {"pageTitle", "scanLine", "ringPainter"});

    // A foreign code and the join link in one capture: the link pairs; the scanner stops meanwhile.
    auto session = desk.beginJoinDisplay();
    scanners.last->feed({"WIFI:S:home;;", session.code});
    EXPECT_EQ(page()->stageName(), "pairing");
    EXPECT_FALSE(scanners.last->running());
    ASSERT_TRUE(waitUntil([&] { return showsView("result"); }, 20s));
    const auto result = *page()->result();
    // Neither device had a group: the phone made one and granted it.
    EXPECT_EQ(result.outcome, JoinOutcome::granted);
    const auto sentence = joinSentence(result, DeviceKind::phone);
    EXPECT_EQ(text("outcomeTitle"), sentence.title);
    EXPECT_EQ(text("outcomeBody"), sentence.body);
    EXPECT_TRUE(shown("resultDone"));
    EXPECT_FALSE(shown("scanAgain"));
    screentest::checkScreen(screen(), "phone-add-result", {"outcomeTitle", "outcomeBody", "resultDone"});
    ASSERT_TRUE(waitUntil([&] { return phone.paired() && desk.paired(); }));

    // "Done" after the first success: notifications are not allowed, so the phone asks once; "Allow"
    // asks the platform.
    screen().click("resultDone");
    ASSERT_TRUE(waitUntil([&] { return shown("confirmAccept"); }));
    EXPECT_EQ(text("dialogTitle"), "Allow notifications?");
    EXPECT_EQ(text("dialogBody"), "zuvo uses them to tell you when files arrive.");
    EXPECT_EQ(text("confirmCancel"), "Not now");
    screen().click("confirmAccept");
    ASSERT_TRUE(waitUntil([&] { return settled(1); }));
    EXPECT_EQ(native().calls.count("ask notifications"), 1);
    EXPECT_TRUE(run(phone.flag("askedNotifications")));
}

TEST_F(AddDeviceTest, TheCameraThatCannotStartSaysSoAndStays) {
    native().permissions["camera"] = PermissionState::granted;
    scanners.broken = true;
    loadApp();
    openAddDevice();
    ASSERT_TRUE(waitUntil([&] { return showsView("scan") && shown("cameraFailed"); }));
    EXPECT_EQ(text("cameraFailed"), "The camera could not start. Close other camera apps and try again.");
    test::spinFor(100ms);
    EXPECT_EQ(page()->stageName(), "scanning");
}

// The notification question after a success, without the page's QML: declined the first time, and
// never asked again after a second success.
TEST_F(AddDeviceTest, TheNotificationQuestionComesOnceEvenWhenDeclined) {
    std::vector<QString> questions;
    const auto pairWith = [&](ZuvoController& showing) {
        auto model = std::make_unique<AddDeviceModel>();
        model->setController(&phone);
        model->ask = [&](Question question) -> QCoro::Task<bool> {
            questions.push_back(question.title);
            co_return false;
        };
        int left = 0;
        model->leave = [&] { ++left; };
        auto session = showing.beginJoinDisplay();
        model->pair(session.code);
        EXPECT_TRUE(waitUntil([&] { return model->stage() == AddDeviceModel::Stage::result; }, 20s));
        EXPECT_EQ(model->resultKind(), "success") << model->result()->toString().toStdString();
        model->done();
        EXPECT_TRUE(waitUntil([&] { return left == 1; }));
    };
    auto& desk = shell.addDevice("desk-mac");
    pairWith(desk);
    EXPECT_EQ(questions, std::vector<QString>{"Allow notifications?"});
    auto& tv = shell.addDevice("living-room", Shell::tv);
    pairWith(tv);
    EXPECT_EQ(questions.size(), 1u);
    EXPECT_EQ(native().calls.count("ask notifications"), 0);
    EXPECT_EQ(native().calls.count("perm notifications"), 1);
}

TEST_F(AddDeviceTest, FailedAndUsedCodes) {
    // A pairing that throws (a controller that never started) fails with "bad_message".
    {
        ZuvoController unstarted(std::make_shared<const ZuvoEnvironment>(phone.environment()));
        AddDeviceModel model;
        model.setController(&unstarted);
        model.pair(kLink);
        ASSERT_TRUE(waitUntil([&] { return model.stage() == AddDeviceModel::Stage::result; }));
        EXPECT_EQ(model.resultKind(), "failed");
        EXPECT_EQ(model.resultTitle(), "Pairing failed");
        EXPECT_EQ(model.resultBody(), "That code did not work. Show a new code and try again.");
    }
    // A room that answers 409: the code was used already.
    native().permissions["camera"] = PermissionState::granted;
    loadApp();
    openAddDevice();
    ASSERT_TRUE(waitUntil([&] { return showsView("scan"); }));
    shell.relay().forceResponse("/j/", 409, "room used");
    scanners.last->feed({kLink});
    ASSERT_TRUE(waitUntil([&] { return showsView("result"); }, 20s));
    EXPECT_EQ(text("outcomeTitle"), "Pairing failed");
    EXPECT_EQ(text("outcomeBody"), "That code was already used. Show a new code and try again.");
    EXPECT_TRUE(shown("scanAgain"));
    EXPECT_EQ(text("resultClose"), "Close");
    EXPECT_EQ(screen().item("outcomeIcon")->property("color").value<QColor>(), QColor("#FF5C7A"));
    // "Scan again" goes back to the camera, with the same scanner.
    screen().click("scanAgain");
    ASSERT_TRUE(waitUntil([&] { return showsView("scan"); }));
    EXPECT_TRUE(scanners.last->running());
    EXPECT_EQ(scanners.made, 1);
    screen().click("pageBack");
    ASSERT_TRUE(waitUntil([&] { return settled(1); }));
}

TEST_F(AddDeviceTest, AConflictResetsThisPhoneAndScansAgain) {
    native().permissions["camera"] = PermissionState::granted;
    auto& desk = shell.addPairedDevice("desk-mac");
    auto& tv = shell.addDevice("living-room", Shell::tv);
    auto& mac = shell.addDevice("attic-mac");
    ShellFixture::pair(tv, mac);
    loadApp();
    openAddDevice();
    ASSERT_TRUE(waitUntil([&] { return showsView("scan"); }));
    auto session = tv.beginJoinDisplay();
    scanners.last->feed({session.code});
    ASSERT_TRUE(waitUntil([&] { return showsView("result"); }, 20s));
    EXPECT_EQ(page()->result()->outcome, JoinOutcome::conflict);
    EXPECT_EQ(text("outcomeTitle"), joinSentence(*page()->result(), DeviceKind::phone).title);
    EXPECT_TRUE(text("outcomeTitle").endsWith(" belongs to another group"));
    EXPECT_EQ(screen().item("resetPhone")->property("label").toString(), "Reset this phone");
    EXPECT_EQ(text("notNow"), "Not now");
    EXPECT_EQ(screen().item("outcomeIcon")->property("color").value<QColor>(), QColor("#FFB454"));
    screentest::checkScreen(screen(), "phone-add-conflict",
                            {"outcomeTitle", "outcomeBody", "resetPhone", "notNow"});

    screen().click("resetPhone");
    ASSERT_TRUE(waitUntil([&] { return shown("confirmAccept"); }));
    EXPECT_EQ(text("dialogTitle"), "Reset this phone?");
    EXPECT_EQ(text("confirmAccept"), "Reset");
    screen().click("confirmAccept");
    ASSERT_TRUE(waitUntil([&] { return showsView("scan"); }, 20s));
    EXPECT_EQ(text("scanLine"), "Now scan the code again. If it expired, show a new one.");
    EXPECT_FALSE(phone.paired());
    EXPECT_TRUE(scanners.last->running());
    EXPECT_EQ(scanners.made, 1);
    (void)desk;
}

TEST_F(AddDeviceTest, AResultAfterThePageWasLeftChangesNothing) {
    native().permissions["camera"] = PermissionState::granted;
    loadApp();
    openAddDevice();
    ASSERT_TRUE(waitUntil([&] { return showsView("scan"); }));
    // A code whose room nobody else opens: the pairing waits there.
    const std::size_t from = logSize();
    scanners.last->feed({kLink});
    ASSERT_TRUE(waitUntil([&] { return roomUpgrades(from) == 1; }, 20s));
    QString room;
    for (const auto& entry : shell.relay().log())
        if (entry.kind == relay::LogEntry::Kind::Upgrade && entry.endpoint == relay::Endpoint::Room)
            room = entry.id;
    screen().click("pageBack");
    ASSERT_TRUE(waitUntil([&] { return settled(1); }));
    ASSERT_TRUE(waitUntil([&] { return !screen().find("addDeviceScreen"); }));
    // The pairing ends in the controller; nothing shows it.
    shell.relay().expireRoom(room);
    test::spinFor(200ms);
    EXPECT_EQ(navigator().depth(), 1);
    EXPECT_FALSE(screen().find("addDeviceScreen"));
    EXPECT_FALSE(scanners.last);
}

// A join link handed over by the platform asks before it pairs: it comes from outside the
// application, and pairing with it would hand the group to whatever device shows that code.
TEST_F(AddDeviceTest, AJoinLinkFromThePlatformAsksFirst) {
    auto& desk = shell.addPairedDevice("desk-mac");
    auto& tv = shell.addDevice("living-room", Shell::tv);
    const int rooms = roomUpgrades();
    auto session = tv.beginJoinDisplay();
    ASSERT_TRUE(waitUntil([&] { return roomUpgrades() == rooms + 1; }));
    // The link the application was opened with.
    native().initialLink = session.code;
    const std::size_t from = logSize();
    ASSERT_TRUE(shell.load(kPhoneApp));
    ASSERT_TRUE(waitUntil([&] { return PhoneNavigator::current() && settled(2) && shown("confirmAccept"); }));
    EXPECT_EQ(text("dialogTitle"), "Pair with this code?");
    EXPECT_EQ(text("dialogBody"), "Only pair with a code that your own TV, Mac or phone shows.");
    EXPECT_EQ(text("confirmAccept"), "Pair");
    EXPECT_EQ(text("confirmCancel"), "Cancel");
    EXPECT_EQ(screen().item("confirmAccept")->property("labelColor").value<QColor>(), QColor("#00D8FF"));
    screentest::checkScreen(screen(), "phone-link-question", {"dialogTitle", "dialogBody", "confirmAccept"});
    test::spinFor(200ms);
    EXPECT_EQ(roomUpgrades(from), 0);

    // "Cancel": the page goes, nothing was paired.
    screen().click("confirmCancel");
    ASSERT_TRUE(waitUntil([&] { return settled(1); }));
    EXPECT_EQ(roomUpgrades(from), 0);
    EXPECT_EQ(phone.devices().size(), 1u);
    EXPECT_FALSE(tv.paired());

    // What is not a join link opens nothing.
    native().openLink("https://example.com/j#v2.abc");
    native().openLink("");
    test::spinFor(100ms);
    EXPECT_EQ(navigator().depth(), 1);

    // Two links: a page each, the second over the first. Closing the question (a press outside it)
    // leaves.
    native().openLink(session.code);
    ASSERT_TRUE(waitUntil([&] { return settled(2) && shown("confirmAccept"); }));
    native().openLink(session.code);
    ASSERT_TRUE(waitUntil([&] { return settled(3) && screen().findAll("confirmAccept").size() == 2; }));
    QTest::mouseClick(screen().window(), Qt::LeftButton, Qt::NoModifier, QPoint(200, 20));
    ASSERT_TRUE(waitUntil([&] { return settled(2); }));
    EXPECT_EQ(roomUpgrades(from), 0);

    // "Pair" pairs: this phone hands its group to the TV.
    ASSERT_TRUE(waitUntil([&] { return screen().findAll("confirmAccept").size() == 1; }));
    screen().click("confirmAccept");
    ASSERT_TRUE(waitUntil([&] { return showsView("result"); }, 20s));
    EXPECT_EQ(page()->result()->outcome, JoinOutcome::granted);
    EXPECT_EQ(text("outcomeTitle"), joinSentence(*page()->result(), DeviceKind::phone).title);
    EXPECT_TRUE(text("outcomeTitle").startsWith("Paired with "));
    ASSERT_TRUE(waitUntil([&] { return tv.paired() && phone.devices().size() == 2; }, 20s));
    // The camera was never asked for on this path.
    EXPECT_EQ(native().calls.filter("camera").size(), 0);
    EXPECT_EQ(scanners.made, 0);
    (void)desk;
}

// ---- Showing a code for another phone ----

struct ShowCodeTest : AddDeviceTest {
    ShowCodeModel* model() { return screen().item("showCodeScreen")->findChild<ShowCodeModel*>(); }
    // Opens the page and waits for its code (or, when `card` is false, for its first outcome).
    void open(bool card = true) {
        loadApp();
        spawn(
            []() -> QCoro::Task<void> {
                auto pushing =
                    PhoneNavigator::current()->push(QUrl("qrc:/qt/qml/Zuvo/Phone/ShowCodeScreen.qml"));
                co_await std::move(pushing);
            }(),
            "show code");
        ASSERT_TRUE(
            waitUntil([&] { return settled(2) && shown(card ? "showCodeCard" : "showCodeResult"); }, 20s));
    }
    // The code the card draws, read back from the window's picture.
    QString drawnCode() {
        const QImage picture = screen().grab();
        const auto codes =
            readQrCodes(picture.copy(Screen::boxOf(screen().item("pairingQr")).adjusted(-14, -14, 14, 14)));
        return codes.size() == 1 ? codes[0].rawText.value_or(QString()) : QString();
    }
};

TEST_F(ShowCodeTest, AnotherPhoneScansTheDrawnCodeAndBothShowSuccess) {
    shell.addPairedDevice("desk-mac");
    open();
    EXPECT_EQ(text("pageTitle"), "Pair another phone");
    EXPECT_EQ(text("pairingCaption"), "On the other phone, open zuvo and tap Add device.");
    EXPECT_TRUE(text("pairingCountdown").startsWith("Code expires in "));
    EXPECT_FALSE(shown("showNewCode"));
    screentest::checkScreen(screen(), "phone-show-code",
                            {"pageTitle", "pairingQr", "pairingCaption", "pairingCountdown"});
    const QString code = drawnCode();
    EXPECT_EQ(code, model()->code());

    // A second phone's add-device page, fed the drawn text through its scanner.
    auto& other = shell.addDevice("pocket", Shell::phone);
    AddDeviceModel second;
    second.setController(&other);
    native().permissions["camera"] = PermissionState::granted;
    second.begin();
    ASSERT_TRUE(waitUntil([&] { return second.stage() == AddDeviceModel::Stage::scanning; }));
    scanners.last->feed({code});
    ASSERT_TRUE(waitUntil([&] { return second.stage() == AddDeviceModel::Stage::result; }, 20s));
    EXPECT_EQ(second.resultKind(), "success");
    ASSERT_TRUE(waitUntil([&] { return shown("showCodeResult"); }, 20s));
    EXPECT_EQ(text("outcomeTitle"), joinSentence(*model()->result(), DeviceKind::phone).title);
    EXPECT_TRUE(text("outcomeTitle").startsWith("Paired with "));
    EXPECT_TRUE(shown("showCodeDone"));
    EXPECT_EQ(screen().item("outcomeIcon")->property("color").value<QColor>(), QColor("#00D8FF"));
    // The outcome alone, in the middle of the page: the card it replaced takes no room.
    const QImage picture =
        screentest::checkScreen(screen(), "phone-pair-another-result", {"outcomeTitle", "showCodeDone"});
    auto* result = screen().item("showCodeResult");
    // The result's column, in the page's scrolling area.
    auto* area = result->parentItem()->parentItem()->parentItem();
    EXPECT_TRUE(screentest::centredIn(result, area, screentest::Axis::vertical));
    const QRect areaBox = Screen::boxOf(area);
    EXPECT_TRUE(screentest::centredIn(screentest::drawnBox(picture, areaBox, QColor("#0B1230")), areaBox,
                                      screentest::Axis::both, 10));
    screen().click("showCodeDone");
    ASSERT_TRUE(waitUntil([&] { return settled(1); }));
}

TEST_F(ShowCodeTest, AFailedRunOffersANewCodeAndLeavingCancels) {
    shell.addPairedDevice("desk-mac");
    // The relay refuses the first room.
    shell.relay().forceResponse("/j/", 503, "busy");
    open(false);
    EXPECT_EQ(text("outcomeTitle"), "Pairing failed");
    EXPECT_EQ(screen().item("outcomeIcon")->property("color").value<QColor>(), QColor("#FFB454"));
    EXPECT_EQ(screen().item("showCodeAgain")->property("label").toString(), "Show a new code");
    screen().click("showCodeAgain");
    ASSERT_TRUE(waitUntil([&] { return shown("showCodeCard") && model()->mode() == "code"; }, 20s));

    // Leaving the page cancels the run: the relay sees the room socket close, and no result shows.
    const std::size_t from = logSize();
    ASSERT_TRUE(waitUntil([&] { return roomUpgrades() >= 1; }, 20s));
    screen().click("pageBack");
    ASSERT_TRUE(waitUntil([&] { return settled(1); }));
    const auto closed = [&] {
        const auto log = shell.relay().log();
        for (std::size_t i = from; i < log.size(); ++i)
            if (log[i].kind == relay::LogEntry::Kind::Close && log[i].endpoint == relay::Endpoint::Room)
                return true;
        return false;
    };
    EXPECT_TRUE(waitUntil(closed, 20s));
    test::spinFor(100ms);
    EXPECT_FALSE(screen().find("showCodeScreen"));
}

TEST_F(ShowCodeTest, AfterTheCodesLifeANewCodeWithAFreshCountdown) {
    screentest::Timings timings;
    ManualClock clock;
    uiTiming().clock = clock.clock();
    uiTiming().qrTick = 20ms;
    shell.addPairedDevice("desk-mac");
    open();
    const QString first = model()->code();
    EXPECT_FALSE(shown("showNewCode"));
    clock.advance(std::chrono::milliseconds(uiTiming().codeLife) + 1s);
    ASSERT_TRUE(waitUntil([&] { return shown("showNewCode"); }));
    EXPECT_EQ(text("pairingCountdown"), "This code expired");
    screen().click("showNewCode");
    ASSERT_TRUE(waitUntil(
        [&] { return model()->code() != first && shown("showCodeCard") && !shown("showNewCode"); }, 20s));
    EXPECT_EQ(text("pairingCountdown"), "Code expires in 10:00");
    EXPECT_EQ(drawnCode(), model()->code());
}

} // namespace
} // namespace zuvo
