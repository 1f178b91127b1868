#pragma once

// The receiving side of a node: offers that arrive, offers waiting for the user's answer, the
// transfers this node has accepted, and the transfers it finished lately. Internal to the core; the
// node reaches it through `incomingSide()`.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QPointer>
#include <QTimer>

#include "zuvo_core/src/node_core.h"
#include "zuvo_core/src/node_incoming_transfer.h"
#include "zuvo_core/src/node_offers.h"
#include "zuvo_core/src/partial.h"

namespace zuvo {

// An offer put to the user, with its answer timer.
struct PendingOffer {
    Offer offer;
    std::shared_ptr<IncomingOffer> question;
    std::shared_ptr<QTimer> timer;
};

class IncomingSide : public std::enable_shared_from_this<IncomingSide> {
public:
    explicit IncomingSide(NodeCore& node) : m_node(&node) {}

    NodeCore* node() const { return m_node.data(); }
    // The way to a sender, for the answers to its offers and for its transfer.
    std::shared_ptr<TransferRoute> routeTo(const QString& peerId) const;

    // ---- What the node's connection hands over ----
    // Offer identifiers and when they were first seen (ms since the epoch), as stored.
    void setSeen(std::map<QString, std::int64_t> seen) { m_seen = std::move(seen); }
    const std::map<QString, std::int64_t>& seen() const { return m_seen; }
    // The relay socket is gone: transfers without a direct link fail as disconnected; `finalize` (a
    // disconnect or a lost group) fails those with a link too.
    void socketGone(bool finalize);
    // Completes once every incoming transfer that is ending now has settled (its chunks already handed to
    // the workers written and its files closed), or after `limit`.
    QCoro::Task<void> settledWithin(Millis limit);
    // The relay reports the peer gone: its transfers without a direct link fail as offline.
    void peerOffline(const QString& peerId);
    // A control message for an incoming transfer; true when a transfer of `sender` took it.
    bool dispatch(const QString& sender, const Json& message);
    void dataFrame(const QString& sender, const DataHeader& header, const QByteArray& frame);
    // A "done" for a transfer finished lately is answered again with "received" (that one was lost).
    void answerLateDone(const QString& sender, const QString& id);
    std::vector<TransferPtr> transferList() const;

    // ---- Offer intake and asking (node_offers.cpp) ----
    QCoro::Task<void> handleOffer(QString sender, Json message);
    QCoro::Task<TransferPtr> acceptOffer(Offer offer, std::optional<ResumeMatch> match);
    void ask(const Offer& offer);
    QCoro::Task<TransferPtr> answerAccept(std::shared_ptr<PendingOffer> pending);
    void answerReject(const std::shared_ptr<PendingOffer>& pending, OfferResolution resolution);
    void resolvePending(const std::shared_ptr<PendingOffer>& pending, OfferResolution resolution);
    bool withdrawPending(const QString& id, const std::optional<QString>& sender);
    void withdrawAll();
    // Withdraws every offer that waits for the user and tells each sender, as a reject "unanswered",
    // that no answer will come (this device is going offline).
    void withdrawAllTellingSenders();
    void surfaceMissed(const Offer& offer, OfferResolution resolution);
    StagingContext stagingContext();
    // Keeps-nothing-else rule of staging folders: live transfers and claimed identifiers stay.
    void prune();

    // ---- Incoming transfers (node_incoming.cpp) ----
    QCoro::Task<TransferPtr> setUpIncoming(Offer offer, NodeCore::Keys keys, QString staging,
                                           QString finalDir, QStringList rels,
                                           std::vector<TransferFile> files, std::optional<ResumeMatch> match);
    std::shared_ptr<Incoming> live(const QString& id) const;
    void settled(const Incoming* incoming);
    // A transfer that completed: kept so that a repeated "done" or a retry of it, sent because the
    // sender lost our "received", is answered without receiving every file again.
    void rememberCompleted(const QString& id, const QString& from, std::vector<std::int64_t> sizes);
    // True when the offer repeats a completed transfer and has been answered as complete.
    bool answerRepeatedOffer(const Offer& offer);

    std::map<QString, std::shared_ptr<PendingOffer>> asked;
    int settingUp = 0;
    ClaimedIds claimed;
    std::vector<std::shared_ptr<Incoming>> transfers; // in acceptance order

private:
    // What an accepted offer's transfer receives into its staging folder: each file's place in it, the
    // files as the transfer reports them, and where a resumed transfer continues.
    struct Staged {
        QStringList rels;
        std::vector<TransferFile> files;
        std::optional<ResumePosition> position;
    };
    // The steps of `setUpIncoming`.
    // The matched folder moved to `staging` and what it keeps; none, with the folder removed, when it
    // cannot carry the offer (the transfer then starts afresh).
    QCoro::Task<std::optional<Staged>> resumeStaging(Offer offer, QString staging, ResumeMatch match);
    // A new staging folder with its manifest; false, with the offer rejected for want of space, when
    // either cannot be made.
    bool prepareStaging(const Offer& offer, const QString& staging, const QStringList& rels);
    // The incoming transfer, listed and watched for silence.
    std::shared_ptr<Incoming> startIncoming(const Offer& offer, const QByteArray& key,
                                            const std::shared_ptr<TransferRoute>& route,
                                            const QString& staging, const QString& finalDir,
                                            const Staged& staged, std::optional<QString> resumeOf);
    // The responder's negotiator for the sender's direct-link options: this side's options, or none.
    QCoro::Task<std::optional<Json>> prepareDirect(Offer offer, std::shared_ptr<Incoming> incoming);

    Completion<bool> storeSeen();
    // Drops finished transfers too old to be asked about again.
    void pruneCompleted(std::int64_t now);
    bool busy(const QString& sender, const OfferMessage& read) const;
    std::shared_ptr<IncomingOffer> makeQuestion(const Offer& offer, std::int64_t now, std::int64_t expires,
                                                bool missed) const;

    struct Completed {
        QString from;
        std::vector<std::int64_t> sizes;
        std::int64_t at = 0;
    };
    QPointer<NodeCore> m_node;
    std::map<QString, std::int64_t> m_seen;
    std::map<QString, Completed> m_completed;
    Completion<bool> m_seenStored = [] {
        Completion<bool> c;
        c.complete(true);
        return c;
    }();
};

} // namespace zuvo
