#pragma once

// The relay's side of one accepted WebSocket, on its own socket descriptor once the upgrade is decided.
//
// Reading: frames go from the kernel straight into message buffers taken from a pool and are unmasked
// there (the shared frame codec); a complete message is handed over by reference and may be moved out.
// Writing: a message is queued as a frame header plus the same buffer (no copy), and written with
// scatter-gather sends; a buffer nobody else holds goes back to the pool once written.
// Memory: bytes of unfinished messages and of unsent frames count against one budget shared by every
// socket of the relay; a data frame that would pass it fails the connection with 1008, unless the owner,
// asked first, makes room (by shedding a socket that holds more).

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include "zuvo_core/src/ws_frame.h"

namespace zuvo::relay {

// Bytes held for all sockets together: unfinished messages, unsent frames and messages the relay keeps.
struct MemoryBudget {
    qint64 held = 0;
    const qint64* limit = nullptr; // the owner's setting, read at every check
};

// Message buffers of the relay, kept for reuse: allocating a ~256 KiB buffer per message crosses glibc's
// mmap threshold and costs far more than the copy itself.
class BufferPool {
public:
    QByteArray take(qsizetype size);
    // Keeps the buffer when nobody else holds it and it is not too large.
    void give(QByteArray&& buffer);
    qsizetype kept() const { return qsizetype(m_free.size()); }

private:
    std::vector<QByteArray> m_free;
};

class RelaySocket : public QObject {
    Q_OBJECT
public:
    struct Settings {
        qint64 maxMessage = qint64(8) << 20;
        // Texts are smaller: one announced past this closes the socket with 1009 before it is read
        // (0: the message bound).
        qint64 maxText = 0;
        qsizetype frameSize = 0; // outgoing messages are cut into frames of at most this (0: one frame)
        std::chrono::milliseconds closeTimeout = std::chrono::seconds(5);
    };
    struct Callbacks {
        // A complete text (UTF-8) or binary message; move it out of `message` to keep the buffer.
        std::function<void(quint8 opcode, QByteArray& message)> message;
        // The peer broke the protocol or the memory budget: the owner closes with `code`.
        std::function<void(int code)> failed;
        // Unsent bytes went down (some were written).
        std::function<void()> written;
        // Asked before bytes of an unfinished message are taken when set, instead of the budget's own
        // check: true to take them (the socket then counts them), false to fail the connection with 1008.
        std::function<bool(qint64 bytes)> admit;
        // The connection is over: the peer's close code, or 1006 when it ended without a close frame.
        // Called once, after the current event, unless the socket was detached or destroyed.
        std::function<void(int code)> ended;
    };

    // Takes over `fd` (non-blocking, connected). `early` holds bytes already read past the HTTP head.
    RelaySocket(int fd, const QByteArray& early, const Settings& settings, MemoryBudget& budget,
                BufferPool& pool, Callbacks callbacks);
    ~RelaySocket() override;

    // Bytes written before any frame (the HTTP answer).
    void sendRaw(const QByteArray& bytes);
    // Queues a text (UTF-8) or binary message, sharing its buffer. False when the socket is closing.
    bool sendMessage(quint8 opcode, QByteArray message);
    // Sends a close frame with `code` after everything queued, then waits for the peer's close frame (or
    // the close limit) and ends.
    void close(int code);
    // Drops the connection now, without a close frame; `ended` follows with 1006.
    void abort();
    // Gives back at once what the socket holds: the unfinished message and the queued frames are
    // dropped, nothing more is parsed, and the close frame with `code` goes out (the connection is
    // dropped instead when a frame is partly written). After it, the connection ends as after any
    // close: the peer's last bytes are read and dropped until it closes too, or the close limit.
    void shed(int code);
    // No more callbacks.
    void detach() { m_callbacks = {}; }

    bool isOpen() const { return m_state == State::Open; }
    qint64 unsent() const { return m_unsent; }
    // Bytes the queue holds in memory (a message's buffer until its last frame is written).
    qint64 queued() const { return m_queued; }
    // Bytes of the message being assembled that were taken from the budget.
    qint64 admitted() const { return m_admitted; }
    // A paused socket reads nothing (the kernel's buffers then hold the sender back).
    void setReadPaused(bool paused);
    bool readPaused() const { return m_readPaused; }

private:
    enum class State {
        Open,
        Closing,    // our close frame is queued; waiting for the peer's
        PeerClosed, // the peer's close frame came; ours answers it, then we end
        Ended,
    };
    struct Out {
        unsigned char head[ws::kMaxHeaderSize];
        qsizetype headLen = 0;
        QByteArray data;
        qsizetype begin = 0;
        qsizetype end = 0;
        qsizetype done = 0;   // bytes of head + data[begin, end) already written
        qsizetype charge = 0; // bytes counted against the budget until the frame is written
        qsizetype size() const { return headLen + end - begin; }
    };

    void onReadable();
    void pumpLater();
    void flush();
    void enqueue(Out&& out);
    void popFront();
    void queueFrames(quint8 opcode, QByteArray message);
    void maybeFinish();
    void finish(int code, bool graceful = true);
    void releaseAdmitted();
    qint64 readSome(char* dst, qint64 max);

    int m_fd;
    Settings m_settings;
    MemoryBudget& m_budget;
    BufferPool& m_pool;
    Callbacks m_callbacks;
    ws::FrameReader m_reader;
    ws::FrameReader::Read m_read;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    QTimer m_closeTimer;
    State m_state = State::Open;
    bool m_readerDone = false; // the reader failed or saw the peer's close: nothing more is parsed
    bool m_readPaused = false;
    bool m_pumpQueued = false;
    int m_peerCode = ws::kAbnormal;
    qint64 m_admitted = 0; // budget taken by the message being assembled
    qint64 m_readBudget = 0;
    std::deque<Out> m_out;
    qint64 m_unsent = 0;
    qint64 m_queued = 0;
};

} // namespace zuvo::relay
