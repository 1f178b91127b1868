#include "tools/relay/relay_socket.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <QCoreApplication>

namespace zuvo::relay {

namespace {

// Buffers larger than this are not kept (only the rare large control message has one).
constexpr qsizetype kPoolBufferLimit = 1024 * 1024;
constexpr qsizetype kPoolSize = 128;
// Small buffers (texts, control frames) are cheap to allocate and would crowd out the large ones.
constexpr qsizetype kPoolBufferMin = 64 * 1024;
// Bytes one socket may read per wake-up before the event loop serves the others.
constexpr qint64 kReadSlice = 2 * 1024 * 1024;
constexpr int kMaxIovecs = 64;

// After our side of a connection is done: no more sends, the peer's last bytes are read and dropped
// until it closes too (or the limit passes), so that unread input does not reset the connection before
// the peer has read our final frames.
class LingeringClose : public QObject {
public:
    LingeringClose(int fd, std::chrono::milliseconds limit)
        : m_fd(fd), m_notifier(fd, QSocketNotifier::Read) {
        ::shutdown(fd, SHUT_WR);
        connect(&m_notifier, &QSocketNotifier::activated, this, [this] { drain(); });
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] { done(); });
        m_timer.start(limit);
    }
    ~LingeringClose() override { ::close(m_fd); }

private:
    void drain() {
        char scratch[16 * 1024];
        for (;;) {
            const ssize_t n = ::recv(m_fd, scratch, sizeof scratch, 0);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            done();
            return;
        }
    }
    void done() {
        m_notifier.setEnabled(false);
        m_timer.stop();
        deleteLater();
    }

    int m_fd;
    QSocketNotifier m_notifier;
    QTimer m_timer;
};

} // namespace

QByteArray BufferPool::take(qsizetype size) {
    for (auto it = m_free.rbegin(); it != m_free.rend(); ++it) {
        if (it->capacity() < size) continue;
        QByteArray buffer = std::move(*it);
        *it = std::move(m_free.back());
        m_free.pop_back();
        return buffer;
    }
    QByteArray fresh;
    fresh.reserve(size);
    return fresh;
}

void BufferPool::give(QByteArray&& buffer) {
    if (!buffer.isDetached() || buffer.capacity() < kPoolBufferMin || buffer.capacity() > kPoolBufferLimit ||
        qsizetype(m_free.size()) >= kPoolSize)
        return;
    m_free.push_back(std::move(buffer));
}

// ---------------------------------------------------------------------------------------------------

RelaySocket::RelaySocket(int fd, const QByteArray& early, const Settings& settings, MemoryBudget& budget,
                         BufferPool& pool, Callbacks callbacks)
    : m_fd(fd), m_settings(settings), m_budget(budget), m_pool(pool), m_callbacks(std::move(callbacks)),
      m_reader(ws::FrameReader::Role::Server, settings.maxMessage) {
    m_reader.setMaxText(settings.maxText);
    m_reader.setAllocator([this](qsizetype size) { return m_pool.take(size); });
    m_reader.setAdmit([this](qint64 length) {
        if (m_callbacks.admit) {
            if (!m_callbacks.admit(length)) return false;
        } else if (m_budget.limit && m_budget.held + length > *m_budget.limit) {
            return false;
        }
        m_budget.held += length;
        m_admitted += length;
        return true;
    });
    m_reader.feed(early);
    m_read = [this](char* dst, qint64 max) { return readSome(dst, max); };

    m_readNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_readNotifier.get(), &QSocketNotifier::activated, this, [this] { onReadable(); });
    m_writeNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier.get(), &QSocketNotifier::activated, this, [this] { flush(); });
    m_closeTimer.setSingleShot(true);
    connect(&m_closeTimer, &QTimer::timeout, this, [this] { finish(m_peerCode); });
    if (!early.isEmpty()) pumpLater();
}

RelaySocket::~RelaySocket() {
    m_callbacks = {};
    if (m_state != State::Ended) {
        m_state = State::Ended;
        m_readNotifier.reset();
        m_writeNotifier.reset();
        ::close(m_fd);
    }
    releaseAdmitted();
    m_budget.held -= m_queued;
}

qint64 RelaySocket::readSome(char* dst, qint64 max) {
    if (m_readBudget <= 0) return 0; // the rest waits for the next wake-up
    for (;;) {
        const ssize_t n = ::recv(m_fd, dst, size_t(std::min(max, m_readBudget)), 0);
        if (n > 0) {
            m_readBudget -= n;
            return n;
        }
        if (n == 0) return -1;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

void RelaySocket::releaseAdmitted() {
    m_budget.held -= m_admitted;
    m_admitted = 0;
}

void RelaySocket::pumpLater() {
    if (m_pumpQueued) return;
    m_pumpQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_pumpQueued = false;
            onReadable();
        },
        Qt::QueuedConnection);
}

void RelaySocket::setReadPaused(bool paused) {
    if (m_readPaused == paused) return;
    m_readPaused = paused;
    if (m_state == State::Ended) return;
    m_readNotifier->setEnabled(!paused);
    if (!paused) pumpLater(); // frames already read into the reader's buffer
}

void RelaySocket::onReadable() {
    if (m_state == State::Ended) return;
    if (m_readerDone) {
        // Nothing more is parsed after a close frame or a protocol failure; only the end is awaited.
        char scratch[16 * 1024];
        m_readBudget = kReadSlice;
        qint64 n;
        while ((n = readSome(scratch, sizeof scratch)) > 0) {
        }
        if (n < 0) finish(m_peerCode);
        return;
    }
    if (m_readPaused) return;
    m_readBudget = kReadSlice;
    while (m_state != State::Ended && !m_readPaused) {
        const ws::FrameReader::Event event = m_reader.next(m_read);
        switch (event.kind) {
        case ws::FrameReader::Event::None:
            return;
        case ws::FrameReader::Event::Ended:
            finish(m_peerCode); // 1006 unless the peer's close frame came first
            return;
        case ws::FrameReader::Event::Message:
            releaseAdmitted();
            if (m_state == State::Open && m_callbacks.message)
                m_callbacks.message(event.opcode, m_reader.message());
            break;
        case ws::FrameReader::Event::Ping:
            // Answered at once; not traffic for anything above this socket.
            if (m_state == State::Open) queueFrames(ws::kPong, m_reader.control());
            break;
        case ws::FrameReader::Event::Pong:
            break;
        case ws::FrameReader::Event::Close:
            m_readerDone = true;
            m_peerCode = event.code;
            if (m_state == State::Open) {
                m_state = State::PeerClosed;
                // The same code back, as the close handshake expects.
                queueFrames(ws::kClose,
                            event.code == ws::kNoStatus ? QByteArray() : ws::closePayload(event.code));
            }
            maybeFinish();
            return;
        case ws::FrameReader::Event::Failed:
            m_readerDone = true;
            releaseAdmitted();
            if (m_callbacks.failed)
                m_callbacks.failed(event.code);
            else
                close(event.code);
            return;
        }
    }
}

void RelaySocket::sendRaw(const QByteArray& bytes) {
    Out out;
    out.data = bytes;
    out.end = bytes.size();
    out.charge = bytes.size();
    enqueue(std::move(out));
}

bool RelaySocket::sendMessage(quint8 opcode, QByteArray message) {
    if (m_state != State::Open) return false;
    queueFrames(opcode, std::move(message));
    return true;
}

void RelaySocket::queueFrames(quint8 opcode, QByteArray message) {
    const auto lengths =
        ws::fragmentLengths(opcode, message.constData(), message.size(), m_settings.frameSize);
    qsizetype at = 0;
    for (qsizetype i = 0; i < lengths.size(); ++i) {
        Out out;
        out.headLen =
            ws::writeHeader(out.head, i + 1 == lengths.size(), i == 0 ? opcode : quint8(ws::kContinuation),
                            quint64(lengths[i]), nullptr);
        // Shared, not copied; the last frame takes the caller's reference, so that the buffer is held by
        // the queue alone and goes back to the pool once written. The buffer lives until then, so the
        // last frame is charged for all of it.
        out.charge = out.headLen;
        if (i + 1 == lengths.size()) {
            out.charge += message.size();
            out.data = std::move(message);
        } else {
            out.data = message;
        }
        out.begin = at;
        out.end = at + lengths[i];
        at = out.end;
        enqueue(std::move(out));
    }
}

void RelaySocket::enqueue(Out&& out) {
    if (m_state == State::Ended) return;
    m_unsent += out.size();
    m_queued += out.charge;
    m_budget.held += out.charge;
    m_out.push_back(std::move(out));
    if (!m_writeNotifier->isEnabled()) flush();
}

void RelaySocket::flush() {
    qint64 wrote = 0;
    while (!m_out.empty()) {
        iovec iov[kMaxIovecs];
        int count = 0;
        for (auto it = m_out.begin(); it != m_out.end() && count + 2 <= kMaxIovecs; ++it) {
            if (it->done < it->headLen) iov[count++] = {it->head + it->done, size_t(it->headLen - it->done)};
            const qsizetype from = it->begin + std::max<qsizetype>(it->done - it->headLen, 0);
            if (from < it->end)
                iov[count++] = {const_cast<char*>(it->data.constData()) + from, size_t(it->end - from)};
        }
        msghdr msg = {};
        msg.msg_iov = iov;
        msg.msg_iovlen = size_t(count);
        const ssize_t n = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            finish(ws::kAbnormal, false); // the connection is gone
            return;
        }
        wrote += n;
        m_unsent -= n;
        qint64 left = n;
        while (left > 0) {
            Out& front = m_out.front();
            const qint64 take = std::min<qint64>(left, front.size() - front.done);
            front.done += take;
            left -= take;
            if (front.done == front.size()) popFront();
        }
        // An empty frame (a close without a code, an empty message) counts as written once reached.
        while (!m_out.empty() && m_out.front().size() == 0)
            popFront();
    }
    m_writeNotifier->setEnabled(!m_out.empty());
    if (wrote > 0 && m_callbacks.written) m_callbacks.written();
    maybeFinish();
}

void RelaySocket::popFront() {
    Out& front = m_out.front();
    m_queued -= front.charge;
    m_budget.held -= front.charge;
    m_pool.give(std::move(front.data));
    m_out.pop_front();
}

void RelaySocket::close(int code) {
    if (m_state != State::Open) return;
    m_state = State::Closing;
    queueFrames(ws::kClose, ws::closePayload(code));
    if (m_state == State::Ended) return;
    m_closeTimer.start(m_settings.closeTimeout);
    maybeFinish();
}

void RelaySocket::maybeFinish() {
    if (m_state == State::Ended || !m_out.empty()) return;
    if (m_state == State::PeerClosed || (m_state == State::Closing && m_readerDone)) finish(m_peerCode);
}

void RelaySocket::finish(int code, bool graceful) {
    if (m_state == State::Ended) return;
    const bool flushed = graceful && m_out.empty();
    m_state = State::Ended;
    m_closeTimer.stop();
    m_readNotifier.reset();
    m_writeNotifier.reset();
    m_reader.abandon();
    releaseAdmitted();
    m_budget.held -= m_queued;
    m_queued = 0;
    m_unsent = 0;
    m_out.clear();
    if (flushed) {
        // Owned by the application, so that a program ending before the peer does still closes it.
        auto* lingering = new LingeringClose(m_fd, m_settings.closeTimeout);
        lingering->setParent(QCoreApplication::instance());
    } else
        ::close(m_fd);
    QMetaObject::invokeMethod(
        this,
        [this, code] {
            if (m_callbacks.ended) m_callbacks.ended(code);
        },
        Qt::QueuedConnection);
}

void RelaySocket::shed(int code) {
    if (m_state == State::Ended) return;
    // A frame partly written cannot be followed by a close frame, and a peer that stopped reading it
    // would keep its bytes until the close limit; a socket already closing has its close frame queued.
    if (m_state != State::Open || (!m_out.empty() && m_out.front().done > 0)) {
        abort();
        return;
    }
    // Nothing more is parsed or kept. Once the close frame is out the connection ends as any other:
    // cut while the peer's bytes lie unread, it would be reset, and a peer still sending (a shed
    // socket usually is) would lose the close frame with its code before reading it.
    m_readerDone = true;
    setReadPaused(true);
    m_reader.abandon();
    releaseAdmitted();
    m_budget.held -= m_queued;
    m_queued = 0;
    m_unsent = 0;
    m_out.clear();
    close(code);
}

void RelaySocket::abort() {
    if (m_state == State::Ended) return;
    m_out.clear(); // nothing more goes out: the connection is dropped as it is
    m_budget.held -= m_queued;
    m_queued = 0;
    m_unsent = 0;
    finish(ws::kAbnormal, false);
}

} // namespace zuvo::relay
