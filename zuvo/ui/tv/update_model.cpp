/*
 * Turns an update checker's phase, version, error and progress into a caption and a button for the
 * TV, and a button press back into a checker call. The two free functions hold the whole mapping
 * and keep no state. The model recomputes a face on each read and passes the checker's change
 * signal on as its own, so QML bindings read again. A press is decided by the same button face
 * that is shown.
 */
#include "zuvo/ui/tv/update_model.h"

#include <cmath>

#include "zuvo/app/log.h"

namespace zuvo {

UpdateLineFace updateLineFace(UpdatePhase phase, const QString& version, const std::optional<QString>& err) {
    switch (phase) {
    case UpdatePhase::idle:
    case UpdatePhase::checking:
        return {};
    case UpdatePhase::upToDate:
        return {QStringLiteral("zuvo is up to date."), false};
    case UpdatePhase::available:
        // An error that comes with an available update takes the caption's place in amber, while
        // the button still offers the install.
        if (err) return {*err, true};
        return {QStringLiteral("zuvo ") + version + QStringLiteral(" is available."), false};
    case UpdatePhase::downloading:
        return {QStringLiteral("Downloading the update."), false};
    case UpdatePhase::installing:
        return {QStringLiteral("Opening the installer."), false};
    case UpdatePhase::needsPairing:
        // Never a warning, even when the checker's own text replaces the default.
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
        // Only %1 is a place marker, the last % stays as text: progress 0.42 reads "Downloading
        // 42%".
        return {update, QStringLiteral("Downloading %1%").arg(percent), {}, true, true, Press::none};
    }
    case UpdatePhase::checking:
        return {check,      QStringLiteral("Checking for updates"), QStringLiteral("refresh"), false, true,
                Press::none};
    // Idle, up to date, needing pairing and failed all end at the check button, so a failure can
    // be retried from there.
    default:
        break;
    }
    return {check,       QStringLiteral("Check for updates"), QStringLiteral("refresh"), false, false,
            Press::check};
}

TvUpdateModel::TvUpdateModel(QObject* parent) : QObject(parent) {}

void TvUpdateModel::setChecker(UpdateChecker* checker) {
    if (m_checker == checker) return;
    // Without this the former checker's changes would go on redrawing the model.
    if (m_checker) disconnect(m_checker, nullptr, this, nullptr);
    m_checker = checker;
    if (m_checker) connect(m_checker, &UpdateChecker::changed, this, &TvUpdateModel::changed);
    // Sent for a null checker too, so the bindings fall back to the empty faces.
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

} // namespace zuvo
