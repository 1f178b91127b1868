// One attempt of an outgoing transfer, step by step, and the control messages that move it on.

#include "zuvo_core/src/node_attempt.h"

#include <algorithm>
#include <chrono>

#include "zuvo_core/src/cipher_pool.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/lan_link.h"
#include "zuvo_core/src/log.h"
#include "zuvo_core/src/node_core.h"
#include "zuvo_core/src/node_direct.h"
#include "zuvo_core/src/node_outgoing.h"
#include "zuvo_core/src/node_send.h"
#include "zuvo_core/src/partial.h"
#include "zuvo_core/src/transfer_route.h"

namespace zuvo {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Goes negative once the deadline has passed; callers take zero or less as expired, so the result
// must be tested before it is handed on as a wait limit.
Millis leftUntil(SteadyClock::time_point deadline) {
    return std::chrono::duration_cast<Millis>(deadline - SteadyClock::now());
}

// Keeps the order of `files`, so an index into the sizes is also an index into the send's file
// list.
std::vector<std::int64_t> sizesOf(const std::vector<OutgoingFile>& files) {
    std::vector<std::int64_t> sizes;
    sizes.reserve(files.size());
    for (const auto& f : files)
        sizes.push_back(f.size());
    return sizes;
}

} // namespace

// The text names the device to wake in "to"; wakePeer hands it to the node's relay connection as
// it is.
QString wakeText(const QString& peerId) {
    Json j = Json::object();
    j["t"] = "wake";
    j["to"] = ss(peerId);
    return qs(j.dump());
}

// Later initialisers read members, not the moved-from parameters: `m_idText` needs `m_id`, while
// `m_peer`, `m_peerId` and `m_reading` need `m_send`. Members are initialised in declaration
// order, so reordering them in the class would read them before they are set.
OutAttempt::OutAttempt(std::shared_ptr<Send> send, std::shared_ptr<TransferRoute> route, QByteArray id,
                       bool retry, std::optional<QString> resumeId, HeldPosition held)
    : m_send(std::move(send)), m_route(std::move(route)), m_id(std::move(id)), m_idText(hexEncode(m_id)),
      m_retry(retry), m_resumeId(std::move(resumeId)), m_held(held),
      m_peer(hexDecode(m_send->transfer()->peerId())), m_peerId(m_send->transfer()->peerId()),
      m_reading(sizesOf(m_send->files())) {
    m_stall.setSingleShot(true);
    // Capturing the bare `this` works because the timer is a member: it is destroyed with the
    // attempt, and the connection goes with it.
    QObject::connect(&m_stall, &QTimer::timeout, [this] { stallFired(); });
}

OutAttempt::~OutAttempt() = default;

// The result can be null, and it can become null during any wait. That is why the steps ask again
// after a co_await instead of keeping the pointer they had before.
NodeCore* OutAttempt::node() const {
    return m_send->node();
}

// A link counts whether this attempt opened it or the route itself runs over something other than
// the relay.
bool OutAttempt::hasOpenLink() const {
    if (m_active && !m_active->isClosed()) return true;
    return m_route->path() != TransferPath::relay && m_route->isOpen();
}

// Runs the steps in a task of their own and returns at whichever comes first, the result or the
// end of the body. An outcome set from outside the body, such as a stall or a cancel from the
// peer, is thus returned without waiting for the body to unwind.
QCoro::Task<AttemptEnd> OutAttempt::run() {
    auto self = shared_from_this();
    // The lambda captures nothing and takes the attempt as a parameter: a coroutine copies its
    // parameters into its frame, whereas captures would die with the temporary lambda at its first
    // suspension.
    spawn(
        [](std::shared_ptr<OutAttempt> a) -> QCoro::Task<void> {
            try {
                co_await a->body();
            } catch (const std::exception& e) {
                qCWarning(lcCore).noquote() << "send attempt" << a->m_idText << "failed:" << e.what();
            } catch (...) {
                qCWarning(lcCore).noquote() << "send attempt" << a->m_idText << "failed";
            }
            // Reached after an exception too, so run() wakes even when the body threw before it
            // set a result.
            a->m_bodyDone.complete(true);
        }(self),
        "send attempt");
    // The result may complete while the body still waits on something that cannot be interrupted (a
    // file being hashed); the attempt has ended then, and the body finds that out when it resumes.
    Completion<bool> ended;
    m_result.then([ended](const AttemptEnd&) mutable { ended.complete(true); });
    m_bodyDone.then([ended](const bool&) mutable { ended.complete(true); });
    co_await ended;
    // The body ended without an outcome, as after an exception. Failing here tells the peer and
    // fills `m_result`, which is read right below.
    if (!m_result.isCompleted()) fail(TransferFailureReason::io, true);
    const AttemptEnd end = m_result.value();
    co_return end;
}

// Until data starts, `fileIndex` is ignored and the progress stays at the held position. From then
// on the bytes come from acknowledged chunks, not from those merely sent.
void OutAttempt::report(TransferState state, int fileIndex) {
    if (!m_dataStarted)
        m_send->handle().setProgress(m_held.bytes, m_held.fileIndex, state);
    else
        m_send->handle().setProgress(ackedBytes(m_reading.acknowledged()), fileIndex, state);
}

// Counts what the receiver has confirmed; chunks still in flight are left out, so the position may
// lie behind what was sent.
HeldPosition OutAttempt::held() const {
    if (!m_dataStarted) return m_held;
    const std::int64_t acknowledged = m_reading.acknowledged();
    return {ackedBytes(acknowledged), fileAt(acknowledged)};
}

// Moves the position down only: with 500 bytes held, a named 300 is taken and a named 700 is
// ignored. Once data has started the acknowledgements are the measure and this does nothing. The
// transfer's state is passed through unchanged.
void OutAttempt::lowerHeld(HeldPosition named) {
    if (m_dataStarted || named.bytes >= m_held.bytes) return;
    m_held = named;
    report(m_send->transfer()->progress().state, named.fileIndex);
}

// Returns when `ready` holds, when the attempt has finished or when the limit is over, without
// saying which. Callers have to test finished() and their own condition afterwards.
QCoro::Task<void> OutAttempt::waitFor(Kick& kick, std::function<bool()> ready, std::optional<Millis> limit) {
    const auto deadline = limit ? std::optional(SteadyClock::now() + *limit) : std::nullopt;
    while (true) {
        std::vector<Completion<bool>> wakers;
        // The waker is taken before the condition is tested and anew in each round, so a kick that
        // comes after the test still ends the wait below.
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

// Each step gives false or nothing once the attempt has ended, having set the outcome itself or
// found it set, so the body just returns. The order matters: the accept decides the resume
// position, and that decides where the data starts.
QCoro::Task<void> OutAttempt::body() {
    auto self = shared_from_this();
    auto reach = reachPeer();
    if (!co_await std::move(reach)) co_return;
    auto offer = offerAndAwaitAnswer();
    if (!co_await std::move(offer)) co_return;
    auto position = resumePosition();
    const std::optional<Start> start = co_await std::move(position);
    if (!start) co_return;
    auto data = sendData(*start);
    if (!co_await std::move(data)) co_return;
    auto done = finishWithDone();
    co_await std::move(done);
}

// Makes sure the relay connection is up and the peer is listed there, waking the peer if needed.
// Failures here are not sent to the peer, as no offer has gone out yet.
QCoro::Task<bool> OutAttempt::reachPeer() {
    NodeCore* n = node();
    if (!n || !n->keys()) {
        fail(TransferFailureReason::notInGroup, false);
        co_return false;
    }
    // A retry starts once the send has waited for the peer; a route that already reaches the peer
    // needs nothing either.
    if (m_retry || m_route->isOpen()) co_return !finished();
    // The shared pointer keeps the settings alive across waits in which the node itself may go
    // away.
    const auto config = n->configPtr();
    auto online = n->ensureOnline(config->connectWait);
    const bool ok = co_await std::move(online);
    if (finished()) co_return false;
    if (!ok || !(n = node())) {
        fail(TransferFailureReason::disconnected, false);
        co_return false;
    }
    if (!n->onlineDevices().contains(m_peerId)) {
        // A peer that is neither online nor pushable fails at once as offline; there is nothing to
        // wait for.
        if (!n->pushableDevices().contains(m_peerId)) {
            fail(TransferFailureReason::offline, false);
            co_return false;
        }
        auto wake = wakePeer(n);
        co_await std::move(wake);
    }
    co_return !finished();
}

// Prepares the direct link, sends the offer and waits for the answer. Returns true once an accept
// has been taken over, with `m_peerV2`, `m_accepted` and the direct negotiation set accordingly.
QCoro::Task<bool> OutAttempt::offerAndAwaitAnswer() {
    NodeCore* n = node();
    if (!n || !n->keys()) {
        fail(TransferFailureReason::notInGroup, false);
        co_return false;
    }
    const auto config = n->configPtr();
    m_key = n->keys()->xferKey(m_id);
    if (finished()) co_return false;

    // The negotiator's listener is bound before the offer names its endpoints.
    m_direct =
        std::make_shared<Direct>(*n, m_idText, m_peerId, std::weak_ptr<LinkOwner>(shared_from_this()), true);
    auto preparing = m_direct->prepare();
    m_ownDirect = co_await std::move(preparing);
    if (finished()) co_return false;
    // Without own endpoints the attempt goes on over its route alone. The empty `m_ownDirect`
    // still goes into the offer, and links that turn up later are closed in linkReady.
    if (!m_ownDirect) {
        m_directDisabled = true;
        closeDirect();
    }
    if (!(n = node())) {
        fail(TransferFailureReason::disconnected, false);
        co_return false;
    }

    report(TransferState::offering, 0);
    const auto transfer = m_send->transfer();
    if (!m_route->sendControl(
            offerMessage(m_idText, config->now(), transfer->files(), m_resumeId, m_ownDirect))) {
        fail(TransferFailureReason::disconnected, false);
        co_return false;
    }

    // The answer: within `answerWait`, lengthened to `pendingWait` from the moment a "pending" arrives.
    auto deadline = SteadyClock::now() + config->answerWait;
    // The answer may be read while the offer is being sent or between rounds, so the reading is
    // tested before each wait. onControl kicks `m_signal` for both "accept" and "pending".
    while (!m_reading.hasAnswer()) {
        std::vector<Completion<bool>> wakers;
        wakers.push_back(m_signal.current());
        // `m_pendingSeen` lets the deadline move just once, so repeated "pending" messages cannot
        // stretch the wait. With an answerWait of 30 s and a pendingWait of 120 s, a "pending" at
        // 10 s moves the end from 30 s to 130 s.
        if (m_reading.pendingNoted() && !m_pendingSeen) {
            m_pendingSeen = true;
            deadline = SteadyClock::now() + config->pendingWait;
            report(TransferState::pending, 0);
        }
        const Millis left = leftUntil(deadline);
        if (left <= Millis(0)) break;
        auto wait = waitAny(std::move(wakers), left);
        co_await std::move(wait);
        if (finished()) co_return false;
    }
    if (finished()) co_return false;
    if (!m_reading.hasAnswer()) {
        // A "pending" shows that the peer did get the offer, so silence after it is "unanswered"
        // rather than "noResponse". In both cases the peer is told that the offer has ended.
        fail(m_pendingSeen ? TransferFailureReason::unanswered : TransferFailureReason::noResponse, true);
        co_return false;
    }
    if (m_reading.rejected()) { // the reading already ended the attempt; kept for safety
        fail(*m_reading.rejected(), false, true);
        co_return false;
    }
    // This comes before startDirect, which tests the `m_peerV2` set here. linkLost also needs
    // `m_accepted` before it sends anything again.
    takeAccept(*m_reading.accept());
    startDirect(*m_reading.accept());
    co_return true;
}

void OutAttempt::takeAccept(const Json& accept) {
    m_accepted = true;
    TransferHandle& transfer = m_send->handle();
    transfer.setAccepted(m_idText);
    // A missing "v", or one that is not an integer, makes the peer version 1.
    const auto v = accept.contains("v") ? jsonInteger(accept["v"]) : std::nullopt;
    m_peerV2 = v && *v >= 2;
    transfer.setPeerVersion(m_peerV2 ? 2 : 1);
    const auto& files = m_send->files();
    const bool anyFolder =
        std::any_of(files.begin(), files.end(), [](const auto& f) { return f.folder().has_value(); });
    // Set when a version-1 peer is sent files of which at least one has a folder.
    transfer.setFlattened(!m_peerV2 && anyFolder);
    m_reading.actOnAccept();
}

// Turns the accept into the file and chunk to start at. Gives nothing when the attempt has ended;
// an accept without a position gives file 0, chunk 0.
QCoro::Task<std::optional<OutAttempt::Start>> OutAttempt::resumePosition() {
    // A copy, because it is still used after the wait for the hash below.
    const Json accept = *m_reading.accept();
    const auto& files = m_send->files();
    const auto config = node() ? node()->configPtr() : nullptr;
    std::int64_t startFile = 0;
    std::int64_t resumeChunk = 0;
    // Only a version-2 peer's "at" counts.
    const auto atIt = accept.find("at");
    const bool hasAt = m_peerV2 && atIt != accept.end() && !atIt->is_null();
    const auto position = hasAt ? ResumePosition::fromWire(*atIt, sizesOf(files)) : std::nullopt;
    // The receiver holds no more than its accept names (nothing without a position), whatever it held
    // before; more than the send knew of is shown once the file's bytes are checked against it.
    HeldPosition named;
    if (position) {
        named.bytes = position->bytes;
        // A position may name the file after the last one, when the receiver holds everything.
        // With 3 files, file 3 is shown as index 2.
        named.fileIndex = int(std::min<std::int64_t>(position->file, std::int64_t(files.size()) - 1));
    }
    lowerHeld(named);
    if (hasAt) {
        // An "at" that does not fit the files ends the attempt and is not treated as a start from
        // zero. The lowering above has then already put the held position to 0.
        if (!position) {
            fail(TransferFailureReason::outOfOrder, true);
            co_return std::nullopt;
        }
        startFile = position->file;
        if (position->chunk >= 1 && config) {
            // The receiver keeps its chunks only when they are the bytes this file starts with.
            std::optional<QString> hash;
            try {
                // Hashes the first `position->chunk` chunks of the file, with a time limit
                // measured on the config's clock.
                auto prefix = sha256Prefix(files[std::size_t(startFile)].open(), position->chunk * kChunkSize,
                                           config->now() + config->resumeHashLimit.count(), config->clock);
                hash = co_await std::move(prefix);
            } catch (...) {
                // A file that cannot be read or hashed leaves no hash, which counts as a mismatch
                // and not as a failure of the attempt.
                hash.reset();
            }
            if (finished()) co_return std::nullopt;
            // On a mismatch this file starts again at chunk 0, but `startFile` stays, so the files
            // before it are not sent again.
            resumeChunk = hash && hash == position->sha256 ? position->chunk : 0;
        }
    }
    if (finished()) co_return std::nullopt;
    co_return Start{int(startFile), resumeChunk};
}

QCoro::Task<bool> OutAttempt::sendData(Start start) {
    const int fileCount = m_reading.fileCount();
    // Chunks are numbered through all files. With files of 4 and 3 chunks, a start at file 1,
    // chunk 2 gives 4 + 2 = 6. A start past the last file gives the total of 7: the loop below is
    // skipped and only "done" follows.
    const std::int64_t first =
        start.file == fileCount ? m_reading.totalChunks() : m_reading.firstChunkOf(start.file) + start.chunk;
    // Has to come before `m_dataStarted`, since report() then takes its bytes from the reading's
    // acknowledged count.
    m_reading.startAt(first);
    m_dataStarted = true;
    report(TransferState::transferring, std::min(start.file, fileCount - 1));

    auto self = shared_from_this();
    if (first < m_reading.totalChunks()) {
        auto selecting = firstSelection();
        co_await std::move(selecting);
        if (finished()) co_return false;
    }
    const auto& files = m_send->files();
    NodeCore* n = node();
    if (!n) {
        fail(TransferFailureReason::disconnected, false);
        co_return false;
    }
    // Chunks are read and sealed a few ahead of the one that is sent; frames still leave in chunk order.
    SealAhead sealer(CipherPool::shared(n->config().cipherThreads), m_key, n->ownId(), m_peer, m_id,
                     n->config().offloadCipher);
    for (int f = start.file; f < fileCount; ++f) {
        const OutgoingFile& file = files[std::size_t(f)];
        // Only the file the transfer resumes in begins part-way; the files after it begin at chunk
        // 0.
        const std::int64_t from = f == start.file ? start.chunk : 0;
        const std::int64_t chunks = m_reading.chunksOf(f);
        m_chunker = std::make_unique<ProtocolChunker>(file.openFrom(from * kChunkSize),
                                                      file.size() - from * kChunkSize);
        for (std::int64_t c = from; c < chunks; ++c) {
            if (auto part = m_chunker->skipAsFilePart()) {
                // A chunk of a local file is read where it is sealed (on a worker when there are any).
                sealer.add(n->outgoing().framePool(), std::uint16_t(f), std::uint32_t(c), c == chunks - 1,
                           *part, envelopeFor(dataFrameSize(part->size)));
                while (sealer.full()) {
                    auto sending = sendSealed(sealer);
                    if (!co_await std::move(sending)) co_return false;
                }
                continue;
            }
            auto read = m_chunker->next();
            // A read that has to wait (a slow source) holds back no chunk that is sealed already. The
            // read is awaited in any case: it uses the chunker.
            while (!read.isReady() && !sealer.empty()) {
                // A failed send leaves this loop but not the method, so the read below is still
                // awaited before the attempt returns.
                auto sending = sendSealed(sealer);
                if (!co_await std::move(sending)) break;
            }
            QByteArray bytes = co_await std::move(read);
            if (finished()) co_return false;
            if (!(n = node())) {
                fail(TransferFailureReason::disconnected, false);
                co_return false;
            }
            // Taken before `bytes` is moved: arguments are evaluated in no fixed order, so asking
            // for the size inside the call could see an empty array.
            const qsizetype frameSize = dataFrameSize(bytes.size());
            sealer.add(n->outgoing().framePool(), std::uint16_t(f), std::uint32_t(c), c == chunks - 1,
                       std::move(bytes), envelopeFor(frameSize));
            while (sealer.full()) {
                auto sending = sendSealed(sealer);
                if (!co_await std::move(sending)) co_return false;
            }
        }
        // The chunker is replaced for the next file, so its finish is awaited here even when
        // sending has failed. Sealed chunks keep leaving meanwhile.
        auto finish = m_chunker->finish();
        while (!finish.isReady() && !sealer.empty()) {
            auto sending = sendSealed(sealer);
            if (!co_await std::move(sending)) break;
        }
        co_await std::move(finish);
        if (finished()) co_return false;
    }
    // Sends what is still sealed ahead after the last file, so that "done" follows the last chunk.
    while (!sealer.empty()) {
        auto sending = sendSealed(sealer);
        if (!co_await std::move(sending)) co_return false;
    }
    co_return true;
}

// Sends the next sealed frame once there is room in the window, first moving to a better link if
// one is waiting. False means the attempt has ended.
QCoro::Task<bool> OutAttempt::sendSealed(SealAhead& sealer) {
    auto self = shared_from_this();
    // The frame first: from the window check on, nothing waits until the frame is handed over, so the
    // path it takes is the one just chosen.
    auto sealing = sealer.take();
    const SealedFrame sealed = co_await std::move(sealing);
    if (finished()) co_return false;
    // No limit is needed: while chunks are in flight the stall timer ends the attempt if
    // acknowledgements stop, and stop() kicks `m_window`.
    auto room = waitFor(
        m_window, [this] { return m_reading.inFlight() < kSendWindow; }, std::nullopt);
    co_await std::move(room);
    if (finished()) co_return false;
    if (m_candidate && !m_directDisabled) {
        auto switching = maybeSwitch();
        co_await std::move(switching);
        if (finished()) co_return false;
    }
    if (!node()) {
        fail(TransferFailureReason::disconnected, false);
        co_return false;
    }
    // A frame closed in the relay socket's envelope goes out as it is; one that meets another path than
    // it was sealed for (a link came or went meanwhile) leaves as its plain frame.
    bool sent = false;
    if (sealed.envelope && !m_active) {
        sent = m_route->sendClosed(sealed.wire);
    } else {
        const QByteArray frame = sealed.plain();
        sent = sendPayload(frame, [&] { return m_route->sendData(frame); });
    }
    if (!sent) {
        fail(TransferFailureReason::disconnected, false);
        co_return false;
    }
    // Armed only for the first chunk in flight. Later sends leave the timer alone, so it measures
    // the time since the last acknowledgement and not since the last send.
    if (m_reading.inFlight() == 0) armStall();
    // Added after sending on purpose. If the link breaks in sendPayload, linkLost resends the
    // older frames from this queue and this frame then follows over the relay, in order and once.
    m_unacked.push_back(sealed);
    m_reading.noteSent();
    co_return true;
}

// No envelope while a link is active, because the envelope belongs to the relay socket. `size` is
// that of the whole data frame, not of the chunk.
std::optional<ws::Envelope> OutAttempt::envelopeFor(qsizetype size) const {
    return m_active ? std::nullopt : m_route->dataEnvelope(size);
}

QCoro::Task<void> OutAttempt::finishWithDone() {
    NodeCore* n = node();
    if (!n || !n->keys()) {
        fail(TransferFailureReason::disconnected, false);
        co_return;
    }
    const auto config = n->configPtr();
    const Json done = doneMessage(m_idText);
    // Sealed here only for a link; without one, sendPayload goes straight to the route with the
    // plain message.
    const QByteArray sealed = m_active ? sealForPeer(done) : QByteArray();
    if (!sendPayload(sealed, [&] { return m_route->sendControl(done); })) {
        fail(TransferFailureReason::disconnected, false);
        co_return;
    }
    // Set only after "done" has left. If the link breaks during that send, linkLost does not add a
    // "done" of its own and the relay carries just one.
    m_doneSent = true;
    report(TransferState::finishing, m_reading.fileCount() - 1);
    auto received = waitWithin(m_received, config->receivedWait);
    const auto got = co_await std::move(received);
    if (finished()) co_return;
    // stop() completes `m_received` too, but that case has returned above; an empty result here
    // means the wait ran out.
    if (!got) {
        fail(TransferFailureReason::timeout, true);
        co_return;
    }
    succeed();
}

QCoro::Task<void> OutAttempt::wakePeer(NodeCore* n) {
    report(TransferState::waking, 0);
    n->sendText(wakeText(m_peerId));
    const QString peer = m_peerId;
    // Gives up early when the attempt finishes or the relay connection drops, since the peer
    // cannot be seen coming online then.
    auto reached = n->waitUntil([n, peer] { return n->onlineDevices().contains(peer); }, n->config().wakeWait,
                                [this, n] { return finished() || n->status() != ConnectionStatus::online; });
    co_await std::move(reached);
    if (finished()) co_return;
    if (!(n = node())) {
        fail(TransferFailureReason::disconnected, false);
        co_return;
    }
    // The peer is called unreachable only while this device is itself still online; otherwise the
    // missing connection is the reason.
    if (!n->onlineDevices().contains(peer))
        fail(n->status() == ConnectionStatus::online ? TransferFailureReason::unreachable
                                                     : TransferFailureReason::disconnected,
             false);
}

// Takes messages from the relay and from direct links alike. The reading updates its own state
// first, and the event says what is left to do here.
void OutAttempt::onControl(const Json& message) {
    if (finished()) return;
    const SenderEvent event = m_reading.read(message);
    switch (event.kind) {
    case SenderEvent::Kind::accepted:
    case SenderEvent::Kind::pending:
        m_signal.kick();
        break;
    case SenderEvent::Kind::ended:
        // The peer ended the transfer itself, so it is not notified, and the end is marked as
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
    case SenderEvent::Kind::signal:
        if (m_direct) m_direct->signal(event.signalKind, event.signalData);
        break;
    case SenderEvent::Kind::ignored:
        break;
    }
}

void OutAttempt::onAck(std::int64_t acknowledged) {
    // The reading has already taken the acknowledgement in, so the front of the queue is what was
    // confirmed. With 5 frames queued and 2 in flight, the 3 oldest go.
    while (std::int64_t(m_unacked.size()) > m_reading.inFlight())
        m_unacked.pop_front();
    m_send->madeProgress();
    // Starting a running QTimer restarts it, so each acknowledgement gives the remaining chunks
    // the full stall time again.
    if (m_reading.inFlight() > 0)
        armStall();
    else
        m_stall.stop();
    m_window.kick();
    const auto& progress = m_send->transfer()->progress();
    m_send->handle().setProgress(ackedBytes(acknowledged), fileAt(acknowledged), progress.state);
}

void OutAttempt::armStall() {
    if (NodeCore* n = node()) m_stall.start(n->config().stallTimeout);
}

void OutAttempt::stallFired() {
    if (!finished() && m_reading.inFlight() > 0) fail(TransferFailureReason::timeout, true);
}

// Adds whole files first, then the chunks of the one that is part-way. With files of 3 and 4
// chunks, 4 chunks give the full size of the first file plus one kChunkSize; a short last chunk is
// therefore counted at its real length.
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

// The file that holds the next chunk to be acknowledged. With files of 4 and 3 chunks, 3 gives
// file 0 and 4 gives file 1; 7, when all are acknowledged, gives the last file.
int OutAttempt::fileAt(std::int64_t chunks) const {
    for (int f = 0; f < m_reading.fileCount(); ++f)
        if (m_reading.firstChunkOf(f) + m_reading.chunksOf(f) > chunks) return f;
    return m_reading.fileCount() - 1;
}

// The first outcome stands and later calls do nothing. The peer is notified before closeDirect,
// because the cancel may have to go over the link. `m_result` comes last, so whoever it wakes
// finds the attempt already stopped.
void OutAttempt::fail(TransferFailureReason reason, bool notify, bool byPeer) {
    if (m_result.isCompleted()) return;
    stop();
    if (notify) notifyPeer(reason);
    closeDirect();
    m_result.complete(AttemptEnd{reason, byPeer, m_accepted});
}

void OutAttempt::succeed() {
    if (m_result.isCompleted()) return;
    stop();
    closeDirect();
    m_result.complete(AttemptEnd{std::nullopt, false, true});
}

// Wakes whatever the body may be waiting on: the answer, the window, the "received" message or a
// read. `m_stopped` is set before the kicks, so the waiters they resume can see it.
void OutAttempt::stop() {
    m_stopped = true;
    m_reading.end();
    m_unacked.clear();
    m_stall.stop();
    m_signal.kick();
    m_window.kick();
    m_received.complete(false);
    if (m_chunker) m_chunker->cancel();
}

void OutAttempt::notifyPeer(TransferFailureReason reason) {
    NodeCore* n = node();
    if (!n || !n->keys() || n->ownId().isEmpty()) return;
    const Json cancel = cancelMessage(m_idText, reason);
    // A cancel that went over the link goes over the relay as well: the link closes right after it and
    // may break before the peer has read it. The peer ignores the second one.
    if (m_active) m_active->send(sealForPeer(cancel));
    m_route->sendControl(cancel);
}

// ---- Direct links ----

QByteArray OutAttempt::sealForPeer(const Json& message) const {
    NodeCore* n = node();
    // An empty array means that nothing could be sealed; select() tests for it and leaves the link
    // unused.
    if (!n || !n->keys()) return QByteArray();
    return sealControl(n->keys()->controlKey(), n->ownId(), m_peer, message);
}

void OutAttempt::closeDirect() {
    if (m_direct) m_direct->closeAllAfterFlushing(m_active);
}

// Direct links are tried only if both sides offered them and the peer is version 2. In any other
// case they are switched off for the whole attempt.
void OutAttempt::startDirect(const Json& accept) {
    const auto direct = accept.find("direct");
    if (m_direct && m_ownDirect && !m_directDisabled && m_peerV2 && direct != accept.end() &&
        direct->is_object()) {
        const auto tcp = direct->find("tcp");
        // Noted for firstSelection, which waits for a LAN link only if the peer named at least one
        // TCP endpoint.
        m_peerTcp = tcp != direct->end() && tcp->is_array() && !tcp->empty();
        m_direct->start(*direct);
        return;
    }
    m_directDisabled = true;
    closeDirect();
}

QCoro::Task<void> OutAttempt::firstSelection() {
    NodeCore* n = node();
    if (!n || m_directDisabled) co_return;
    // The wait is worthwhile only when both sides have TCP endpoints. A candidate of another kind
    // does not cut it short, but is used afterwards if no LAN link came in time.
    if (m_direct && m_direct->advertisedTcp() && m_peerTcp) {
        auto waiting = waitFor(
            m_signal, [this] { return m_candidate && m_candidate->kind() == LinkKind::lan; },
            n->config().lanWait);
        co_await std::move(waiting);
        if (finished()) co_return;
    }
    // Nothing is in flight yet: the candidate can carry the first chunk.
    if (m_candidate && !m_directDisabled) select(std::exchange(m_candidate, nullptr));
}

QCoro::Task<void> OutAttempt::maybeSwitch() {
    // Kept to notice a change: linkReady may put a better link in its place during the wait, or
    // linkClosed may drop it. This call then leaves things as they are, and the next frame looks
    // again.
    const auto candidate = m_candidate;
    NodeCore* n = node();
    if (!n) co_return;
    // The chunks in flight finish on the path that carries them, so the receiver gets them in order.
    auto draining = waitFor(
        m_window, [this, candidate] { return m_reading.inFlight() == 0 || m_candidate != candidate; },
        n->config().switchWait);
    co_await std::move(draining);
    if (finished() || m_candidate != candidate) co_return;
    m_candidate.reset();
    // If the old path did not drain in time, or the new link closed, the candidate is given up and
    // sending stays on the path it had.
    if (m_reading.inFlight() > 0 || candidate->isClosed()) {
        spawn(candidate->close(), "closing a direct link");
        co_return;
    }
    select(candidate);
}

// Makes `link` the path for what follows. The sealed "use" message is the first thing sent on it
// here, and if that fails the previous path stays in place.
void OutAttempt::select(const std::shared_ptr<Link>& link) {
    const QByteArray use = sealForPeer(directUseMessage(m_idText));
    if (finished() || m_directDisabled || link->isClosed() || use.isEmpty()) return;
    if (!link->send(use)) return;
    const auto previous = std::exchange(m_active, link);
    m_send->handle().setPath(transferPathOf(link->kind()));
    if (previous) spawn(previous->close(), "closing a direct link");
    // With a LAN link in use, the peer-to-peer attempt is no longer needed.
    if (link->kind() == LinkKind::lan && m_direct) m_direct->cancelP2p();
}

bool OutAttempt::sendPayload(const QByteArray& linkPayload, const std::function<bool()>& overRelay) {
    if (m_active) {
        if (m_active->send(linkPayload)) return true;
        // This resends the unacknowledged frames over the relay before the payload itself goes
        // there below, which keeps the chunk order. It can also fail the attempt, hence the check
        // after it.
        linkLost();
        if (finished()) return false;
    }
    return overRelay();
}

void OutAttempt::linkLost() {
    m_active.reset();
    m_candidate.reset();
    // Final for this attempt: links that become ready later are closed in linkReady, and the
    // remaining frames take the route.
    m_directDisabled = true;
    if (m_direct) {
        m_direct->closeOthers();
        m_direct->cancelP2p();
    }
    m_send->handle().setPath(m_route->path());
    // Before an accept no data has been sent, so there is nothing to repeat.
    if (!m_accepted || finished()) return;
    // The rest of the attempt runs over the relay: what the link may have lost goes again, oldest first.
    // A peer the relay no longer lists is reported offline by the relay, which ends the attempt so.
    bool ok = m_route->canSend();
    for (auto it = m_unacked.begin(); ok && it != m_unacked.end(); ++it)
        ok = m_route->sendData(it->plain());
    if (ok && m_reading.inFlight() > 0) armStall();
    // "done" goes again after the data, since the lost link may have carried the first one.
    if (ok && m_doneSent) ok = m_route->sendControl(doneMessage(m_idText));
    if (!ok) fail(TransferFailureReason::disconnected, false);
}

void OutAttempt::linkReady(const std::shared_ptr<Link>& link) {
    if (finished() || m_directDisabled) {
        spawn(link->close(), "closing a direct link");
        return;
    }
    const int rank = linkRank(link->kind());
    // No link counts as rank 0. A new link must rank above both the active one and the candidate;
    // one of equal rank is closed, so the path does not change between links of the same kind.
    const int activeRank = m_active ? linkRank(m_active->kind()) : 0;
    const int candidateRank = m_candidate ? linkRank(m_candidate->kind()) : 0;
    if (rank <= activeRank || rank <= candidateRank) {
        spawn(link->close(), "closing a direct link");
        return;
    }
    if (auto previous = std::exchange(m_candidate, link)) spawn(previous->close(), "closing a direct link");
    // Wakes firstSelection if it is waiting for a LAN link. Once data flows, sendSealed finds the
    // candidate before its next frame.
    m_signal.kick();
}

void OutAttempt::linkClosed(const std::shared_ptr<Link>& link) {
    if (finished()) return;
    // Losing a candidate costs nothing, as no data has gone over it; losing the active link means
    // sending again. Other links were given up already and are ignored.
    if (link == m_candidate)
        m_candidate.reset();
    else if (link == m_active)
        linkLost();
}

void OutAttempt::linkMessage(Link& link, const QByteArray& payload) {
    NodeCore* n = node();
    if (!n) return;
    // A message that throws is logged and dropped, and the attempt goes on.
    try {
        LinkMessages::onLinkMessage(*n, m_idText, link, payload,
                                    [this](const Json& message) { onControl(message); });
    } catch (const std::exception& e) {
        qCDebug(lcCore).noquote() << "a direct-link message for" << m_idText << "failed:" << e.what();
    }
}

} // namespace zuvo
