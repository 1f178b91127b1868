#pragma once

// One accepted incoming transfer: its chunks, acknowledgements, silence timer and end.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <QPointer>
#include <QStringList>
#include <QTimer>

#include "zuvo_core/src/cipher_pool.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/link.h"
#include "zuvo_core/src/model.h"
#include "zuvo_core/src/partial.h"

namespace zuvo {

class Direct;
class IncomingSide;
class NodeCore;
class TransferRoute;

// The receiving side of one accepted transfer. It takes the sender's chunks strictly in order, writes
// each into its file at once, acknowledges every chunk, watches for silence, and on the sender's "done"
// moves the finished folder into place. It ends exactly once and decides what happens to its staging
// folder.
//
// With direct links it runs the responder's negotiator and follows the sender onto a link when the
// sender says "direct.use" over that link; from then on its answers take that link, and frames from the
// link and from the relay pass the same order rules. When the link closes it goes on over the relay.
class Incoming : public std::enable_shared_from_this<Incoming>, public LinkOwner {
public:
    struct Start {
        TransferHandle transfer;
        std::shared_ptr<TransferRoute> route; // the way to the sender
        QByteArray key;                       // the transfer's data key
        QString peer;                         // the sender, 32 hex characters
        QStringList rels;                     // each file's place inside the staging folder
        QString staging;
        QString finalDir;
        std::optional<ResumePosition> position;
    };
    Incoming(std::shared_ptr<IncomingSide> side, Start start);

    const TransferPtr& transfer() const { return m_transfer.transfer(); }
    const QString& id() const { return m_transfer->id(); }
    const QString& peer() const { return m_peer; }
    // Whether a direct link carries this transfer, so that it outlives the relay socket.
    bool hasOpenLink() const;
    // Started to end (success or failure), or its result is settled.
    bool finished() const { return m_ended || m_transfer->isFinished(); }

    void onChunk(const DataHeader& header, const QByteArray& frame);
    // A control message from the sender; `via` is the direct link that carried it, none for the relay.
    void onControl(const Json& message, Link* via = nullptr);
    // The responder's negotiator, made and prepared while the transfer is set up.
    void setDirect(std::shared_ptr<Direct> direct) { m_direct = std::move(direct); }
    const std::shared_ptr<Direct>& direct() const { return m_direct; }

    // What the negotiator and the links report (LinkOwner).
    void linkMessage(Link& link, const QByteArray& payload) override;
    void linkReady(const std::shared_ptr<Link>&) override {}
    void linkClosed(const std::shared_ptr<Link>& link) override;
    QCoro::Task<void> cancelByUser();
    // Ends the transfer for a resuming offer of the same sender; completes when its result is settled.
    QCoro::Task<void> supersede();
    // A later transfer of the same files from the same sender was set up: should this one break off, its
    // folder goes with it instead of waiting to be resumed (unless a resuming offer takes it over).
    void replaced() { m_replaced = true; }
    void fail(TransferFailureReason reason, bool sendCancel, bool byPeer = false);
    void armTimer();
    // The position to acknowledge: (current file, next chunk), or (last file, its chunk count) once every
    // file is complete.
    std::pair<std::int64_t, std::int64_t> position() const;

private:
    struct Step {
        std::function<void()> run;                   // work done at once, or
        std::function<QCoro::Task<void>()> runLater; // work that waits
        bool always = false;                         // runs even once the transfer has finished
        std::optional<CipherJob> after;              // `run` waits until this job of the pool is done
    };
    // A file being received, open for writes by position. Its chunks are written one after another, in
    // the order the loop handed them over, always on the writers' pool: while the chunk at the head of
    // the file's queue has its bytes in, the file has one job on that pool, which writes that one chunk
    // and, when the next one's bytes are in too, gives the pool a job for it behind the jobs of other
    // files already waiting. So files with chunks ready take turns at the writers, one write each; a
    // file's length never runs ahead of its bytes (a staging folder cut off at any moment holds every
    // file as a whole prefix of what was sent); no writer waits for another's write; and a write that
    // takes long holds back its own file only, and no cipher worker. The loop and the workers share it;
    // it closes when the last of them lets go.
    class OutFile : public std::enable_shared_from_this<OutFile> {
    public:
        // One chunk's write. The loop reads `status` once `ended` is done.
        struct Write {
            enum class Bytes { coming, in, none }; // `none`: the chunk did not open
            int file = 0;
            std::int64_t chunk = 0;
            QByteArray buffer; // holds `data`
            const char* data = nullptr;
            qsizetype length = 0;
            std::int64_t offset = 0;
            bool fromStart = false; // the file is emptied first (a resumed file the sender starts again)
            // Its offset counts on the write before it in this file having landed: when that one did not,
            // this one is not written either.
            bool follows = false;
            Bytes bytes = Bytes::coming; // under the file's lock
            int status = 0;              // 0, kNotOpened, kNotWritten or the write's error number
            CipherJob ended;
        };
        static constexpr int kNotOpened = -1;
        static constexpr int kNotWritten = -2;

        OutFile(int descriptor, QString where, CipherPool* writers,
                std::function<void(int, std::int64_t)> beforeWrite);
        ~OutFile();
        OutFile(const OutFile&) = delete;
        OutFile& operator=(const OutFile&) = delete;

        // On the loop: the file's next write, its bytes to come through `ready`.
        std::shared_ptr<Write> queue(int file, std::int64_t chunk, QByteArray buffer, const char* data,
                                     qsizetype length, std::int64_t offset, bool fromStart, bool follows);
        // The write's bytes are in (`opened`), or will never be; on the loop or on a cipher worker. When
        // that makes the file's next write due, the writers' pool gets a job for it.
        void ready(const std::shared_ptr<Write>& write, bool opened);

        const int fd;
        const QString path;

    private:
        // Whether the write at the head of the queue has its bytes in (or will never have them). Under
        // the lock.
        bool headDue() const;
        // Gives the writers' pool the file's job: `writeNext`.
        void schedule(CipherPool::Start start);
        // On a writer: the write at the head of the queue (which is due), then the file's next job.
        void writeNext();

        CipherPool* const m_writers;
        // Called on the writer with the write's file and chunk index right before its bytes go in.
        const std::function<void(int, std::int64_t)> m_beforeWrite;
        std::mutex m_lock;
        std::deque<std::shared_ptr<Write>> m_writes; // not yet written, in order
        bool m_writing = false;                      // the file has a job on the writers' pool
        bool m_missing = false;                      // the last write that ended did not land
    };
    // Where the next chunk to arrive goes when every chunk before it opens and fits: such a chunk is
    // handed over at once (opened on a worker or the loop, written on a worker). Any other chunk waits its
    // turn, and the guess stops until the work queued before it is done.
    struct Ahead {
        int file = 0;
        std::int64_t chunk = 0;
        std::int64_t offset = 0; // of the chunk in its file
        bool valid = false;
        // It starts where the loop stands: every chunk before it has landed.
        bool known = false;
    };
    // A chunk's place that the guess expects, and whether it counts on the chunk before it landing.
    struct Place {
        std::int64_t offset = 0;
        bool follows = false;
    };
    // How a chunk checked against the position is taken.
    enum class Admission { no, next, fromStart };

    void enqueue(Step step);
    void pump();
    static QCoro::Task<void> runWaiting(std::shared_ptr<Incoming> self, Step step);
    static QCoro::Task<void> waitFor(std::shared_ptr<Incoming> self, CipherJob job);
    void workFailed(const char* what);

    // The chunk's place in its file when it (`length` bytes once opened) is the one the guess expects;
    // the guess then moves past it. Otherwise none, and the guess stops.
    std::optional<Place> followsAhead(const DataHeader& header, qsizetype length);
    // Whether the chunk is the next one at (`file`, `chunk`, `offset`).
    bool fitsAt(int file, std::int64_t chunk, std::int64_t offset, const DataHeader& header,
                qsizetype length) const;
    // A chunk the guess expected: opened at once (on the pool when that pays, else here) and written
    // into its file on a worker after the file's chunks before it; its turn comes once that write ended.
    // False when it is not taken so (too many chunks of this transfer in hand, or its file cannot be
    // opened): it is then handled in its turn.
    bool handOver(const DataHeader& header, const QByteArray& frame, qsizetype length, Place place);
    // The turn of a chunk handed over: `status` is its write's.
    void landed(const DataHeader& header, qsizetype length, int status);
    // A chunk in its turn: opened here, checked, written on a worker, and taken once written.
    QCoro::Task<void> chunk(DataHeader header, QByteArray frame);
    // An opened chunk of `length` bytes checked against the position: whether its bytes go into the
    // current file next (which is then open), from that file's start when the sender starts a resumed
    // file again; no when it was answered as a repeat or ended the transfer.
    Admission admit(const DataHeader& header, qsizetype length);
    // The chunk is written: counted, its file closed after its last chunk, acknowledged.
    void advance(const DataHeader& header, qsizetype length);
    // Writes all of `bytes` at `offset` of the file (touches nothing else: used on a worker); 0, or the
    // error number.
    static int writeAt(int fd, QByteArrayView bytes, std::int64_t offset);
    FileSystemError writeFailed(const QString& path, int error) const;
    QCoro::Task<void> done();
    // The ended transfer's files are closed once no worker writes into them any more; its folder is
    // removed unless `keepFolder`.
    QCoro::Task<void> settleFailure(bool keepFolder, TransferFailureReason reason, bool byPeer);
    // File `index`, opened (created; emptied when `empty`) unless it is open already.
    const std::shared_ptr<OutFile>& outFile(int index, bool empty);
    bool sendCtl(const Json& message);
    // Closes the negotiator's links, after the link in use has written out what it was given.
    void closeLinks(bool flushFirst);
    int fileCount() const { return int(m_transfer->files().size()); }
    std::int64_t sizeOf(int index) const { return m_transfer->files()[std::size_t(index)].size; }

    std::weak_ptr<IncomingSide> m_side;
    QPointer<NodeCore> m_node;
    TransferHandle m_transfer;
    std::shared_ptr<TransferRoute> m_route;
    QByteArray m_key;
    QString m_peer;
    QByteArray m_peerBytes;
    QStringList m_rels;
    QString m_staging;
    QString m_finalDir;
    int m_currentFile = 0;
    std::int64_t m_nextChunk = 0;
    std::int64_t m_fileOffset = 0;
    std::int64_t m_received = 0;
    std::int64_t m_resumeChunk = 0;
    bool m_gotChunk = false;
    bool m_ended = false;
    bool m_replaced = false;
    bool m_superseded = false;
    // Files open for writing, by index: the current one and those that chunks handed to workers go
    // into. A file leaves once its last chunk is written.
    std::map<int, std::shared_ptr<OutFile>> m_files;
    Ahead m_ahead;
    std::deque<Step> m_queue;
    bool m_running = false;
    std::unique_ptr<QTimer> m_idleTimer;
    // The writes of chunks handed over and not yet taken, in arrival order, and the buffers chunks are
    // copied and opened into (reused once a chunk is written). Past the bound, chunks wait their turn.
    static constexpr qsizetype kMostInHand = 24;
    std::deque<CipherJob> m_writing;
    FramePool m_buffers{2 * kMostInHand};
    // Chunks are opened on this pool while that pays (none: on the loop); they are always written on
    // the writers' pool, which has threads of its own.
    CipherPool* m_pool = nullptr;
    CipherPool* m_writers = nullptr;
    std::shared_ptr<Direct> m_direct;
    std::shared_ptr<Link> m_link; // the link the sender moved the transfer onto
    // The files of the staging folder written whole, noted as each is closed.
    std::unique_ptr<CompleteRecord> m_complete;
};

} // namespace zuvo
