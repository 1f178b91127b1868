/*
 * Runs the phone's modal flows for a received item as coroutines. Each flow makes a model, waits
 * in showModal until the sheet or dialog is done, then reads the answer out of the model.
 * showReceivedSheet leads the way: the chosen action goes to ReceivedActions, which calls back
 * into PhoneMenuHost, and that opens further dialogs over the same page stack. Pages, models and
 * the controller are held through QPointer across the waits, so whatever vanished meanwhile reads
 * as null and ends the flow with nothing, none or false.
 */
#include "zuvo/ui/phone/received_sheet.h"

#include <QDateTime>
#include <QQuickItem>

#include "zuvo/app/log.h"
#include "zuvo/app/messages.h"
#include "zuvo/ui/phone/home_model.h"
#include "zuvo/ui/phone/messenger.h"
#include "zuvo/ui/phone/navigator.h"
#include "zuvo/ui/phone/picking.h"
#include "zuvo/ui/widgets/cards.h"

namespace zuvo {

QCoro::Task<void> openReceived(ZuvoController& controller, ReceivedItem item, NoticeFn notice) {
    // Stays false both when the controller reports that nothing opened the item and when opening
    // throws, so both cases end in the same notice below.
    bool opened = false;
    try {
        auto opening = controller.open(item);
        opened = co_await std::move(opening);
    } catch (const std::exception& e) {
        qCWarning(lcApp) << "open:" << e.what();
    }
    if (opened) co_return;
    // A folder gets its location in place of the missing-app sentence: one named "Trip" gives
    // "This phone cannot show Trip. It is in ", then its place and a full stop.
    const QString text = item.isFolder() ? QStringLiteral("This phone cannot show ") + item.name +
                                               QStringLiteral(". It is in ") + receivedPlaceOf(item) + u'.'
                                         : noAppOpensItemSentence(item.name, DeviceKind::phone);
    if (notice)
        notice(text, true);
    else
        showNotice(text, true);
}

// ---- Received sheet ----

ReceivedSheetModel::ReceivedSheetModel(ReceivedItem item, std::vector<ReceivedAction> actions,
                                       QObject* parent)
    : ReceivedActionList(std::move(item), std::move(actions), QStringLiteral("sheet-"), parent) {}

QString ReceivedSheetModel::icon() const {
    return mimeIcon(item().mime);
}

QString ReceivedSheetModel::label() const {
    return receivedLabel(item());
}

// The age is measured against the clock at the moment of the call; the property is constant, so an
// open sheet isn't told to refresh it.
QString ReceivedSheetModel::line() const {
    return PhoneHomeModel::rowLine(item(), QDateTime::currentDateTime());
}

// Needs a context from which a controller can be found; otherwise it returns without showing
// anything. The item is taken by value because it is used again after the sheet has closed.
QCoro::Task<void> showReceivedSheet(QQuickItem* context, ReceivedItem item) {
    auto* controller = context ? phoneController(context) : nullptr;
    if (!controller) co_return;
    QPointer<ZuvoController> controllerGuard(controller);
    // The host works over the page stack, which outlives the row and the sheet.
    QPointer<QQuickItem> pages = sheetParent(context);
    QPointer<ReceivedSheetModel> model =
        new ReceivedSheetModel(item, receivedActionsFor(item, DeviceKind::phone));
    auto showing = showModal(pages, "ReceivedSheet", model);
    co_await std::move(showing);
    // A model that went away with its sheet counts as a dismissal, the same as a sheet closed
    // without a choice.
    const auto action = model ? model->chosen() : std::nullopt;
    // The wait may have been long: the page stack or the controller can be gone by now, and the
    // host below takes the controller by reference.
    if (!action || !pages || !controllerGuard) co_return;
    // Shared by the actions and the host, so both work on the same files object. All three locals
    // live in this coroutine until the action has finished, which matters because run is given the
    // host by reference.
    auto files = std::make_shared<NativeReceivedFiles>(ZuvoNative::instance());
    ReceivedActions actions(*controllerGuard, files);
    PhoneMenuHost host(pages, *controllerGuard, files);
    auto running = actions.run(*action, item, host);
    co_await std::move(running);
}

// ---- Device picker ----

PhoneDevicePickerModel::PhoneDevicePickerModel(ZuvoController& controller, ReceivedItem item, QObject* parent)
    : QObject(parent), m_controller(&controller), m_item(std::move(item)) {
    connect(&controller, &ZuvoController::changed, this, &PhoneDevicePickerModel::changed);
}

QString PhoneDevicePickerModel::title() const {
    return sendItemTitle(m_item);
}

// Built afresh on each read, in the controller's order. Without a controller or a node the list is
// empty.
QVariantList PhoneDevicePickerModel::devices() const {
    QVariantList list;
    if (!m_controller || !m_controller->hasNode()) return list;
    for (const auto& entry : m_controller->devices()) {
        QVariantMap value = deviceEntryValue(entry);
        // The id is what the row hands back to choose.
        value.insert(QStringLiteral("id"), entry.device.id);
        list << value;
    }
    return list;
}

// The first valid choice stands and closes the picker; later calls are ignored. An id that cannot
// be chosen leaves the choice empty and the picker open, so another row can still be tapped.
void PhoneDevicePickerModel::choose(const QString& id) {
    if (m_chosen) return;
    // An offline device cannot be chosen.
    m_chosen = choosableDevice(m_controller, id);
    if (m_chosen) Q_EMIT closeRequested();
}

QCoro::Task<std::optional<DeviceEntry>> showPhoneDevicePicker(QQuickItem* context, ReceivedItem item) {
    auto* controller = context ? phoneController(context) : nullptr;
    if (!controller) co_return std::nullopt;
    QPointer<PhoneDevicePickerModel> model = new PhoneDevicePickerModel(*controller, std::move(item));
    auto showing = showModal(sheetParent(context), "PhoneDevicePicker", model);
    co_await std::move(showing);
    // None here covers a dismissed picker as well as a model that is already gone.
    std::optional<DeviceEntry> chosen = model ? model->chosen() : std::nullopt;
    co_return chosen;
}

// ---- Confirmation ----

ConfirmActionModel::ConfirmActionModel(QString title, QString body, QString confirm, QString cancel,
                                       bool destructive, QObject* parent)
    : QObject(parent), m_title(std::move(title)), m_body(std::move(body)), m_confirm(std::move(confirm)),
      m_cancel(std::move(cancel)), m_destructive(destructive) {}

// The answer is stored before the signal, since whoever closes the dialog may read it at once.
// Cancelling needs no counterpart: the flag starts false.
void ConfirmActionModel::confirm() {
    m_confirmed = true;
    Q_EMIT closeRequested();
}

QCoro::Task<bool> confirmAction(QQuickItem* context, QString title, QString body, QString confirmLabel,
                                QString cancelLabel, bool destructive) {
    if (!context) co_return false;
    QPointer<ConfirmActionModel> model = new ConfirmActionModel(
        std::move(title), std::move(body), std::move(confirmLabel), std::move(cancelLabel), destructive);
    auto showing = showModal(sheetParent(context), "ConfirmAction", model);
    co_await std::move(showing);
    // A model that no longer exists counts as a refusal, so a lost dialog never confirms anything.
    const bool confirmed = model && model->confirmed();
    co_return confirmed;
}

// ---- Host ----

PhoneMenuHost::PhoneMenuHost(QQuickItem* pages, ZuvoController& controller,
                             std::shared_ptr<ReceivedFiles> files)
    : m_pages(pages), m_controller(&controller), m_files(std::move(files)) {}

QCoro::Task<void> PhoneMenuHost::open(ReceivedItem item) {
    if (!m_controller) co_return;
    auto opening = openReceived(*m_controller, std::move(item),
                                [](const QString& text, bool error) { showNotice(text, error); });
    co_await std::move(opening);
}

void PhoneMenuHost::notice(QString text, bool error) {
    showNotice(text, error);
}

// Ends in one of three ways: silence when the installer started, a plain notice when the
// permission is missing, and an error notice when it failed. An exception is logged and treated as
// a failure, so it doesn't reach the caller.
QCoro::Task<void> PhoneMenuHost::installAgain(ReceivedItem item) {
    InstallState state = InstallState::failed;
    try {
        auto installing = m_files->install(std::move(item));
        state = co_await std::move(installing);
    } catch (const std::exception& e) {
        qCWarning(lcApp) << "install:" << e.what();
        state = InstallState::failed;
    }
    switch (state) {
    case InstallState::started:
        break;
    case InstallState::needsPermission:
        showNotice(QStringLiteral("Allow zuvo to install apps, then tap Install again."));
        break;
    case InstallState::failed:
        showNotice(QStringLiteral("The installer did not start. Try again."), true);
        break;
    }
}

// With the pages gone nobody can be asked, and the answer is no. The last argument marks the
// dialog as destructive, unlike the one in offerRemove.
QCoro::Task<bool> PhoneMenuHost::confirmDelete(ReceivedItem item) {
    if (!m_pages) co_return false;
    auto asking = confirmAction(m_pages, deleteItemTitle(item), deleteItemBody(item, DeviceKind::phone),
                                QStringLiteral("Delete"), QStringLiteral("Cancel"), true);
    co_return co_await std::move(asking);
}

QCoro::Task<std::optional<DeviceEntry>> PhoneMenuHost::pickDevice(ReceivedItem item) {
    if (!m_pages) co_return std::nullopt;
    auto picking = showPhoneDevicePicker(m_pages, std::move(item));
    co_return co_await std::move(picking);
}

// The body comes first here but second in confirmAction; both are strings, so a mix-up would
// compile unnoticed.
QCoro::Task<bool> PhoneMenuHost::offerRemove(QString body, QString title) {
    if (!m_pages) co_return false;
    auto asking = confirmAction(m_pages, std::move(title), std::move(body),
                                QStringLiteral("Remove from list"), QStringLiteral("Cancel"), false);
    co_return co_await std::move(asking);
}

} // namespace zuvo
