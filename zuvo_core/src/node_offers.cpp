// Offer intake: every offer that reaches this node is checked, measured against the clock, the offers
// already seen and the transfers in hand, matched against staging folders that could resume it, and
// then answered at once or put to the user with a deadline.

#include <QDir>

#include "zuvo_core/src/control.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/log.h"
#include "zuvo_core/src/node_incoming.h"
#include "zuvo_core/src/node_outgoing.h"
#include "zuvo_core/src/transfer_route.h"

namespace zuvo {

// ---- Offer ----

std::int64_t Offer::total() const {
    std::int64_t sum = 0;
    for (const auto& f : files)
        sum += f.size;
    return sum;
}

std::vector<TransferFile> Offer::sanitized() const {
    std::vector<TransferFile> out;
    out.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        std::optional<std::int64_t> mtime;
        if (mtimes[i] && *mtimes[i] >= 1) mtime = mtimes[i];
        out.push_back(TransferFile{entries[i].name, f.size, f.mime, entries[i].folder, mtime});
    }
    return out;
}

QStringList Offer::relativePaths() const {
    QStringList out;
    for (const auto& e : entries)
        out.push_back(e.relativePath());
    return out;
}

// ---- Intake ----

namespace {

Offer buildOffer(const QString& sender, const OfferMessage& read, Json raw) {
    Offer offer;
    offer.from = sender;
    offer.id = read.id;
    offer.files = read.files;
    QStringList names;
    std::vector<std::optional<QString>> folders;
    for (const auto& f : read.files) {
        offer.mtimes.push_back(f.mtime);
        names.push_back(f.name);
        folders.push_back(f.path);
    }
    offer.entries = sanitizeEntries(names, folders);
    offer.isV2 = read.isV2;
    offer.resume = read.resume;
    offer.raw = std::move(raw);
    return offer;
}

QCoro::Task<void> supersedeLive(std::weak_ptr<IncomingSide> side, QString id) {
    auto s = side.lock();
    if (!s) co_return;
    if (auto incoming = s->live(id)) {
        auto wait = incoming->supersede();
        co_await std::move(wait);
    }
}

QCoro::Task<TransferPtr> acceptPending(std::weak_ptr<IncomingSide> side,
                                       std::weak_ptr<PendingOffer> pending) {
    auto s = side.lock();
    auto p = pending.lock();
    if (!s || !p) co_return TransferPtr();
    auto accepting = s->answerAccept(p);
    TransferPtr transfer = co_await std::move(accepting);
    co_return transfer;
}

QCoro::Task<void> declinePending(std::weak_ptr<IncomingSide> side, std::weak_ptr<PendingOffer> pending) {
    auto s = side.lock();
    auto p = pending.lock();
    if (s && p) s->answerReject(p, OfferResolution::declined);
    co_return;
}

} // namespace

Completion<bool> IncomingSide::storeSeen() {
    // Stores run one after another, each writing the map as it stands when its turn comes, so an older
    // map never lands after a newer one.
    Completion<bool> done;
    Completion<bool> previous = m_seenStored;
    m_seenStored = done;
    spawn(
        [](std::shared_ptr<IncomingSide> self, Completion<bool> before,
           Completion<bool> finished) -> QCoro::Task<void> {
            co_await before;
            try {
                if (NodeCore* n = self->node()) {
                    Json map = Json::object();
                    for (const auto& [id, at] : self->m_seen)
                        map[ss(id)] = at;
                    auto storage = n->storagePtr();
                    auto write = storage->write(kSeenKey, qs(map.dump()));
                    co_await std::move(write);
                }
            } catch (const std::exception& e) {
                qCWarning(lcCore).noquote() << "storing seen offers failed:" << e.what();
            }
            finished.complete(true);
        }(shared_from_this(), previous, done),
        "storing seen offers");
    return done;
}

bool IncomingSide::busy(const QString& sender, const OfferMessage& read) const {
    int inHand = int(transfers.size());
    // An offer that will take over a live transfer of its own sender does not count that transfer.
    if (read.isV2 && read.resume) {
        if (auto incoming = live(*read.resume); incoming && incoming->peer() == sender) --inHand;
    }
    inHand += int(asked.size()) + settingUp;
    return inHand >= m_node->config().maxOffers;
}

void IncomingSide::prune() {
    NodeCore* n = node();
    if (!n) return;
    const ZuvoConfig& config = n->config();
    prunePartials(config.incomingDir, config.now(), config.partialMaxAge,
                  [this](const QString& id) { return bool(live(id)) || claimed.contains(id); });
}

StagingContext IncomingSide::stagingContext() {
    std::weak_ptr<IncomingSide> weak = weak_from_this();
    StagingContext context;
    context.incomingDir = m_node->config().incomingDir;
    context.claimed = claimed;
    context.livePeer = [weak](const QString& id) -> std::optional<QString> {
        if (auto s = weak.lock())
            if (auto incoming = s->live(id)) return incoming->peer();
        return std::nullopt;
    };
    context.supersede = [weak](QString id) { return supersedeLive(weak, std::move(id)); };
    return context;
}

QCoro::Task<void> IncomingSide::handleOffer(QString sender, Json message) {
    auto keep = shared_from_this();
    NodeCore* n = node();
    if (!n) co_return;
    QPointer<NodeCore> guard(n);
    const NodeCore::Keys keys = n->keys();
    const auto id = messageId(message);
    if (!keys || !id) co_return;
    const auto config = n->configPtr();
    const std::int64_t now = config->now();

    const auto read = readOffer(message);

    // The replay test looks at the seen map before this offer enters it.
    bool replay = m_seen.count(*id) > 0 || live(*id) || asked.count(*id) > 0;
    if (n->outgoing().hasAttempt(*id)) replay = true;

    m_seen.emplace(*id, now);
    std::erase_if(m_seen, [&](const auto& e) { return now - e.second > config->seenTtl.count(); });
    const Completion<bool> stored = storeSeen();
    std::weak_ptr<IncomingSide> weak = keep;
    postToLoop([weak] {
        if (auto s = weak.lock()) s->prune();
    });

    const auto route = routeTo(sender);
    auto reject = [&](TransferFailureReason reason) { route->sendControl(rejectMessage(*id, reason)); };
    if (!read) {
        reject(TransferFailureReason::invalid);
        co_return;
    }
    const std::int64_t skew = config->maxClockSkew.count();
    if (read->ts > now + skew || read->ts < now - skew) {
        reject(TransferFailureReason::stale);
        co_return;
    }
    if (replay) {
        reject(TransferFailureReason::replay);
        co_return;
    }
    if (busy(sender, *read)) {
        reject(TransferFailureReason::busy);
        co_return;
    }

    const Offer offer = buildOffer(sender, *read, std::move(message));

    ++settingUp;
    co_await stored;
    if (!guard || n->keys() != keys) {
        --settingUp;
        co_return;
    }
    if (answerRepeatedOffer(offer)) {
        --settingUp;
        co_return;
    }
    std::optional<ResumeMatch> match;
    try {
        auto search =
            findResume(stagingContext(), ResumeRequest{offer.from, offer.id, offer.resume, offer.offered()});
        match = co_await std::move(search);
    } catch (...) {
        --settingUp;
        throw;
    }
    --settingUp;
    if (!guard || n->keys() != keys) co_return;

    // An offer that resumes a staging folder is taken without asking.
    if (!match && n->askFirst().contains(sender)) {
        if (offer.isV2 && config->askEnabled && config->askEnabled() && n->offers().hasListener()) {
            ask(offer);
            co_return;
        }
        const auto resolution = offer.isV2 ? OfferResolution::unanswered : OfferResolution::declined;
        reject(offer.isV2 ? TransferFailureReason::unanswered : TransferFailureReason::declined);
        surfaceMissed(offer, resolution);
        co_return;
    }

    ++settingUp;
    try {
        auto accepting = acceptOffer(offer, match);
        co_await std::move(accepting);
    } catch (...) {
        --settingUp;
        throw;
    }
    --settingUp;
}

QCoro::Task<TransferPtr> IncomingSide::acceptOffer(Offer offer, std::optional<ResumeMatch> match) {
    auto keep = shared_from_this();
    NodeCore* n = node();
    if (!n || !n->keys()) co_return TransferPtr();
    const QString incomingDir = n->config().incomingDir;
    const QString staging = stagingFolder(incomingDir, offer.id);
    const QString finalDir = finalFolder(incomingDir, offer.id);
    // Both folders stay claimed for the whole set-up, so neither the search of another offer nor the
    // removal of old folders touches them.
    auto ownClaim = claimed.claim(offer.id);
    ClaimedIds::Claim matchClaim;
    if (match) matchClaim = claimed.claim(match->id);
    const NodeCore::Keys keys = n->keys();
    auto setUp =
        setUpIncoming(offer, keys, staging, finalDir, offer.relativePaths(), offer.sanitized(), match);
    TransferPtr transfer = co_await std::move(setUp);
    ownClaim.release();
    matchClaim.release();
    // The sender carries on with this transfer, in its own folder: what an earlier attempt of the same
    // files left in another folder (one that could not be taken over, or one this offer did not name)
    // would never be resumed, and would only wait out its week. An earlier transfer still running keeps
    // its folder until it ends; a folder that another offer is taking over stays.
    if (transfer)
        removeReplacedPartials(incomingDir, offer.from, offer.offered(), [&](const QString& id) {
            if (id == offer.id || claimed.contains(id)) return true;
            if (auto running = live(id)) {
                running->replaced();
                return true;
            }
            return false;
        });
    co_return transfer;
}

// ---- Asking ----

std::shared_ptr<IncomingOffer> IncomingSide::makeQuestion(const Offer& offer, std::int64_t now,
                                                          std::int64_t expires, bool missed) const {
    auto question = std::make_shared<IncomingOffer>();
    question->id = offer.id;
    question->peerId = offer.from;
    question->peerName = m_node->nameOf(offer.from);
    question->files = offer.sanitized();
    question->total = offer.total();
    question->receivedAt = now;
    question->expiresAt = expires;
    question->missed = missed;
    return question;
}

void IncomingSide::ask(const Offer& offer) {
    NodeCore* n = node();
    const std::int64_t now = n->config().now();
    const Millis wait = n->config().askTimeout;
    auto pending = std::make_shared<PendingOffer>();
    pending->offer = offer;
    pending->question = makeQuestion(offer, now, now + wait.count(), false);

    std::weak_ptr<IncomingSide> side = weak_from_this();
    std::weak_ptr<PendingOffer> weakPending = pending;
    pending->question->acceptAction = [side, weakPending] { return acceptPending(side, weakPending); };
    pending->question->declineAction = [side, weakPending] { return declinePending(side, weakPending); };

    asked[offer.id] = pending;
    pending->timer = singleShot(wait, [side, weakPending] {
        auto s = side.lock();
        auto p = weakPending.lock();
        if (s && p) s->answerReject(p, OfferResolution::unanswered);
    });
    n->emitChange();

    if (routeTo(offer.from)->sendControl(pendingMessage(offer.id))) {
        n->offers().add(pending->question);
    } else {
        // The sender never heard that we ask; nothing is put to the user and nothing is rejected.
        resolvePending(pending, OfferResolution::failed);
    }
}

QCoro::Task<TransferPtr> IncomingSide::answerAccept(std::shared_ptr<PendingOffer> pending) {
    auto keep = shared_from_this();
    if (pending->question->resolved.isCompleted()) co_return TransferPtr();
    // A second accept while the first is setting up finds the offer gone from the asked offers.
    auto it = asked.find(pending->offer.id);
    if (it == asked.end() || it->second != pending) co_return TransferPtr();
    if (pending->timer) pending->timer->stop();
    ++settingUp;
    asked.erase(it);

    TransferPtr transfer;
    try {
        auto accepting = acceptOffer(pending->offer, std::nullopt);
        transfer = co_await std::move(accepting);
    } catch (const std::exception& e) {
        // The question has left the asked offers and lost its timer: it must still end, or every
        // prompt waiting on it would wait for ever.
        qCWarning(lcCore).noquote() << "accepting offer" << pending->offer.id << "failed:" << e.what();
        transfer.reset();
    }
    pending->question->internalResolve(transfer ? OfferResolution::accepted : OfferResolution::failed);
    --settingUp;
    if (NodeCore* n = node()) n->emitChange();
    co_return transfer;
}

void IncomingSide::answerReject(const std::shared_ptr<PendingOffer>& pending, OfferResolution resolution) {
    if (pending->question->resolved.isCompleted()) return;
    // An offer whose accept is being set up is no longer asked; the set-up decides how it ends.
    auto it = asked.find(pending->offer.id);
    if (it == asked.end() || it->second != pending) return;
    resolvePending(pending, resolution);
    if (node())
        routeTo(pending->offer.from)
            ->sendControl(rejectMessage(pending->offer.id, resolution == OfferResolution::declined
                                                               ? TransferFailureReason::declined
                                                               : TransferFailureReason::unanswered));
}

void IncomingSide::resolvePending(const std::shared_ptr<PendingOffer>& pending, OfferResolution resolution) {
    if (pending->timer) pending->timer->stop();
    auto it = asked.find(pending->offer.id);
    if (it != asked.end() && it->second == pending) asked.erase(it);
    pending->question->internalResolve(resolution);
    if (NodeCore* n = node()) n->emitChange();
}

bool IncomingSide::withdrawPending(const QString& id, const std::optional<QString>& sender) {
    auto it = asked.find(id);
    if (it == asked.end()) return false;
    if (sender && it->second->offer.from != *sender) return false;
    auto pending = it->second;
    resolvePending(pending, OfferResolution::withdrawn);
    return true;
}

void IncomingSide::withdrawAll() {
    auto all = asked;
    for (auto& [id, pending] : all)
        resolvePending(pending, OfferResolution::withdrawn);
}

void IncomingSide::withdrawAllTellingSenders() {
    auto all = asked;
    for (auto& [id, pending] : all)
        answerReject(pending, OfferResolution::withdrawn);
}

void IncomingSide::surfaceMissed(const Offer& offer, OfferResolution resolution) {
    NodeCore* n = node();
    const std::int64_t now = n->config().now();
    auto question = makeQuestion(offer, now, now, true);
    question->internalResolve(resolution);
    n->offers().add(question);
}

// ---- Transfers finished lately ----

std::shared_ptr<TransferRoute> IncomingSide::routeTo(const QString& peerId) const {
    return m_node->routeTo(peerId);
}

void IncomingSide::rememberCompleted(const QString& id, const QString& from,
                                     std::vector<std::int64_t> sizes) {
    if (NodeCore* n = node()) m_completed[id] = Completed{from, std::move(sizes), n->config().now()};
}

// The sender retries for its retry window after its wait for "received" ran out.
static std::int64_t retryAnswerWindow(const ZuvoConfig& config) {
    return config.retryWindow.count() + config.receivedWait.count();
}

void IncomingSide::pruneCompleted(std::int64_t now) {
    const auto& config = m_node->config();
    const std::int64_t keepFor = std::max(retryAnswerWindow(config), config.lateDoneWindow.count());
    std::erase_if(m_completed, [&](const auto& e) { return now - e.second.at > keepFor; });
}

void IncomingSide::answerLateDone(const QString& sender, const QString& id) {
    NodeCore* n = node();
    if (!n) return;
    const std::int64_t now = n->config().now();
    pruneCompleted(now);
    auto it = m_completed.find(id);
    if (it == m_completed.end() || it->second.from != sender) return;
    if (now - it->second.at > n->config().lateDoneWindow.count()) return;
    routeTo(sender)->sendControl(receivedMessage(id));
}

bool IncomingSide::answerRepeatedOffer(const Offer& offer) {
    NodeCore* n = node();
    if (!n || !offer.isV2 || !offer.resume) return false;
    const std::int64_t now = n->config().now();
    pruneCompleted(now);
    auto it = m_completed.find(*offer.resume);
    if (it == m_completed.end() || it->second.from != offer.from) return false;
    if (now - it->second.at > retryAnswerWindow(n->config())) return false;
    std::vector<std::int64_t> sizes;
    for (const auto& f : offer.files)
        sizes.push_back(f.size);
    if (sizes != it->second.sizes) return false;
    const ResumePosition everything{std::int64_t(sizes.size()), 0, std::nullopt, 0};
    rememberCompleted(offer.id, offer.from, sizes);
    routeTo(offer.from)->sendControl(acceptMessage(offer.id, everything.toWire()));
    return true;
}

} // namespace zuvo
