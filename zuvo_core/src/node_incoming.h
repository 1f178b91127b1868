#pragma once

// The receiving side of a node: offers that arrive, offers waiting for the user's answer, and the
// transfers this node has accepted. Internal to the core; the node reaches it through `inSide()`.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QFile>
#include <QPointer>
#include <QTimer>

#include "zuvo_core/src/node.h"
#include "zuvo_core/src/node_transfers.h"
#include "zuvo_core/src/partial.h"

namespace zuvo {

class IncomingSide;

// An offer put to the user, with its answer timer.
struct PendingOffer {
    Offer offer;
    std::shared_ptr<IncomingOffer> question;
    std::shared_ptr<QTimer> timer;
};

// The receiving side of one accepted transfer. It takes the sender's chunks strictly in order, writes
// each into its file at once, acknowledges every chunk, watches for silence, and on the sender's "done"
// moves the finished folder into place. It ends exactly once and decides what happens to its staging
// folder.
class Incoming : public std::enable_shared_from_this<Incoming> {
public:
    struct Start {
        TransferPtr transfer;
        QByteArray key;   // the transfer's data key
        QString peer;     // the sender, 32 hex characters
        QStringList rels; // each file's place inside the staging folder
        QString staging;
        QString finalDir;
        std::optional<ResumePosition> position;
    };
    Incoming(std::shared_ptr<IncomingSide> side, Start start);
    ~Incoming();

    const TransferPtr& transfer() const { return m_transfer; }
    const QString& id() const { return m_transfer->id(); }
    const QString& peer() const { return m_peer; }
    // Started to end (success or failure), or its result is settled.
    bool finished() const { return m_ended || m_transfer->isFinished(); }

    void onChunk(const DataHeader& header, const QByteArray& frame);
    void onControl(const Json& message);
    QCoro::Task<void> cancelByUser();
    // Ends the transfer for a resuming offer of the same sender; completes when its result is settled.
    QCoro::Task<void> supersede();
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
    QCoro::Task<void> done();
    void openFile(int index, bool append);
    void closeFile();
    bool sendCtl(const Json& message);
    int fileCount() const { return int(m_transfer->files().size()); }
    std::int64_t sizeOf(int index) const { return m_transfer->files()[std::size_t(index)].size; }

    std::weak_ptr<IncomingSide> m_side;
    QPointer<ZuvoNode> m_node;
    TransferPtr m_transfer;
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
    std::unique_ptr<QFile> m_handle;
    std::deque<Step> m_queue;
    bool m_running = false;
    std::unique_ptr<QTimer> m_idleTimer;
    // Decrypted chunks land here; the buffer keeps its allocation from chunk to chunk.
    QByteArray m_plain;
};

class IncomingSide : public std::enable_shared_from_this<IncomingSide> {
public:
    explicit IncomingSide(ZuvoNode& node) : m_node(&node) {}

    ZuvoNode* node() const { return m_node.data(); }

    // ---- Offer intake and asking (node_offers.cpp) ----
    QCoro::Task<void> handleOffer(QString sender, Json message);
    QCoro::Task<TransferPtr> acceptOffer(Offer offer, std::optional<ResumeMatch> match);
    void ask(const Offer& offer);
    QCoro::Task<TransferPtr> answerAccept(std::shared_ptr<PendingOffer> pending);
    void answerReject(const std::shared_ptr<PendingOffer>& pending, OfferResolution resolution);
    void resolvePending(const std::shared_ptr<PendingOffer>& pending, OfferResolution resolution);
    bool withdrawPending(const QString& id, const std::optional<QString>& sender);
    void withdrawAll();
    void surfaceMissed(const Offer& offer, OfferResolution resolution);
    StagingContext stagingContext();
    // Keeps-nothing-else rule of staging folders: live transfers and claimed identifiers stay.
    void prune();

    // ---- Incoming transfers (node_in.cpp) ----
    QCoro::Task<TransferPtr> setUpIncoming(Offer offer, ZuvoNode::Keys keys, QString staging,
                                           QString finalDir, QStringList rels,
                                           std::vector<TransferFile> files, std::optional<ResumeMatch> match);
    std::shared_ptr<Incoming> live(const QString& id) const;
    void settled(const Incoming* incoming);
    // A transfer that completed: kept so that a retry of it, sent because the sender lost our
    // "received", is answered without receiving every file again.
    void rememberCompleted(const QString& id, const QString& from, std::vector<std::int64_t> sizes);
    // True when the offer repeats a completed transfer and has been answered as complete.
    bool answerRepeatedOffer(const Offer& offer);

    std::map<QString, std::shared_ptr<PendingOffer>> asked;
    int settingUp = 0;
    ClaimedIds claimed;
    std::vector<std::shared_ptr<Incoming>> transfers; // in acceptance order

private:
    Completion<bool> storeSeen();
    bool busy(const QString& sender, const OfferMessage& read) const;
    std::shared_ptr<IncomingOffer> makeQuestion(const Offer& offer, std::int64_t now, std::int64_t expires,
                                                bool missed) const;

    struct Completed {
        QString from;
        std::vector<std::int64_t> sizes;
        std::int64_t at = 0;
    };
    QPointer<ZuvoNode> m_node;
    std::map<QString, Completed> m_completed;
    Completion<bool> m_seenStored = [] {
        Completion<bool> c;
        c.complete(true);
        return c;
    }();
};

} // namespace zuvo
