// The loop of attempts of one outgoing transfer, with its retries and the waits between them.

#include "zuvo_core/src/node_send.h"

#include <algorithm>

#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/node_core.h"
#include "zuvo_core/src/node_outgoing.h"
#include "zuvo_core/src/transfer_route.h"

namespace zuvo {

// `node` must not be null: its clock is read here, so the retry window runs from the creation of
// the send until the first progress.
Send::Send(NodeCore* node, TransferHandle transfer, std::vector<OutgoingFile> files,
           std::optional<QString> resumeOf, HeldPosition held)
    : m_node(node), m_transfer(std::move(transfer)), m_files(std::move(files)),
      m_resumeOf(std::move(resumeOf)), m_held(held), m_lastProgress(node->config().now()) {}

void Send::madeProgress() {
    if (auto* n = node()) m_lastProgress = n->config().now();
}

void Send::finish(const TransferResult& result) {
    m_transfer.finish(result);
}

QCoro::Task<void> Send::run() {
    // Keeps the send alive across the waits, since its owner may drop it from the list meanwhile.
    auto self = shared_from_this();
    for (int i = 0;; ++i) {
        NodeCore* n = node();
        if (!n) {
            finish(TransferResult::failure(TransferFailureReason::disconnected));
            co_return;
        }
        // The first attempt carries the transfer's own identifier; each later one gets a fresh
        // random one, so messages of an earlier attempt cannot match it.
        const QByteArray id = i == 0 ? hexDecode(m_transfer->id()) : randomBytes(kIdSize);
        auto attempt = std::make_shared<OutAttempt>(self, n->routeTo(m_transfer->peerId()), id, i > 0,
                                                    m_resumeOf, m_held);
        m_transfer.setAttempt(i + 1, attempt->idText());
        m_transfer.setPath(attempt->route()->path());
        m_current = attempt;
        n->outgoing().addAttempt(attempt);
        n->emitChange();

        AttemptEnd end;
        try {
            auto task = attempt->run();
            end = co_await std::move(task);
        } catch (...) {
            end = AttemptEnd{TransferFailureReason::io, false, attempt->accepted()};
        }
        // The node is looked up again after every wait, as it may have been destroyed in between.
        if (auto* after = node()) after->outgoing().removeAttempt(attempt);
        m_current.reset();

        // Success is checked before `ended()`, so a cancel that comes too late does not turn a
        // completed transfer into a failure.
        if (!end.reason) {
            finish(TransferResult::success());
            co_return;
        }
        if (ended()) {
            // The override names what ended the send, whatever reason the attempt itself gave. An
            // abort is never blamed on the peer.
            finish(TransferResult::failure(m_override.value_or(*end.reason), m_aborted ? false : end.byPeer));
            co_return;
        }
        // Only an accepted attempt becomes the one to resume from. If the next fails before it is
        // accepted, the earlier identifier and position stay in use.
        if (end.resumable) {
            m_resumeOf = attempt->idText();
            m_held = attempt->held();
        }
        if (!retryable(end, i)) {
            finish(TransferResult::failure(*end.reason, end.byPeer));
            co_return;
        }
        auto wait = waitRetry(i);
        const bool again = co_await std::move(wait);
        if (!again) {
            if (ended())
                finish(TransferResult::failure(m_override.value_or(*end.reason), false));
            else
                finish(TransferResult::failure(*end.reason, end.byPeer));
            co_return;
        }
    }
}

// `end.reason` must be set. `index` counts from 0, so an unaccepted attempt that ends `offline`
// fails the send at index 0 but is retried at index 1. Cancels, refusals and other reasons not
// listed are final.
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

// Waits out the delay, then until both the node and the peer are online. Returns false when the
// window has passed, the send has ended, or the node is gone, unpaired or in a terminal state.
QCoro::Task<bool> Send::waitRetry(int index) {
    auto self = shared_from_this();
    const auto& progress = m_transfer->progress();
    m_transfer.setProgress(progress.bytesDone, progress.fileIndex, TransferState::retrying);
    NodeCore* n = node();
    if (!n) co_return false;
    const auto config = n->configPtr();
    // The deadline counts from the last progress, not from this failure. With a window of 60 s and
    // the last ack 50 s ago, 10 s are left for the delay and all the waiting below.
    const std::int64_t deadline = m_lastProgress + config->retryWindow.count();
    auto left = [&] { return Millis(deadline - config->now()); };
    if (left() <= Millis(0)) co_return false;

    const auto& delays = config->retryDelays;
    // Attempts beyond the end of the list reuse its last delay: with three delays, index 5 takes
    // the third. An empty list means no delay.
    Millis delay =
        delays.empty() ? Millis(0) : delays[std::min<std::size_t>(std::size_t(index), delays.size() - 1)];
    if (!ended()) {
        std::vector<Completion<bool>> wakers;
        wakers.push_back(m_sleep.current());
        auto sleep = waitAny(std::move(wakers), std::min(delay, left()));
        co_await std::move(sleep);
    }
    const QString peer = m_transfer->peerId();
    while (!ended() && (n = node()) && n->paired() && !n->isDisposed()) {
        if (left() <= Millis(0) || isTerminal(n->status())) co_return false;
        // Like `ensureOnline`, except that a cancel or abort (both announce a change) ends the wait at
        // once instead of after the connect wait.
        auto start = n->ensureOnline(Millis(0));
        bool ok = co_await std::move(start);
        if (!(n = node())) co_return false;
        if (!ok && n->paired() && !isTerminal(n->status()) && !ended()) {
            auto online = n->waitUntil([n] { return n->status() == ConnectionStatus::online; },
                                       std::min(left(), config->connectWait),
                                       [this, n] { return ended() || isTerminal(n->status()); });
            ok = co_await std::move(online);
            if (!(n = node())) co_return false;
        }
        if (!ok) {
            if (!n->paired() || isTerminal(n->status())) co_return false;
            // Back to the top, where the deadline and the node's state are checked again, so
            // repeated failures to connect cannot outlast the window.
            continue;
        }
        if (ended()) co_return false;
        if (!n->onlineDevices().contains(peer)) {
            // A wake is sent only to a peer that can receive a push. Any other peer is still
            // waited for, as it may come online by itself.
            if (n->pushableDevices().contains(peer)) n->sendText(wakeText(peer));
            auto reached = n->waitUntil(
                [n, peer] {
                    return n->status() == ConnectionStatus::online && n->onlineDevices().contains(peer);
                },
                std::min(left(), config->wakeWait), [this, n] { return ended() || isTerminal(n->status()); });
            const bool there = co_await std::move(reached);
            if (!(n = node())) co_return false;
            if (!there || ended()) continue;
        }
        co_return true;
    }
    co_return false;
}

// A repeated cancel, or one after the end, does nothing. A running attempt is failed and the peer
// told; between attempts the kick ends the delay and the announced change ends a wait for the node
// or peer.
QCoro::Task<void> Send::cancelByUser() {
    if (m_transfer->isFinished() || m_cancelled) co_return;
    m_cancelled = true;
    m_override = TransferFailureReason::user;
    if (m_current) {
        // A copy, because ending the attempt may let `run` go on and reset `m_current` while
        // `fail` is still working.
        auto attempt = m_current;
        attempt->fail(TransferFailureReason::user, true);
    } else {
        m_sleep.kick();
        if (auto* n = node()) n->emitChange();
    }
}

void Send::abort() {
    if (m_transfer->isFinished() || m_aborted) return;
    m_aborted = true;
    // A cancel by the user that came first keeps its reason, so the transfer still ends as `user`.
    if (!m_override) m_override = TransferFailureReason::disconnected;
    if (m_current) {
        auto attempt = m_current;
        attempt->fail(TransferFailureReason::disconnected, false);
    } else {
        m_sleep.kick();
    }
}

} // namespace zuvo
