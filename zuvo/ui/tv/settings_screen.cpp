#include "zuvo/ui/tv/settings_screen.h"

#include <cmath>

#include "zuvo/app/log.h"
#include "zuvo/ui/tv/overlay.h"

namespace zuvo {

// ---- Confirmation ----

void TvConfirmModel::answer(bool yes) {
    m_answer = yes;
    Q_EMIT closeRequested();
}

QCoro::Task<bool> confirmTv(QPointer<QQuickItem> context, QString body, QString confirmLabel, QString title) {
    if (!tvMounted(context)) co_return false;
    auto model = std::make_unique<TvConfirmModel>(std::move(title), std::move(body), std::move(confirmLabel));
    auto showing = showTvOverlay(context, tvQml("TvConfirm.qml"), model.get(), QStringLiteral("confirm"));
    co_await std::move(showing);
    co_return model->answer();
}

// ---- Release caption and button ----

UpdateLineFace updateLineFace(UpdatePhase phase, const QString& version, const std::optional<QString>& err) {
    switch (phase) {
    case UpdatePhase::idle:
    case UpdatePhase::checking:
        return {};
    case UpdatePhase::upToDate:
        return {QStringLiteral("zuvo is up to date."), false};
    case UpdatePhase::available:
        if (err) return {*err, true};
        return {QStringLiteral("zuvo ") + version + QStringLiteral(" is available."), false};
    case UpdatePhase::downloading:
        return {QStringLiteral("Downloading the update."), false};
    case UpdatePhase::installing:
        return {QStringLiteral("Opening the installer."), false};
    case UpdatePhase::needsPairing:
        return {err.value_or(QStringLiteral("Pair this device to get updates in the app.")), false};
    case UpdatePhase::failed:
        break;
    }
    return {err.value_or(QStringLiteral("Could not check for updates.")), true};
}

UpdateButtonFace updateButtonFace(UpdatePhase phase, double progress) {
    using Press = UpdateButtonFace::Press;
    const QString update = QStringLiteral("update");
    const QString check = QStringLiteral("check");
    switch (phase) {
    case UpdatePhase::available:
        return {update,        QStringLiteral("Update"), QStringLiteral("system_update"), true, false,
                Press::install};
    case UpdatePhase::installing:
        return {update, QStringLiteral("Update"), QStringLiteral("system_update"), true, true, Press::none};
    case UpdatePhase::downloading: {
        // Halves go away from zero: 12.5 % reads 13 %.
        const long percent = std::lround(progress * 100);
        return {update, QStringLiteral("Downloading %1%").arg(percent), {}, true, true, Press::none};
    }
    case UpdatePhase::checking:
        return {check,      QStringLiteral("Checking for updates"), QStringLiteral("refresh"), false, true,
                Press::none};
    default:
        break;
    }
    return {check,       QStringLiteral("Check for updates"), QStringLiteral("refresh"), false, false,
            Press::check};
}

TvUpdateModel::TvUpdateModel(QObject* parent) : QObject(parent) {}

void TvUpdateModel::setChecker(UpdateChecker* checker) {
    if (m_checker == checker) return;
    if (m_checker) disconnect(m_checker, nullptr, this, nullptr);
    m_checker = checker;
    if (m_checker) connect(m_checker, &UpdateChecker::changed, this, &TvUpdateModel::changed);
    Q_EMIT changed();
}

UpdateLineFace TvUpdateModel::line() const {
    if (!m_checker) return {};
    return updateLineFace(m_checker->phase(), m_checker->version(), m_checker->err());
}

UpdateButtonFace TvUpdateModel::button() const {
    if (!m_checker) return {};
    return updateButtonFace(m_checker->phase(), m_checker->progress());
}

void TvUpdateModel::press() {
    if (!m_checker) return;
    switch (button().press) {
    case UpdateButtonFace::Press::install:
        spawn(m_checker->downloadAndInstall(), "update install");
        break;
    case UpdateButtonFace::Press::check:
        spawn(m_checker->check(), "update check");
        break;
    case UpdateButtonFace::Press::none:
        break;
    }
}

// ---- Settings page ----

TvSettingsModel::TvSettingsModel(QObject* parent) : QObject(parent) {}

void TvSettingsModel::setController(ZuvoController* controller) {
    if (m_controller == controller) return;
    if (m_controller) disconnect(m_controller, nullptr, this, nullptr);
    m_controller = controller;
    if (m_controller) connect(m_controller, &ZuvoController::changed, this, &TvSettingsModel::changed);
    Q_EMIT changed();
}

QString TvSettingsModel::name() const {
    return m_controller && m_controller->hasNode() ? m_controller->self().name : QString();
}

QString TvSettingsModel::versionText() const {
    if (!m_controller) return {};
    const auto& env = m_controller->environment();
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

QCoro::Task<void> TvSettingsModel::runConfirmed(QPointer<TvSettingsModel> self, QPointer<QQuickItem> context,
                                                QString title, QString body, QString confirmLabel,
                                                bool reset) {
    auto asking = confirmTv(context, std::move(body), std::move(confirmLabel), std::move(title));
    const bool confirmed = co_await std::move(asking);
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
        qCWarning(lcApp) << (reset ? "reset:" : "delete group:") << e.what();
    }
    if (self && tvMounted(context)) self->setBusy(false);
}

// ---- Rename page ----

std::optional<QString> tvNameChange(const QString& text, const QString& current) {
    const QString name = text.trimmed();
    if (name.isEmpty() || name == current) return std::nullopt;
    return name;
}

TvRenameModel::TvRenameModel(QObject* parent) : QObject(parent) {}

void TvRenameModel::setController(ZuvoController* controller) {
    if (m_controller == controller) return;
    if (m_controller) disconnect(m_controller, nullptr, this, nullptr);
    m_controller = controller;
    if (m_controller) connect(m_controller, &ZuvoController::changed, this, &TvRenameModel::changed);
    Q_EMIT changed();
}

QString TvRenameModel::currentName() const {
    return m_controller && m_controller->hasNode() ? m_controller->self().name : QString();
}

void TvRenameModel::submit(const QString& text) {
    if (m_saving) return;
    const auto name = tvNameChange(text, currentName());
    if (!name || !m_controller) {
        Q_EMIT closeRequested();
        return;
    }
    m_saving = true;
    Q_EMIT savingChanged();
    spawn(save(this, *name), "rename");
}

QCoro::Task<void> TvRenameModel::save(QPointer<TvRenameModel> self, QString name) {
    QPointer<ZuvoController> controller = self->m_controller;
    try {
        auto renaming = controller->rename(std::move(name));
        co_await std::move(renaming);
    } catch (const std::exception& e) {
        qCWarning(lcApp) << "rename:" << e.what();
    }
    if (!self) co_return;
    self->m_saving = false;
    Q_EMIT self->savingChanged();
    Q_EMIT self->closeRequested();
}

} // namespace zuvo
