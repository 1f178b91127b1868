/*
 * Runs pairing as a small state machine: begin() leads to the question about a link or to the
 * camera permission, and scanning, pairing and the result follow. The stage, the hint and the
 * result reach QML through the one changed signal. Steps that wait are coroutines holding the
 * model as a QPointer, and they test it after a wait before touching it again, since the page can
 * go meanwhile. Exceptions from the camera check, the pairing, the reset and the notification
 * question are logged, and the flow goes on to its next step.
 */
#include "zuvo/ui/phone/add_device.h"

#include <QQmlEngine>

#include "zuvo/app/log.h"
#include "zuvo/app/messages.h"
#include "zuvo/ui/phone/navigator.h"
#include "zuvo/ui/phone/received_sheet.h"
#include "zuvo/ui/widgets/join_run.h"
#include "zuvo/ui/widgets/timing.h"

namespace zuvo {

const QString AddDeviceModel::kScanInstruction =
    QStringLiteral("Point the camera at the code on your TV or Mac.");
const QString AddDeviceModel::kForeignCode =
    QStringLiteral("That is not a zuvo code. Scan the code on your TV or Mac.");
const QString AddDeviceModel::kScanAgainHint =
    QStringLiteral("Now scan the code again. If it expired, show a new one.");
const QString AddDeviceModel::kCameraFailed =
    QStringLiteral("The camera could not start. Close other camera apps and try again.");

namespace {
const QString kAskedNotifications = QStringLiteral("askedNotifications");
} // namespace

AddDeviceModel::AddDeviceModel(QObject* parent) : QObject(parent) {}

AddDeviceModel::~AddDeviceModel() {
    // The scanner's capture callback holds a bare `this`, so the scanner is disposed of while the
    // members that callback reaches still exist.
    if (m_scanner) m_scanner->dispose();
}

void AddDeviceModel::setController(ZuvoController* controller) {
    if (m_controller == controller) return;
    m_controller = controller;
    Q_EMIT changed();
}

void AddDeviceModel::setPage(QQuickItem* page) {
    if (m_page == page) return;
    m_page = page;
    Q_EMIT changed();
}

// Only begin() acts on the link: one set after it changes the property but starts no pairing.
void AddDeviceModel::setLink(const QString& link) {
    if (m_link == link) return;
    m_link = link;
    Q_EMIT changed();
}

QString AddDeviceModel::stageName() const {
    switch (m_stage) {
    case Stage::checking:
        return QStringLiteral("checking");
    case Stage::permission:
        return QStringLiteral("permission");
    case Stage::blocked:
        return QStringLiteral("blocked");
    case Stage::scanning:
        return QStringLiteral("scanning");
    case Stage::pairing:
        return QStringLiteral("pairing");
    case Stage::result:
        return QStringLiteral("result");
    }
    return {};
}

// The keys differ from those of stageName(): permission gives "perm", scanning gives "scan", and
// checking gives an empty string.
QString AddDeviceModel::view() const {
    switch (m_stage) {
    case Stage::checking:
        return {};
    case Stage::permission:
        return QStringLiteral("perm");
    case Stage::blocked:
        return QStringLiteral("blocked");
    case Stage::scanning:
        return QStringLiteral("scan");
    case Stage::pairing:
        return QStringLiteral("pairing");
    case Stage::result:
        return QStringLiteral("result");
    }
    return {};
}

QString AddDeviceModel::scanLine() const {
    return m_hint.isEmpty() ? kScanInstruction : m_hint;
}

// An outcome that isPaired() does not accept and that has no case here shows as "failed", which is
// also what a value added to JoinOutcome would get.
QString AddDeviceModel::resultKind() const {
    if (!m_result) return {};
    const auto outcome = m_result->outcome;
    if (isPaired(outcome)) return QStringLiteral("success");
    if (outcome == JoinOutcome::conflict) return QStringLiteral("conflict");
    if (outcome == JoinOutcome::expired || outcome == JoinOutcome::cancelled) return QStringLiteral("again");
    return QStringLiteral("failed");
}

// Title and body come from two separate joinSentence() calls, so their arguments have to stay the
// same for both texts to belong to one sentence.
QString AddDeviceModel::resultTitle() const {
    return m_result ? joinSentence(*m_result, DeviceKind::phone).title : QString();
}

QString AddDeviceModel::resultBody() const {
    return m_result ? joinSentence(*m_result, DeviceKind::phone).body : QString();
}

int AddDeviceModel::fadeMs() const {
    return int(uiTiming().stageFade.count());
}

// Looks at `native` on each call, so a bridge set after construction is used from the next step
// on.
std::shared_ptr<ZuvoNative> AddDeviceModel::bridge() const {
    return native ? native : ZuvoNative::instance();
}

void AddDeviceModel::setStage(Stage stage) {
    m_stage = stage;
    Q_EMIT changed();
}

// Nothing of `this` is touched after the wait, and it should stay so: the model can be destroyed
// while the question is open, and only the callers hold a QPointer to notice it.
QCoro::Task<bool> AddDeviceModel::question(Question asked) {
    if (ask) {
        auto asking = ask(std::move(asked));
        co_return co_await std::move(asking);
    }
    auto asking =
        confirmAction(m_page, asked.title, asked.body, asked.confirm, asked.cancel, asked.destructive);
    co_return co_await std::move(asking);
}

void AddDeviceModel::begin() {
    if (m_begun) return;
    // Set before anything starts, so a second call cannot put up another question or run another
    // camera check.
    m_begun = true;
    if (!m_link.isEmpty())
        spawn(confirmLinkOf(this, m_link), "pair with a link");
    else
        checkCamera();
}

// A link handed over by the platform comes from outside the application (a message, a web page):
// pairing with it hands this phone's group to whatever device shows that code, or joins the phone to
// it. It pairs only once the user said so; the camera is not needed for it.
QCoro::Task<void> AddDeviceModel::confirmLinkOf(QPointer<AddDeviceModel> self, QString link) {
    Question linkQuestion;
    linkQuestion.title = QStringLiteral("Pair with this code?");
    linkQuestion.body = QStringLiteral("Only pair with a code that your own TV, Mac or phone shows.");
    linkQuestion.confirm = QStringLiteral("Pair");
    auto asking = self->question(std::move(linkQuestion));
    const bool yes = co_await std::move(asking);
    if (!self) co_return;
    // A refusal closes the page instead of falling back to the camera.
    if (yes)
        self->pair(link);
    else
        self->close();
}

void AddDeviceModel::checkCamera() {
    spawn(cameraOf(this, false), "camera check");
}

void AddDeviceModel::askCamera() {
    spawn(cameraOf(this, true), "camera request");
}

// The stage stays as it was until the bridge answers: "checking" on the first run, or the result
// when a reset was asked for from there.
QCoro::Task<void> AddDeviceModel::cameraOf(QPointer<AddDeviceModel> self, bool askUser) {
    auto platform = self->bridge();
    // A platform that cannot tell counts as not granted: the page then offers to ask.
    PermissionState state = PermissionState::denied;
    try {
        auto reading =
            askUser ? platform->ask(QStringLiteral("camera")) : platform->perm(QStringLiteral("camera"));
        state = co_await std::move(reading);
    } catch (const std::exception& e) {
        qCInfo(lcApp) << "camera permission unknown:" << e.what();
    }
    if (!self) co_return;
    // Blocked counts only as the answer to a request. If a mere reading says blocked, the page
    // goes to the permission stage, and only when askCamera() gets blocked as well does it move to
    // the blocked stage.
    if (state == PermissionState::granted)
        self->startScanning();
    else if (state == PermissionState::blocked && askUser)
        self->setStage(Stage::blocked);
    else
        self->setStage(Stage::permission);
}

void AddDeviceModel::openSettings() {
    // The bridge is passed as a parameter, not captured: a parameter is copied into the
    // coroutine's frame, while a capture would live in the temporary lambda and be gone after the
    // first suspension.
    spawn(
        [](std::shared_ptr<ZuvoNative> platform) -> QCoro::Task<void> {
            auto opening = platform->openSettings();
            co_await std::move(opening);
        }(bridge()),
        "open settings");
}

// Can run again after a reset: the scanner is created and connected only the first time, then
// reused. m_hint is left alone here, because the text set by resetOf() has to last until the
// scanning view shows it.
void AddDeviceModel::startScanning() {
    if (!m_scanner) {
        m_scanner = CodeScanner::create();
        // The page's picture reads it; the page never owns it.
        QQmlEngine::setObjectOwnership(m_scanner.get(), QQmlEngine::CppOwnership);
        m_scanner->onCapture = [this](const CodeScanner::Capture& capture) { onDetect(capture); };
        connect(m_scanner.get(), &CodeScanner::couldNotStartChanged, this, &AddDeviceModel::changed);
    }
    // The stage changes before start(), since onDetect() ignores captures in other stages. It is
    // assigned directly so that the stage and the cleared result go out in one signal.
    m_stage = Stage::scanning;
    m_result.reset();
    Q_EMIT changed();
    m_scanner->start();
}

void AddDeviceModel::onDetect(const CodeScanner::Capture& capture) {
    // pair() leaves the scanning stage at once, so the same code seen again in a later capture
    // does not start a second pairing.
    if (m_stage != Stage::scanning) return;
    for (const auto& code : capture) {
        if (!code.rawText) continue;
        if (ZuvoNode::isJoinPayload(*code.rawText)) {
            pair(*code.rawText);
            return;
        }
        // The loop goes on after a foreign code. With a foreign code first and a join code second
        // in one capture, the hint is set, then pair() clears it and the pairing starts.
        m_hint = kForeignCode;
        Q_EMIT changed();
    }
}

void AddDeviceModel::pair(const QString& text) {
    m_stage = Stage::pairing;
    m_hint.clear();
    Q_EMIT changed();
    // A pairing that began with a link has no scanner, as the camera was not started for it.
    if (m_scanner) m_scanner->stop();
    spawn(pairOf(this, text), "pairing");
}

// An exception becomes a failed result, so it does not leave the page in the pairing stage.
QCoro::Task<void> AddDeviceModel::pairOf(QPointer<AddDeviceModel> self, QString text) {
    JoinResult result;
    result.outcome = JoinOutcome::failed;
    result.detail = QStringLiteral("bad_message");
    // A pairing left running when the page goes keeps running in the controller; its result is then
    // not shown.
    QPointer<ZuvoController> controller = self->m_controller;
    try {
        if (!controller) throw StateError(QStringLiteral("no controller"));
        auto joining = controller->joinFromScan(text);
        result = co_await std::move(joining);
    } catch (const std::exception& e) {
        qCInfo(lcApp) << "pairing failed:" << e.what();
        result = JoinResult{JoinOutcome::failed, std::nullopt, QStringLiteral("bad_message"), false};
    }
    if (!self) co_return;
    // Stored before setStage(), whose signal makes QML read the result getters.
    self->m_result = result;
    self->setStage(Stage::result);
}

void AddDeviceModel::resetAndRescan() {
    spawn(resetOf(this), "reset and scan");
}

QCoro::Task<void> AddDeviceModel::resetOf(QPointer<AddDeviceModel> self) {
    Question resetQuestion;
    resetQuestion.title = QStringLiteral("Reset this phone?");
    resetQuestion.body =
        QStringLiteral("This phone forgets its pairing, and your other devices keep working.");
    resetQuestion.confirm = QStringLiteral("Reset");
    resetQuestion.destructive = true;
    auto asking = self->question(std::move(resetQuestion));
    const bool yes = co_await std::move(asking);
    // Answering no leaves the stage and the shown result as they were.
    if (!yes || !self) co_return;
    self->m_resetting = true;
    Q_EMIT self->changed();
    QPointer<ZuvoController> controller = self->m_controller;
    try {
        if (controller) {
            auto resetting = controller->resetThisDevice();
            co_await std::move(resetting);
        }
    } catch (const std::exception& e) {
        qCWarning(lcApp) << "reset failed:" << e.what();
    }
    if (!self) co_return;
    // Reached after a failed reset too, so the flag does not stay set.
    self->m_resetting = false;
    // Has to be set before the camera check: scanLine() then shows it in place of the usual
    // instruction until a foreign code replaces it or pair() clears it.
    self->m_hint = kScanAgainHint;
    Q_EMIT self->changed();
    self->checkCamera();
}

void AddDeviceModel::done() {
    spawn(doneOf(this), "pairing done");
}

// Leaves the page, but after a successful pairing may first ask about notifications. Whether it
// paired is read up front, because the model may be gone after the first wait.
QCoro::Task<void> AddDeviceModel::doneOf(QPointer<AddDeviceModel> self) {
    const bool paired = self->m_result && isPaired(self->m_result->outcome);
    QPointer<ZuvoController> controller = self->m_controller;
    auto platform = self->bridge();
    try {
        // Starts as true, so without a pairing or a controller the whole question is skipped.
        bool asked = true;
        if (paired && controller) {
            auto reading = controller->flag(kAskedNotifications);
            asked = co_await std::move(reading);
        }
        // The controller is tested again because it may have gone while the flag was read.
        if (paired && !asked && controller) {
            // Set before asking, so the question comes at most once.
            auto setting = controller->setFlag(kAskedNotifications);
            co_await std::move(setting);
            auto checking = platform->perm(QStringLiteral("notifications"));
            const auto state = co_await std::move(checking);
            // With the permission already granted nothing is asked, yet the flag stays set, just
            // as it does after "Not now".
            if (state != PermissionState::granted && self) {
                Question notifications;
                notifications.title = QStringLiteral("Allow notifications?");
                notifications.body = QStringLiteral("zuvo uses them to tell you when files arrive.");
                notifications.confirm = QStringLiteral("Allow");
                notifications.cancel = QStringLiteral("Not now");
                auto asking = self->question(std::move(notifications));
                const bool allow = co_await std::move(asking);
                if (allow) {
                    auto requesting = platform->ask(QStringLiteral("notifications"));
                    co_await std::move(requesting);
                }
            }
        }
    } catch (const std::exception& e) {
        qCInfo(lcApp) << "notification question failed:" << e.what();
    }
    // Comes after any answer and after an exception, so leaving does not depend on how the
    // notification question went.
    if (self) self->close();
}

void AddDeviceModel::close() {
    if (leave) {
        leave();
        return;
    }
    auto* navigator = PhoneNavigator::current();
    if (!navigator || !m_page) return;
    // pop() is called only for the page on top, as it would otherwise take away the page that
    // covers this one.
    if (navigator->currentItem() == m_page)
        navigator->pop();
    else
        // Another page was pushed over this one meanwhile: this one goes when it is on top again.
        m_leaving = true;
}

// Finishes a close() that was put off while another page covered this one. Without m_leaving,
// coming back to the page leaves it open.
void AddDeviceModel::activated() {
    if (m_leaving) close();
}

} // namespace zuvo
