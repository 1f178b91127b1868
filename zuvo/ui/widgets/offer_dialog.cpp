/*
 * Runs the dialog that asks about an incoming offer. The model fixes its title and names when
 * made, recomputes the remaining time from the offer's expiry and the given clock, and signals a
 * rebuild on a timer. An answer or the offer's resolution asks the dialog to close; the coroutine
 * that opened it waits for that and then removes it.
 */
#include "zuvo/ui/widgets/offer_dialog.h"

#include <algorithm>

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

#include "zuvo/app/log.h"
#include "zuvo/app/messages.h"
#include "zuvo/app/offer_queue.h"
#include "zuvo/ui/widgets/dialogs.h"

namespace zuvo {

OfferDialogModel::OfferDialogModel(std::shared_ptr<IncomingOffer> offer, OfferDialogTiming timing,
                                   QObject* parent)
    : QObject(parent), m_offer(std::move(offer)), m_timing(std::move(timing)) {
    m_title = offerTitle(*m_offer);
    const OfferNames listed = offerNames(*m_offer);
    m_names = listed.names;
    if (listed.rest > 0) m_more = andMore(listed.rest);
    m_resolvedAtStart = m_offer->resolution().has_value();

    m_timer.setInterval(m_timing.rebuild);
    connect(&m_timer, &QTimer::timeout, this, &OfferDialogModel::rebuilt);
    m_timer.start();
    // An offer already resolved is not subscribed to: its close waits until the dialog has been
    // shown.
    if (!m_resolvedAtStart) {
        QPointer<OfferDialogModel> guard(this);
        m_offer->resolved.then([guard](const OfferResolution&) {
            if (guard) Q_EMIT guard->closeRequested();
        });
    }
}

Millis OfferDialogModel::remaining() const {
    return Millis(std::max<std::int64_t>(0, m_offer->expiresAt - m_timing.clock()));
}

// With 60000 ms between receipt and expiry and 45000 left, the bar stands at 0.75; a span of zero
// or less gives 0.
double OfferDialogModel::barValue() const {
    const std::int64_t total = m_offer->expiresAt - m_offer->receivedAt;
    if (total <= 0) return 0;
    return std::clamp(double(remaining().count()) / double(total), 0.0, 1.0);
}

QString OfferDialogModel::countdown() const {
    return offerCountdown(remaining());
}

void OfferDialogModel::closeIfResolvedAtStart() {
    if (m_resolvedAtStart) Q_EMIT closeRequested();
}

void OfferDialogModel::answer(bool accept) {
    Q_EMIT closeRequested();
    m_timer.stop();
    spawn(answerOffer(m_offer, accept), "offer answer");
}

QCoro::Task<void> showOfferDialog(QQuickItem* context, std::shared_ptr<IncomingOffer> offer,
                                  OfferDialogTiming timing) {
    // Has no owner until opening succeeds; on failure the opener deletes it, so the model must not
    // be touched after a null dialog.
    auto* model = new OfferDialogModel(std::move(offer), std::move(timing));
    QPointer<QObject> dialog =
        openDialog(context, {QStringLiteral("Zuvo.Widgets"), QStringLiteral("OfferDialog")}, model);
    if (!dialog) co_return;
    // An offer resolved before the dialog was made: shown for one frame, then closed.
    if (model->resolvedAtStart()) {
        if (QQuickWindow* window = context->window()) {
            // Shared so the callback can disconnect itself after one frame; the update below asks
            // the window for that frame.
            auto once = std::make_shared<QMetaObject::Connection>();
            *once = QObject::connect(window, &QQuickWindow::frameSwapped, model, [model, once] {
                QObject::disconnect(*once);
                model->closeIfResolvedAtStart();
            });
            window->update();
        } else {
            model->closeIfResolvedAtStart();
        }
    }
    auto closed = dialogClosed(dialog);
    co_await closed;
    if (dialog) dialog->deleteLater();
}

} // namespace zuvo
