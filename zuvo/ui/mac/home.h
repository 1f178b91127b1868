#pragma once

// The view of the Mac home page: what each section shows, read from the controller and the shell
// state and rebuilt whenever either notifies, and the operations its controls call.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "zuvo/ui/mac/mac_state.h"

namespace zuvo {

// The palette name of the status dot.
QString statusDotColor(ConnectionStatus status);

class MacHomeModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::MacUi* ui READ ui WRITE setUi NOTIFY changed)
    Q_PROPERTY(QString statusColor READ statusColor NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(bool staged READ staged NOTIFY changed)
    // "a.txt", or "a.txt and 2 more".
    Q_PROPERTY(QString stagedLine READ stagedLine NOTIFY changed)
    Q_PROPERTY(QStringList stagedPaths READ stagedPaths NOTIFY changed)
    // One map per other device: id, name, kind, state, hovered.
    Q_PROPERTY(QVariantList devices READ devices NOTIFY changed)
    // The devices' identifiers in the same order: the tiles are made per identifier, so a change of
    // state or of the drag keeps the laid-out tiles in place.
    Q_PROPERTY(QStringList deviceIds READ deviceIds NOTIFY changed)
    Q_PROPERTY(QString deviceHint READ deviceHint NOTIFY changed)
    // Cards of "Sending and receiving": kind ("transfer", "retry", "failed"), key, value.
    Q_PROPERTY(QVariantList activity READ activity NOTIFY changed)
    // One map per shown history item: id, label, folder, path, line, elsewhere, savedIn.
    Q_PROPERTY(QVariantList received READ received NOTIFY changed)
    // One map per missed offer: key (the record's, which a list change does not move), title, text.
    Q_PROPERTY(QVariantList missed READ missed NOTIFY changed)
    // "Files you receive go to <label>." while the history is empty, else "".
    Q_PROPERTY(QString emptyHistoryText READ emptyHistoryText NOTIFY changed)
    Q_PROPERTY(bool dropHint READ dropHint NOTIFY changed)
public:
    // The page shows at most this many received items.
    static constexpr int kMaxRows = 20;

    explicit MacHomeModel(QObject* parent = nullptr);

    MacUi* ui() const { return m_ui; }
    void setUi(MacUi* ui);

    QString statusColor() const;
    QString statusText() const;
    bool staged() const;
    QString stagedLine() const;
    QStringList stagedPaths() const;
    QVariantList devices() const;
    QStringList deviceIds() const;
    QString deviceHint() const;
    QVariantList activity() const;
    QVariantList received() const;
    QVariantList missed() const;
    QString emptyHistoryText() const;
    bool dropHint() const;

    // A device tile was built: its key is made once per device and kept for the life of the state.
    Q_INVOKABLE void registerTile(const QString& deviceId, QQuickItem* tile);
    Q_INVOKABLE void tapDevice(const QString& deviceId);
    Q_INVOKABLE void clearStaged();
    Q_INVOKABLE void cancelTransfer(const QString& transferId);
    Q_INVOKABLE void cancelRetry(const QString& transferId);
    Q_INVOKABLE void sendAgain(const QString& transferId);
    Q_INVOKABLE void dismissFailed(const QString& transferId);
    // Dismisses the missed offer of that key (one that has gone already is left alone).
    Q_INVOKABLE void dismissMissed(const QString& key);
    Q_INVOKABLE void reveal(const QString& itemId);

    // The key of a listed missed offer.
    static QString missedKey(const MissedOffer& offer);

Q_SIGNALS:
    void changed();

private:
    ZuvoController* controller() const;

    QPointer<MacUi> m_ui;
    QPointer<ZuvoController> m_controller;
};

} // namespace zuvo
