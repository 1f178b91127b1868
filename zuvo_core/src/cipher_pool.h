#pragma once

// Sealing and opening data chunks on a few worker threads.
//
// The cipher is most of a transfer's CPU. A program keeps one small pool of workers for it: a job gets a
// chunk's bytes, nonce and key by value (buffers that nobody writes while the job runs), writes its result
// into a buffer set aside for it, and reports back to the event loop that awaits it. A job touches no object
// of the loop and keeps nothing between chunks. A job may also read a chunk from its file by position.
// Writes of received chunks run on a pool of their own (`writers`), never on the cipher workers nor on the
// loop: a write may wait on a slow disk for as long as the disk likes, and a cipher worker waiting with it
// would keep chunks of every other transfer, the program's own sends among them, from being sealed. Those
// writes go one after another per file, in the order the loop gave them, under a lock of that file's that
// is held only to take the next write (never during one), so no writer ever waits for another's write.
// Everything else (sockets, acknowledgements, opening and closing files) stays on the loop.
//
// The report back is the pool's own: a worker that finished a job marks it done and puts it on the pool's
// list of finished jobs (under a lock of the pool's, which only the workers and the pool's own wake-up on
// the loop take), and wakes the loop through a file descriptor once per batch: only the first job finished
// since the loop last looked writes to it. The loop then resumes the coroutines awaiting those jobs. A
// QFuture with a watcher per job cost the receiving loop about a seventh of its time.
//
// Buffers that a job reads or writes are held by the loop until it has seen the job done (or waited for
// it), so the loop never reuses a buffer that a worker may still touch.

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <QByteArray>

#include <qcoro/qcorotask.h>

#include "zuvo_core/src/config.h" // defaultCipherThreads
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/outgoing_file.h" // FilePart
#include "zuvo_core/src/ws_frame.h"      // Envelope

class QSocketNotifier;

namespace zuvo {

// A chunk smaller than this (a small file, a file's tail) is sealed or opened on the loop: handing it to a
// worker and back costs more than the cipher.
inline constexpr qsizetype kCipherPoolFrom = 16 * 1024;

// One job on the pool. Its result is taken through an acquire of the flag the worker sets (with release)
// once it is done, so everything the worker wrote is visible to the loop afterwards. Copies share the job.
class CipherJob {
public:
    CipherJob() = default;
    // Completes on the loop with the job's result (false for a job that was never run). The awaiting
    // coroutine may be destroyed before the job is done.
    QCoro::Task<bool> result() const;
    // Blocks until the job is done (it takes well under a millisecond).
    void wait() const;
    bool isFinished() const { return m_state && m_state->done.load(std::memory_order_acquire); }

private:
    friend class CipherPool;
    struct Awaiter;
    struct State {
        std::atomic<bool> done{false};
        bool ok = false;            // written by the worker before `done`
        std::function<bool()> work; // the worker's: let go of before `done`
        Awaiter* waiters = nullptr; // the loop's: coroutines suspended on the job, in the order they came
    };
    // On the loop, once the job is done: resumes the coroutines awaiting it.
    static void resumeWaiters(State& state);
    std::shared_ptr<State> m_state;
};

// A fixed set of worker threads taking jobs in the order they were given. Its jobs are given and awaited
// on one thread's event loop (the program's), and the pool is destroyed there too, though not by a
// coroutine that one of its jobs resumes. Such a coroutine also runs no nested event loop that waits for
// another job of the pool: while the loop resumes coroutines, finished jobs wait for it to return.
class CipherPool {
public:
    explicit CipherPool(int threads);
    // Lets the workers finish every job given; coroutines still awaiting one resume after the current
    // event.
    ~CipherPool();
    CipherPool(const CipherPool&) = delete;
    CipherPool& operator=(const CipherPool&) = delete;

    // The program's pool of `threads` workers, made on first use and kept while the program runs; none
    // for 0 or less (the caller then works on the loop).
    static CipherPool* shared(int threads);
    // The program's pool of `threads` (at least one) workers for writes into files, apart from every
    // `shared` pool: its jobs may block, and nothing else ever queues behind them. Kept like `shared`.
    static CipherPool* writers(int threads);

    int threads() const { return int(m_workers.size()); }

    // When a job given to the pool starts. `now` wakes a sleeping worker for it at once. `whenFree` wakes
    // one only if the busy workers are not enough to take every queued job as they finish: jobs whose
    // results are wanted a few chunks later then cost fewer wake-ups of both sides.
    enum class Start { now, whenFree };
    // Runs `work` on a worker; the job gives its result (false when it threw). `work` lets go of
    // everything it holds before the job is done. Given on the loop, or on a worker once the loop has
    // given this pool a job or made one with `expect`.
    CipherJob run(std::function<bool()> work, Start start = Start::now);
    // A job that no worker runs by itself: whoever does its work, on any thread, ends it with `complete`,
    // and the loop hears of it as of any other job. Made on the loop.
    CipherJob expect();
    // Ends a job made by `expect` with its result. Once per job, on any thread.
    void complete(const CipherJob& job, bool ok);

    // Whether the calling thread (a program's event loop) is busy: it becomes so once it has spent three
    // quarters of a span of 20 ms working, and stays so while it spends two fifths of one (with the
    // workers' help it works less). Handing chunks to the workers pays only then: a loop that mostly waits
    // (for the network, or for a relay that many transfers share) seals and opens them itself in time,
    // without the hand-over's wake-ups and threads, which only take processor time from the others.
    static bool loopIsBusy();

    // The judgement behind loopIsBusy, fed with readings of the wall clock and of the thread's processor
    // time (nanoseconds): busy while the last span measured was; busy until one has been.
    class LoadGauge {
    public:
        // Whether a span has passed since the last reading (or there was none).
        bool due(std::int64_t wallNs) const;
        void measure(std::int64_t wallNs, std::int64_t cpuNs);
        bool busy() const { return m_busy; }

    private:
        std::int64_t m_wall = -1, m_cpu = 0;
        bool m_busy = true; // until the first span has been measured
    };

private:
    using Job = std::shared_ptr<CipherJob::State>;
    void work();
    // On a worker: the job is done; wakes the loop unless a wake-up is already on its way.
    void finished(Job job);
    // On the loop: resumes the coroutines awaiting the jobs finished since the last time.
    void resumeFinished();
    void wakeLoop();
    // On the loop: the wake-up's notifier, made with the first job.
    void watchWakeUps();

    std::vector<std::thread> m_workers;
    std::mutex m_lock; // the jobs waiting for a worker
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    int m_busy = 0; // workers running a job; such a worker looks at m_jobs again before it sleeps
    bool m_stopping = false;

    std::mutex m_doneLock; // the jobs finished since the loop last looked
    std::vector<Job> m_done;
    bool m_wakePending = false;  // a worker wrote to m_wakeFd and the loop has not taken m_done since
    std::vector<Job> m_resuming; // the loop's: the batch being resumed (its storage is reused)
    int m_wakeFd[2] = {-1, -1};  // read end, write end (one eventfd where there is one)
    QSocketNotifier* m_notifier = nullptr; // on the loop, made with the first job
};

// A sealed data frame as it leaves: closed in the envelope it was sealed for, or the plain frame.
struct SealedFrame {
    QByteArray wire;
    std::optional<ws::Envelope> envelope; // none: `wire` is the plain frame
    // The plain frame (a copy when it was closed in an envelope).
    QByteArray plain() const { return envelope ? envelope->openPart(wire) : wire; }
};

// The data frames of one transfer attempt, sealed in chunk order on the pool while the loop reads the next
// chunks and sends the earlier ones. Without a pool every chunk is sealed on the loop when it is added.
// Frames are taken in the order their chunks were added.
class SealAhead {
public:
    // Identifiers are 16 bytes and the key 32 (ArgumentError from `add` otherwise).
    // `offload`, when given, is asked for each chunk whether it goes to the pool now; a chunk kept off
    // the pool is sealed when it is added.
    SealAhead(CipherPool* pool, QByteArray key, QByteArray sender, QByteArray recipient,
              QByteArray transferId, std::function<bool()> offload = {});
    // Waits for the chunks still being sealed (each takes well under a millisecond).
    ~SealAhead();
    SealAhead(const SealAhead&) = delete;
    SealAhead& operator=(const SealAhead&) = delete;

    // How many chunks may be added before the oldest must be taken: two per worker (one being sealed
    // while the other waits to be sent), one without a pool. Once a chunk has been sealed on the loop,
    // the queue is full with it: a frame sealed ahead of its turn only waits, and its bytes are cold in
    // the cache by the time they are sent.
    qsizetype depth() const { return m_depth; }
    qsizetype size() const { return qsizetype(m_queue.size()); }
    bool full() const { return size() >= (m_queue.empty() || m_queue.back().onPool ? m_depth : 1); }
    bool empty() const { return m_queue.empty(); }

    // Starts sealing the next chunk into a buffer of `frames`, and closing it in `envelope` when one is
    // given (for a frame of dataFrameSize(data.size()) bytes), whoever seals it: the frame then leaves as
    // it is. The chunk's bytes are kept unchanged until its frame has been taken.
    void add(FramePool& frames, std::uint16_t file, std::uint32_t chunk, bool last, QByteArray data,
             std::optional<ws::Envelope> envelope = std::nullopt);
    // The same for a chunk still in its file: a worker reads it straight into the frame and seals it
    // there, so the loop never touches the chunk's bytes. Without a pool (or for a small chunk) both
    // happen here.
    void add(FramePool& frames, std::uint16_t file, std::uint32_t chunk, bool last, const FilePart& part,
             std::optional<ws::Envelope> envelope = std::nullopt);
    // The oldest chunk's frame once it is sealed. Throws ZuvoError when sealing failed, FileSystemError
    // when reading the chunk failed and SizeMismatch when its file ended before it.
    QCoro::Task<SealedFrame> take();

private:
    struct Pending {
        SealedFrame frame;
        QByteArray data;
        CipherJob sealed;
        bool onPool = false;            // false: sealed on the loop, `sealed` is unused
        std::shared_ptr<int> readError; // set by the job before it is done: see FileReader::readAt
        std::int64_t readEnd = 0;       // where the chunk ends in its file
        bool readFailed = false;        // read on the loop, and the read failed (with readError)
    };
    // Whether a chunk of `size` bytes is sealed on the pool.
    bool toPool(qsizetype size) const;
    [[noreturn]] static void throwReadError(int error, std::int64_t end);
    CipherPool* m_pool;
    std::function<bool()> m_offload;
    QByteArray m_key, m_sender, m_recipient, m_transferId;
    qsizetype m_depth;
    std::deque<Pending> m_queue;
};

} // namespace zuvo
