#include "zuvo/ui/tv/tracker.h"

#include <QPointer>

namespace zuvo {

TvTransferTracker::TvTransferTracker(TvTransferSource& source, QObject* parent)
    : QObject(parent), m_source(source) {}

TvTransferTracker::~TvTransferTracker() {
    dispose();
}

void TvTransferTracker::dispose() {
    if (m_disposed) return;
    m_disposed = true;
    m_changes.cancel();
    disposeMore();
    m_progress.clear();
    m_lingers.clear();
}

void TvTransferTracker::notify() {
    if (!m_disposed) Q_EMIT changed();
}

void TvTransferTracker::follow(const TransferPtr& transfer,
                               std::function<void(const TransferProgress&)> onProgress,
                               std::function<void(const TransferResult&)> onResult) {
    m_progress[transfer->id()] = transfer->progressStream().listen(
        [this, onProgress = std::move(onProgress)](const TransferProgress& progress) {
            if (!m_disposed) onProgress(progress);
        });
    // The result comes after the progress events reported before it, as they are delivered after
    // the current event. It cannot be unsubscribed from: it reaches the tracker only while it lives
    // and follows.
    QPointer<TvTransferTracker> self(this);
    transfer->result().then([self, onResult = std::move(onResult)](const TransferResult& result) {
        postToLoop([self, onResult, result] {
            if (self && !self->m_disposed) onResult(result);
        });
    });
}

void TvTransferTracker::linger(const QString& id, std::chrono::milliseconds after,
                               std::function<void()> remove) {
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    connect(timer.get(), &QTimer::timeout, this, std::move(remove));
    timer->start(after);
    m_lingers[id] = std::move(timer);
}

void TvTransferTracker::unfollow(const QString& id) {
    m_progress.erase(id);
    const auto timer = m_lingers.find(id);
    if (timer == m_lingers.end()) return;
    // The timer may be the one running this: it goes after the current event.
    timer->second->stop();
    timer->second.release()->deleteLater();
    m_lingers.erase(timer);
}

} // namespace zuvo
