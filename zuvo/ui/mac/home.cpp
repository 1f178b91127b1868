/*
 * Turns the state of the shell and its controller into plain strings, lists and maps for the page.
 * The getters store nothing and compute their result on each read, so a single changed signal,
 * forwarded from both sources, is enough to refresh them all. The operations receive identifiers
 * or keys from the page and look the object up again in the current lists, so one that has gone in
 * the meantime is ignored. Without a shell the getters fall back to empty values, or to the
 * offline colour for the status dot.
 */
#include "zuvo/ui/mac/home.h"

#include <QFileInfo>

#include "zuvo/app/format.h"
#include "zuvo/app/messages.h"
#include "zuvo/ui/widgets/cards.h"

namespace zuvo {

QString statusDotColor(ConnectionStatus status) {
    switch (status) {
    case ConnectionStatus::online:
        return QStringLiteral("cyan");
    case ConnectionStatus::connecting:
    case ConnectionStatus::waitingToRetry:
        return QStringLiteral("indigo");
    case ConnectionStatus::offline:
    case ConnectionStatus::noGroup:
        return QStringLiteral("textDim");
    // Named one by one instead of under a default, so a compiler that checks switches can point
    // out a new status. These leave the switch and get the warning colour.
    case ConnectionStatus::replaced:
    case ConnectionStatus::unauthorized:
    case ConnectionStatus::enrollmentClosed:
    case ConnectionStatus::tooManyDevices:
    case ConnectionStatus::groupDeleted:
        break;
    }
    return QStringLiteral("warning");
}

MacHomeModel::MacHomeModel(QObject* parent) : QObject(parent) {}

void MacHomeModel::setUi(MacUi* ui) {
    if (m_ui == ui) return;
    // The old objects must be disconnected before the pointers are overwritten, or they would go
    // on triggering refreshes of a page that no longer shows them.
    if (m_ui) disconnect(m_ui, nullptr, this, nullptr);
    if (m_controller) disconnect(m_controller, nullptr, this, nullptr);
    m_ui = ui;
    m_controller = ui ? &ui->controller() : nullptr;
    if (m_ui) connect(m_ui, &MacUi::changed, this, &MacHomeModel::changed);
    if (m_controller) connect(m_controller, &ZuvoController::changed, this, &MacHomeModel::changed);
    Q_EMIT changed();
}

ZuvoController* MacHomeModel::controller() const {
    // Returns null as soon as the shell is gone, even if the controller is still alive. A non-null
    // result therefore means m_ui is set too, and the methods below use m_ui after testing only
    // the controller.
    return m_ui ? m_controller.data() : nullptr;
}

QString MacHomeModel::statusColor() const {
    auto* c = controller();
    // Without a node the dot is drawn as offline, which gives "textDim".
    return statusDotColor(c && c->hasNode() ? c->status() : ConnectionStatus::offline);
}

QString MacHomeModel::statusText() const {
    auto* c = controller();
    return c && c->hasNode() ? c->statusText() : QString();
}

bool MacHomeModel::staged() const {
    return m_ui && m_ui->staged();
}

QString MacHomeModel::stagedLine() const {
    if (!staged()) return {};
    QStringList names;
    // Takes the part after the last slash: for "/a/b.txt" the slash is at 2 and the name starts at
    // 3. Without a slash lastIndexOf gives -1, so the whole string is used.
    for (const auto& path : *m_ui->staged())
        names << path.mid(path.lastIndexOf(u'/') + 1);
    return filesLabel(names);
}

QStringList MacHomeModel::stagedPaths() const {
    return staged() ? *m_ui->staged() : QStringList();
}

QVariantList MacHomeModel::devices() const {
    QVariantList list;
    auto* c = controller();
    if (!c || !c->hasNode()) return list;
    const auto& hovered = m_ui->hoveredId();
    for (const auto& entry : c->devices()) {
        QVariantMap value = deviceEntryValue(entry);
        value.insert(QStringLiteral("hovered"), hovered && *hovered == entry.device.id);
        list << value;
    }
    return list;
}

// Reads the same list under the same conditions as devices(), so equal positions in both results
// mean the same device.
QStringList MacHomeModel::deviceIds() const {
    QStringList ids;
    auto* c = controller();
    if (c && c->hasNode())
        for (const auto& entry : c->devices())
            ids << entry.device.id;
    return ids;
}

QString MacHomeModel::deviceHint() const {
    if (devices().isEmpty()) return {};
    // Matches what a click does in MacUi::tapDevice: it sends the staged files if there are any
    // and opens the picker otherwise.
    return staged() ? QStringLiteral("Click a device to send.")
                    : QStringLiteral("Drop files on a device, or click it to choose files.");
}

QVariantList MacHomeModel::activity() const {
    QVariantList list;
    auto* c = controller();
    if (!c || !c->hasNode()) return list;
    const auto card = [](const char* kind, const QString& key, const QVariant& value) {
        return QVariantMap{{QStringLiteral("kind"), QString::fromLatin1(kind)},
                           {QStringLiteral("key"), key},
                           {QStringLiteral("value"), value}};
    };
    // Outgoing sends first, then incoming, as the snapshot lists them.
    for (const auto& transfer : c->snapshot().transfers)
        list << card("transfer", transfer->id(), transferValue(transfer));
    // The prefixes keep keys distinct when one transfer appears in more than one list: transfer 7
    // has the key "7", its retry "retry-7". The cancel and send-again operations expect the
    // identifier without a prefix.
    for (const auto& retry : c->incomingRetries())
        list << card("retry", QStringLiteral("retry-") + retry->transfer->id(),
                     transferValue(retry->transfer));
    for (const auto& failed : c->failedSends())
        list << card("failed", QStringLiteral("failed-") + failed->transfer->id(), failedSendValue(failed));
    return list;
}

QVariantList MacHomeModel::received() const {
    QVariantList list;
    auto* c = controller();
    // Needs no node, unlike devices() and activity(), so the history stays visible without one.
    if (!c) return list;
    const auto& history = c->history();
    // Read once so that all rows are dated against the same moment.
    const QDateTime now = QDateTime::currentDateTime();
    // Takes items from the front of the history and stops after kMaxRows, leaving the history
    // itself untouched.
    for (std::size_t i = 0; i < history.size() && int(i) < kMaxRows; ++i) {
        const auto& item = history[i];
        const bool elsewhere = m_ui->isElsewhere(item);
        list << QVariantMap{
            {QStringLiteral("id"), item.id},
            {QStringLiteral("label"), receivedLabel(item)},
            {QStringLiteral("folder"), item.isFolder()},
            {QStringLiteral("path"), item.via ? transferPathWord(*item.via) : QString()},
            {QStringLiteral("line"), item.from + QStringLiteral(" \u00b7 ") + formatBytes(item.size) +
                                         QStringLiteral(" \u00b7 ") + formatWhen(item.localTime(), now)},
            {QStringLiteral("savedIn"), elsewhere ? QStringLiteral("Saved in ") + item.location : QString()},
        };
    }
    return list;
}

QVariantList MacHomeModel::missed() const {
    QVariantList list;
    if (!m_ui) return list;
    const QDateTime now = QDateTime::currentDateTime();
    for (const auto& offer : m_ui->missed())
        list << QVariantMap{
            {QStringLiteral("key"), missedKey(*offer)},
            {QStringLiteral("title"), offer->title()},
            {QStringLiteral("text"), offer->text() + QLatin1Char(' ') + formatWhen(offer->when, now) + u'.'}};
    return list;
}

QString MacHomeModel::emptyHistoryText() const {
    auto* c = controller();
    if (!c || !c->history().empty()) return {};
    // The default label, used when no receive folder is set and the delivery is not a
    // DirectoryDelivery. A set receive folder wins over the label of the delivery.
    QString label = QStringLiteral("Downloads/zuvo");
    if (m_ui->receiveFolder())
        label = m_ui->receiveFolder()->label;
    else if (auto* fixed = dynamic_cast<DirectoryDelivery*>(c->environment().delivery.get()))
        label = fixed->label();
    return QStringLiteral("Files you receive go to ") + label + u'.';
}

bool MacHomeModel::dropHint() const {
    // True while a drag is over the window but on no device. It relies on onDragUpdate notifying
    // when a drag begins outside the tiles.
    return m_ui && m_ui->dragPoint() && !m_ui->hoveredId();
}

void MacHomeModel::registerTile(const QString& deviceId, QQuickItem* tile) {
    // Files the tile under the device's key, the kind of key by which MacUi::deviceAt finds tiles
    // when it looks for the one under a point.
    if (m_ui) m_ui->setTileItem(m_ui->tileKey(deviceId), tile);
}

void MacHomeModel::tapDevice(const QString& deviceId) {
    auto* c = controller();
    if (!c) return;
    for (const auto& entry : c->devices())
        if (entry.device.id == deviceId) return spawn(m_ui->tapDevice(entry), "tap device");
}

void MacHomeModel::clearStaged() {
    if (m_ui) m_ui->clearStaged();
}

void MacHomeModel::cancelTransfer(const QString& transferId) {
    auto* c = controller();
    if (!c) return;
    for (const auto& transfer : c->snapshot().transfers)
        if (transfer->id() == transferId) return spawn(transfer->cancel(), "cancel transfer");
}

void MacHomeModel::cancelRetry(const QString& transferId) {
    auto* c = controller();
    if (!c) return;
    // Returning with the call ends the loop at once, so a list changed by the cancellation is not
    // stepped through any further.
    for (const auto& retry : c->incomingRetries())
        if (retry->transfer->id() == transferId) return c->cancelIncomingRetry(retry);
}

namespace {

// Awaits the send and drops its result, which makes it a task without a value like the others
// spawned here. The shared pointer keeps the entry alive even if it leaves the list of failed
// sends.
QCoro::Task<void> sendAgainIgnoringResult(QPointer<ZuvoController> controller,
                                          std::shared_ptr<FailedSend> entry) {
    if (!controller) co_return;
    auto sending = controller->sendAgain(std::move(entry));
    co_await std::move(sending);
}

} // namespace

void MacHomeModel::sendAgain(const QString& transferId) {
    auto* c = controller();
    if (!c) return;
    for (const auto& failed : c->failedSends())
        if (failed->transfer->id() == transferId)
            return spawn(sendAgainIgnoringResult(c, failed), "send again");
}

void MacHomeModel::dismissFailed(const QString& transferId) {
    auto* c = controller();
    if (!c) return;
    for (const auto& failed : c->failedSends())
        if (failed->transfer->id() == transferId) return c->dismissFailed(failed);
}

QString MacHomeModel::missedKey(const MissedOffer& offer) {
    // The record itself, which stays while it is listed (a list change can move it, never change it).
    return QStringLiteral("missed-%1").arg(quintptr(&offer), 0, 16);
}

void MacHomeModel::dismissMissed(const QString& key) {
    if (!m_ui) return;
    // Compares keys made afresh from the listed records and never turns the text back into a
    // pointer, so an outdated key cannot reach freed memory.
    for (const auto& offer : m_ui->missed())
        if (missedKey(*offer) == key) return m_ui->dismissMissed(offer);
}

void MacHomeModel::reveal(const QString& itemId) {
    auto* c = controller();
    if (!c) return;
    // Searches the whole history, not only the rows that received() shows.
    for (const auto& item : c->history())
        if (item.id == itemId) return spawn(m_ui->reveal(item), "reveal");
}

} // namespace zuvo
