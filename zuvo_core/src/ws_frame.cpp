/*
 * Encodes and decodes WebSocket frames, in both directions and for both ends of a connection. To
 * send, a message size is split by fragmentLengths, the buffer is sized with framedSize and
 * writeFrames fills it; the same lengths must go to both, as nothing checks the buffer. An
 * Envelope is the one-frame variant whose payload is written by the caller between binaryEnvelope
 * and close. To receive, FrameReader loops in run: parseHeader checks a header and picks a target
 * buffer, the payload is copied, read or sliced into it, and frameDone turns the finished frame
 * into an event. Its progress lives in members, so a source that runs dry mid-frame is resumed
 * later.
 */
#include "zuvo_core/src/ws_frame.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "zuvo_core/src/heap.h"

namespace zuvo::ws {

namespace {

// Frame headers and small frames are read through this staging buffer; bigger payloads go from the
// source straight into the message buffer.
constexpr qsizetype kStageSize = 16 * 1024;
// A message buffer up to this size is kept for the next message: a fresh allocation of a data frame
// (about 256 KiB) per message crosses glibc's mmap threshold and costs far more than the copy itself.
constexpr qsizetype kKeepBuffer = 1024 * 1024;

using Block = std::uint64_t __attribute__((vector_size(16)));

// Codes a peer may put in a close frame. 1005 and 1006 are refused because they only describe
// locally that no code or no close frame came; 1004 and 1015 are refused too.
bool isValidCloseCode(int code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

} // namespace

bool isUtf8Continuation(char c) {
    return (quint8(c) & 0xC0) == 0x80;
}

// Reads text[pos] itself, so `pos` must be a readable index, not just a length. For the bytes 61
// C3 A9 and pos 2, A9 is a continuation byte and the result is 1, which leaves the two-byte
// character whole for what follows.
qsizetype utf8Boundary(const char* text, qsizetype pos) {
    while (pos > 0 && isUtf8Continuation(text[pos]))
        --pos;
    return pos;
}

// Works by the first byte, which fixes the number of continuation bytes and, for E0, ED, F0 and
// F4, a narrower range for the second byte. An empty text is valid.
bool isValidUtf8(QByteArrayView text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        // Runs of ASCII are checked eight bytes at a time.
        if (i + 8 <= n) {
            std::uint64_t word;
            // Copied instead of read through a cast pointer, since p + i need not be aligned for a
            // 64-bit load. Only the top bit of each byte is tested, so byte order does not matter.
            std::memcpy(&word, p + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra;
        unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0)
                lo = 0xA0; // no overlong forms
            else if (c == 0xED)
                hi = 0x9F; // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F; // nothing above U+10FFFF
        } else {
            // Reached by a stray continuation byte (80 to BF), by C0 and C1, which could only
            // start overlong forms, and by F5 and above.
            return false;
        }
        // The last byte needed is p[i + extra], so a character cut off at the end is refused
        // before anything past the text is read.
        if (i + extra >= n) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (int k = 2; k <= extra; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

// Must agree with the length branches in writeHeader, because buffers are sized from it. Unmasked,
// a length of 125 gives 2, 126 and 65535 give 4, and 65536 gives 10; a mask key adds 4.
qsizetype headerSize(quint64 length, bool masked) {
    return 2 + (length < 126 ? 0 : length <= 0xFFFF ? 2 : 8) + (masked ? 4 : 0);
}

qsizetype writeHeader(unsigned char* out, bool fin, quint8 opcode, quint64 length,
                      const unsigned char* mask) {
    unsigned char* p = out;
    *p++ = quint8((fin ? 0x80 : 0x00) | (opcode & 0x0F));
    const quint8 maskBit = mask ? 0x80 : 0x00;
    if (length < 126) {
        *p++ = maskBit | quint8(length);
    } else if (length <= 0xFFFF) {
        *p++ = maskBit | 126;
        *p++ = quint8(length >> 8);
        *p++ = quint8(length);
    } else {
        *p++ = maskBit | 127;
        // Lengths go out with the most significant byte first, whatever the host's byte order.
        for (int shift = 56; shift >= 0; shift -= 8)
            *p++ = quint8(length >> shift);
    }
    if (mask) {
        std::memcpy(p, mask, 4);
        p += 4;
    }
    return p - out;
}

void applyMask(char* dst, const char* src, qsizetype n, const unsigned char mask[4], quint64 position) {
    // The key turned so that its first byte lines up with `position`, repeated over 16 bytes.
    unsigned char key[16];
    // With position 5 the key starts at mask[1]. Since 16 is a multiple of 4, the same turned key
    // fits every following 16-byte block without being turned again.
    for (int i = 0; i < 16; ++i)
        key[i] = mask[(position + i) & 3];
    Block wide;
    std::memcpy(&wide, key, 16);
    qsizetype i = 0;
    for (; i + 64 <= n; i += 64) {
        // Each block is loaded in full before it is stored, which is what lets `dst` be the same
        // address as `src`. The copies through memcpy also allow unaligned buffers.
        Block a, b, c, d;
        std::memcpy(&a, src + i, 16);
        std::memcpy(&b, src + i + 16, 16);
        std::memcpy(&c, src + i + 32, 16);
        std::memcpy(&d, src + i + 48, 16);
        a ^= wide;
        b ^= wide;
        c ^= wide;
        d ^= wide;
        std::memcpy(dst + i, &a, 16);
        std::memcpy(dst + i + 16, &b, 16);
        std::memcpy(dst + i + 32, &c, 16);
        std::memcpy(dst + i + 48, &d, 16);
    }
    for (; i + 16 <= n; i += 16) {
        Block a;
        std::memcpy(&a, src + i, 16);
        a ^= wide;
        std::memcpy(dst + i, &a, 16);
    }
    // Here `i` starts at a multiple of 16, so i & 15 picks up the key at its first byte.
    for (; i < n; ++i)
        dst[i] = char(src[i] ^ key[i & 15]);
}

QByteArray closePayload(int code, const QString& reason) {
    QByteArray utf8 = reason.toUtf8();
    // The reason may take 123 bytes because the code takes 2 of the 125 a control frame can hold.
    // The size test comes first so that utf8Boundary has a byte at index 123 to look at.
    if (utf8.size() > kMaxCloseReason) utf8.truncate(utf8Boundary(utf8.constData(), kMaxCloseReason));
    return QByteArray(1, char(code >> 8)) + char(code & 0xFF) + utf8;
}

// The lengths add up to `size` and keep the message's order. An empty message still gives one
// length of 0, so it is sent as one empty frame. `data` is read only for a text: the bytes 61 C3
// A9 62 with a fragment of 2 give 1, 2, 1, because the first cut would fall inside C3 A9.
QVarLengthArray<qsizetype, 16> fragmentLengths(quint8 opcode, const char* data, qsizetype size,
                                               qsizetype fragment) {
    QVarLengthArray<qsizetype, 16> lengths;
    if (fragment <= 0 || fragment >= size) {
        lengths.append(size);
        return lengths;
    }
    for (qsizetype at = 0; at < size;) {
        qsizetype end = std::min(at + fragment, size);
        if (opcode == kText && end < size) {
            end = utf8Boundary(data, end);
            if (end <= at) { // one character longer than the frame size
                // Stepping at least one byte forward also keeps the loop from standing still. With
                // a fragment of 3 and a four-byte character, the cut falls back to `at` and this
                // walks on to at + 4.
                end = at + 1;
                while (end < size && isUtf8Continuation(data[end]))
                    ++end;
            }
        }
        lengths.append(end - at);
        at = end;
    }
    return lengths;
}

// Ten bytes in frames of 4, 4 and 2 take 28 bytes when masked: three headers of 6 bytes plus the
// payload.
qsizetype framedSize(const QVarLengthArray<qsizetype, 16>& lengths, bool masked) {
    qsizetype total = 0;
    for (const qsizetype len : lengths)
        total += headerSize(quint64(len), masked) + len;
    return total;
}

void writeFrames(char* out, quint8 opcode, const char* data, const QVarLengthArray<qsizetype, 16>& lengths,
                 const std::function<quint32()>& nextMask) {
    qsizetype total = 0;
    for (const qsizetype len : lengths)
        total += len;
    writeFrames(out, opcode, QByteArrayView(), QByteArrayView(data, total), lengths, nextMask);
}

// The lengths must add up to head.size() + body.size(), or the frames would not carry the whole
// message. Only the first frame has the message's opcode and only the last has the FIN bit; the
// receiver joins them by these two marks.
void writeFrames(char* out, quint8 opcode, QByteArrayView head, QByteArrayView body,
                 const QVarLengthArray<qsizetype, 16>& lengths, const std::function<quint32()>& nextMask) {
    auto* p = reinterpret_cast<unsigned char*>(out);
    qsizetype at = 0; // where this frame's payload starts in head + body
    for (qsizetype i = 0; i < lengths.size(); ++i) {
        const qsizetype len = lengths[i];
        const bool last = i + 1 == lengths.size();
        const quint8 op = i == 0 ? opcode : quint8(kContinuation);
        unsigned char mask[4];
        if (nextMask) {
            // Drawn once per frame and used for both the header and the payload, which must carry
            // the same key for the receiver to unmask it.
            const quint32 word = nextMask();
            std::memcpy(mask, &word, 4);
        }
        p += writeHeader(p, last, op, quint64(len), nextMask ? mask : nullptr);
        // The payload, taken from each part it lies in.
        qsizetype skip = at, done = 0;
        // With a head of 3 bytes, a body of 5 and lengths 4 and 4, the first frame takes 3 bytes
        // of head and 1 of body. For the second, `skip` starts at 4, drops to 1 past the head, and
        // the frame takes the body from index 1. An empty part is stepped over without touching
        // its pointer.
        for (const QByteArrayView part : {head, body}) {
            if (done == len) break;
            if (skip >= part.size()) {
                skip -= part.size();
                continue;
            }
            const qsizetype n = std::min(part.size() - skip, len - done);
            auto* dst = reinterpret_cast<char*>(p + done);
            // The key position is `done`, not `at`: masking starts again at the first key byte in
            // each frame, but runs on across the seam between head and body.
            if (nextMask)
                applyMask(dst, part.data() + skip, n, mask, quint64(done));
            else
                std::memcpy(dst, part.data() + skip, size_t(n));
            done += n;
            skip = 0;
        }
        p += len;
        at += len;
    }
}

// The header announces head.size() + size bytes, so the part written later must have exactly
// `size` bytes. With a head of 5 and a part of 200, the length 205 needs an 8-byte header:
// maskFrom is 8, the envelope's head is 13 bytes and the frame 213.
Envelope binaryEnvelope(QByteArrayView head, qsizetype size, quint32 key) {
    Envelope envelope;
    std::memcpy(envelope.mask, &key, 4);
    const quint64 length = quint64(head.size() + size);
    envelope.maskFrom = headerSize(length, true);
    envelope.head = QByteArray(envelope.maskFrom + head.size(), Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(envelope.head.data());
    writeHeader(out, true, kBinary, length, envelope.mask);
    if (!head.isEmpty()) std::memcpy(out + envelope.maskFrom, head.data(), size_t(head.size()));
    return envelope;
}

// To be called once per frame: the head is written afresh each time, but the part is masked where
// it lies, so a second call would turn it back to clear bytes.
void Envelope::close(char* frame, qsizetype size) const {
    std::memcpy(frame, head.constData(), size_t(head.size()));
    applyMask(frame + maskFrom, frame + maskFrom, head.size() - maskFrom + size, mask);
}

// The part does not start at the first key byte, as the message's own head was masked before it.
// With 5 such bytes it starts at position 5, which is key byte 1. `frame` must be at least as long
// as the envelope's head.
QByteArray Envelope::openPart(QByteArrayView frame) const {
    const qsizetype size = frame.size() - head.size();
    QByteArray part(size, Qt::Uninitialized);
    applyMask(part.data(), frame.data() + head.size(), size, mask, quint64(head.size() - maskFrom));
    return part;
}

// ---------------------------------------------------------------------------------------------------

namespace {
FrameReader::Event plainEvent(FrameReader::Event::Kind kind) {
    FrameReader::Event e;
    e.kind = kind;
    return e;
}
} // namespace

FrameReader::FrameReader(Role role, qint64 maxMessage) : m_role(role), m_maxMessage(maxMessage) {}

// Unread bytes stay in front of the new ones, so the stream's order is kept. A new buffer is made
// instead of writing into the old one, which may be a piece that a message is still a slice of.
void FrameReader::feed(QByteArrayView bytes) {
    if (bytes.isEmpty()) return;
    const qsizetype left = m_stageLen - m_stagePos;
    QByteArray stage(std::max(kStageSize, left + bytes.size()), Qt::Uninitialized);
    if (left > 0) std::memcpy(stage.data(), m_stage.constData() + m_stagePos, size_t(left));
    std::memcpy(stage.data() + left, bytes.data(), size_t(bytes.size()));
    m_stage = std::move(stage);
    m_stagePos = 0;
    m_stageLen = left + bytes.size();
}

// Bytes win over the end: when a piece comes together with `ended`, run parses the piece and drops
// the flag, so the source has to report the end again when it is next asked.
bool FrameReader::takeStage(const Take& take, bool* ended) {
    QByteArray piece = take(ended);
    if (piece.isEmpty()) return false;
    if (m_stageLen > m_stagePos) {
        // Part of a frame header was left at the end of the last piece: join the two (seldom).
        feed(piece);
        return true;
    }
    // The size is taken before the move, which leaves `piece` without its bytes.
    m_stageLen = piece.size();
    m_stage = std::move(piece);
    m_stagePos = 0;
    return true;
}

bool FrameReader::fillStage(const Read& read, bool* ended) {
    if (m_stage.size() < kStageSize) m_stage.resize(kStageSize);
    // Move the unread tail (at most a partial frame header) to the front.
    if (m_stagePos > 0) {
        const qsizetype left = m_stageLen - m_stagePos;
        if (left > 0) std::memmove(m_stage.data(), m_stage.constData() + m_stagePos, size_t(left));
        m_stageLen = left;
        m_stagePos = 0;
    }
    // There is room to read here: run refills only when parseHeader lacks bytes, so at most 13 are
    // unread in a stage of at least 16 KiB. A full stage would ask for 0 bytes and look like a
    // source with nothing to give.
    const qint64 n = read(m_stage.data() + m_stageLen, m_stage.size() - m_stageLen);
    if (n < 0) *ended = true;
    if (n <= 0) return false;
    m_stageLen += n;
    return true;
}

void FrameReader::abandon() {
    // A complete message may still be in the owner's hands (it is read from message()); only a message
    // being assembled is freed.
    if (m_messageOpcode) {
        // frameDone resets m_messageOpcode when a message is complete, so a nonzero value means
        // that m_message holds an unfinished one.
        m_message = QByteArray();
        m_spare = QByteArray();
    }
    m_failed = true;
    m_inPayload = false;
    m_messageOpcode = 0;
}

// The failure is reported once, through the returned event; after it run no longer enters its loop
// and gives None.
FrameReader::Event FrameReader::fail(int code, const char* reason) {
    // Nothing more is read, so the message being assembled (up to the message cap) goes at once.
    m_message = QByteArray();
    m_spare = QByteArray();
    m_failed = true;
    m_inPayload = false;
    m_messageOpcode = 0;
    Event e;
    e.kind = Event::Failed;
    e.code = code;
    e.reason = QString::fromLatin1(reason);
    return e;
}

// Consumes nothing and changes nothing until the whole header is staged, so NeedMore can simply be
// retried. The checks come before the payload buffer is sized, so a refused length is never
// allocated. The bytes 82 7E 01 00 are a final binary frame with a 2-byte length field, which
// reads as 256.
FrameReader::HeaderResult FrameReader::parseHeader(Event* failure) {
    const qsizetype avail = m_stageLen - m_stagePos;
    if (avail < 2) return HeaderResult::NeedMore;
    const auto* p = reinterpret_cast<const unsigned char*>(m_stage.constData() + m_stagePos);
    const bool masked = p[1] & 0x80;
    const int len7 = p[1] & 0x7F;
    const qsizetype lengthBytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const qsizetype need = 2 + lengthBytes + (masked ? 4 : 0);
    if (avail < need) return HeaderResult::NeedMore;

    const bool fin = p[0] & 0x80;
    const quint8 opcode = p[0] & 0x0F;
    quint64 length = quint64(len7);
    if (lengthBytes > 0) {
        length = 0;
        for (qsizetype i = 0; i < lengthBytes; ++i)
            length = (length << 8) | p[2 + i];
    }

    auto failed = [&](int code, const char* reason) {
        *failure = fail(code, reason);
        return HeaderResult::Failed;
    };
    if (p[0] & 0x70) return failed(kProtocolError, "reserved bits set");
    if (m_role == Role::Client && masked) return failed(kProtocolError, "masked frame from the server");
    if (m_role == Role::Server && !masked) return failed(kProtocolError, "unmasked frame from the client");
    // Also guarantees that the length fits the signed types it is converted to below.
    if (length >> 63) return failed(kProtocolError, "bad frame length");

    const bool control = opcode & 0x08;
    if (control) {
        if (opcode != kClose && opcode != kPing && opcode != kPong)
            return failed(kProtocolError, "unknown opcode");
        // A control frame may come between the frames of a message. It therefore has its own
        // buffer and leaves m_messageOpcode and m_message alone.
        if (!fin || length > kMaxControlPayload) return failed(kProtocolError, "bad control frame");
    } else {
        if (opcode == kContinuation) {
            if (!m_messageOpcode) return failed(kProtocolError, "continuation without a message");
        } else if (opcode == kText || opcode == kBinary) {
            if (m_messageOpcode) return failed(kProtocolError, "message inside a fragmented message");
        } else {
            return failed(kProtocolError, "unknown opcode");
        }
        // Between messages m_message may still hold the previous one, whose size must not count
        // against the new one.
        const qint64 sofar = m_messageOpcode ? m_message.size() : 0;
        const bool text = (m_messageOpcode ? m_messageOpcode : opcode) == kText;
        const qint64 cap = text && m_maxText > 0 ? std::min(m_maxText, m_maxMessage) : m_maxMessage;
        // With a cap of 100 and 80 bytes so far, a frame of 30 is refused. The lower bound of 0
        // matters when the cap is below what has already been taken: a negative rest would become
        // a huge unsigned number and let any length through.
        if (length > quint64(std::max<qint64>(cap - sofar, 0)))
            return failed(kTooBig, text ? "text too big" : "message too big");
        // Asked last, so the owner hears only of frames that passed the other checks.
        if (m_admit && !m_admit(qint64(length)))
            return failed(kPolicyViolation, "over the relay's memory bound");
    }

    m_masked = masked;
    if (masked) std::memcpy(m_mask, p + 2 + lengthBytes, 4);
    m_stagePos += need;
    m_inPayload = true;
    m_fin = fin;
    m_opcode = opcode;
    m_position = 0;
    m_remaining = qint64(length);
    if (control) {
        m_control.resize(qsizetype(length));
        m_target = &m_control;
        m_targetPos = 0;
    } else {
        if (opcode != kContinuation) {
            m_messageOpcode = opcode;
            m_announced = 0;
            // Back to our own buffer after a message that was a slice of a piece.
            if (!m_spare.isNull()) m_message = std::exchange(m_spare, QByteArray());
            // Reuse the message buffer unless someone else still holds the previous message.
            if (!m_message.isDetached() || m_message.capacity() > kKeepBuffer)
                m_message = m_allocate ? m_allocate(qsizetype(length)) : QByteArray();
            // Drops the old content but keeps the capacity. It also makes the size of a buffer
            // from m_allocate irrelevant, since the frame's payload is placed at the current size.
            m_message.resize(0);
        }
        m_announced += qint64(length);
        m_targetPos = m_message.size();
        // The message grows by the announced length before the bytes arrive, so its size runs
        // ahead of what has been read until the frame is done. Growing may move the data, which is
        // why m_target points to the array and not into it.
        m_message.resize(m_targetPos + qsizetype(length));
        m_target = &m_message;
    }
    return HeaderResult::Ok;
}

FrameReader::Event FrameReader::frameDone() {
    Event e;
    switch (m_opcode) {
    case kPing:
        e.kind = Event::Ping;
        return e;
    case kPong:
        e.kind = Event::Pong;
        return e;
    case kClose:
        // A close payload is either empty or starts with a two-byte code, so a single byte cannot
        // be right.
        if (m_control.size() == 1) return fail(kProtocolError, "bad close frame");
        e.kind = Event::Close;
        e.code = kNoStatus;
        if (m_control.size() >= 2) {
            e.code = (quint8(m_control.at(0)) << 8) | quint8(m_control.at(1));
            if (!isValidCloseCode(e.code)) return fail(kProtocolError, "bad close code");
            const QByteArrayView reason = QByteArrayView(m_control).sliced(2);
            if (!isValidUtf8(reason)) return fail(kInvalidData, "invalid UTF-8 in the close reason");
            e.reason = QString::fromUtf8(reason);
        }
        m_failed = true; // nothing is read after a close frame
        return e;
    default:
        if (!m_fin) return e; // more frames of this message follow
        // Ends the message for the bookkeeping only; its bytes stay in m_message until the next
        // text or binary message begins.
        e.opcode = std::exchange(m_messageOpcode, 0);
        m_announced = 0;
        // Checked over the whole message, because a peer may cut a text in the middle of a
        // character and a single frame could then look invalid.
        if (e.opcode == kText && !isValidUtf8(m_message)) return fail(kInvalidData, "invalid UTF-8");
        e.kind = Event::Message;
        return e;
    }
}

FrameReader::Event FrameReader::next(const Read& read) {
    return run(&read, nullptr);
}

FrameReader::Event FrameReader::next(const Take& take) {
    return run(nullptr, &take);
}

// Reads through `read` (into the stage, or straight into the message) or `take` (whole pieces).
FrameReader::Event FrameReader::run(const Read* read, const Take* take) {
    const auto refill = [&](bool* ended) { return read ? fillStage(*read, ended) : takeStage(*take, ended); };
    while (!m_failed) {
        if (!m_inPayload) {
            Event failure;
            const HeaderResult result = parseHeader(&failure);
            if (result == HeaderResult::Failed) return failure;
            if (result == HeaderResult::NeedMore) {
                bool ended = false;
                if (!refill(&ended)) return plainEvent(ended ? Event::Ended : Event::None);
                continue;
            }
        }
        // A frame without payload skips this and goes straight to frameDone; asking the source for
        // 0 bytes would be taken for an empty source.
        if (m_remaining > 0) {
            // Limited to this frame's rest, as the stage may already hold the frames after it.
            const qsizetype staged = std::min<qint64>(m_stageLen - m_stagePos, m_remaining);
            if (take && staged == 0) { // pieces are read only into the stage
                bool ended = false;
                if (!refill(&ended)) return plainEvent(ended ? Event::Ended : Event::None);
                continue;
            }
            qint64 n = staged;
            // A slice is possible only when the message is one stretch of bytes that needs no
            // unmasking. The isMutable test leaves out a piece that does not own its bytes, which
            // a slice could not keep alive.
            if (take && staged == m_remaining && m_target == &m_message && m_targetPos == 0 && m_fin &&
                !m_masked && staged >= kShareFrom && m_stage.data_ptr().isMutable()) {
                // A whole one-frame message inside the piece: taken as it lies.
                m_spare = std::move(m_message);
                m_message = sharedSlice(m_stage, m_stagePos, staged);
                m_stagePos += staged;
            } else {
                char* dst = m_target->data() + m_targetPos;
                if (staged > 0) {
                    const char* src = m_stage.constData() + m_stagePos;
                    if (m_masked)
                        applyMask(dst, src, staged, m_mask, m_position);
                    else
                        std::memcpy(dst, src, size_t(staged));
                    m_stagePos += staged;
                } else {
                    // Asks for no more than this frame's rest, so the next header ends up in the
                    // stage and not in the message. The bytes are then unmasked in place.
                    n = (*read)(dst, m_remaining);
                    if (n <= 0) return plainEvent(n < 0 ? Event::Ended : Event::None);
                    if (m_masked) applyMask(dst, dst, n, m_mask, m_position);
                }
            }
            // Carries the key across partial reads: after 5 staged bytes, the next read is
            // unmasked from key byte 1.
            m_position += quint64(n);
            m_targetPos += n;
            m_remaining -= n;
            if (m_remaining > 0) continue;
        }
        m_inPayload = false;
        Event e = frameDone();
        // None means a frame in the middle of a fragmented message, so the loop goes on to the
        // next header.
        if (e.kind != Event::None) return e;
    }
    // Reached after a failure, a close frame or abandon, without asking the source again.
    return plainEvent(Event::None);
}

} // namespace zuvo::ws
