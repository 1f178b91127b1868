#include "zuvo_core/src/cipher_pool.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <QPromise>
#include <QThread> // idealThreadCount

#include <qcoro/qcorofuture.h>

#include "zuvo_core/src/errors.h"

namespace zuvo {

namespace {
constexpr int kMostCipherThreads = 4;
constexpr qsizetype kMostSealedAhead = 8;
} // namespace

int defaultCipherThreads() {
    return std::clamp(QThread::idealThreadCount() - 1, 0, kMostCipherThreads);
}

CipherPool::CipherPool(int threads) {
    for (int i = 0; i < std::max(threads, 1); ++i)
        m_workers.emplace_back([this] { work(); });
}

CipherPool::~CipherPool() {
    {
        const std::lock_guard<std::mutex> held(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& worker : m_workers)
        worker.join();
}

CipherPool* CipherPool::shared(int threads) {
    if (threads <= 0) return nullptr;
    // Kept for the whole run (never destroyed, so no worker is stopped while a program ends).
    static std::mutex lock;
    static auto* pools = new std::map<int, CipherPool*>();
    const std::lock_guard<std::mutex> held(lock);
    CipherPool*& pool = (*pools)[threads];
    if (!pool) pool = new CipherPool(threads);
    return pool;
}

void CipherPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> held(m_lock);
            m_wake.wait(held, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty()) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}

CipherJob CipherPool::run(std::function<bool()> work) {
    auto promise = std::make_shared<QPromise<void>>();
    CipherJob job;
    job.m_future = promise->future();
    job.m_state = std::make_shared<CipherJob::State>();
    promise->start();
    {
        const std::lock_guard<std::mutex> held(m_lock);
        m_jobs.push_back([promise, state = job.m_state, work = std::move(work)]() mutable {
            bool ok = false;
            try {
                ok = work();
            } catch (...) {
                ok = false;
            }
            // The job's buffers are let go before the loop can see the result, so the loop may reuse
            // them as soon as it does.
            work = nullptr;
            state->ok = ok;
            state->done.store(true, std::memory_order_release);
            promise->finish(); // wakes the loop
        });
    }
    m_wake.notify_one();
    return job;
}

QCoro::Task<bool> CipherJob::result() const {
    const QFuture<void> future = m_future;
    co_await future;
    const auto state = m_state;
    state->done.load(std::memory_order_acquire); // set before the future finished
    co_return state->ok;
}

void CipherJob::wait() const {
    if (!m_state) return;
    QFuture<void> future = m_future;
    future.waitForFinished();
    m_state->done.load(std::memory_order_acquire);
}

// ---- SealAhead ----------------------------------------------------------------------------------------

SealAhead::SealAhead(CipherPool* pool, QByteArray key, QByteArray sender, QByteArray recipient,
                     QByteArray transferId)
    : m_pool(pool), m_key(std::move(key)), m_sender(std::move(sender)), m_recipient(std::move(recipient)),
      m_transferId(std::move(transferId)),
      m_depth(pool ? std::min<qsizetype>(2 * pool->threads(), kMostSealedAhead) : 1) {}

SealAhead::~SealAhead() {
    for (auto& pending : m_queue)
        if (pending.onPool) pending.sealed.wait();
}

void SealAhead::add(FramePool& frames, std::uint16_t file, std::uint32_t chunk, bool last, QByteArray data,
                    std::optional<ws::Envelope> envelope) {
    requireChunkArguments(m_key, m_sender, m_recipient, m_transferId);
    const qsizetype size = dataFrameSize(data.size());
    auto reserved = frames.reserve(envelope ? envelope->frameSize(size) : size);
    char* out = reserved.out;
    // The job holds its own copies, so the buffers stay out of every pool until it is done with them.
    auto seal = [key = m_key, sender = m_sender, recipient = m_recipient, id = m_transferId, data, out, file,
                 chunk, last, envelope, size] {
        sealChunkInto(envelope ? out + envelope->head.size() : out, key, sender, recipient, id, file, chunk,
                      last, data);
        if (envelope) envelope->close(out, size);
        return true;
    };
    if (!m_pool || data.size() < kCipherPoolFrom) {
        seal();
        m_queue.push_back(Pending{
            {std::move(reserved.frame), std::move(envelope)}, QByteArray(), CipherJob(), false, nullptr, 0});
        return;
    }
    auto sealed = m_pool->run([frame = reserved.frame, seal = std::move(seal)] { return seal(); });
    m_queue.push_back(
        Pending{{std::move(reserved.frame), std::move(envelope)}, std::move(data), sealed, true, nullptr, 0});
}

void SealAhead::add(FramePool& frames, std::uint16_t file, std::uint32_t chunk, bool last,
                    const FilePart& part, std::optional<ws::Envelope> envelope) {
    requireChunkArguments(m_key, m_sender, m_recipient, m_transferId);
    const qsizetype size = dataFrameSize(part.size);
    auto reserved = frames.reserve(envelope ? envelope->frameSize(size) : size);
    char* out = reserved.out;
    auto error = std::make_shared<int>(0);
    // The chunk is read into the frame where its ciphertext goes and sealed in place.
    auto readAndSeal = [key = m_key, sender = m_sender, recipient = m_recipient, id = m_transferId, part, out,
                        file, chunk, last, error, envelope, size] {
        char* frame = envelope ? out + envelope->head.size() : out;
        char* plain = frame + kDataHeaderSize;
        if ((*error = part.file->readAt(plain, part.size, part.offset))) return false;
        sealChunkInto(frame, key, sender, recipient, id, file, chunk, last, QByteArrayView(plain, part.size));
        if (envelope) envelope->close(out, size);
        return true;
    };
    const std::int64_t end = part.offset + part.size;
    if (!m_pool || part.size < kCipherPoolFrom) {
        if (!readAndSeal()) throwReadError(*error, end);
        m_queue.push_back(Pending{{std::move(reserved.frame), std::move(envelope)},
                                  QByteArray(),
                                  CipherJob(),
                                  false,
                                  nullptr,
                                  end});
        return;
    }
    auto sealed = m_pool->run(
        [frame = reserved.frame, readAndSeal = std::move(readAndSeal)]() mutable { return readAndSeal(); });
    m_queue.push_back(Pending{
        {std::move(reserved.frame), std::move(envelope)}, QByteArray(), sealed, true, std::move(error), end});
}

void SealAhead::throwReadError(int error, std::int64_t end) {
    if (error < 0) throw SizeMismatch(QStringLiteral("the file ended before byte %1").arg(end));
    throw FileSystemError(QString::fromLocal8Bit(std::strerror(error)), QString());
}

QCoro::Task<SealedFrame> SealAhead::take() {
    bool ok = true;
    if (m_queue.front().onPool) {
        auto sealed = m_queue.front().sealed.result();
        ok = co_await std::move(sealed);
    }
    SealedFrame frame = std::move(m_queue.front().frame);
    const std::shared_ptr<int> readError = std::move(m_queue.front().readError);
    const std::int64_t readEnd = m_queue.front().readEnd;
    m_queue.pop_front(); // the chunk's bytes are free for the next read
    if (!ok && readError && *readError) throwReadError(*readError, readEnd);
    if (!ok) throw ZuvoError("crypto: sealing a chunk failed");
    co_return frame;
}

} // namespace zuvo
