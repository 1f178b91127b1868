#pragma once

// One accepted incoming transfer: its chunks, acknowledgements, silence timer and end.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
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
    ~Incoming();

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
    // One chunk's write into its file, done once its bytes are in (or it wrote nothing). The next
    // chunk of the same file is written only after it: a file's length never runs ahead of its bytes, so
    // a staging folder cut off at any moment holds every file as a whole prefix of what was sent.
    struct WriteTurn {
        std::atomic<bool> done{false};
        void finish() {
            done.store(true, std::memory_order_release);
            done.notify_all();
        }
        void wait() const { done.wait(false, std::memory_order_acquire); }
    };
    // A file being received, open for writes by position. The loop and the workers writing chunks into
    // it share it; it closes when the last of them lets go.
    struct OutFile {
        OutFile(int descriptor, QString where) : fd(descriptor), path(std::move(where)) {}
        ~OutFile();
        OutFile(const OutFile&) = delete;
        OutFile& operator=(const OutFile&) = delete;
        const int fd;
        const QString path;
        // The loop's: the write of the chunk handed to a worker last, which the next one waits for.
        std::shared_ptr<WriteTurn> lastWrite;
    };
    // Where the next chunk to arrive goes when every chunk before it opens and fits: such a chunk is
    // opened and written on a worker as soon as it arrives. Any other chunk waits its turn and is
    // handled on the loop, and the guess stops until the work queued before it is done.
    struct Ahead {
        int file = 0;
        std::int64_t chunk = 0;
        std::int64_t offset = 0; // of the chunk in its file
        bool valid = false;
    };
    void enqueue(Step step);
    void pump();
    static QCoro::Task<void> runWaiting(std::shared_ptr<Incoming> self, Step step);
    static QCoro::Task<void> waitFor(std::shared_ptr<Incoming> self, CipherJob job);
    void workFailed(const char* what);

    // The chunk's offset in its file when it (`length` bytes once opened) is the one the guess expects;
    // the guess then moves past it. Otherwise none, and the guess stops.
    std::optional<std::int64_t> followsAhead(const DataHeader& header, qsizetype length);
    // Whether the chunk is the next one at (`file`, `chunk`, `offset`).
    bool fitsAt(int file, std::int64_t chunk, std::int64_t offset, const DataHeader& header,
                qsizetype length) const;
    void chunk(const DataHeader& header, const QByteArray& frame);
    // Opens the chunk and writes it into its file in one job on the worker pool: false when there is no
    // pool, the chunk is small, the pool holds enough of this transfer's chunks already, or its file
    // cannot be opened (the chunk is then handled on the loop in its turn).
    bool writeOnPool(const DataHeader& header, const QByteArray& frame, qsizetype length, std::int64_t at);
    // The turn of a chunk that a worker opened and wrote: `status` is 0 (written), -1 (did not open)
    // or the error number of the write.
    void landed(const DataHeader& header, qsizetype length, int status);
    // An opened chunk of `length` bytes checked against the position: true when its bytes go into the
    // current file next (which is then open); false when it was answered as a repeat or ended the
    // transfer.
    bool admit(const DataHeader& header, qsizetype length);
    // The chunk is written: counted, its file closed after its last chunk, acknowledged.
    void advance(const DataHeader& header, qsizetype length);
    // Writes all of `bytes` at `offset` of the file (touches nothing else: also used on a worker); 0,
    // or the error number.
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
    // Decrypted chunks land here; the buffer keeps its allocation from chunk to chunk.
    QByteArray m_plain;
    // Chunks opened and written on the worker pool, in arrival order, and the buffers they are copied
    // and opened into (reused once a chunk is written).
    static constexpr qsizetype kMostOpening = 24;
    CipherPool* m_pool = nullptr;
    std::deque<CipherJob> m_opening;
    FramePool m_buffers{2 * kMostOpening};
    std::shared_ptr<Direct> m_direct;
    std::shared_ptr<Link> m_link; // the link the sender moved the transfer onto
    // The files of the staging folder written whole, noted as each is closed.
    std::unique_ptr<CompleteRecord> m_complete;
};

} // namespace zuvo
