#pragma once

// The offer prompt: a modal dialog that shows one offer (who sends what, the first names, a bar and a
// countdown that run out with the offer) and answers it. The view model rebuilds every second from its
// clock and asks the dialog to close once, when the offer resolves.

#include <memory>

#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include "zuvo_core/src/events.h"
#include "zuvo_core/src/node_offers.h"

class QQuickItem;

namespace zuvo {

// How often the dialog rebuilds, and the clock its countdown reads.
struct OfferDialogTiming {
    Millis rebuild = std::chrono::seconds(1);
    Clock clock = systemClock();
};

class OfferDialogModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made for each offer by the shell that asks")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QStringList names READ names CONSTANT)
    Q_PROPERTY(QString more READ more CONSTANT)
    Q_PROPERTY(double barValue READ barValue NOTIFY rebuilt)
    Q_PROPERTY(QString countdown READ countdown NOTIFY rebuilt)
    // Resolved when the dialog was made: it closes right after its first frame.
    Q_PROPERTY(bool resolvedAtStart READ resolvedAtStart CONSTANT)
public:
    OfferDialogModel(std::shared_ptr<IncomingOffer> offer, OfferDialogTiming timing = {},
                     QObject* parent = nullptr);

    const std::shared_ptr<IncomingOffer>& offer() const { return m_offer; }
    QString title() const { return m_title; }
    QStringList names() const { return m_names; }
    QString more() const { return m_more; }
    double barValue() const;
    QString countdown() const;
    bool resolvedAtStart() const { return m_resolvedAtStart; }

    // Asks the dialog to close (once the offer was resolved when the dialog was made).
    void closeIfResolvedAtStart();
    // Closes the dialog first, then answers the offer without waiting.
    Q_INVOKABLE void answer(bool accept);

Q_SIGNALS:
    void rebuilt();
    // The dialog should close (the offer resolved, or it was answered).
    void closeRequested();

private:
    Millis remaining() const;

    std::shared_ptr<IncomingOffer> m_offer;
    OfferDialogTiming m_timing;
    QString m_title;
    QStringList m_names;
    QString m_more;
    bool m_resolvedAtStart = false;
    QTimer m_timer;
};

// Shows the offer's dialog, modal, over `context`'s window; a press outside does not close it.
// Completes when the dialog has closed (at once when it cannot be made).
QCoro::Task<void> showOfferDialog(QQuickItem* context, std::shared_ptr<IncomingOffer> offer,
                                  OfferDialogTiming timing = {});

} // namespace zuvo
