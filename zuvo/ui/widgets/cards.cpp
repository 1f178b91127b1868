/*
 * Turns transfers, failed sends and device states into the words, numbers and QML values that
 * cards and tiles show. A transfer card's model listens to its transfer's progress, computes a
 * look from each event and announces it with one signal shared by its properties. The highest byte
 * count shown sits in a process-wide table, read when a model gets a transfer and written back
 * after each look. The failed-send model computes its texts and bar at each read.
 */
#include "zuvo/ui/widgets/cards.h"

#include <algorithm>
#include <map>

#include <QSet>

#include "zuvo/app/format.h"
#include "zuvo/app/messages.h"

namespace zuvo {

// Files "a/x", "a/y" and a pathless "b.txt" give the labels "a" and "b.txt". Two pathless files of
// the same name stay two labels.
QString transferLabel(const std::vector<TransferFile>& files) {
    QStringList labels;
    QSet<QString> folders;
    for (const auto& file : files) {
        if (file.path && !file.path->isEmpty()) {
            const QString first = file.path->section(QLatin1Char('/'), 0, 0);
            if (folders.contains(first)) continue;
            folders.insert(first);
            labels << first;
        } else {
            labels << file.name;
        }
    }
    // One label for several files means they all share a first segment, as a pathless file adds a
    // label of its own.
    if (labels.size() == 1 && files.size() >= 2)
        return labels.first() + QStringLiteral(", ") + fileCountWord(std::int64_t(files.size()));
    return filesLabel(labels);
}

namespace {
bool wakingOrOffering(TransferState s) {
    return s == TransferState::waking || s == TransferState::offering;
}

// The retrying flag outranks the state. Attempts 0 and 1 name the peer while waking or offering;
// from attempt 2 on the same states read as a lost connection.
QString stateLineOf(const TransferProgress& p, TransferDirection direction, const QString& peer,
                    bool retrying) {
    static const QString lost = QStringLiteral("Connection lost. Trying again.");
    const bool out = direction == TransferDirection::outgoing;
    if (retrying) return lost;
    switch (p.state) {
    case TransferState::waking:
        return p.attempt < 2 ? QStringLiteral("Waking ") + peer : lost;
    case TransferState::offering:
        return p.attempt < 2 ? QStringLiteral("Waiting for ") + peer : lost;
    case TransferState::pending:
        return waitingToAcceptSentence(peer);
    case TransferState::transferring:
        return (out ? QStringLiteral("To ") : QStringLiteral("From ")) + peer;
    case TransferState::finishing:
        return out ? QStringLiteral("Finishing on ") + peer : QStringLiteral("Finishing");
    case TransferState::retrying:
        return lost;
    case TransferState::completed:
        return (out ? QStringLiteral("Sent to ") : QStringLiteral("Received from ")) + peer;
    case TransferState::failed:
        return QStringLiteral("Stopped");
    }
    return QString();
}

// Transfer object -> the largest bytes a card showed for it. Entries of transfers that are gone are
// dropped on the way.
std::map<const Transfer*, std::pair<std::weak_ptr<Transfer>, std::int64_t>>& highestByTransfer() {
    // The raw pointer is only a key and may outlive its object, so it is never followed; the weak
    // pointer beside it tells whether the transfer still lives.
    static std::map<const Transfer*, std::pair<std::weak_ptr<Transfer>, std::int64_t>> table;
    return table;
}
} // namespace

// With 600 as the highest of 1000 bytes, a second attempt waking at 0 is waiting and shows 600, a
// bar of 0.6. Once it transfers at 200 the card shows 200 and 0.2, while the highest stays 600.
TransferCardLook transferCardLook(const TransferProgress& p, TransferDirection direction,
                                  const QString& peerName, bool retrying, std::int64_t& highestDone) {
    TransferCardLook look;
    // A later attempt that is pending waits too, though its line stays the waiting-to-accept
    // sentence unless the flag is set. A pending first attempt is neither waiting nor a first
    // contact.
    look.waiting = retrying || p.state == TransferState::retrying ||
                   (p.attempt >= 2 && (wakingOrOffering(p.state) || p.state == TransferState::pending));
    look.firstContact = !look.waiting && wakingOrOffering(p.state);
    // Raised before the shown bytes are chosen, so a waiting card never shows less than the event
    // reports.
    if (!look.firstContact) highestDone = std::max(highestDone, p.bytesDone);
    look.shownBytes = look.waiting ? highestDone : p.bytesDone;
    // A first contact reports what the receiver is known to hold: nothing for a new send, where it
    // stood for a send sent again. It is not kept as the card's highest: the receiver's accept may
    // name less.
    if (p.totalBytes > 0)
        look.barValue = std::clamp(double(look.shownBytes) / double(p.totalBytes), 0.0, 1.0);
    look.stateLine = stateLineOf(p, direction, peerName, retrying);
    look.showPathChip =
        !retrying && (p.state == TransferState::transferring || p.state == TransferState::finishing);
    return look;
}

std::int64_t shownHighest(const Transfer* transfer) {
    auto& table = highestByTransfer();
    // Dropping dead entries before the lookup keeps a new transfer at a reused address from
    // inheriting the old count. A null transfer finds no entry and gives 0.
    std::erase_if(table, [](const auto& entry) { return entry.second.first.expired(); });
    const auto it = table.find(transfer);
    return it == table.end() ? 0 : it->second.second;
}

void keepShownHighest(const std::shared_ptr<Transfer>& transfer, std::int64_t bytes) {
    if (!transfer) return;
    auto& entry = highestByTransfer()[transfer.get()];
    // A new object at the address of a dead one starts afresh.
    if (entry.first.lock() != transfer) entry = {transfer, 0};
    entry.second = std::max(entry.second, bytes);
}

// Null becomes an invalid value, which the setter reads back as a null pointer, so a card can be
// cleared through QML.
QVariant transferValue(const TransferPtr& transfer) {
    return transfer ? QVariant::fromValue(transfer) : QVariant();
}

QVariant failedSendValue(const std::shared_ptr<FailedSend>& failedSend) {
    return failedSend ? QVariant::fromValue(failedSend) : QVariant();
}

QString deviceStateWord(DeviceState state) {
    switch (state) {
    case DeviceState::ready:
        return QStringLiteral("ready");
    case DeviceState::asleep:
        return QStringLiteral("asleep");
    case DeviceState::offline:
        return QStringLiteral("offline");
    }
    return QStringLiteral("offline");
}

QStringList deviceIdsOf(const ZuvoController* controller) {
    QStringList ids;
    if (!controller || !controller->hasNode()) return ids;
    for (const auto& entry : controller->devices())
        ids << entry.device.id;
    return ids;
}

QString deviceStateLabel(DeviceState state) {
    switch (state) {
    case DeviceState::ready:
        return QStringLiteral("Ready");
    case DeviceState::asleep:
        return QStringLiteral("Asleep");
    case DeviceState::offline:
        break;
    }
    return QStringLiteral("Offline");
}

// The first entry with the id decides: an offline one ends the search with none.
std::optional<DeviceEntry> choosableDevice(const ZuvoController* controller, const QString& id) {
    if (!controller || !controller->hasNode()) return std::nullopt;
    for (const auto& entry : controller->devices())
        if (entry.device.id == id) {
            if (entry.state == DeviceState::offline) return std::nullopt;
            return entry;
        }
    return std::nullopt;
}

QVariantMap deviceEntryValue(const DeviceEntry& entry) {
    return {{QStringLiteral("id"), entry.device.id},
            {QStringLiteral("name"), entry.device.name},
            {QStringLiteral("kind"), deviceKindWord(entry.device.kind)},
            {QStringLiteral("state"), deviceStateWord(entry.state)}};
}

TransferCardModel::TransferCardModel(QObject* parent) : QObject(parent) {}

void TransferCardModel::setTransferValue(const QVariant& value) {
    setTransfer(value.value<TransferPtr>());
}

// The highest is read before the first look, since the look compares against it and writes it
// back. The label is computed only here, so it does not follow a later change of the files.
void TransferCardModel::setTransfer(TransferPtr transfer) {
    if (transfer == m_transfer) return;
    m_subscription = {};
    m_transfer = std::move(transfer);
    m_highestDone = shownHighest(m_transfer.get());
    m_label = m_transfer ? transferLabel(m_transfer->files()) : QString();
    if (m_transfer) {
        // The callback holds a guarded pointer, so an event that arrives after the model is gone
        // does nothing.
        QPointer<TransferCardModel> self(this);
        m_subscription = m_transfer->progressStream().listen([self](const TransferProgress& p) {
            if (self) self->show(p);
        });
    }
    show(std::nullopt);
}

// The latest progress is looked at again, as the flag changes the line, the bytes and the chip:
// with 900 as the highest and 700 reported while transferring, setting it turns the shown 700 into
// 900.
void TransferCardModel::setRetrying(bool retrying) {
    if (retrying == m_retrying) return;
    m_retrying = retrying;
    show(std::nullopt);
}

void TransferCardModel::show(const std::optional<TransferProgress>& progress) {
    if (!m_transfer) {
        m_look = {};
        Q_EMIT changed();
        return;
    }
    m_progress = progress.value_or(m_transfer->progress());
    m_look = transferCardLook(m_progress, m_transfer->direction(), m_transfer->peerName(), m_retrying,
                              m_highestDone);
    keepShownHighest(m_transfer, m_highestDone);
    Q_EMIT changed();
}

// Uses the shown bytes, not the reported ones, so text and bar agree while a retry waits.
QString TransferCardModel::progressText() const {
    return m_transfer ? formatProgress(m_look.shownBytes, m_progress.totalBytes) : QString();
}

FailedSendCardModel::FailedSendCardModel(QObject* parent) : QObject(parent) {}

void FailedSendCardModel::setFailedSendValue(const QVariant& value) {
    setFailedSend(value.value<std::shared_ptr<FailedSend>>());
}

void FailedSendCardModel::setFailedSend(std::shared_ptr<FailedSend> failedSend) {
    m_failedSend = std::move(failedSend);
    Q_EMIT changed();
}

void FailedSendCardModel::setSelfKind(const QString& kind) {
    const auto parsed = deviceKindTryParse(kind);
    m_selfKind = parsed.value_or(DeviceKind::mac);
    Q_EMIT changed();
}

QString FailedSendCardModel::label() const {
    return m_failedSend && m_failedSend->transfer ? transferLabel(m_failedSend->transfer->files())
                                                  : QString();
}

QString FailedSendCardModel::sentence() const {
    if (!m_failedSend || !m_failedSend->transfer) return QString();
    const auto& failure = m_failedSend->failure;
    return failureSentence(failure.reason, failure.byPeer, m_failedSend->transfer->peerName(), m_selfKind);
}

double FailedSendCardModel::barValue() const {
    if (!m_failedSend || !m_failedSend->transfer) return 0;
    const auto& p = m_failedSend->transfer->progress();
    // A total of 0 allows no ratio, so the bar is then full only for a completed transfer.
    // Otherwise 300 of 1200 bytes gives 0.25.
    if (p.totalBytes == 0) return p.state == TransferState::completed ? 1 : 0;
    return std::clamp(double(p.bytesDone) / double(p.totalBytes), 0.0, 1.0);
}

QString FailedSendCardModel::progressText() const {
    if (!m_failedSend || !m_failedSend->transfer) return QString();
    const auto& p = m_failedSend->transfer->progress();
    return formatProgress(p.bytesDone, p.totalBytes);
}

} // namespace zuvo
