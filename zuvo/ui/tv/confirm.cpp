/*
 * Shows a confirmation overlay and hands back its answer: answer() stores the choice before it
 * asks to close, and confirmTv() reads it once the overlay's task has finished.
 */
#include "zuvo/ui/tv/confirm.h"

#include "zuvo/ui/tv/overlay.h"

namespace zuvo {

void TvConfirmModel::answer(bool yes) {
    m_answer = yes;
    Q_EMIT closeRequested();
}

QCoro::Task<bool> confirmTv(QPointer<QQuickItem> context, QString body, QString confirmLabel, QString title) {
    if (!tvMounted(context)) co_return false;
    // The coroutine frame owns the model, so the raw pointer given to the overlay stays valid
    // across the co_await.
    auto model = std::make_unique<TvConfirmModel>(std::move(title), std::move(body), std::move(confirmLabel));
    auto showing = showTvOverlay(context, tvQml("TvConfirm.qml"), model.get(), QStringLiteral("confirm"));
    co_await std::move(showing);
    co_return model->answer();
}

} // namespace zuvo
