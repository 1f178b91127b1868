// Outgoing transfers: `ZuvoNode::send`, the send loop with its retries, and the attempt body.

#include "zuvo_core/src/node_out.h"

#include <algorithm>
#include <chrono>

#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/log.h"
#include "zuvo_core/src/node.h"
#include "zuvo_core/src/partial.h"

namespace zuvo {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Zero or a negative value means the deadline has passed. The steady clock keeps a change of the
// system time from stretching or cutting a wait.
Millis leftUntil(SteadyClock::time_point deadline) {
    return std::chrono::duration_cast<Millis>(deadline - SteadyClock::now());
}

std::vector<std::int64_t> sizesOf(const std::vector<OutgoingFile>& files) {
    std::vector<std::int64_t> sizes;
    sizes.reserve(files.size());
    for (const auto& f : files)
        sizes.push_back(f.size());
    return sizes;
}

// The relay's request to wake a device through its push channel.
QString wakeText(const QString& peerId) {
    Json j = Json::object();
    j["t"] = "wake";
    j["to"] = ss(peerId);
    return qs(j.dump());
}

// The transfer's cancel function. The send is held weakly: a finished transfer keeps nothing alive.
QCoro::Task<void> cancelSend(std::shared_ptr<std::weak_ptr<Send>> holder) {
    // The locked pointer lives in the coroutine for the whole await, so the send cannot vanish
    // while it is being cancelled. When the lock gives null the cancel does nothing.
    if (auto send = holder->lock()) co_await send->cancelByUser();
}

} // namespace

// ---- The node's side ----

TransferPtr ZuvoNode::send(const QString& peerId, std::vector<OutgoingFile> files,
                           std::optional<QString> resumeOf) {
    // All checks come before anything is created, so a throw leaves `m_sends` as it was.
    checkInit();
    if (files.empty() || files.size() > std::size_t(kMaxTransferFiles)) throw ArgumentError("1 to 500 files");
    if (!isHex32(peerId) || peerId == m_self->id)
        throw ArgumentError(QStringLiteral("peerId"), peerId, QString());
    if (resumeOf && !isHex32(*resumeOf))
        throw ArgumentError(QStringLiteral("resumeOf"), *resumeOf, QString());

    std::vector<TransferFile> transferFiles;
    transferFiles.reserve(files.size());
    for (const auto& f : files)
        transferFiles.push_back({f.name(), f.size(), f.mime(), f.folder(), f.modified()});

    // The transfer needs its cancel function at construction, and the send needs the transfer. The
    // holder breaks that circle: it is captured empty here and filled once the send exists.
    auto holder = std::make_shared<std::weak_ptr<Send>>();
    Transfer::CancelFn cancel = [holder] { return cancelSend(holder); };
    auto transfer =
        Transfer::internal(TransferDirection::outgoing, std::move(transferFiles), hexEncode(randomBytes(16)),
                           std::move(cancel), peerId, nameOf(peerId), resumeOf);
    auto send = std::make_shared<Send>(this, transfer, std::move(files), resumeOf);
    *holder = send;
    // The list owns the send until the result arrives. The entry has to be in place before `run`
    // starts, or a send that ends early would be added after its own removal and stay listed.
    m_sends.push_back(send);
    // The node may be destroyed before the result arrives; the guard turns null then. `raw` serves
    // only as an identity to compare and is not dereferenced.
    QPointer<ZuvoNode> guard(this);
    Send* raw = send.get();
    transfer->result().then([guard, raw](const TransferResult&) {
        if (!guard) return;
        std::erase_if(guard->m_sends, [raw](const auto& s) { return s.get() == raw; });
        guard->emitChange();
    });
    emitChange();
    spawn(send->run(), "send");
    return transfer;
}

// With `finalize`, each send is aborted, so nothing is retried. Without it, only attempts that
// have no open link fail, and their reason, `disconnected`, lets `Send::run` try again.
void ZuvoNode::outSocketGone(bool finalize) {
    if (finalize) {
        // Iterates over a copy, because ending a send can remove it from `m_sends` through the
        // result callback.
        const auto sends = m_sends;
        for (const auto& s : sends)
            s->abort();
    }
    // Copied for the same reason: a failed attempt is erased from `m_attempts` by `Send::run`.
    // Attempts already ended by the aborts above ignore this second `fail`.
    std::vector<std::shared_ptr<OutAttempt>> attempts;
    for (const auto& [id, a] : m_attempts)
        attempts.push_back(a);
    for (const auto& a : attempts)
        if (finalize || !a->hasOpenLink()) a->fail(TransferFailureReason::disconnected, false);
}

// Attempts with an open link carry on, since they do not depend on the relay seeing the peer.
// Whether an `offline` end is retried is decided in `Send::retryable`.
void ZuvoNode::outPeerOffline(const QString& peerId) {
    std::vector<std::shared_ptr<OutAttempt>> attempts;
    for (const auto& [id, a] : m_attempts)
        if (a->peerId() == peerId && !a->hasOpenLink()) attempts.push_back(a);
    for (const auto& a : attempts)
        a->fail(TransferFailureReason::offline, false);
}

// False when the message has no identifier, names no running attempt, or comes from a device other
// than that attempt's receiver, so one device cannot steer a transfer to another.
bool ZuvoNode::outDispatch(const QString& sender, const Json& object) {
    const auto id = messageId(object);
    if (!id) return false;
    auto it = m_attempts.find(*id);
    if (it == m_attempts.end() || it->second->peerId() != sender) return false;
    auto attempt = it->second; // the handler may end the attempt and drop it from the table
    attempt->onControl(object);
    return true;
}

std::vector<TransferPtr> ZuvoNode::outTransfers() const {
    std::vector<TransferPtr> out;
    out.reserve(m_sends.size());
    for (const auto& s : m_sends)
        out.push_back(s->transfer());
    return out;
}

// ---- Send ----

Send::Send(ZuvoNode* node, TransferPtr transfer, std::vector<OutgoingFile> files,
           std::optional<QString> resumeOf)
    : m_node(node), m_transfer(std::move(transfer)), m_files(std::move(files)),
      m_resumeOf(std::move(resumeOf)), m_lastProgress(node->config().now()) {}

// The retry window in `waitRetry` counts from this moment. It starts at construction and moves
// only when an acknowledgement arrives, so a new attempt alone does not extend it.
void Send::madeProgress() {
    if (auto* n = node()) m_lastProgress = n->config().now();
}

void Send::finish(const TransferResult& result) {
    m_transfer->internalFinish(result);
}

// Each pass runs one attempt: register it, await its end, unregister it, then succeed, give up or
// wait before the next pass. It holds a strong reference to itself, so the send outlives its entry
// in `m_sends` while this is suspended.
QCoro::Task<void> Send::run() {
    auto self = shared_from_this();
    for (int i = 0;; ++i) {
        ZuvoNode* n = node();
        if (!n) {
            finish(TransferResult::failure(TransferFailureReason::disconnected));
            co_return;
        }
        // The first attempt uses the transfer's own identifier and each retry a fresh random one.
        // Late messages for an earlier attempt therefore find no entry in `m_attempts` and cannot
        // disturb the new one.
        const QByteArray id = i == 0 ? hexDecode(m_transfer->id()) : randomBytes(kIdSize);
        auto attempt = std::make_shared<OutAttempt>(self, id, i > 0, m_resumeOf);
        m_transfer->internalAttempt(i + 1, attempt->idText());
        m_transfer->internalPath(TransferPath::relay);
        m_current = attempt;
        // Registered before the attempt runs, because `outDispatch` can only deliver an answer to
        // an attempt in this table.
        n->m_attempts[attempt->idText()] = attempt;
        n->emitChange();

        AttemptEnd end;
        try {
            auto task = attempt->run();
            end = co_await std::move(task);
        } catch (...) {
            // `io` is not retryable, so an exception here ends the whole transfer.
            end = AttemptEnd{TransferFailureReason::io, false, attempt->accepted()};
        }
        if (auto* after = node()) {
            // The entry is erased only if it still belongs to this attempt.
            auto it = after->m_attempts.find(attempt->idText());
            if (it != after->m_attempts.end() && it->second == attempt) after->m_attempts.erase(it);
        }
        // An empty `m_current` tells `cancelByUser` and `abort` that no attempt is running, so
        // they interrupt the retry pause instead.
        m_current.reset();

        // Success is tested before `ended()`: a cancel that comes after the attempt has succeeded
        // does not turn it into a failure.
        if (!end.reason) {
            finish(TransferResult::success());
            co_return;
        }
        // After a cancel or abort, the reason stored in `m_override` replaces whatever the attempt
        // itself reported.
        if (ended()) {
            finish(TransferResult::failure(m_override.value_or(*end.reason), m_aborted ? false : end.byPeer));
            co_return;
        }
        // Only an accepted attempt is worth naming in the next offer. If attempt 1 was accepted
        // and lost, and attempt 2 got no response, attempt 3 still names attempt 1.
        if (end.resumable) m_resumeOf = attempt->idText();
        if (!retryable(end, i)) {
            finish(TransferResult::failure(*end.reason, end.byPeer));
            co_return;
        }
        auto wait = waitRetry(i);
        const bool again = co_await std::move(wait);
        // A cancel during the wait reports its own reason. If the wait gave up for another cause,
        // the transfer ends with the reason of the last attempt.
        if (!again) {
            if (ended())
                finish(TransferResult::failure(m_override.value_or(*end.reason), false));
            else
                finish(TransferResult::failure(*end.reason, end.byPeer));
            co_return;
        }
    }
}

// `index` counts from 0, and `end.reason` must be set. `offline` on index 0 without an accept ends
// the transfer at once, while on index 1 it is retried. `noResponse` likewise counts as temporary
// only after the first attempt. A refusal, a cancel or an `io` failure falls to the default and is
// final.
bool Send::retryable(const AttemptEnd& end, int index) const {
    switch (*end.reason) {
    case TransferFailureReason::disconnected:
    case TransferFailureReason::timeout:
        return true;
    case TransferFailureReason::offline:
        return end.resumable || index >= 1;
    case TransferFailureReason::noResponse:
        return index >= 1;
    default:
        return false;
    }
}

// True means the relay is online, the peer is visible and a new attempt may start. False means the
// window ran out, the node or pairing is gone, the connection status is terminal, or the send was
// cancelled or aborted.
QCoro::Task<bool> Send::waitRetry(int index) {
    auto self = shared_from_this();
    const auto& progress = m_transfer->progress();
    // The bytes and file of the last progress are kept, so the display does not drop to zero while
    // waiting.
    m_transfer->internalProgress(progress.bytesDone, progress.fileIndex, TransferState::retrying);
    ZuvoNode* n = node();
    if (!n) co_return false;
    const auto config = n->configPtr();
    // Measured from the last acknowledgement, not from this failure: several fruitless attempts in
    // a row share one window, while an attempt that moved data opens a new one.
    const std::int64_t deadline = m_lastProgress + config->retryWindow.count();
    auto left = [&] { return Millis(deadline - config->now()); };
    if (left() <= Millis(0)) co_return false;

    const auto& delays = config->retryDelays;
    // The last delay repeats once the list is used up: with three delays, indexes 0, 1 and 2 take
    // them in order and index 5 takes the third again. An empty list means no pause.
    Millis delay =
        delays.empty() ? Millis(0) : delays[std::min<std::size_t>(std::size_t(index), delays.size() - 1)];
    if (!ended()) {
        std::vector<Completion<bool>> wakers;
        wakers.push_back(m_sleep.current());
        // Capped by the time left, so the pause cannot outlast the window. A kick of `m_sleep`
        // ends it early.
        auto sleep = waitAny(std::move(wakers), std::min(delay, left()));
        co_await std::move(sleep);
    }
    const QString peer = m_transfer->peerId();
    // Each round first gets online, then looks for the peer. `n` is read again after every await,
    // because the node may be destroyed in the meantime.
    while (!ended() && (n = node()) && n->paired() && !n->isDisposed()) {
        if (left() <= Millis(0) || isTerminal(n->status())) co_return false;
        // Like `ensureOnline`, except that a cancel or abort (both announce a change) ends the wait at
        // once instead of after the connect wait.
        auto start = n->ensureOnline(Millis(0));
        bool ok = co_await std::move(start);
        if (!(n = node())) co_return false;
        // The call above does not wait for the connection, so the waiting happens here, where a
        // cancel, an abort or a terminal status can end it.
        if (!ok && n->paired() && !isTerminal(n->status()) && !ended()) {
            auto online = n->waitUntil([n] { return n->status() == ConnectionStatus::online; },
                                       std::min(left(), config->connectWait),
                                       [this, n] { return ended() || isTerminal(n->status()); });
            ok = co_await std::move(online);
            if (!(n = node())) co_return false;
        }
        // A connection that merely took too long starts another round; the window check at the top
        // of the loop bounds the total.
        if (!ok) {
            if (!n->paired() || isTerminal(n->status())) co_return false;
            continue;
        }
        if (ended()) co_return false;
        if (!n->onlineDevices().contains(peer)) {
            // A peer that cannot be woken gets no request, but the wait below still runs in case
            // it comes online by itself.
            if (n->pushableDevices().contains(peer)) n->sendText(wakeText(peer));
            auto reached = n->waitUntil(
                [n, peer] {
                    return n->status() == ConnectionStatus::online && n->onlineDevices().contains(peer);
                },
                std::min(left(), config->wakeWait), [this, n] { return ended() || isTerminal(n->status()); });
            const bool there = co_await std::move(reached);
            if (!(n = node())) co_return false;
            // The next round asks again, so a pushable peer that stays away is woken repeatedly,
            // about once per `wakeWait`, until the window closes.
            if (!there || ended()) continue;
        }
        co_return true;
    }
    co_return false;
}

// A second cancel, or one after the end, does nothing. The flag and reason are set before the
// attempt is failed, because `run` reads both when it resumes.
QCoro::Task<void> Send::cancelByUser() {
    if (m_transfer->isFinished() || m_cancelled) co_return;
    m_cancelled = true;
    m_override = TransferFailureReason::user;
    if (m_current) {
        // The local copy keeps the attempt alive during `fail`, even if `run` resumes and clears
        // `m_current`.
        auto attempt = m_current;
        attempt->fail(TransferFailureReason::user, true);
    } else {
        // Between attempts there is nothing to fail: the kick ends the pause, and the change makes
        // the waits in `waitRetry` test `ended()` again.
        m_sleep.kick();
        if (auto* n = node()) n->emitChange();
    }
}

void Send::abort() {
    if (m_transfer->isFinished() || m_aborted) return;
    m_aborted = true;
    // A user cancel that came first keeps its reason. The peer is not notified on this path,
    // unlike on a user cancel.
    if (!m_override) m_override = TransferFailureReason::disconnected;
    if (m_current) {
        auto attempt = m_current;
        attempt->fail(TransferFailureReason::disconnected, false);
    } else {
        m_sleep.kick();
    }
}

// ---- OutAttempt ----

OutAttempt::OutAttempt(std::shared_ptr<Send> send, QByteArray id, bool retry, std::optional<QString> resumeId)
    : m_send(std::move(send)), m_id(std::move(id)), m_idText(hexEncode(m_id)), m_retry(retry),
      m_resumeId(std::move(resumeId)), m_peer(hexDecode(m_send->transfer()->peerId())),
      m_peerId(m_send->transfer()->peerId()), m_reading(sizesOf(m_send->files())) {
    m_stall.setSingleShot(true);
    QObject::connect(&m_stall, &QTimer::timeout, [this] { stallFired(); });
}

OutAttempt::~OutAttempt() = default;

ZuvoNode* OutAttempt::node() const {
    return m_send->node();
}

// Runs the body as a separate task and returns the attempt's single result, whether it came from
// the body, a control message, the stall timer or the owning send.
QCoro::Task<AttemptEnd> OutAttempt::run() {
    auto self = shared_from_this();
    // The attempt is passed as a parameter, not captured: parameters are kept in the coroutine,
    // whereas captures would die with this temporary lambda at the first suspension.
    spawn(
        [](std::shared_ptr<OutAttempt> a) -> QCoro::Task<void> {
            try {
                co_await a->body();
            } catch (const std::exception& e) {
                qCWarning(lcCore).noquote() << "send attempt" << a->m_idText << "failed:" << e.what();
            } catch (...) {
                qCWarning(lcCore).noquote() << "send attempt" << a->m_idText << "failed";
            }
            a->m_bodyDone.complete(true);
        }(self),
        "send attempt");
    // The result may complete while the body still waits on something that cannot be interrupted (a
    // file being hashed); the attempt has ended then, and the body finds that out when it resumes.
    Completion<bool> ended;
    m_result.then([ended](const AttemptEnd&) mutable { ended.complete(true); });
    m_bodyDone.then([ended](const bool&) mutable { ended.complete(true); });
    co_await ended;
    // Reached when the body stopped without setting a result, as after an exception logged above.
    // The peer is told and the attempt ends as `io`.
    if (!m_result.isCompleted()) fail(TransferFailureReason::io, true);
    const AttemptEnd end = m_result.value();
    co_return end;
}

// Progress counts acknowledged bytes, not those merely sent.
void OutAttempt::report(TransferState state, int fileIndex) {
    m_send->transfer()->internalProgress(ackedBytes(m_reading.acknowledged()), fileIndex, state);
}

// Returns alike when `ready` holds, when the attempt has ended and when the limit passes, so the
// caller must check which it was. No limit means waiting until one of the first two.
QCoro::Task<void> OutAttempt::waitFor(Kick& kick, std::function<bool()> ready, std::optional<Millis> limit) {
    const auto deadline = limit ? std::optional(SteadyClock::now() + *limit) : std::nullopt;
    while (true) {
        std::vector<Completion<bool>> wakers;
        // The waker is taken before the condition is tested, so a kick that comes after the test
        // still ends the wait.
        wakers.push_back(kick.current());
        if (finished() || ready()) co_return;
        std::optional<Millis> left;
        if (deadline) {
            left = leftUntil(*deadline);
            if (*left <= Millis(0)) co_return;
        }
        auto wait = waitAny(std::move(wakers), left);
        co_await std::move(wait);
    }
}

// Carries the attempt from offer to "received". Each `co_await` is followed by a `finished()`
// check, because a cancel, a peer message or a timeout may have ended the attempt meanwhile, and
// going on would send for a dead one.
QCoro::Task<void> OutAttempt::body() {
    auto self = shared_from_this();
    ZuvoNode* n = node();
    if (!n || !n->keys()) {
        fail(TransferFailureReason::notInGroup, false);
        co_return;
    }
    const auto config = n->configPtr();

    // A retry skips this part: `waitRetry` has already brought the node online and found the peer.
    if (!m_retry) {
        auto online = n->ensureOnline(config->connectWait);
        const bool ok = co_await std::move(online);
        if (finished()) co_return;
        if (!ok || !(n = node())) {
            fail(TransferFailureReason::disconnected, false);
            co_return;
        }
        if (!n->onlineDevices().contains(m_peerId)) {
            if (!n->pushableDevices().contains(m_peerId)) {
                fail(TransferFailureReason::offline, false);
                co_return;
            }
            auto wake = wakePeer(n);
            co_await std::move(wake);
            if (finished()) co_return;
        }
    }

    n = node();
    if (!n || !n->keys()) {
        fail(TransferFailureReason::notInGroup, false);
        co_return;
    }
    // The key is derived from the attempt's identifier, so a retry encrypts under a different key.
    m_key = n->keys()->xferKey(m_id);
    if (finished()) co_return;

    // Offer. Direct-link options are offered only by an attempt that can negotiate a link, which
    // relay-only attempts cannot.
    report(TransferState::offering, 0);
    const auto transfer = m_send->transfer();
    if (!n->sendControl(m_peerId, offerMessage(m_idText, config->now(), transfer->files(), m_resumeId))) {
        fail(TransferFailureReason::disconnected, false);
        co_return;
    }

    // Answer: `answerWait`, lengthened to `pendingWait` from the moment a "pending" arrives.
    auto deadline = SteadyClock::now() + config->answerWait;
    while (!m_reading.hasAnswer()) {
        std::vector<Completion<bool>> wakers;
        wakers.push_back(m_signal.current());
        // Only the first "pending" moves the deadline. With an answer wait of 30 s and a pending
        // wait of 300 s, a "pending" at 10 s sets it to 310 s, and further ones change nothing.
        if (m_reading.pendingNoted() && !m_pendingSeen) {
            m_pendingSeen = true;
            deadline = SteadyClock::now() + config->pendingWait;
            report(TransferState::pending, 0);
        }
        const Millis left = leftUntil(deadline);
        if (left <= Millis(0)) break;
        auto wait = waitAny(std::move(wakers), left);
        co_await std::move(wait);
        if (finished()) co_return;
    }
    if (finished()) co_return;
    if (!m_reading.hasAnswer()) {
        // The peer is notified so that it can drop the offer. `unanswered` means the device did
        // react with "pending" but no answer followed; `noResponse` means nothing came at all.
        fail(m_pendingSeen ? TransferFailureReason::unanswered : TransferFailureReason::noResponse, true);
        co_return;
    }
    if (m_reading.rejected()) { // the reading already ended the attempt; kept for safety
        fail(*m_reading.rejected(), false, true);
        co_return;
    }

    // Accept.
    const Json accept = *m_reading.accept();
    // From here on a failure is reported as resumable, and the next offer names this attempt.
    m_accepted = true;
    transfer->internalAccepted(m_idText);
    // A missing or non-integer "v" counts as version 1.
    const auto v = accept.contains("v") ? jsonInteger(accept["v"]) : std::nullopt;
    m_peerV2 = v && *v >= 2;
    transfer->internalPeerVersion(m_peerV2 ? 2 : 1);
    const auto& files = m_send->files();
    const bool anyFolder =
        std::any_of(files.begin(), files.end(), [](const auto& f) { return f.folder().has_value(); });
    transfer->internalFlattened(!m_peerV2 && anyFolder);
    m_reading.actOnAccept();

    // Resume position: only a version-2 peer's "at" counts.
    std::int64_t startFile = 0;
    std::int64_t resumeChunk = 0;
    const auto atIt = accept.find("at");
    if (m_peerV2 && atIt != accept.end() && !atIt->is_null()) {
        const auto position = ResumePosition::fromWire(*atIt, sizesOf(files));
        if (!position) {
            fail(TransferFailureReason::outOfOrder, true);
            co_return;
        }
        // May equal the number of files, when the receiver already has everything; then no data is
        // sent, only "done".
        startFile = position->file;
        if (position->chunk >= 1) {
            // The receiver keeps its chunks only when they are the bytes this file starts with.
            std::optional<QString> hash;
            try {
                auto prefix = sha256Prefix(files[std::size_t(startFile)].open(), position->chunk * kChunkSize,
                                           config->now() + config->resumeHashLimit.count(), config->clock);
                hash = co_await std::move(prefix);
            } catch (...) {
                hash.reset();
            }
            if (finished()) co_return;
            // Without a matching hash, this file is sent again from its first chunk, while the
            // files before it stay skipped. A read error has the same effect and does not fail the
            // attempt.
            resumeChunk = hash && hash == position->sha256 ? position->chunk : 0;
        }
    }

    const int fileCount = m_reading.fileCount();
    // The position in chunks across all files. With files of 3 and 4 chunks, resuming file 1 at
    // chunk 2 gives 3 + 2 = 5, and a start past the last file gives 7.
    const std::int64_t start = startFile == fileCount ? m_reading.totalChunks()
                                                      : m_reading.firstChunkOf(int(startFile)) + resumeChunk;
    m_reading.startAt(start);
    report(TransferState::transferring, int(std::min<std::int64_t>(startFile, fileCount - 1)));

    auto data = streamData(int(startFile), resumeChunk);
    co_await std::move(data);
    if (finished()) co_return;

    // Done, then the receiver's "received".
    n = node();
    if (!n || !n->keys()) {
        fail(TransferFailureReason::disconnected, false);
        co_return;
    }
    const QByteArray doneFrame =
        sealControl(n->keys()->controlKey(), n->ownId(), m_peer, doneMessage(m_idText));
    m_doneFrame = doneFrame;
    if (!sendPayload(doneFrame)) {
        fail(TransferFailureReason::disconnected, false);
        co_return;
    }
    m_doneSent = true;
    report(TransferState::finishing, fileCount - 1);
    // `stop` completes `m_received` with false, so an ended attempt wakes here too and is caught
    // by the check that follows. An empty result is the real timeout.
    auto received = waitWithin(m_received, config->receivedWait);
    const auto got = co_await std::move(received);
    if (finished()) co_return;
    if (!got) {
        fail(TransferFailureReason::timeout, true);
        co_return;
    }
    succeed();
}

// Gives no value: if the peer does not appear, the attempt has been failed and the caller sees
// that through `finished()`.
QCoro::Task<void> OutAttempt::wakePeer(ZuvoNode* n) {
    report(TransferState::waking, 0);
    n->sendText(wakeText(m_peerId));
    const QString peer = m_peerId;
    auto reached = n->waitUntil([n, peer] { return n->onlineDevices().contains(peer); }, n->config().wakeWait,
                                [this, n] { return finished() || n->status() != ConnectionStatus::online; });
    co_await std::move(reached);
    if (finished()) co_return;
    if (!(n = node())) {
        fail(TransferFailureReason::disconnected, false);
        co_return;
    }
    // The distinction matters for retries: a lost connection is tried again, but a peer that
    // stayed away while this node was online is final.
    if (!n->onlineDevices().contains(peer))
        fail(n->status() == ConnectionStatus::online ? TransferFailureReason::unreachable
                                                     : TransferFailureReason::disconnected,
             false);
}

// Sends every chunk from the given position on. Reading runs at most one chunk ahead of the
// window: the next chunk is read first, then held until fewer than `kSendWindow` chunks are
// unacknowledged.
QCoro::Task<void> OutAttempt::streamData(int firstFile, std::int64_t firstChunk) {
    auto self = shared_from_this();
    const auto& files = m_send->files();
    for (int f = firstFile; f < m_reading.fileCount(); ++f) {
        const OutgoingFile& file = files[std::size_t(f)];
        // Only the first file can start in the middle; later ones start at chunk 0.
        const std::int64_t from = f == firstFile ? firstChunk : 0;
        const std::int64_t chunks = m_reading.chunksOf(f);
        m_chunker = std::make_unique<ProtocolChunker>(file.openFrom(from * kChunkSize),
                                                      file.size() - from * kChunkSize);
        for (std::int64_t c = from; c < chunks; ++c) {
            auto read = m_chunker->next();
            QByteArray bytes = co_await std::move(read);
            if (finished()) co_return;
            auto room = waitFor(
                m_window, [this] { return m_reading.inFlight() < kSendWindow; }, std::nullopt);
            co_await std::move(room);
            if (finished()) co_return;
            ZuvoNode* n = node();
            if (!n) {
                fail(TransferFailureReason::disconnected, false);
                co_return;
            }
            const QByteArray frame = sealChunk(n->m_framePool, m_key, n->ownId(), m_peer, m_id,
                                               std::uint16_t(f), std::uint32_t(c), c == chunks - 1, bytes);
            bytes = QByteArray(); // the chunker's buffer is free for the next read
            if (!sendPayload(frame)) {
                fail(TransferFailureReason::disconnected, false);
                co_return;
            }
            // Tested before the chunk is counted, so the timer starts with the first chunk in
            // flight. Further sends do not restart it; otherwise a steady sender would hide a
            // silent receiver.
            if (m_reading.inFlight() == 0) armStall();
            m_unacked.push_back(frame);
            // Counted together with the push above, which keeps the length of `m_unacked` equal to
            // the number in flight; `onAck` depends on that.
            m_reading.noteSent();
        }
        auto finish = m_chunker->finish();
        co_await std::move(finish);
        if (finished()) co_return;
    }
}

bool OutAttempt::sendPayload(const QByteArray& payload) {
    ZuvoNode* n = node();
    return n && n->sendBinary(m_peer, payload);
}

void OutAttempt::onControl(const Json& message) {
    if (finished()) return;
    // `read` updates the counters before the event is handled, so `onAck` already sees the reduced
    // number in flight.
    const SenderEvent event = m_reading.read(message);
    switch (event.kind) {
    case SenderEvent::Kind::accepted:
    case SenderEvent::Kind::pending:
        m_signal.kick();
        break;
    case SenderEvent::Kind::ended:
        // The peer ended the transfer itself, so it is not notified, and the result is marked as
        // coming from it.
        fail(event.reason, false, true);
        break;
    case SenderEvent::Kind::acked:
        onAck(event.acknowledged);
        break;
    case SenderEvent::Kind::received:
        // It answers "done": one that comes earlier says nothing about the data still in flight.
        if (m_doneSent) m_received.complete(true);
        break;
    case SenderEvent::Kind::signal: // no link negotiation runs on a relay-only attempt
    case SenderEvent::Kind::ignored:
        break;
    }
}

void OutAttempt::onAck(std::int64_t acknowledged) {
    // Acknowledgements cover the oldest chunks first. With 5 frames held and 2 still in flight,
    // the front 3 are dropped.
    while (std::int64_t(m_unacked.size()) > m_reading.inFlight())
        m_unacked.pop_front();
    m_send->madeProgress();
    if (m_reading.inFlight() > 0)
        armStall();
    else
        m_stall.stop();
    m_window.kick();
    const auto& progress = m_send->transfer()->progress();
    // The state is passed on unchanged, so a late acknowledgement does not turn `finishing` back
    // into `transferring`.
    m_send->transfer()->internalProgress(ackedBytes(acknowledged), fileAt(acknowledged), progress.state);
}

void OutAttempt::armStall() {
    if (ZuvoNode* n = node()) m_stall.start(n->config().stallTimeout);
}

void OutAttempt::stallFired() {
    // With nothing in flight, silence is normal, for instance while a slow file is read.
    if (!finished() && m_reading.inFlight() > 0) fail(TransferFailureReason::timeout, true);
}

// Whole files count with their real size, since a last chunk may be short. With files of 3 and 2
// chunks, 4 acknowledged chunks give the first file's size plus one `kChunkSize`.
std::int64_t OutAttempt::ackedBytes(std::int64_t chunks) const {
    std::int64_t bytes = 0;
    const auto& files = m_send->files();
    for (int f = 0; f < m_reading.fileCount(); ++f) {
        const std::int64_t count = m_reading.chunksOf(f);
        if (chunks >= count) {
            bytes += files[std::size_t(f)].size();
            chunks -= count;
        } else {
            bytes += std::min<std::int64_t>(chunks * kChunkSize, files[std::size_t(f)].size());
            break;
        }
    }
    return bytes;
}

// With files of 3 and 2 chunks, 2 gives file 0 and 3 gives file 1, the file of the next chunk due.
// When all 5 are acknowledged, the last file is returned.
int OutAttempt::fileAt(std::int64_t chunks) const {
    for (int f = 0; f < m_reading.fileCount(); ++f)
        if (m_reading.firstChunkOf(f) + m_reading.chunksOf(f) > chunks) return f;
    return m_reading.fileCount() - 1;
}

// The first result wins; later calls do nothing. `stop` comes before the result is completed, so
// whatever that wakes finds the attempt already shut down.
void OutAttempt::fail(TransferFailureReason reason, bool notify, bool byPeer) {
    if (m_result.isCompleted()) return;
    stop();
    if (notify) notifyPeer(reason);
    m_result.complete(AttemptEnd{reason, byPeer, m_accepted});
}

void OutAttempt::succeed() {
    if (m_result.isCompleted()) return;
    stop();
    m_result.complete(AttemptEnd{std::nullopt, false, true});
}

void OutAttempt::stop() {
    // Set before the kicks below, which wake the waits in `body` and `streamData` only so that
    // they notice the end.
    m_stopped = true;
    m_reading.end();
    m_unacked.clear();
    m_stall.stop();
    m_signal.kick();
    m_window.kick();
    // Has no effect if "received" has already arrived, because a completion is set only once.
    m_received.complete(false);
    if (m_chunker) m_chunker->cancel();
}

void OutAttempt::notifyPeer(TransferFailureReason reason) {
    ZuvoNode* n = node();
    if (!n || !n->keys() || n->ownId().isEmpty()) return;
    // The outcome is ignored: the attempt has ended whether or not the peer hears of it.
    n->sendControl(m_peerId, cancelMessage(m_idText, reason));
}

} // namespace zuvo
