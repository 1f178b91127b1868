/*
 * Backs the settings page: the model exposes the state of the shell, the controller and the update
 * checker, and forwards the page's actions to them. setUi() must supply the shell state first; the
 * controller and the checker are reached through it, and without it the getters return empty or
 * false values. Most getters read their source on each call, and the changed signals of all three
 * sources are passed on as the model's own, so the page reads again. Actions that take time are
 * coroutines handed to spawn(), with resetting and deleting the group placed behind a confirmation
 * dialog.
 */
#include "zuvo/ui/mac/settings.h"

#include "zuvo/app/delivery.h"
#include "zuvo/app/log.h"
#include "zuvo/ui/links/rename_dialog.h"
#include "zuvo/ui/mac/mac_app.h"
#include "zuvo/ui/widgets/dialogs.h"
#include "zuvo/ui/widgets/theme.h"

namespace zuvo {

namespace {

// Leaving the group outlives the page: the root closes it once the group is gone, so only the
// controller and the shell state are held, weakly.
QCoro::Task<void> resetAfterConfirm(QPointer<QQuickItem> context, QPointer<MacUi> ui) {
    auto asking =
        confirmAction(context, QStringLiteral("Reset this Mac?"),
                      QStringLiteral("This Mac forgets its pairing, and your other devices keep working."),
                      QStringLiteral("Reset"));
    const bool confirmed = co_await std::move(asking);
    // The shell state can disappear while the dialog is open, so it is tested together with the
    // answer.
    if (!confirmed || !ui) co_return;
    QPointer<ZuvoController> controller(&ui->controller());
    auto resetting = controller->resetThisDevice();
    co_await std::move(resetting);
    // Tested again, because the reset is another wait during which the shell state may go.
    if (ui && ui->noticeFn()) ui->noticeFn()(QStringLiteral("This Mac is no longer paired."), false);
}

// Works like the reset above, but the notice depends on the result: true means every device is
// unpaired already, false that the others follow when they next connect.
QCoro::Task<void> deleteAfterConfirm(QPointer<QQuickItem> context, QPointer<MacUi> ui) {
    auto asking = confirmAction(
        context, QStringLiteral("Delete group on all devices?"),
        QStringLiteral("Every device, including this Mac, is unpaired and has to be paired again."),
        QStringLiteral("Delete"));
    const bool confirmed = co_await std::move(asking);
    if (!confirmed || !ui) co_return;
    auto deleting = ui->controller().deleteGroupEverywhere();
    const bool everywhere = co_await std::move(deleting);
    // The deletion has run by this point; losing the shell state now costs only the notice.
    if (!ui || !ui->noticeFn()) co_return;
    ui->noticeFn()(everywhere
                       ? QStringLiteral("All devices are unpaired.")
                       : QStringLiteral("This Mac is unpaired. Others unpair the next time they connect."),
                   false);
}

} // namespace

QCoro::Task<bool> confirmAction(QQuickItem* context, QString title, QString text, QString action) {
    auto asking = askInDialog(context, {QStringLiteral("Zuvo.Mac"), QStringLiteral("ConfirmAction")},
                              new DialogAnswer(title, text, action));
    const auto answer = co_await std::move(asking);
    // A dialog that ends without an answer counts as a refusal.
    co_return answer && answer->toBool();
}

// Maps the checker's phase to subtitle, colour and busy flag. A version of "1.4.0" in the
// available phase gives "zuvo 1.4.0 is available." in cyan. The checker's own error text, when it
// has one, replaces the standard sentence for needsPairing and failed.
UpdateRowFace updateRowFace(const UpdateChecker& checker) {
    switch (checker.phase()) {
    case UpdatePhase::idle:
        return {QStringLiteral("Click to check now"), {}, false};
    // These three phases look the same to the user, and they are the ones in which
    // checkForUpdates() does nothing.
    case UpdatePhase::checking:
    case UpdatePhase::downloading:
    case UpdatePhase::installing:
        return {QStringLiteral("Checking"), {}, true};
    case UpdatePhase::upToDate:
        return {QStringLiteral("zuvo is up to date."), {}, false};
    case UpdatePhase::available:
        return {QStringLiteral("zuvo ") + checker.version() + QStringLiteral(" is available."),
                QStringLiteral("cyan"), false};
    case UpdatePhase::needsPairing:
        return {
            checker.err().value_or(QStringLiteral("Pair this device to get updates in the app.")), {}, false};
    // Leaves the switch for the shared return below, which also covers a value outside the listed
    // phases.
    case UpdatePhase::failed:
        break;
    }
    return {checker.err().value_or(QStringLiteral("Could not check for updates.")), QStringLiteral("warning"),
            false};
}

// ---- Model ----

MacSettingsModel::MacSettingsModel(QObject* parent) : QObject(parent) {}

void MacSettingsModel::setUi(MacUi* ui) {
    if (m_ui == ui) return;
    // All three old sources are disconnected, or a controller or checker that outlives its shell
    // state would keep triggering this model. Each pointer may be null on its own.
    for (QObject* watched : {static_cast<QObject*>(m_ui.data()), static_cast<QObject*>(m_controller.data()),
                             static_cast<QObject*>(m_checker.data())}) {
        if (watched) disconnect(watched, nullptr, this, nullptr);
    }
    m_ui = ui;
    m_controller = ui ? &ui->controller() : nullptr;
    // The checker is optional; without one hasUpdateChecker() is false and the update texts stay
    // empty.
    m_checker = m_controller ? m_controller->environment().updateChecker.get() : nullptr;
    if (m_ui) connect(m_ui, &MacUi::changed, this, &MacSettingsModel::changed);
    if (m_controller) connect(m_controller, &ZuvoController::changed, this, &MacSettingsModel::changed);
    if (m_checker) connect(m_checker, &UpdateChecker::changed, this, &MacSettingsModel::changed);
    Q_EMIT changed();
}

// Depends on m_ui as well, so once the shell state is gone the controller counts as gone too, even
// if the object still exists. checker() follows the same rule.
ZuvoController* MacSettingsModel::controller() const {
    return m_ui ? m_controller.data() : nullptr;
}

UpdateChecker* MacSettingsModel::checker() const {
    return m_ui ? m_checker.data() : nullptr;
}

// Points into the value held behind the shell state, so use it within the call and do not store
// it. Null means there is no shell state or no folder known yet.
const ReceiveFolder* MacSettingsModel::folder() const {
    return m_ui && m_ui->receiveFolder() ? &*m_ui->receiveFolder() : nullptr;
}

QString MacSettingsModel::ownName() const {
    auto* c = controller();
    // hasNode() is tested before self() is read; paired() and devices() keep the same order.
    return c && c->hasNode() ? c->self().name : QString();
}

bool MacSettingsModel::paired() const {
    auto* c = controller();
    return c && c->hasNode() && c->paired();
}

bool MacSettingsModel::hasAgent() const {
    return m_ui && m_ui->agent();
}

bool MacSettingsModel::launchAtLogin() const {
    return m_ui && m_ui->launchAtLogin();
}

bool MacSettingsModel::directTransfer() const {
    auto* c = controller();
    return c && c->directTransfer();
}

// Builds a snapshot for the page, with the accept switch looked up per device by its identifier.
// Without a node the list is empty.
QVariantList MacSettingsModel::devices() const {
    QVariantList list;
    auto* c = controller();
    if (!c || !c->hasNode()) return list;
    for (const auto& entry : c->devices()) {
        list << QVariantMap{{QStringLiteral("id"), entry.device.id},
                            {QStringLiteral("name"), entry.device.name},
                            {QStringLiteral("icon"), deviceKindIcon(entry.device.kind)},
                            {QStringLiteral("accept"), c->acceptsAutomatically(entry.device.id)}};
    }
    return list;
}

QString MacSettingsModel::folderLabel() const {
    return folder() ? folder()->label : QString();
}

QString MacSettingsModel::folderProblem() const {
    const auto* f = folder();
    if (!f || !f->problem) return {};
    return QStringLiteral("Not available right now. Files go to ") + f->fallbackLabel.value_or(QString()) +
           QStringLiteral(" until it is back.");
}

bool MacSettingsModel::folderOverride() const {
    return folder() && folder()->isOverride;
}

// An override locks the folder, so neither choosing nor resetting is offered. Otherwise choosing
// is possible, and canUseDefault() adds the reset only when the current folder is not already the
// default.
bool MacSettingsModel::canChooseFolder() const {
    return folder() && !folder()->isOverride;
}

bool MacSettingsModel::canUseDefault() const {
    return folder() && !folder()->isDefault && !folder()->isOverride;
}

bool MacSettingsModel::receivedPopup() const {
    return m_ui && m_ui->receivedPopup();
}

QString MacSettingsModel::versionText() const {
    auto* c = controller();
    if (!c) return {};
    const auto& env = c->environment();
    // Version "1.2.0" with build 34 reads "1.2.0 (34)".
    return env.version + QStringLiteral(" (") + QString::number(env.buildNumber) + QLatin1Char(')');
}

bool MacSettingsModel::hasUpdateChecker() const {
    return checker() != nullptr;
}

// Subtitle, colour and busy flag are each derived afresh from the same face, so they agree as long
// as the phase does not change between reads.
QString MacSettingsModel::updateSubtitle() const {
    return checker() ? updateRowFace(*checker()).subtitle : QString();
}

QString MacSettingsModel::updateColor() const {
    return checker() ? updateRowFace(*checker()).color : QString();
}

bool MacSettingsModel::updateBusy() const {
    return checker() && updateRowFace(*checker()).busy;
}

QString MacSettingsModel::downloadSubtitle() const {
    auto* c = controller();
    return c ? QStringLiteral("Opens ") + getAppAddress(c->environment().relayUri) : QString();
}

// The same address as in the subtitle, with the scheme added so that it can be opened.
QString MacSettingsModel::downloadAddress() const {
    auto* c = controller();
    return c ? QStringLiteral("https://") + getAppAddress(c->environment().relayUri) : QString();
}

// Nothing is stored in the model: the setters start a task, and the getters go on reporting what
// the shell state or controller holds.
void MacSettingsModel::setLaunchAtLogin(bool on) {
    if (m_ui) spawn(m_ui->setLaunchAtLogin(on), "launch at login");
}

void MacSettingsModel::setDirectTransfer(bool on) {
    if (auto* c = controller()) spawn(c->setDirectTransfer(on), "direct transfer");
}

void MacSettingsModel::setAcceptAutomatically(const QString& deviceId, bool on) {
    if (auto* c = controller()) spawn(c->setAcceptAutomatically(deviceId, on), "accept automatically");
}

void MacSettingsModel::refreshReceiveFolder() {
    if (m_ui) spawn(m_ui->refreshReceiveFolder(), "receive folder");
}

void MacSettingsModel::chooseReceiveFolder() {
    // The condition is tested here too, so an overridden folder stays as it is even if the page
    // calls this directly. It also guarantees that m_ui is set.
    if (canChooseFolder()) spawn(m_ui->chooseReceiveFolder(), "choose receive folder");
}

void MacSettingsModel::useDefaultFolder() {
    // No value stands for the default folder.
    if (canUseDefault()) spawn(m_ui->setReceiveFolder(std::nullopt), "default receive folder");
}

void MacSettingsModel::setReceivedPopup(bool on) {
    if (m_ui) spawn(m_ui->setReceivedPopup(on), "received popup");
}

void MacSettingsModel::checkForUpdates() {
    // The busy test keeps a second click from starting another check while one is under way.
    if (auto* checker = this->checker(); checker && !updateRowFace(*checker).busy)
        spawn(checker->check(), "update check");
}

void MacSettingsModel::openDownloadPage() {
    if (!controller()) return;
    const auto& opener = macAppPlatform().opener;
    if (!opener) return;
    const QStringList arguments{downloadAddress()};
    // The runner and arguments are passed as parameters, not captured: parameters are kept in the
    // coroutine's frame, whereas captures would be lost with the lambda when this method returns.
    auto opening = [](ProcessRunner run, QStringList args) -> QCoro::Task<void> {
        auto running = run(openCommand(), args);
        const int code = co_await std::move(running);
        qCDebug(lcApp) << "download page opener ended with" << code;
    };
    spawn(opening(opener, arguments), "open download page");
}

void MacSettingsModel::rename(QQuickItem* context) {
    spawn(renameDevice(context, controller(), QStringLiteral("Rename this Mac")), "rename");
}

void MacSettingsModel::confirmReset(QQuickItem* context) {
    // The task receives its own weak pointers and never touches the model, so the page may close
    // while the dialog or the reset is pending. confirmDelete() does the same.
    spawn(resetAfterConfirm(context, m_ui), "reset");
}

void MacSettingsModel::confirmDelete(QQuickItem* context) {
    spawn(deleteAfterConfirm(context, m_ui), "delete group");
}

void MacSettingsModel::quit() {
    if (m_ui) spawn(m_ui->quit(), "quit");
}

} // namespace zuvo
