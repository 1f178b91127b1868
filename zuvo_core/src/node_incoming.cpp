// Incoming transfers: set-up of an accepted offer, chunks taken strictly in order and written at their places
// in the staging folder, acknowledgements, the final move into place, and every way a transfer can end.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "zuvo_core/src/cipher_pool.h"
#include "zuvo_core/src/control.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/lan_link.h"
#include "zuvo_core/src/log.h"
#include "zuvo_core/src/node_direct.h"
#include "zuvo_core/src/node_incoming.h"
#include "zuvo_core/src/transfer_route.h"

namespace zuvo {

// ---- What the node's connection hands over ----

void IncomingSide::socketGone(bool finalize) {
    auto live = transfers;
    for (auto& incoming : live)
        if (finalize || !incoming->hasOpenLink()) incoming->fail(TransferFailureReason::disconnected, false);
}

QCoro::Task<void> IncomingSide::settledWithin(Millis limit) {
    std::vector<Completion<TransferResult>> ending;
    for (const auto& incoming : transfers)
        if (incoming->finished()) ending.push_back(incoming->transfer()->result());
    const auto until = std::chrono::steady_clock::now() + limit;
    for (auto& result : ending) {
        const auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
        if (left <= Millis(0)) break;
        co_await waitWithin(result, left);
    }
}

void IncomingSide::peerOffline(const QString& peerId) {
    auto live = transfers;
    for (auto& incoming : live)
        if (incoming->peer() == peerId && !incoming->hasOpenLink())
            incoming->fail(TransferFailureReason::offline, false);
}

bool IncomingSide::dispatch(const QString& sender, const Json& message) {
    const auto id = messageId(message);
    if (!id) return false;
    auto incoming = live(*id);
    // A message for a transfer that has ended takes the node's path for late ones (a repeated "done"
    // is answered again, a repeated cancel is dropped).
    if (!incoming || incoming->peer() != sender || incoming->finished()) return false;
    incoming->onControl(message);
    return true;
}

void IncomingSide::dataFrame(const QString& sender, const DataHeader& header, const QByteArray& frame) {
    auto incoming = live(header.id());
    if (incoming && incoming->peer() == sender) incoming->onChunk(header, frame);
}

std::vector<TransferPtr> IncomingSide::transferList() const {
    std::vector<TransferPtr> out;
    for (const auto& incoming : transfers)
        out.push_back(incoming->transfer());
    return out;
}

// ---- Set-up ----

namespace {

void moveFolder(const QString& from, const QString& to) {
    std::error_code ec;
    std::filesystem::rename(from.toStdString(), to.toStdString(), ec);
    if (ec)
        throw FileSystemError(
            QStringLiteral("cannot move %1 to %2: %3").arg(from, to, QString::fromStdString(ec.message())),
            from);
}

QCoro::Task<void> cancelIncoming(std::weak_ptr<Incoming> weak) {
    if (auto incoming = weak.lock()) {
        auto cancelling = incoming->cancelByUser();
        co_await std::move(cancelling);
    }
}

// The sender's direct-link options; they count only in a version-2 offer.
std::optional<Json> peerDirectOptions(const Offer& offer) {
    if (!offer.isV2 || !offer.raw.is_object()) return std::nullopt;
    const auto it = offer.raw.find("direct");
    if (it == offer.raw.end() || !it->is_object()) return std::nullopt;
    return *it;
}

// The accept, with the resume position and this side's direct-link options; false when it could not be
// sent.
bool sendAccept(TransferRoute& route, const QString& id, const std::optional<ResumePosition>& position,
                const std::optional<Json>& ownDirect) {
    std::optional<Json> at;
    if (position) at = position->toWire();
    return route.sendControl(acceptMessage(id, at, ownDirect));
}

} // namespace

std::shared_ptr<Incoming> IncomingSide::live(const QString& id) const {
    for (const auto& incoming : transfers)
        if (incoming->id() == id) return incoming;
    return nullptr;
}

void IncomingSide::settled(const Incoming* incoming) {
    std::erase_if(transfers, [incoming](const auto& i) { return i.get() == incoming; });
    if (NodeCore* n = node()) n->emitChange();
}

QCoro::Task<TransferPtr> IncomingSide::setUpIncoming(Offer offer, NodeCore::Keys keys, QString staging,
                                                     QString finalDir, QStringList rels,
                                                     std::vector<TransferFile> files,
                                                     std::optional<ResumeMatch> match) {
    auto keep = shared_from_this();
    NodeCore* n = node();
    if (!n) co_return TransferPtr();
    QPointer<NodeCore> guard(n);

    Staged staged{std::move(rels), std::move(files), std::nullopt};
    if (match) {
        auto resuming = resumeStaging(offer, staging, *match);
        std::optional<Staged> resumed = co_await std::move(resuming);
        if (!guard) co_return TransferPtr();
        if (resumed)
            staged = std::move(*resumed);
        else
            match.reset();
    }
    if (!match && !prepareStaging(offer, staging, staged.rels)) co_return TransferPtr();
    // Another group now: the folder is left for removal by age.
    if (n->keys() != keys) co_return TransferPtr();

    const auto route = routeTo(offer.from);
    const auto incoming = startIncoming(offer, keys->xferKey(hexDecode(offer.id)), route, staging, finalDir,
                                        staged, match ? std::optional<QString>(match->id) : std::nullopt);
    const std::optional<Json> peerDirect = peerDirectOptions(offer);
    std::optional<Json> ownDirect;
    if (peerDirect) {
        auto preparing = prepareDirect(offer, incoming);
        ownDirect = co_await std::move(preparing);
        if (!guard) co_return TransferPtr();
    }
    // A cancel from the sender may have ended it already (its end closed the negotiator's links).
    if (incoming->finished()) co_return TransferPtr();

    if (!sendAccept(*route, offer.id, staged.position, ownDirect)) {
        incoming->fail(TransferFailureReason::disconnected, false);
        co_return TransferPtr();
    }
    if (incoming->direct()) incoming->direct()->start(*peerDirect);
    n->emitChange();
    n->incoming().add(incoming->transfer());
    co_return incoming->transfer();
}

QCoro::Task<std::optional<IncomingSide::Staged>> IncomingSide::resumeStaging(Offer offer, QString staging,
                                                                             ResumeMatch match) {
    NodeCore* n = node();
    if (!n) co_return std::nullopt;
    QPointer<NodeCore> guard(n);
    const auto config = n->configPtr();
    try {
        if (QDir::cleanPath(match.folder) != QDir::cleanPath(staging)) moveFolder(match.folder, staging);
        // The folder keeps the places its files were given when it was made.
        Staged kept;
        for (std::size_t i = 0; i < match.manifest.files.size() && i < offer.files.size(); ++i) {
            const QString rel = match.manifest.files[i].rel;
            const auto slash = rel.lastIndexOf(QLatin1Char('/'));
            std::optional<std::int64_t> mtime;
            if (offer.mtimes[i] && *offer.mtimes[i] >= 1) mtime = offer.mtimes[i];
            kept.rels.push_back(rel);
            kept.files.push_back(
                TransferFile{slash < 0 ? rel : rel.mid(slash + 1), offer.files[i].size, offer.files[i].mime,
                             slash < 0 ? std::nullopt : std::optional<QString>(rel.left(slash)), mtime});
        }
        if (kept.rels.size() != qsizetype(offer.files.size()))
            throw FileSystemError(QStringLiteral("manifest does not fit the offer"), staging);
        auto scan = findPosition(staging, match.manifest.files,
                                 config->now() + config->resumeScanLimit.count(), config->clock);
        kept.position = co_await std::move(scan);
        co_return kept;
    } catch (const std::exception& e) {
        qCWarning(lcCore).noquote() << "resuming" << match.id << "failed, starting afresh:" << e.what();
    }
    if (guard) removeTree(staging);
    co_return std::nullopt;
}

bool IncomingSide::prepareStaging(const Offer& offer, const QString& staging, const QStringList& rels) {
    NodeCore* n = node();
    if (!n) return false;
    try {
        if (!QDir().mkpath(staging))
            throw FileSystemError(QStringLiteral("cannot create %1").arg(staging), staging);
        PartialManifest manifest{offer.from, n->config().now(), {}};
        for (std::size_t i = 0; i < offer.files.size(); ++i) {
            const auto& f = offer.files[i];
            manifest.files.push_back(
                PartialFile{f.name, f.path, f.size, offer.mtimes[i], rels[qsizetype(i)]});
        }
        writeManifest(staging, manifest);
    } catch (const std::exception& e) {
        qCWarning(lcCore).noquote() << "cannot prepare" << staging << ":" << e.what();
        removeTree(staging);
        routeTo(offer.from)->sendControl(rejectMessage(offer.id, TransferFailureReason::noSpace));
        return false;
    }
    return true;
}

std::shared_ptr<Incoming> IncomingSide::startIncoming(const Offer& offer, const QByteArray& key,
                                                      const std::shared_ptr<TransferRoute>& route,
                                                      const QString& staging, const QString& finalDir,
                                                      const Staged& staged, std::optional<QString> resumeOf) {
    NodeCore* n = node();
    auto self = std::make_shared<std::weak_ptr<Incoming>>();
    TransferOptions options;
    options.peerVersion = offer.isV2 ? 2 : 1;
    options.skippedBytes = staged.position ? staged.position->bytes : 0;
    auto handle = TransferHandle::create(
        TransferDirection::incoming, staged.files, offer.id, [self] { return cancelIncoming(*self); },
        offer.from, n->nameOf(offer.from), std::move(resumeOf), options);

    const TransferPtr transfer = handle.transfer();
    auto incoming = std::make_shared<Incoming>(
        shared_from_this(), Incoming::Start{std::move(handle), route, key, offer.from, staged.rels, staging,
                                            finalDir, staged.position});
    *self = incoming;
    transfers.push_back(incoming);
    std::weak_ptr<IncomingSide> weakSide = shared_from_this();
    const Incoming* raw = incoming.get();
    transfer->result().then([weakSide, raw](const TransferResult&) {
        if (auto s = weakSide.lock()) s->settled(raw);
    });
    incoming->armTimer();
    return incoming;
}

QCoro::Task<std::optional<Json>> IncomingSide::prepareDirect(Offer offer,
                                                             std::shared_ptr<Incoming> incoming) {
    NodeCore* n = node();
    if (!n) co_return std::nullopt;
    auto direct =
        std::make_shared<Direct>(*n, offer.id, offer.from, std::weak_ptr<LinkOwner>(incoming), false);
    auto preparing = direct->prepare();
    std::optional<Json> ownDirect = co_await std::move(preparing);
    if (ownDirect && !incoming->finished()) {
        incoming->setDirect(direct);
    } else {
        // No options, or the sender cancelled meanwhile: nothing of the negotiator stays.
        auto closing = direct->closeAll();
        co_await std::move(closing);
    }
    co_return ownDirect;
}

// ---- Incoming ----

namespace {
// Writes of received chunks always run on the writers' pool: as many threads as cipher workers, and at
// least two, so that a write that takes long leaves one for the writes of other files.
constexpr int kLeastWriters = 2;

// Opens a data frame into `out`: false when it does not open, also when opening failed outright, so that
// the chunk's write always hears whether its bytes came.
bool opens(QByteArrayView key, QByteArrayView sender, QByteArrayView recipient, const DataHeader& header,
           QByteArrayView frame, char* out) noexcept {
    try {
        return openChunkTo(key, sender, recipient, header, frame, out);
    } catch (...) {
        return false;
    }
}
} // namespace

Incoming::Incoming(std::shared_ptr<IncomingSide> side, Start start)
    : m_side(side), m_node(side->node()), m_transfer(std::move(start.transfer)),
      m_route(std::move(start.route)), m_key(std::move(start.key)), m_peer(std::move(start.peer)),
      m_peerBytes(hexDecode(m_peer)), m_rels(std::move(start.rels)), m_staging(std::move(start.staging)),
      m_finalDir(std::move(start.finalDir)), m_complete(std::make_unique<CompleteRecord>(m_staging)) {
    const int threads = m_node ? m_node->config().cipherThreads : 0;
    m_pool = CipherPool::shared(threads);
    m_writers = CipherPool::writers(std::max(threads, kLeastWriters));
    if (start.position) {
        m_currentFile = int(start.position->file);
        m_nextChunk = start.position->chunk;
        m_fileOffset = start.position->chunk * kChunkSize;
        m_received = start.position->bytes;
        m_resumeChunk = start.position->chunk;
    }
}

// ---- A file being received ----

Incoming::OutFile::OutFile(int descriptor, QString where, CipherPool* writers,
                           std::function<void(int, std::int64_t)> beforeWrite)
    : fd(descriptor), path(std::move(where)), m_writers(writers), m_beforeWrite(std::move(beforeWrite)) {}

Incoming::OutFile::~OutFile() {
    // Nothing is buffered here: a failed write was reported by the write itself.
    ::close(fd);
}

std::shared_ptr<Incoming::OutFile::Write> Incoming::OutFile::queue(int file, std::int64_t chunk,
                                                                   QByteArray buffer, const char* data,
                                                                   qsizetype length, std::int64_t offset,
                                                                   bool fromStart, bool follows) {
    auto write = std::make_shared<Write>();
    write->file = file;
    write->chunk = chunk;
    write->buffer = std::move(buffer);
    write->data = data;
    write->length = length;
    write->offset = offset;
    write->fromStart = fromStart;
    write->follows = follows;
    write->ended = m_writers->expect();
    const std::lock_guard<std::mutex> held(m_lock);
    m_writes.push_back(write);
    return write;
}

bool Incoming::OutFile::headDue() const {
    return !m_writes.empty() && m_writes.front()->bytes != Write::Bytes::coming;
}

void Incoming::OutFile::ready(const std::shared_ptr<Write>& write, bool opened) {
    {
        const std::lock_guard<std::mutex> held(m_lock);
        write->bytes = opened ? Write::Bytes::in : Write::Bytes::none;
        // The file's job on the writers' pool takes this chunk in its turn, or an earlier chunk of the
        // file still waits for its bytes.
        if (m_writing || !headDue()) return;
        m_writing = true;
    }
    schedule(CipherPool::Start::now);
}

void Incoming::OutFile::schedule(CipherPool::Start start) {
    m_writers->run(
        [self = shared_from_this()] {
            self->writeNext();
            return true;
        },
        start);
}

void Incoming::OutFile::writeNext() {
    std::unique_lock<std::mutex> held(m_lock);
    const std::shared_ptr<Write> write = std::move(m_writes.front());
    m_writes.pop_front();
    const bool opened = write->bytes == Write::Bytes::in;
    // After a chunk that did not land, the chunks guessed to follow it would leave a gap before them.
    const bool skipped = write->follows && m_missing;
    held.unlock();
    int status = 0;
    if (!opened) {
        status = kNotOpened;
    } else if (skipped) {
        status = kNotWritten;
    } else {
        if (m_beforeWrite) m_beforeWrite(write->file, write->chunk);
        if (write->fromStart && ::ftruncate(fd, 0) != 0) status = errno;
        if (status == 0) status = writeAt(fd, QByteArrayView(write->data, write->length), write->offset);
    }
    write->status = status;
    m_writers->complete(write->ended, status == 0);
    held.lock();
    m_missing = status != 0;
    m_writing = headDue();
    if (!m_writing) return;
    held.unlock();
    // The file's next write queues behind the files already waiting for a writer. This writer counts as
    // busy until it looks at the queue again, so it takes the job itself when no other file waits.
    schedule(CipherPool::Start::whenFree);
}

std::pair<std::int64_t, std::int64_t> Incoming::position() const {
    if (m_currentFile < fileCount()) return {m_currentFile, m_nextChunk};
    const int last = fileCount() - 1;
    return {last, chunkCount(sizeOf(last))};
}

bool Incoming::sendCtl(const Json& message) {
    NodeCore* n = m_node.data();
    if (m_link && !m_link->isClosed() && n && n->keys() &&
        m_link->send(sealControl(n->keys()->controlKey(), n->ownId(), m_peerBytes, message)))
        return true;
    return m_route->sendControl(message);
}

bool Incoming::hasOpenLink() const {
    if (m_link && !m_link->isClosed()) return true;
    return m_route->path() != TransferPath::relay && m_route->isOpen();
}

void Incoming::linkMessage(Link& link, const QByteArray& payload) {
    NodeCore* n = m_node.data();
    if (!n) return;
    try {
        LinkMessages::onLinkMessage(
            *n, id(), link, payload, [this, &link](const Json& message) { onControl(message, &link); },
            [this](const DataHeader& header, const QByteArray& frame) { onChunk(header, frame); });
    } catch (const std::exception& e) {
        qCDebug(lcCore).noquote() << "a direct-link message for" << id() << "failed:" << e.what();
    }
}

void Incoming::linkClosed(const std::shared_ptr<Link>& link) {
    if (finished() || link != m_link) return;
    // The sender sends again over the relay what the link lost.
    m_link.reset();
    m_transfer.setPath(TransferPath::relay);
}

void Incoming::closeLinks(bool flushFirst) {
    if (m_direct) m_direct->closeAllAfterFlushing(flushFirst ? m_link : nullptr);
}

void Incoming::armTimer() {
    NodeCore* n = m_node.data();
    if (!n) return;
    if (!m_idleTimer) {
        m_idleTimer = std::make_unique<QTimer>();
        m_idleTimer->setSingleShot(true);
        std::weak_ptr<Incoming> weak = weak_from_this();
        QObject::connect(m_idleTimer.get(), &QTimer::timeout, m_idleTimer.get(), [weak] {
            if (auto self = weak.lock(); self && !self->finished())
                self->fail(TransferFailureReason::timeout, true);
        });
    }
    m_idleTimer->start(n->config().idleTimeout);
}

// Work on one transfer runs strictly in arrival order. Work that finishes at once runs inside the
// call that queued it; work that waits holds the queue until it is done.
void Incoming::enqueue(Step step) {
    m_queue.push_back(std::move(step));
    pump();
}

void Incoming::pump() {
    if (m_running) return;
    m_running = true;
    auto self = shared_from_this();
    while (!m_queue.empty()) {
        if (!m_queue.front().always && finished()) {
            m_queue.pop_front();
            continue;
        }
        // A step whose job is already done runs at once, without a turn of the loop.
        if (const auto& job = m_queue.front().after; job && !job->isFinished()) {
            spawn(waitFor(self, *job), "incoming transfer");
            return;
        }
        Step step = std::move(m_queue.front());
        m_queue.pop_front();
        if (step.runLater) {
            spawn(runWaiting(self, std::move(step)), "incoming transfer");
            return;
        }
        try {
            step.run();
        } catch (const std::exception& e) {
            workFailed(e.what());
        } catch (...) {
            workFailed("unknown failure");
        }
    }
    m_running = false;
}

QCoro::Task<void> Incoming::runWaiting(std::shared_ptr<Incoming> self, Step step) {
    try {
        auto work = step.runLater();
        co_await std::move(work);
    } catch (const std::exception& e) {
        self->workFailed(e.what());
    } catch (...) {
        self->workFailed("unknown failure");
    }
    self->m_running = false;
    self->pump();
}

QCoro::Task<void> Incoming::waitFor(std::shared_ptr<Incoming> self, CipherJob job) {
    auto waiting = job.result();
    co_await std::move(waiting);
    self->m_running = false;
    self->pump();
}

void Incoming::workFailed(const char* what) {
    if (finished()) return;
    qCWarning(lcCore).noquote() << "incoming" << id() << "failed:" << what;
    fail(TransferFailureReason::io, true);
}

void Incoming::onChunk(const DataHeader& header, const QByteArray& frame) {
    if (finished()) return;
    const qsizetype length = frame.size() - dataFrameSize(0);
    if (const auto place = followsAhead(header, length)) {
        if (handOver(header, frame, length, *place)) return;
        // Taken in its turn: no later chunk of its file may be handed over before, or it could reach the
        // file first. The next file's chunks may (the guess has moved on to it).
        if ((header.flags & 1) == 0) m_ahead.valid = false;
    }
    // With nothing queued the chunk is opened inside this call and may use the caller's bytes; a
    // chunk that has to wait keeps a copy of its own.
    const bool atOnce = !m_running && m_queue.empty();
    const QByteArray data = atOnce ? frame : QByteArray(frame.constData(), frame.size());
    enqueue(Step{{}, [this, header, data] { return chunk(header, data); }, false, {}});
}

void Incoming::onControl(const Json& message, Link* via) {
    if (finished()) return;
    const QString t = messageType(message);
    if (t == QLatin1String("done")) {
        enqueue(Step{{}, [this] { return done(); }, false, {}});
    } else if (t == QLatin1String("cancel")) {
        fail(reasonOf(message, TransferFailureReason::user), false, true);
    } else if (t == QLatin1String("direct.use")) {
        // Only the link it arrived on can be the one the sender moved onto.
        if (!via || !via->isReady() || via->isClosed()) return;
        m_link = via->shared_from_this();
        m_transfer.setPath(transferPathOf(via->kind()));
        if (via->kind() == LinkKind::lan && m_direct) m_direct->cancelP2p();
    } else if (t == QLatin1String("direct.sig")) {
        if (m_direct)
            m_direct->signal(message.contains("kind") ? message["kind"] : Json(),
                             message.contains("data") ? message["data"] : Json());
    }
}

const std::shared_ptr<Incoming::OutFile>& Incoming::outFile(int index, bool empty) {
    auto& file = m_files[index];
    if (file) return file;
    const QString path = m_staging + u'/' + m_rels[index];
    QDir().mkpath(QFileInfo(path).path());
    // No O_APPEND: every chunk is written at its own place, so a resumed file goes on where it was cut.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_CLOEXEC | (empty ? O_TRUNC : 0), 0666);
    if (fd < 0) {
        const int error = errno;
        m_files.erase(index);
        throw FileSystemError(
            QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))),
            path);
    }
    NodeCore* n = m_node.data();
    std::function<void(int, std::int64_t)> beforeWrite;
    if (n && n->config().beforeChunkWrite)
        beforeWrite = [hook = n->config().beforeChunkWrite, id = id()](int f, std::int64_t c) {
            hook(id, f, c);
        };
    file = std::make_shared<OutFile>(fd, path, m_writers, std::move(beforeWrite));
    return file;
}

bool Incoming::fitsAt(int file, std::int64_t chunk, std::int64_t offset, const DataHeader& header,
                      qsizetype length) const {
    const bool last = (header.flags & 1) != 0;
    return file < fileCount() && header.file == file && header.chunk == chunk && length >= 0 &&
           length <= kChunkSize && offset + length <= sizeOf(file) && (last || length == kChunkSize) &&
           last == (offset + length == sizeOf(file));
}

std::optional<Incoming::Place> Incoming::followsAhead(const DataHeader& header, qsizetype length) {
    // With nothing queued, the position is known: the guess starts from it again.
    if (!m_running && m_queue.empty()) m_ahead = Ahead{m_currentFile, m_nextChunk, m_fileOffset, true, true};
    if (!m_ahead.valid || !fitsAt(m_ahead.file, m_ahead.chunk, m_ahead.offset, header, length)) {
        m_ahead.valid = false;
        return std::nullopt;
    }
    const Place place{m_ahead.offset, !m_ahead.known};
    if ((header.flags & 1) != 0) {
        m_ahead = Ahead{m_ahead.file + 1, 0, 0, true, false};
    } else {
        ++m_ahead.chunk;
        m_ahead.offset += length;
        m_ahead.known = false;
    }
    return place;
}

bool Incoming::handOver(const DataHeader& header, const QByteArray& frame, qsizetype length, Place place) {
    NodeCore* n = m_node.data();
    if (!n) return false;
    while (!m_writing.empty() && m_writing.front().isFinished())
        m_writing.pop_front();
    // The sender's window keeps this small; past the bound, chunks wait their turn.
    if (qsizetype(m_writing.size()) >= kMostInHand) return false;
    std::shared_ptr<OutFile> file;
    try {
        file = outFile(header.file, place.offset == 0);
    } catch (const std::exception&) {
        return false; // fails the transfer in the chunk's turn
    }
    auto plain = m_buffers.reserve(length);
    char* out = plain.out;
    const auto write = file->queue(header.file, header.chunk, std::move(plain.frame), out, length,
                                   place.offset, false, place.follows);
    m_writing.push_back(write->ended);
    const auto& offload = n->config().offloadCipher;
    if (m_pool && frame.size() >= kCipherPoolFrom && (!offload || offload())) {
        // The worker reads the frame where it lies when the frame shares a buffer (a slice of what the
        // relay connection or a direct link read), else from a copy (a view that is valid only during
        // this call).
        QByteArray sealed = frame;
        if (!const_cast<QByteArray&>(frame).data_ptr().isMutable()) { // raw data: a view it does not own
            auto copy = m_buffers.reserve(frame.size());
            std::memcpy(copy.out, frame.constData(), std::size_t(frame.size()));
            sealed = std::move(copy.frame);
        }
        m_pool->run(
            [key = m_key, sender = m_peerBytes, recipient = n->ownId(), header, sealed, out, file, write] {
                const bool opened = opens(key, sender, recipient, header, sealed, out);
                file->ready(write, opened);
                return opened;
            });
    } else {
        file->ready(write, opens(m_key, m_peerBytes, n->ownId(), header, frame, out));
    }
    // The step keeps the write (and with it the chunk's buffer) until it is taken.
    enqueue(Step{
        [this, header, length, write] { landed(header, length, write->status); }, {}, false, write->ended});
    return true;
}

void Incoming::landed(const DataHeader& header, qsizetype length, int status) {
    // A frame that does not open is not from our sender, or not for this transfer. The chunks guessed
    // after it are checked in their turn like any other (and, being ahead, end the transfer).
    if (status == OutFile::kNotOpened || !m_node || admit(header, length) == Admission::no) {
        m_ahead.valid = false;
        return;
    }
    if (status != 0) throw writeFailed(m_files[m_currentFile]->path, status > 0 ? status : EIO);
    advance(header, length);
}

QCoro::Task<void> Incoming::chunk(DataHeader header, QByteArray frame) {
    auto self = shared_from_this();
    NodeCore* n = m_node.data();
    if (!n || finished()) co_return;
    const qsizetype length = frame.size() - dataFrameSize(0);
    auto plain = m_buffers.reserve(std::max<qsizetype>(length, 0));
    // A frame that does not open is not from our sender, or not for this transfer.
    if (length < 0 || !opens(m_key, m_peerBytes, n->ownId(), header, frame, plain.out)) {
        m_ahead.valid = false;
        co_return;
    }
    const Admission admission = admit(header, length);
    if (admission == Admission::no) {
        m_ahead.valid = false;
        co_return;
    }
    const std::shared_ptr<OutFile> file = m_files[m_currentFile];
    const auto write = file->queue(header.file, header.chunk, std::move(plain.frame), plain.out, length,
                                   m_fileOffset, admission == Admission::fromStart, false);
    m_writing.push_back(write->ended);
    file->ready(write, true);
    // Nothing waits behind this chunk: the chunks after it are handed over again as they come, each
    // written after it.
    if (m_queue.empty()) {
        const bool last = (header.flags & 1) != 0;
        m_ahead = last ? Ahead{m_currentFile + 1, 0, 0, true, false}
                       : Ahead{m_currentFile, m_nextChunk + 1, m_fileOffset + length, true, false};
    }
    auto writing = write->ended.result();
    co_await std::move(writing);
    if (finished()) co_return;
    if (write->status != 0) throw writeFailed(file->path, write->status > 0 ? write->status : EIO);
    advance(header, length);
}

int Incoming::writeAt(int fd, QByteArrayView bytes, std::int64_t offset) {
    while (!bytes.isEmpty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), std::size_t(bytes.size()), off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        bytes = bytes.sliced(n);
        offset += n;
    }
    return 0;
}

FileSystemError Incoming::writeFailed(const QString& path, int error) const {
    return FileSystemError(
        QStringLiteral("cannot write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))), path);
}

Incoming::Admission Incoming::admit(const DataHeader& header, qsizetype length) {
    armTimer();

    const int f = header.file;
    const std::int64_t c = header.chunk;
    const bool behind = f < m_currentFile || (f == m_currentFile && c < m_nextChunk);
    bool fromStart = false;
    if (behind) {
        if (!m_gotChunk && m_resumeChunk > 0 && f == m_currentFile && c == 0) {
            // The sender did not accept the chunks we kept and starts this file again: the file is
            // emptied on the worker that writes this chunk, before its bytes go in.
            m_received -= m_fileOffset;
            m_fileOffset = 0;
            m_nextChunk = 0;
            fromStart = true;
        } else {
            const auto [file, next] = position();
            sendCtl(ackMessage(id(), file, next));
            return Admission::no;
        }
    }
    m_gotChunk = true;

    if (!fitsAt(m_currentFile, m_nextChunk, m_fileOffset, header, length)) {
        fail(TransferFailureReason::outOfOrder, true);
        return Admission::no;
    }
    outFile(m_currentFile, m_fileOffset == 0 && !fromStart);
    if (finished()) return Admission::no;
    return fromStart ? Admission::fromStart : Admission::next;
}

void Incoming::advance(const DataHeader& header, qsizetype length) {
    const int f = header.file;
    const std::int64_t c = header.chunk;
    m_fileOffset += length;
    m_received += length;
    ++m_nextChunk;
    if ((header.flags & 1) != 0) {
        m_files.erase(f); // closed here unless a worker still holds it
        // Every chunk of it is written (in order), so it is whole.
        m_complete->add(f);
        ++m_currentFile;
        m_nextChunk = 0;
        m_fileOffset = 0;
    }
    if (finished()) return;
    sendCtl(ackMessage(id(), f, c + 1));
    m_transfer.setProgress(m_received, std::min(m_currentFile, fileCount() - 1), TransferState::transferring);
}

QCoro::Task<void> Incoming::done() {
    auto self = shared_from_this();
    if (m_currentFile != fileCount()) {
        fail(TransferFailureReason::outOfOrder, true);
        co_return;
    }
    if (m_idleTimer) m_idleTimer->stop();
    m_transfer.setProgress(m_received, fileCount() - 1, TransferState::finishing);
    if (QFileInfo::exists(m_finalDir) || QFileInfo(m_finalDir).isSymLink()) {
        fail(TransferFailureReason::io, true);
        co_return;
    }
    QFile::remove(m_staging + u'/' + QString::fromLatin1(kManifestName));
    m_complete->close();
    // The record goes, with the temporary file of a rewrite cut off earlier.
    for (const char* name : {kCompleteName, kCompleteTempName})
        QFile::remove(m_staging + u'/' + QString::fromLatin1(name));
    moveFolder(m_staging, m_finalDir);

    QStringList paths;
    for (const auto& rel : m_rels)
        paths.push_back(m_finalDir + u'/' + rel);
    m_ended = true;
    NodeCore* n = m_node.data();
    if (auto side = m_side.lock()) {
        std::vector<std::int64_t> sizes;
        for (const auto& f : m_transfer->files())
            sizes.push_back(f.size);
        side->rememberCompleted(id(), m_peer, std::move(sizes));
    }
    sendCtl(receivedMessage(id()));
    if (const auto link = m_link; link && !link->isClosed()) {
        // "received" went over the link: the sender closes it once it has read it.
        auto flushing = link->flush();
        co_await std::move(flushing);
        const Millis wait = n ? n->config().linkCloseWait : Millis(0);
        auto closing = waitWithin(link->closed(), wait);
        // Not closed in time: the sender may never have read "received"; the relay carries it too.
        if (!co_await std::move(closing)) m_route->sendControl(receivedMessage(id()));
    } else if (n) {
        // The relay should have forwarded "received" before the transfer counts as done.
        auto draining = n->drain();
        co_await std::move(draining);
    }
    if (m_direct) {
        auto closing = m_direct->closeAll();
        co_await std::move(closing);
    }
    m_transfer.finish(TransferResult::success(paths));
}

void Incoming::fail(TransferFailureReason reason, bool sendCancel, bool byPeer) {
    if (finished()) return;
    m_ended = true;
    if (m_idleTimer) m_idleTimer->stop();
    if (sendCancel) {
        // A cancel that went over the link goes over the relay as well: the link closes right after it
        // and may break before the sender has read it. The sender ignores the second one.
        const Json cancel = cancelMessage(id(), reason);
        const bool overLink = m_link && !m_link->isClosed();
        if (sendCtl(cancel) && overLink) m_route->sendControl(cancel);
    }
    closeLinks(sendCancel);
    // A transfer that broke off keeps what it has, so a later offer can resume it; once a later transfer
    // of the same files has replaced it, only an offer that takes the folder over keeps it.
    const bool brokeOff = reason == TransferFailureReason::timeout ||
                          reason == TransferFailureReason::offline ||
                          reason == TransferFailureReason::disconnected;
    const bool keepFolder = brokeOff && (!m_replaced || m_superseded);
    enqueue(Step{{},
                 [this, keepFolder, reason, byPeer] { return settleFailure(keepFolder, reason, byPeer); },
                 true,
                 {}});
}

QCoro::Task<void> Incoming::settleFailure(bool keepFolder, TransferFailureReason reason, bool byPeer) {
    auto self = shared_from_this();
    // Chunks still being written go into their files before those close, and before a resuming
    // transfer can take the folder over or the folder goes.
    for (const CipherJob& job : std::exchange(m_writing, {})) {
        auto writing = job.result();
        co_await std::move(writing);
    }
    m_files.clear();
    m_complete->close();
    if (!keepFolder) removeTree(m_staging);
    m_transfer.finish(TransferResult::failure(reason, byPeer));
}

QCoro::Task<void> Incoming::cancelByUser() {
    fail(TransferFailureReason::user, true, false);
    co_return;
}

QCoro::Task<void> Incoming::supersede() {
    auto self = shared_from_this();
    if (!finished()) m_superseded = true;
    fail(TransferFailureReason::disconnected, false, true);
    co_await m_transfer->result();
}

} // namespace zuvo
