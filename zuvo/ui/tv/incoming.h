#pragma once

// The incoming side of the TV's transfer overlay: the tracker of incoming transfers (live ones, those
// that succeeded and wait for their first received item, and the controller's incoming retries) and
// what the incoming card shows for an entry.

#include <QColor>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "zuvo/ui/tv/tracker.h"

namespace zuvo {

struct IncomingEntry {
    TransferPtr transfer;
    TransferProgress progress;
    // Succeeded; its files are being delivered.
    bool done = false;
    // Stands for an incoming retry of the controller, with no live transfer behind it.
    bool placeholder = false;
};

// What an incoming or outgoing card shows.
struct TvCardLook {
    // The transfer it stands for: a new key is a new card.
    QString key;
    QString icon;
    QColor iconColor;
    QString line;
    bool showPath = false;
    TransferPath path = TransferPath::relay;
    QString label;
    double bar = 0;
    double barOpacity = 1;
    QString bytes;

    QVariantMap toVariant() const;
};

TvCardLook incomingCardLook(const IncomingEntry& entry);

class TvIncoming : public zuvo::TvTransferTracker {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the TV application")
    Q_PROPERTY(bool active READ active NOTIFY changed)
    // The card of the first entry, or an empty map.
    Q_PROPERTY(QVariantMap card READ card NOTIFY changed)
public:
    // Starts following at once.
    explicit TvIncoming(TvTransferSource& source, QObject* parent = nullptr);

    const IncomingEntry* current() const { return m_entries.empty() ? nullptr : &m_entries.front().second; }
    bool active() const { return !m_entries.empty(); }
    QVariantMap card() const;
    const std::vector<std::pair<QString, IncomingEntry>>& entries() const { return m_entries; }

private:
    void sync();
    void remove(const QString& id);
    void finished(const QString& id, const TransferResult& result);
    IncomingEntry* entry(const QString& id);
    void disposeMore() override { m_received.cancel(); }

    std::vector<std::pair<QString, IncomingEntry>> m_entries;
    Subscription m_received;
};

} // namespace zuvo
