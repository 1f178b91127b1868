/*
 * Feeds the phone's settings page and carries out its taps. phoneUpdateRow turns the update
 * checker's phase into one row of text, trailing element and tap action; the model's update
 * getters and tapUpdate all derive from it, so what is shown and what a tap does stay in step.
 * Changes of the controller and of the checker are merged into a single changed signal. Longer
 * work is spawned as tasks, and leaving the group runs in a task that doesn't depend on the model.
 */
#include "zuvo/ui/phone/settings.h"

#include <cmath>

#include "zuvo/app/log.h"
#include "zuvo/ui/links/rename_dialog.h"
#include "zuvo/ui/phone/messenger.h"
#include "zuvo/ui/phone/navigator.h"
#include "zuvo/ui/phone/phone_settings.h"
#include "zuvo/ui/phone/received_sheet.h"

namespace zuvo {

PhoneUpdateRow phoneUpdateRow(const UpdateChecker& checker) {
    using Trailing = PhoneUpdateRow::Trailing;
    using Tap = PhoneUpdateRow::Tap;
    // An optional message from the checker. Where a phase uses it, it replaces the standard
    // subtitle but leaves the trailing element and the tap as they are.
    const auto& err = checker.err();
    switch (checker.phase()) {
    case UpdatePhase::idle:
        return {QStringLiteral("Tap to check now"), Trailing::none, Tap::check};
    case UpdatePhase::checking:
        return {QStringLiteral("Checking"), Trailing::spinner, Tap::none};
    case UpdatePhase::upToDate:
        return {QStringLiteral("zuvo is up to date"), Trailing::none, Tap::check};
    case UpdatePhase::available:
        // With an error set, the row shows that error in place of the version, yet keeps the
        // update button, so the install can be tried again.
        return {err.value_or(QStringLiteral("Version ") + checker.version() + QStringLiteral(" is ready")),
                Trailing::updateButton, Tap::install};
    case UpdatePhase::downloading:
        // Progress is a fraction: 0.426 becomes 42.6 and is shown as 43%.
        return {QStringLiteral("Downloading, ") + QString::number(std::lround(checker.progress() * 100)) +
                    QLatin1Char('%'),
                Trailing::none, Tap::none};
    case UpdatePhase::installing:
        return {QStringLiteral("Opening the installer"), Trailing::none, Tap::none};
    case UpdatePhase::needsPairing:
        return {err.value_or(QStringLiteral("Pair this device to get updates in the app.")), Trailing::none,
                Tap::check};
    case UpdatePhase::failed:
        // Falls to the return after the switch, which also covers a phase value that no case
        // names.
        break;
    }
    return {err.value_or(QStringLiteral("Could not check for updates.")), Trailing::none, Tap::check};
}

QString gallerySubtitle(bool on) {
    return on ? QStringLiteral("Photos go to Pictures/zuvo and videos to Movies/zuvo. Other files go to "
                               "Downloads/zuvo.")
              : QStringLiteral("Everything goes to Downloads/zuvo.");
}

namespace {

// Leaving the group outlives the page, whose rows vanish with the group: only the controller and the
// page stack (remembered before asking) are held, weakly.
QCoro::Task<void> leaveGroup(QPointer<QQuickItem> context, QPointer<ZuvoController> controller,
                             bool everywhere) {
    QPointer<PhoneNavigator> navigator = PhoneNavigator::current();
    auto asking =
        everywhere
            ? confirmAction(context, QStringLiteral("Delete group on all devices?"),
                            QStringLiteral("Every device, including this phone, is unpaired and has to be "
                                           "paired again."),
                            QStringLiteral("Delete"), QStringLiteral("Cancel"), true)
            : confirmAction(
                  context, QStringLiteral("Reset this phone?"),
                  QStringLiteral("This phone forgets its pairing, and your other devices keep working."),
                  QStringLiteral("Reset"), QStringLiteral("Cancel"), true);
    const bool confirmed = co_await std::move(asking);
    // The controller may have gone while the dialog was open. Nothing has been changed up to this
    // point, so leaving here is a plain cancel.
    if (!confirmed || !controller) co_return;
    QString notice = QStringLiteral("This phone is no longer paired.");
    if (everywhere) {
        auto deleting = controller->deleteGroupEverywhere();
        // Decides only the wording: this phone is reported as unpaired either way, but without the
        // confirmation the others are said to follow when they next connect.
        const bool relayConfirmed = co_await std::move(deleting);
        notice = relayConfirmed
                     ? QStringLiteral("All devices are unpaired.")
                     : QStringLiteral("This phone is unpaired. Others unpair the next time they connect.");
    } else {
        auto resetting = controller->resetThisDevice();
        co_await std::move(resetting);
    }
    // The navigator or its stack may have gone during the waits; the notice is shown even then.
    if (navigator && navigator->stack()) navigator->popToFirst();
    showNotice(notice);
}

} // namespace

PhoneSettingsModel::PhoneSettingsModel(QObject* parent) : QObject(parent) {}

// Takes the first controller and ignores null and later ones, so the connections below are made
// just once.
void PhoneSettingsModel::setController(ZuvoController* controller) {
    if (m_controller || !controller) return;
    m_controller = controller;
    // May be null when the environment has no checker; the update row then has no text, no
    // trailing element and no tap.
    m_checker = controller->environment().updateChecker.get();
    connect(controller, &ZuvoController::changed, this, &PhoneSettingsModel::changed);
    if (m_checker) connect(m_checker, &UpdateChecker::changed, this, &PhoneSettingsModel::changed);
    Q_EMIT changed();
}

// Empty until the controller has a node, since the name is read from the device's own entry.
QString PhoneSettingsModel::ownName() const {
    return m_controller && m_controller->hasNode() ? m_controller->self().name : QString();
}

bool PhoneSettingsModel::paired() const {
    return m_controller && m_controller->hasNode() && m_controller->paired();
}

bool PhoneSettingsModel::directTransfer() const {
    return m_controller && m_controller->directTransfer();
}

// Version "1.2.0" with build number 7 reads "1.2.0 (7)".
QString PhoneSettingsModel::versionText() const {
    if (!m_controller) return {};
    const auto& env = m_controller->environment();
    return env.version + QStringLiteral(" (") + QString::number(env.buildNumber) + QLatin1Char(')');
}

QString PhoneSettingsModel::updateSubtitle() const {
    return m_checker ? phoneUpdateRow(*m_checker).subtitle : QString();
}

// The enum as a word for QML: "spinner", "update", or an empty string for no trailing element.
QString PhoneSettingsModel::updateTrailing() const {
    if (!m_checker) return {};
    switch (phoneUpdateRow(*m_checker).trailing) {
    case PhoneUpdateRow::Trailing::spinner:
        return QStringLiteral("spinner");
    case PhoneUpdateRow::Trailing::updateButton:
        return QStringLiteral("update");
    case PhoneUpdateRow::Trailing::none:
        break;
    }
    return {};
}

bool PhoneSettingsModel::updateTappable() const {
    return m_checker && phoneUpdateRow(*m_checker).tap != PhoneUpdateRow::Tap::none;
}

bool PhoneSettingsModel::downloading() const {
    return m_checker && m_checker->phase() == UpdatePhase::downloading;
}

double PhoneSettingsModel::downloadProgress() const {
    return m_checker ? m_checker->progress() : 0;
}

// Works the row out again at the moment of the tap, so a phase that has just moved on decides what
// happens: a tap that lands during a download does nothing.
void PhoneSettingsModel::tapUpdate() {
    if (!m_checker) return;
    switch (phoneUpdateRow(*m_checker).tap) {
    case PhoneUpdateRow::Tap::check:
        spawn(m_checker->check(), "update check");
        break;
    case PhoneUpdateRow::Tap::install:
        installUpdate();
        break;
    case PhoneUpdateRow::Tap::none:
        break;
    }
}

// Doesn't look at the phase itself; tapUpdate gets here only when the row's action is install.
void PhoneSettingsModel::installUpdate() {
    if (m_checker) spawn(m_checker->downloadAndInstall(), "update download");
}

void PhoneSettingsModel::setDirectTransfer(bool on) {
    if (m_controller) spawn(m_controller->setDirectTransfer(on), "direct transfer");
}

// Goes straight to the phone's stored settings, not through the controller, which only lends its
// storage.
void PhoneSettingsModel::setGallery(bool on) {
    if (m_controller)
        spawn(PhoneSettings::setGallery(*m_controller->environment().storage, on), "gallery setting");
}

void PhoneSettingsModel::rename(QQuickItem* context) {
    spawn(renameDevice(context, m_controller, QStringLiteral("Rename this phone")), "rename");
}

// False keeps the group and unpairs this phone alone; deleteGroup passes true for every device.
// Both ask first.
void PhoneSettingsModel::reset(QQuickItem* context) {
    spawn(leaveGroup(context, m_controller, false), "reset");
}

void PhoneSettingsModel::deleteGroup(QQuickItem* context) {
    spawn(leaveGroup(context, m_controller, true), "delete group");
}

} // namespace zuvo
