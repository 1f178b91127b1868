/*
 * Turns the controller's state into the values, colours and rows of the home screen, and passes
 * the user's actions back to it. The getters compute their values afresh from the controller, and
 * onChanged() refreshes the row model and emits the one signal that makes QML read them again.
 * Actions name their target by a string id, which is looked up in the controller's current lists,
 * so an id whose entry has gone does nothing. Without a controller the lists are empty and the
 * actions have no effect.
 */
#include "zuvo/ui/phone/home_model.h"

#include <QDateTime>

#include "zuvo/app/format.h"
#include "zuvo/app/messages.h"
#include "zuvo/ui/phone/picking.h"
#include "zuvo/ui/phone/received_sheet.h"
#include "zuvo/ui/widgets/cards.h"
#include "zuvo/ui/widgets/palette.h"
#include "zuvo_core/src/events.h"

namespace zuvo {

// Matching is case-sensitive. "image/png" gives "image", while "text/plain" and an empty type fall
// through to the general file icon.
QString mimeIcon(const QString& mime) {
    if (mime == QLatin1String("inode/directory")) return QStringLiteral("folder");
    if (mime.startsWith(QLatin1String("image/"))) return QStringLiteral("image");
    if (mime.startsWith(QLatin1String("video/"))) return QStringLiteral("movie");
    if (mime.startsWith(QLatin1String("audio/"))) return QStringLiteral("music_note");
    if (mime == QLatin1String("application/vnd.android.package-archive")) return QStringLiteral("android");
    if (mime == QLatin1String("application/pdf")) return QStringLiteral("picture_as_pdf");
    return QStringLiteral("insert_drive_file");
}

// These five names are the keys that rows() writes into each map, so the two lists have to be kept
// in step.
PhoneHomeModel::PhoneHomeModel(QObject* parent)
    : QObject(parent),
      m_rows(new RowsModel({QStringLiteral("id"), QStringLiteral("label"), QStringLiteral("line"),
                            QStringLiteral("icon"), QStringLiteral("path")},
                           this)) {}

void PhoneHomeModel::setController(ZuvoController* controller) {
    if (m_controller == controller) return;
    // Without this the previous controller would go on triggering onChanged(). On the first call
    // there is no connection yet, and disconnecting an empty one does nothing.
    disconnect(m_changes);
    m_controller = controller;
    if (controller)
        m_changes = connect(controller, &ZuvoController::changed, this, &PhoneHomeModel::onChanged);
    // Called directly so that the new controller's state, or the empty one after null, shows
    // without waiting for its next change.
    onChanged();
}

void PhoneHomeModel::onChanged() {
    QList<QVariantMap> listed;
    for (const auto& row : rows())
        listed << row.toMap();
    // The row model is brought up to date before the signal, so whoever reacts to changed() finds
    // both in the same state.
    m_rows->setRows(listed);
    Q_EMIT changed();
}

// A status without a case gets the warning colour. waitingToRetry shares its colour with
// connecting, though reconnectShownFor() treats the two differently.
QColor PhoneHomeModel::dotColorOf(ConnectionStatus status) {
    switch (status) {
    case ConnectionStatus::online:
        return palette::cyan;
    case ConnectionStatus::connecting:
    case ConnectionStatus::waitingToRetry:
        return palette::indigo;
    case ConnectionStatus::offline:
    case ConnectionStatus::noGroup:
        return palette::textDim;
    default:
        return palette::warning;
    }
}

// True for statuses without a case, among them offline and waitingToRetry. noGroup has the same
// dim dot as offline but offers no reconnect.
bool PhoneHomeModel::reconnectShownFor(ConnectionStatus status) {
    switch (status) {
    case ConnectionStatus::online:
    case ConnectionStatus::connecting:
    case ConnectionStatus::noGroup:
        return false;
    default:
        return true;
    }
}

QString PhoneHomeModel::rowLine(const ReceivedItem& item, const QDateTime& now) {
    // timeUs is in microseconds and Qt wants milliseconds. The division drops the remainder:
    // 1500999 becomes 1500.
    return QStringLiteral("From ") + item.from + QStringLiteral(", ") + formatBytes(item.size) +
           QStringLiteral(", ") + formatWhen(QDateTime::fromMSecsSinceEpoch(item.timeUs / 1000), now);
}

QString PhoneHomeModel::status() const {
    return m_controller ? toString(m_controller->status()) : QString();
}

QString PhoneHomeModel::statusText() const {
    return m_controller ? m_controller->statusText() : QString();
}

// A missing controller looks like offline here, but showReconnect() stays false, as there would be
// nothing to reconnect.
QColor PhoneHomeModel::dotColor() const {
    return dotColorOf(m_controller ? m_controller->status() : ConnectionStatus::offline);
}

bool PhoneHomeModel::showReconnect() const {
    return m_controller && reconnectShownFor(m_controller->status());
}

QVariantList PhoneHomeModel::devices() const {
    QVariantList list;
    if (!m_controller) return list;
    for (const auto& entry : m_controller->devices())
        list << deviceEntryValue(entry);
    return list;
}

namespace {
// The key tells the cards of the three lists apart. For a transfer with the id "7" it is "7",
// "retry-7" or "failed-7", and the actions below compare against the same form, so a changed
// prefix has to be changed there too.
QVariantMap card(const QString& key, const QVariant& value) {
    return {{QStringLiteral("key"), key}, {QStringLiteral("value"), value}};
}
} // namespace

QVariantList PhoneHomeModel::transfers() const {
    QVariantList list;
    if (!m_controller) return list;
    for (const auto& transfer : m_controller->transfers())
        list << card(transfer->id(), transferValue(transfer));
    return list;
}

QVariantList PhoneHomeModel::retries() const {
    QVariantList list;
    if (!m_controller) return list;
    for (const auto& retry : m_controller->incomingRetries())
        list << card(QStringLiteral("retry-") + retry->transfer->id(), transferValue(retry->transfer));
    return list;
}

QVariantList PhoneHomeModel::failedSends() const {
    QVariantList list;
    if (!m_controller) return list;
    for (const auto& failed : m_controller->failedSends())
        list << card(QStringLiteral("failed-") + failed->transfer->id(), failedSendValue(failed));
    return list;
}

// Looks at the controller's lists directly, which saves building the card values just to see
// whether there are any.
bool PhoneHomeModel::inProgress() const {
    return m_controller && (!m_controller->transfers().empty() || !m_controller->incomingRetries().empty() ||
                            !m_controller->failedSends().empty());
}

QVariantList PhoneHomeModel::rows() const {
    QVariantList list;
    if (!m_controller) return list;
    // Taken once, so that all the rows of one pass measure their time against the same moment.
    const auto now = QDateTime::currentDateTime();
    const auto& history = m_controller->history();
    // Keeps the order of the history and stops at kRows: of 45 items, those at index 0 to 29 are
    // listed.
    for (std::size_t i = 0; i < history.size() && i < std::size_t(kRows); ++i) {
        const auto& item = history[i];
        list << QVariantMap{{QStringLiteral("id"), item.id},
                            {QStringLiteral("label"), receivedLabel(item)},
                            {QStringLiteral("line"), rowLine(item, now)},
                            {QStringLiteral("icon"), mimeIcon(item.mime)},
                            {QStringLiteral("path"), item.via ? transferPathWord(*item.via) : QString()}};
    }
    return list;
}

void PhoneHomeModel::reconnect() {
    if (m_controller) m_controller->reconnect();
}

// Expects the bare transfer id, since the keys of transfers() carry no prefix.
void PhoneHomeModel::cancelTransfer(const QString& id) {
    if (!m_controller) return;
    for (const auto& transfer : m_controller->transfers())
        if (transfer->id() == id) spawn(transfer->cancel(), "cancel");
}

void PhoneHomeModel::cancelRetry(const QString& id) {
    if (!m_controller) return;
    for (const auto& retry : m_controller->incomingRetries())
        if (QStringLiteral("retry-") + retry->transfer->id() == id) m_controller->cancelIncomingRetry(retry);
}

namespace {
// Takes the failed send as a shared_ptr by value, which keeps it alive in the coroutine even if
// the controller drops it from its list. The controller is a QPointer and is tested before use.
QCoro::Task<void> sendAgainOf(QPointer<ZuvoController> controller, std::shared_ptr<FailedSend> failed) {
    if (!controller) co_return;
    auto sending = controller->sendAgain(std::move(failed));
    co_await std::move(sending);
}
} // namespace

void PhoneHomeModel::sendAgain(const QString& id) {
    if (!m_controller) return;
    for (const auto& failed : m_controller->failedSends())
        if (QStringLiteral("failed-") + failed->transfer->id() == id) {
            // The method returns right after this, so the loop does not go on over a list that
            // sending again may alter.
            spawn(sendAgainOf(m_controller, failed), "send again");
            return;
        }
}

void PhoneHomeModel::dismissFailed(const QString& id) {
    if (!m_controller) return;
    for (const auto& failed : m_controller->failedSends())
        if (QStringLiteral("failed-") + failed->transfer->id() == id) {
            m_controller->dismissFailed(failed);
            return;
        }
}

// Looks the device up by its id at the moment of the tap, so the sheet gets the controller's
// present entry and not the one QML last drew.
void PhoneHomeModel::openDevice(QQuickItem* context, const QString& id) {
    if (!m_controller) return;
    for (const auto& entry : m_controller->devices())
        if (entry.device.id == id) {
            spawn(showDeviceSheet(context, entry), "device sheet");
            return;
        }
}

namespace {
// Returns a copy, which stays valid when the history changes while a coroutine works with it. It
// searches the whole history, so a row pushed beyond the first kRows items can still be opened.
std::optional<ReceivedItem> historyItem(const ZuvoController* controller, const QString& id) {
    if (!controller) return std::nullopt;
    for (const auto& item : controller->history())
        if (item.id == id) return item;
    return std::nullopt;
}

QCoro::Task<void> openRowOf(QPointer<ZuvoController> controller, ReceivedItem item) {
    if (!controller) co_return;
    // openReceived() gets the controller by reference, hence the null test before it is
    // dereferenced.
    auto opening = openReceived(*controller, std::move(item));
    co_await std::move(opening);
}
} // namespace

void PhoneHomeModel::openRow(const QString& id) {
    if (auto item = historyItem(m_controller, id)) spawn(openRowOf(m_controller, std::move(*item)), "open");
}

void PhoneHomeModel::showRowSheet(QQuickItem* context, const QString& id) {
    // The controller serves only to find the item here; the sheet gets the context and the copied
    // item.
    if (auto item = historyItem(m_controller, id))
        spawn(showReceivedSheet(context, std::move(*item)), "received sheet");
}

} // namespace zuvo
