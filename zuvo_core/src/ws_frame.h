#pragma once

// WebSocket framing (RFC 6455, no extensions), shared by the client socket and the relay: frame
// headers, masking, fragmenting a message, and a reader that assembles messages from frames while
// enforcing the rules both ends hold the peer to.
//
// The reader pulls bytes through a function, so one reader serves a QTcpSocket on the client and a
// plain socket descriptor on the relay. On the relay, frame headers and small frames go through a
// staging buffer and larger payloads are read straight into the message buffer and unmasked there, a
// word at a time. The client takes the socket's pieces whole and hands out a data message that lies
// inside one as a slice of it, so the bytes are copied only once, by the kernel.

#include <functional>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QVarLengthArray>

namespace zuvo::ws {

enum Opcode : quint8 {
    kContinuation = 0x0,
    kText = 0x1,
    kBinary = 0x2,
    kClose = 0x8,
    kPing = 0x9,
    kPong = 0xA,
};

enum CloseCode : int {
    kNormal = 1000,
    kProtocolError = 1002,
    kNoStatus = 1005,
    kAbnormal = 1006,
    kInvalidData = 1007,
    kPolicyViolation = 1008,
    kTooBig = 1009,
};

constexpr int kMaxControlPayload = 125;
constexpr int kMaxCloseReason = 123;
// The longest frame header: 2 bytes, a 64-bit length and a mask key.
constexpr qsizetype kMaxHeaderSize = 14;

bool isUtf8Continuation(char c);
// The last character boundary at or before `pos` in UTF-8 text.
qsizetype utf8Boundary(const char* text, qsizetype pos);
bool isValidUtf8(QByteArrayView text);

qsizetype headerSize(quint64 length, bool masked);
// Writes a frame header to `out` (room for kMaxHeaderSize bytes); `mask` is the 4-byte key of a masked
// frame or null. Gives the header's size.
qsizetype writeHeader(unsigned char* out, bool fin, quint8 opcode, quint64 length, const unsigned char* mask);

// Writes `n` bytes of `src` XOR-ed with the mask key to `dst` (which may be `src`), starting at payload
// position `position`, whose key byte is position % 4.
void applyMask(char* dst, const char* src, qsizetype n, const unsigned char mask[4], quint64 position = 0);

// A close frame's payload: the code, then the reason cut to 123 bytes at a character boundary.
QByteArray closePayload(int code, const QString& reason = {});

// Payload lengths of the frames a message is sent as: one frame when `fragment` is 0 or the message
// fits, otherwise frames of at most `fragment` bytes. A text is cut only between characters (some
// receivers check each frame on its own); a character longer than `fragment` gets a frame of its own.
QVarLengthArray<qsizetype, 16> fragmentLengths(quint8 opcode, const char* data, qsizetype size,
                                               qsizetype fragment);

// Writes a whole message as frames to `out`, which must hold `framedSize(...)` bytes. `nextMask` gives
// a fresh key per frame for a client, or is null for a server's unmasked frames.
qsizetype framedSize(const QVarLengthArray<qsizetype, 16>& lengths, bool masked);
void writeFrames(char* out, quint8 opcode, const char* data, const QVarLengthArray<qsizetype, 16>& lengths,
                 const std::function<quint32()>& nextMask);
// The same for a message that lies in two places, `head` then `body`, written out without first
// joining them.
void writeFrames(char* out, quint8 opcode, QByteArrayView head, QByteArrayView body,
                 const QVarLengthArray<qsizetype, 16>& lengths, const std::function<quint32()>& nextMask);

// A client's binary message sent as one masked frame that is built where its last part is written (a
// data frame sealed on a worker, straight into the buffer the socket sends): `head` goes in front of that
// part (the frame header, then the message's first bytes, still clear) and, once the part is in place,
// everything from `maskFrom` to the frame's end is masked with `mask`. The socket that made it chose the
// key as it chooses its own frames' keys, one per frame.
struct Envelope {
    QByteArray head;
    qsizetype maskFrom = 0;
    unsigned char mask[4] = {0, 0, 0, 0};

    // `size` is the part's length: the frame is head.size() + size bytes.
    qsizetype frameSize(qsizetype size) const { return head.size() + size; }
    // Writes the head to `frame` (which holds the part at frame + head.size()) and masks the message.
    // Touches nothing but its arguments: safe on any thread.
    void close(char* frame, qsizetype size) const;
    // The part as it was before close(), copied out of a closed `frame`.
    QByteArray openPart(QByteArrayView frame) const;
};
// The envelope of a binary message of `head` followed by a part of `size` bytes, masked with `key`.
Envelope binaryEnvelope(QByteArrayView head, qsizetype size, quint32 key);

class FrameReader {
public:
    // A client takes unmasked frames only, a server masked ones only.
    enum class Role { Client, Server };

    struct Event {
        enum Kind {
            None,    // the source has no more bytes for now
            Ended,   // the source ended (the connection closed)
            Message, // a complete text or binary message: opcode, message()
            Ping,    // control()
            Pong,    // control()
            Close,   // the peer's close frame: code (1005 when it carried none), reason
            Failed,  // the peer broke the protocol: code to close with, reason
        };
        Kind kind = None;
        quint8 opcode = 0;
        int code = 0;
        QString reason;
    };

    // Reads at most `max` bytes to `dst`: the count, 0 when nothing is available now, -1 at the end.
    using Read = std::function<qint64(char* dst, qint64 max)>;
    // Gives what the source holds now as one piece, empty when it has nothing for now; sets `ended`
    // when the source has ended.
    using Take = std::function<QByteArray(bool* ended)>;

    FrameReader(Role role, qint64 maxMessage);

    void setMaxMessage(qint64 bytes) { m_maxMessage = bytes; }
    // A lower bound for text messages (0: the message bound): a text announced past it fails the
    // connection with 1009 before its payload is read.
    void setMaxText(qint64 bytes) { m_maxText = bytes; }
    // Asked with each data frame's length before its payload is read; false fails the connection with
    // 1008 (the bytes would pass a bound the owner keeps).
    void setAdmit(std::function<bool(qint64 frameLength)> admit) { m_admit = std::move(admit); }
    // Gives the buffer a new message is read into (sized by the reader). Without it a buffer held only
    // by the reader is reused, unless it grew past 1 MiB.
    void setAllocator(std::function<QByteArray(qsizetype size)> allocate) {
        m_allocate = std::move(allocate);
    }

    // Bytes already taken from the source (read past an HTTP head), read before the source.
    void feed(QByteArrayView bytes);

    // Reads until one event is complete or the source has nothing more.
    Event next(const Read& read);
    // The same from a source that hands over whole pieces: a message of one unmasked frame of at least
    // kShareFrom bytes that lies inside one piece becomes a slice of it, not a copy.
    Event next(const Take& take);

    // Reads nothing more and frees the buffer of the message being assembled (a failure does the same),
    // for an owner that gives up the connection and stops counting those bytes.
    void abandon();

    // The message of the last Message event. Move it out to keep it; the reader then starts the next
    // message in a new buffer.
    QByteArray& message() { return m_message; }
    const QByteArray& control() const { return m_control; }
    // Announced bytes of data frames of the message being assembled (0 between messages).
    qint64 unfinishedBytes() const { return m_messageOpcode ? m_announced : 0; }
    bool hasBufferedBytes() const { return m_stageLen > m_stagePos; }

private:
    enum class HeaderResult { NeedMore, Ok, Failed };
    HeaderResult parseHeader(Event* failure);
    Event run(const Read* read, const Take* take);
    bool fillStage(const Read& read, bool* ended);
    bool takeStage(const Take& take, bool* ended);
    Event frameDone();
    Event fail(int code, const char* reason);

    Role m_role;
    qint64 m_maxMessage;
    qint64 m_maxText = 0;
    std::function<bool(qint64)> m_admit;
    std::function<QByteArray(qsizetype)> m_allocate;

    QByteArray m_stage;
    qsizetype m_stagePos = 0;
    qsizetype m_stageLen = 0;

    bool m_inPayload = false;
    bool m_fin = false;
    quint8 m_opcode = 0;
    bool m_masked = false;
    unsigned char m_mask[4] = {0, 0, 0, 0};
    quint64 m_position = 0; // payload bytes of the current frame read so far
    qint64 m_remaining = 0;
    QByteArray* m_target = nullptr;
    qsizetype m_targetPos = 0;

    quint8 m_messageOpcode = 0; // opcode of the message being assembled, 0 when none
    qint64 m_announced = 0;
    QByteArray m_message;
    // The buffer set aside while m_message is a slice of a piece, reused for the next message.
    QByteArray m_spare;
    QByteArray m_control;
    bool m_failed = false;
};

} // namespace zuvo::ws
