#pragma once

// One accepted incoming transfer: its chunks, acknowledgements, silence timer and end.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QFile>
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
    };
    void enqueue(Step step);
    void pump();
    static QCoro::Task<void> runWaiting(std::shared_ptr<Incoming> self, Step step);
    void workFailed(const char* what);

    void chunk(const DataHeader& header, const QByteArray& frame);
    // Opening on the worker pool: false when there is no pool or it holds enough of this transfer's
    // chunks already (the chunk is then opened on the loop in its turn).
    bool openOnPool(const DataHeader& header, const QByteArray& frame);
    QCoro::Task<void> takeOpened(DataHeader header, CipherJob opened, QByteArray plain, QByteArray sealed);
    // An opened chunk of `length` bytes checked against the position: true when its bytes go into the
    // current file next (which is then open); false when it was answered as a repeat or ended the
    // transfer.
    bool admit(const DataHeader& header, qsizetype length);
    // The chunk is written: counted, its file closed after its last chunk, acknowledged.
    void advance(const DataHeader& header, qsizetype length);
    // Writes all of `bytes` at the file's position (touches nothing else: also used on a worker); 0, or
    // the error number.
    static int writeAll(int fd, QByteArrayView bytes);
    FileSystemError writeFailed(int error) const;
    QCoro::Task<void> done();
    void openFile(int index, bool append);
    void closeFile();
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
    std::unique_ptr<QFile> m_handle;
    std::deque<Step> m_queue;
    bool m_running = false;
    std::unique_ptr<QTimer> m_idleTimer;
    // Decrypted chunks land here; the buffer keeps its allocation from chunk to chunk.
    QByteArray m_plain;
    // Chunks opened on the worker pool: their results in arrival order, and the buffers they are copied
    // and opened into (reused once a chunk is written).
    static constexpr qsizetype kMostOpening = 24;
    CipherPool* m_pool = nullptr;
    std::deque<CipherJob> m_opening;
    FramePool m_buffers{2 * kMostOpening};
    std::shared_ptr<Direct> m_direct;
    std::shared_ptr<Link> m_link; // the link the sender moved the transfer onto
};

} // namespace zuvo
