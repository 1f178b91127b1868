#include "zuvo_core/src/cipher_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/eventfd.h>
#endif

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread> // idealThreadCount

#include "zuvo_core/src/errors.h"

namespace zuvo {

namespace {
constexpr int kMostCipherThreads = 4;
constexpr qsizetype kMostSealedAhead = 8;
// How many times the loop takes the finished jobs in one wake-up before it turns to other events.
constexpr int kResumeRounds = 4;
// How long the loop's processor time is measured over before it is judged again; how much of that time a
// loop spends working when it becomes busy, and while it stays busy (with the workers' help it works
// less: without the gap, it would hand chunks over and take them back every other span).
constexpr std::int64_t kLoadSpanNs = 20'000'000;
constexpr int kBecomesBusyPercent = 75;
constexpr int kStaysBusyPercent = 40;

std::int64_t nanoseconds(clockid_t clock) {
    timespec at{};
    ::clock_gettime(clock, &at);
    return std::int64_t(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}
} // namespace

int defaultCipherThreads() {
    return std::clamp(QThread::idealThreadCount() - 1, 0, kMostCipherThreads);
}

// ---- CipherJob ----------------------------------------------------------------------------------------

// A coroutine suspended on a job: linked into the job's waiters until the loop resumes it, unlinked by
// itself when its coroutine is destroyed first.
struct CipherJob::Awaiter {
    std::shared_ptr<State> state;
    std::coroutine_handle<> handle;
    Awaiter* next = nullptr;
    bool linked = false;

    bool await_ready() const noexcept { return state->done.load(std::memory_order_acquire); }
    void await_suspend(std::coroutine_handle<> h) noexcept {
        handle = h;
        Awaiter** end = &state->waiters;
        while (*end)
            end = &(*end)->next;
        *end = this;
        linked = true;
    }
    bool await_resume() const noexcept { return state->ok; }

    explicit Awaiter(std::shared_ptr<State> s) : state(std::move(s)) {}
    // QCoro takes the awaiter by value before the coroutine suspends on it: a copy is not linked.
    Awaiter(const Awaiter& other) : state(other.state) {}
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() {
        if (!linked) return;
        Awaiter** at = &state->waiters;
        while (*at != this)
            at = &(*at)->next;
        *at = next;
    }
};

void CipherJob::resumeWaiters(State& state) {
    // A resumed coroutine may destroy others suspended on the same job; they unlink themselves, so the
    // list is read afresh after each.
    while (Awaiter* waiter = state.waiters) {
        state.waiters = waiter->next;
        waiter->linked = false;
        waiter->handle.resume();
    }
}

QCoro::Task<bool> CipherJob::result() const {
    const std::shared_ptr<State> state = m_state;
    if (!state) co_return false;
    co_return co_await Awaiter(state);
}

void CipherJob::wait() const {
    if (m_state) m_state->done.wait(false, std::memory_order_acquire);
}

// ---- CipherPool ---------------------------------------------------------------------------------------

CipherPool::CipherPool(int threads) {
#ifdef __linux__
    m_wakeFd[0] = m_wakeFd[1] = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd[0] < 0)
        throw ZuvoError(QStringLiteral("cannot make the worker pool's wake-up: %1")
                            .arg(QString::fromLocal8Bit(std::strerror(errno))));
#else
    if (::pipe(m_wakeFd) != 0)
        throw ZuvoError(QStringLiteral("cannot make the worker pool's wake-up: %1")
                            .arg(QString::fromLocal8Bit(std::strerror(errno))));
    for (const int fd : m_wakeFd) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
#endif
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
    delete m_notifier;
    ::close(m_wakeFd[0]);
    if (m_wakeFd[1] != m_wakeFd[0]) ::close(m_wakeFd[1]);
    // Every job is done now. Coroutines still awaiting one resume after the current event, not inside
    // this destructor.
    std::vector<Job> waited;
    for (Job& job : m_done)
        if (job->waiters) waited.push_back(std::move(job));
    if (!waited.empty() && QCoreApplication::instance())
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [waited = std::move(waited)] {
                for (const Job& job : waited)
                    CipherJob::resumeWaiters(*job);
            },
            Qt::QueuedConnection);
}

namespace {
// One pool per number of threads in `pools`, made on first use and kept for the whole run (never
// destroyed, so no worker is stopped while a program ends; a job that finishes after the loop is gone
// writes only to the pool's descriptor).
CipherPool* keptPool(std::map<int, CipherPool*>& pools, int threads) {
    static std::mutex lock;
    const std::lock_guard<std::mutex> held(lock);
    CipherPool*& pool = pools[threads];
    if (!pool) pool = new CipherPool(threads);
    return pool;
}
} // namespace

CipherPool* CipherPool::shared(int threads) {
    if (threads <= 0) return nullptr;
    static auto* pools = new std::map<int, CipherPool*>();
    return keptPool(*pools, threads);
}

CipherPool* CipherPool::writers(int threads) {
    static auto* pools = new std::map<int, CipherPool*>();
    return keptPool(*pools, std::max(threads, 1));
}

void CipherPool::work() {
    bool ran = false;
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> held(m_lock);
            if (std::exchange(ran, true)) --m_busy; // counted busy until it has looked at the queue again
            m_wake.wait(held, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty()) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            ++m_busy;
        }
        bool ok = false;
        try {
            ok = job->work();
        } catch (...) {
            ok = false;
        }
        // The job's buffers are let go before the loop can see it done, so the loop may reuse them as
        // soon as it does.
        job->work = nullptr;
        job->ok = ok;
        finished(std::move(job));
    }
}

void CipherPool::finished(Job job) {
    job->done.store(true, std::memory_order_release);
    job->done.notify_all(); // a loop blocked in CipherJob::wait
    bool wake = false;
    {
        const std::lock_guard<std::mutex> held(m_doneLock);
        m_done.push_back(std::move(job));
        wake = !std::exchange(m_wakePending, true);
    }
    if (wake) wakeLoop();
}

void CipherPool::resumeFinished() {
    // The one wake-up written since the last time (no worker writes another while m_wakePending holds).
    std::uint64_t count = 0;
    ssize_t got;
    do
        got = ::read(m_wakeFd[0], &count, sizeof count);
    while (got < 0 && errno == EINTR);
    // Jobs that finish while the loop resumes the coroutines of others are taken in the same wake-up
    // (the workers see one still pending and do not write), for a few rounds; then the loop turns to its
    // other events and wakes itself for the rest.
    std::vector<Job> batch = std::move(m_resuming);
    for (int round = 0; round < kResumeRounds; ++round) {
        {
            const std::lock_guard<std::mutex> held(m_doneLock);
            batch.swap(m_done);
            if (batch.empty()) {
                m_wakePending = false;
                m_resuming = std::move(batch);
                return;
            }
        }
        for (const Job& job : batch)
            CipherJob::resumeWaiters(*job);
        batch.clear();
    }
    m_resuming = std::move(batch);
    bool more = false;
    {
        const std::lock_guard<std::mutex> held(m_doneLock);
        more = !m_done.empty();
        m_wakePending = more;
    }
    if (more) wakeLoop();
}

void CipherPool::wakeLoop() {
    const std::uint64_t one = 1;
    ssize_t written;
    do
        written = ::write(m_wakeFd[1], &one, sizeof one);
    while (written < 0 && errno == EINTR);
    // Anything else is EAGAIN: the descriptor already holds a wake-up the loop has not read.
}

void CipherPool::watchWakeUps() {
    if (m_notifier) return;
    m_notifier = new QSocketNotifier(m_wakeFd[0], QSocketNotifier::Read);
    QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [this] { resumeFinished(); });
}

CipherJob CipherPool::expect() {
    watchWakeUps();
    CipherJob job;
    job.m_state = std::make_shared<CipherJob::State>();
    return job;
}

void CipherPool::complete(const CipherJob& job, bool ok) {
    job.m_state->ok = ok;
    finished(job.m_state);
}

CipherJob CipherPool::run(std::function<bool()> work, Start start) {
    // A worker giving a job finds the notifier made: the loop made it before any job reached a worker.
    if (!m_notifier) watchWakeUps();
    CipherJob job;
    job.m_state = std::make_shared<CipherJob::State>();
    job.m_state->work = std::move(work);
    bool wake = true;
    {
        const std::lock_guard<std::mutex> held(m_lock);
        m_jobs.push_back(job.m_state);
        if (start == Start::whenFree) wake = qsizetype(m_jobs.size()) > m_busy;
    }
    if (wake) m_wake.notify_one();
    return job;
}

bool CipherPool::LoadGauge::due(std::int64_t wallNs) const {
    return m_wall < 0 || wallNs - m_wall >= kLoadSpanNs;
}

void CipherPool::LoadGauge::measure(std::int64_t wallNs, std::int64_t cpuNs) {
    if (m_wall >= 0)
        m_busy =
            (cpuNs - m_cpu) * 100 >= (wallNs - m_wall) * (m_busy ? kStaysBusyPercent : kBecomesBusyPercent);
    m_wall = wallNs;
    m_cpu = cpuNs;
}

bool CipherPool::loopIsBusy() {
    thread_local LoadGauge gauge;
    // The wall clock is cheap to read; the thread's processor time costs a system call, so it is read
    // only once a span has passed.
    const std::int64_t wall = nanoseconds(CLOCK_MONOTONIC);
    if (gauge.due(wall)) gauge.measure(wall, nanoseconds(CLOCK_THREAD_CPUTIME_ID));
    return gauge.busy();
}

// ---- SealAhead ----------------------------------------------------------------------------------------

SealAhead::SealAhead(CipherPool* pool, QByteArray key, QByteArray sender, QByteArray recipient,
                     QByteArray transferId, std::function<bool()> offload)
    : m_pool(pool), m_offload(std::move(offload)), m_key(std::move(key)), m_sender(std::move(sender)),
      m_recipient(std::move(recipient)), m_transferId(std::move(transferId)),
      m_depth(pool ? std::min<qsizetype>(2 * pool->threads(), kMostSealedAhead) : 1) {}

bool SealAhead::toPool(qsizetype size) const {
    return m_pool && size >= kCipherPoolFrom && (!m_offload || m_offload());
}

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
    if (!toPool(data.size())) {
        seal();
        m_queue.push_back(Pending{
            {std::move(reserved.frame), std::move(envelope)}, QByteArray(), CipherJob(), false, nullptr, 0});
        return;
    }
    // Its frame is wanted only once the chunks before it have left: no worker is woken for it early.
    auto sealed = m_pool->run([frame = reserved.frame, seal = std::move(seal)] { return seal(); },
                              CipherPool::Start::whenFree);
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
    if (!toPool(part.size)) {
        // A failed read fails in the chunk's turn, after the chunks before it that are still sealing.
        const bool failed = !readAndSeal();
        m_queue.push_back(Pending{{std::move(reserved.frame), std::move(envelope)},
                                  QByteArray(),
                                  CipherJob(),
                                  false,
                                  std::move(error),
                                  end,
                                  failed});
        return;
    }
    auto sealed = m_pool->run(
        [frame = reserved.frame, readAndSeal = std::move(readAndSeal)]() mutable { return readAndSeal(); },
        CipherPool::Start::whenFree);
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
    if (m_queue.front().readFailed) ok = false;
    m_queue.pop_front(); // the chunk's bytes are free for the next read
    if (!ok && readError && *readError) throwReadError(*readError, readEnd);
    if (!ok) throw ZuvoError("crypto: sealing a chunk failed");
    co_return frame;
}

} // namespace zuvo
