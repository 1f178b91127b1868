#pragma once

// The logic of the device tile, the transfer card and the failed-send card, kept out of QML so it can
// be checked directly: what a transfer carries, which line and numbers a card shows for a progress
// event, and the largest byte count a card has shown for one transfer.

#include <memory>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "zuvo/app/controller.h"
#include "zuvo_core/src/events.h"
#include "zuvo_core/src/model.h"

namespace zuvo {

// The name of what a list of files carries: a folder's first segment once, a loose file's name each
// time; one label for several files reads "<label>, <n> files", more labels "<first> and <n> more".
QString transferLabel(const std::vector<TransferFile>& files);

// What a transfer card shows for one progress event.
struct TransferCardLook {
    // Waiting for the transfer to go on (a retry): indigo arrow, half-transparent bar, kept bytes.
    bool waiting = false;
    // The first attempt reaching its peer: the bytes as reported (what the receiver held of a send sent
    // again, else none), not kept as the card's highest.
    bool firstContact = false;
    std::int64_t shownBytes = 0;
    double barValue = 0;
    QString stateLine;
    bool showPathChip = false;
    bool operator==(const TransferCardLook&) const = default;
};

// The card's look for `progress`; raises `highestDone` unless the event is a first contact.
TransferCardLook transferCardLook(const TransferProgress& progress, TransferDirection direction,
                                  const QString& peerName, bool retrying, std::int64_t& highestDone);

// The largest byte count shown for a transfer, kept per transfer object across recreated cards (a
// list delegate is rebuilt freely); another object starts from 0.
std::int64_t shownHighest(const Transfer* transfer);
void keepShownHighest(const std::shared_ptr<Transfer>& transfer, std::int64_t bytes);

// QML values of the card inputs, which QML passes around without looking inside.
QVariant transferValue(const TransferPtr& transfer);
QVariant failedSendValue(const std::shared_ptr<FailedSend>& failedSend);

// A device entry as the tile reads it: name, kind ("mac", "tv", "phone"), state ("ready", "asleep",
// "offline").
QVariantMap deviceEntryValue(const DeviceEntry& entry);
QString deviceStateWord(DeviceState state);
// The other devices' identifiers in the controller's order; none before its node exists.
QStringList deviceIdsOf(const ZuvoController* controller);
// The device `id` when it can be sent to: one of the group's and not offline.
std::optional<DeviceEntry> choosableDevice(const ZuvoController* controller, const QString& id);
// "Ready", "Asleep" or "Offline": a device's state as the TV's rows and pickers write it.
QString deviceStateLabel(DeviceState state);

// The transfer card's view: follows the transfer's progress stream.
class TransferCardModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariant transfer READ transferValueProperty WRITE setTransferValue NOTIFY changed)
    Q_PROPERTY(bool retrying READ retrying WRITE setRetrying NOTIFY changed)
    Q_PROPERTY(bool outgoing READ outgoing NOTIFY changed)
    Q_PROPERTY(QString label READ label NOTIFY changed)
    Q_PROPERTY(QString stateLine READ stateLine NOTIFY changed)
    Q_PROPERTY(bool waiting READ waiting NOTIFY changed)
    Q_PROPERTY(double barValue READ barValue NOTIFY changed)
    Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
    Q_PROPERTY(bool showPathChip READ showPathChip NOTIFY changed)
    Q_PROPERTY(QString path READ path NOTIFY changed)
public:
    explicit TransferCardModel(QObject* parent = nullptr);

    void setTransfer(TransferPtr transfer);
    void setRetrying(bool retrying);
    // Shows a progress event (the transfer's latest when none).
    void show(const std::optional<TransferProgress>& progress);

    bool retrying() const { return m_retrying; }
    bool outgoing() const { return m_transfer && m_transfer->direction() == TransferDirection::outgoing; }
    QString label() const { return m_label; }
    QString stateLine() const { return m_look.stateLine; }
    bool waiting() const { return m_look.waiting; }
    double barValue() const { return m_look.barValue; }
    QString progressText() const;
    bool showPathChip() const { return m_look.showPathChip; }
    QString path() const { return transferPathWord(m_progress.path); }
    std::int64_t highestDone() const { return m_highestDone; }
    const TransferCardLook& look() const { return m_look; }

Q_SIGNALS:
    void changed();

private:
    QVariant transferValueProperty() const { return transferValue(m_transfer); }
    void setTransferValue(const QVariant& value);

    TransferPtr m_transfer;
    bool m_retrying = false;
    QString m_label;
    TransferProgress m_progress;
    TransferCardLook m_look;
    std::int64_t m_highestDone = 0;
    Subscription m_subscription;
};

// The failed-send card's view.
class FailedSendCardModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariant failedSend READ failedSendProperty WRITE setFailedSendValue NOTIFY changed)
    Q_PROPERTY(QString selfKind READ selfKind WRITE setSelfKind NOTIFY changed)
    Q_PROPERTY(QString label READ label NOTIFY changed)
    Q_PROPERTY(QString sentence READ sentence NOTIFY changed)
    Q_PROPERTY(double barValue READ barValue NOTIFY changed)
    Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
public:
    explicit FailedSendCardModel(QObject* parent = nullptr);

    void setFailedSend(std::shared_ptr<FailedSend> failedSend);
    void setSelfKind(const QString& kind);
    QString selfKind() const { return deviceKindWord(m_selfKind); }
    QString label() const;
    QString sentence() const;
    double barValue() const;
    QString progressText() const;

Q_SIGNALS:
    void changed();

private:
    QVariant failedSendProperty() const { return failedSendValue(m_failedSend); }
    void setFailedSendValue(const QVariant& value);

    std::shared_ptr<FailedSend> m_failedSend;
    DeviceKind m_selfKind = DeviceKind::mac;
};

} // namespace zuvo

Q_DECLARE_METATYPE(zuvo::TransferPtr)
Q_DECLARE_METATYPE(std::shared_ptr<zuvo::FailedSend>)
