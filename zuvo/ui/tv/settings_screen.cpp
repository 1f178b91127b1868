/*
 * Gives the settings page its texts from the controller and runs the two actions that unpair
 * devices. The getters read the controller on every call, so passing on its changed signal is
 * enough to refresh the page. Both actions go through runConfirmed(), which asks, checks again
 * that it may run, and holds busy while the controller works.
 */
#include "zuvo/ui/tv/settings_screen.h"

#include "zuvo/app/log.h"
#include "zuvo/ui/tv/confirm.h"
#include "zuvo/ui/tv/overlay.h"

namespace zuvo {

TvSettingsModel::TvSettingsModel(QObject* parent) : QObject(parent) {}

void TvSettingsModel::setController(ZuvoController* controller) {
    if (m_controller == controller) return;
    // Cuts every connection from the former controller, so its later changes no longer refresh
    // this page.
    if (m_controller) disconnect(m_controller, nullptr, this, nullptr);
    m_controller = controller;
    if (m_controller) connect(m_controller, &ZuvoController::changed, this, &TvSettingsModel::changed);
    Q_EMIT changed();
}

QString TvSettingsModel::name() const {
    // self() is read only once there is a node; until then the name is empty.
    return m_controller && m_controller->hasNode() ? m_controller->self().name : QString();
}

QString TvSettingsModel::versionText() const {
    if (!m_controller) return {};
    const auto& env = m_controller->environment();
    // Version 1.2.0 with build number 34 reads "zuvo 1.2.0 (34)".
    return QStringLiteral("zuvo ") + env.version + QStringLiteral(" (") + QString::number(env.buildNumber) +
           QLatin1Char(')');
}

UpdateChecker* TvSettingsModel::checker() const {
    return m_controller ? m_controller->environment().updateChecker.get() : nullptr;
}

void TvSettingsModel::setBusy(bool busy) {
    if (m_busy == busy) return;
    m_busy = busy;
    Q_EMIT busyChanged();
}

void TvSettingsModel::reset(QQuickItem* context) {
    // Busy is set only after the confirmation, so this does not stop a second question while the
    // first is open; runConfirmed() checks again for that case.
    if (m_busy) return;
    spawn(runConfirmed(this, context, QStringLiteral("Reset this TV?"),
                       QStringLiteral("This TV forgets its pairing, and your other devices keep working."),
                       QStringLiteral("Reset this TV"), true),
          "reset");
}

void TvSettingsModel::deleteGroup(QQuickItem* context) {
    if (m_busy) return;
    spawn(runConfirmed(
              this, context, QStringLiteral("Delete group on all devices?"),
              QStringLiteral("Every device, including this TV, is unpaired and has to be paired again."),
              QStringLiteral("Delete group"), false),
          "delete group");
}

// Static, with guarded pointers and strings by value, because the coroutine can outlive the model
// and the page while it is suspended.
QCoro::Task<void> TvSettingsModel::runConfirmed(QPointer<TvSettingsModel> self, QPointer<QQuickItem> context,
                                                QString title, QString body, QString confirmLabel,
                                                bool reset) {
    auto asking = confirmTv(context, std::move(body), std::move(confirmLabel), std::move(title));
    const bool confirmed = co_await std::move(asking);
    // Anything may have changed while the question was open: the model, page or controller may be
    // gone, or another action may have started.
    if (!confirmed || !self || !tvMounted(context) || !self->m_controller || self->m_busy) co_return;
    QPointer<ZuvoController> controller = self->m_controller;
    self->setBusy(true);
    try {
        if (reset) {
            auto resetting = controller->resetThisDevice();
            co_await std::move(resetting);
        } else {
            // Whether the relay confirmed is not shown: the TV is unpaired either way.
            auto deleting = controller->deleteGroupEverywhere();
            co_await std::move(deleting);
        }
    } catch (const std::exception& e) {
        // A failure ends in the log, so the code after the try block still runs and busy can be
        // cleared.
        qCWarning(lcApp) << (reset ? "reset:" : "delete group:") << e.what();
    }
    if (self && tvMounted(context)) self->setBusy(false);
}

} // namespace zuvo
