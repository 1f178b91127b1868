// The WebSocket frame codec the client and the relay share: headers, masking, and the reader's rules.

#include <gtest/gtest.h>

#include <QRandomGenerator>

#include "zuvo_core/src/ws_frame.h"

using namespace zuvo::ws;
using Event = FrameReader::Event;

namespace {

// Checks the frame codec by building wire bytes, feeding them to a FrameReader and comparing the
// events that come out. Single frames, broken ones included, are put together by hand from
// writeHeader and applyMask; whole messages go through fragmentLengths, framedSize and
// writeFrames, in that order, since each needs the result of the one before. The feeding loop ends
// at the first failure or close, so such an event comes last in what a test sees. Masked bytes go
// to a reader in the Server role and unmasked ones to a Client, unless a test wants them refused.
constexpr unsigned char kKey[4] = {0x37, 0xFA, 0x21, 0x3D};

// Builds one frame from exactly the parts it is given, with no check that they fit together. That
// lets the tests make frames the reader must refuse, such as a ping with fin unset or opcode 0x3.
QByteArray frame(bool fin, quint8 opcode, const QByteArray& payload, bool masked, quint8 rsv = 0) {
    unsigned char head[kMaxHeaderSize];
    qsizetype n = writeHeader(head, fin, opcode, quint64(payload.size()), masked ? kKey : nullptr);
    // writeHeader takes no reserved bits, so they are set afterwards in the first byte, which also
    // holds fin and the opcode. 0x40 sets the highest of the three.
    head[0] |= rsv;
    QByteArray out(reinterpret_cast<const char*>(head), n);
    QByteArray body = payload;
    // Masks in place: source and target are the same array. `body` is a copy of its own once
    // written to, so the caller's payload stays plain and can still be compared with what is read
    // back.
    if (masked) applyMask(body.data(), body.constData(), body.size(), kKey);
    return out + body;
}

// One event, either collected from a reader or expected by a test. The defaults let a table write
// {Event::Failed, 1002} or leave the code at 0 for messages, pings and pongs, where the tests
// expect 0.
struct Seen {
    Seen(Event::Kind k, int c = 0, QByteArray b = {}) : kind(k), code(c), bytes(std::move(b)) {}
    Event::Kind kind;
    int code;
    QByteArray bytes; // message, control payload, or close reason
};

// How the reader gets its bytes: reads into its buffers, or whole pieces it takes.
enum class Source { Reads, Pieces };

// Feeds `wire` to a reader through reads (or pieces) of at most `chunk` bytes and collects every event
// until the bytes run out or the reader fails.
std::vector<Seen> readAll(FrameReader::Role role, const QByteArray& wire, qint64 chunk = 1 << 20,
                          qint64 cap = 1 << 20, std::function<bool(qint64)> admit = {},
                          Source source = Source::Reads) {
    FrameReader reader(role, cap);
    if (admit) reader.setAdmit(std::move(admit));
    qsizetype at = 0;
    // Gives the smallest of what the reader has room for, what `chunk` allows and what is left.
    // With chunk 1 each call yields a single byte, so a frame is cut at every position. -1 reports
    // that the bytes have run out.
    const FrameReader::Read read = [&](char* dst, qint64 max) -> qint64 {
        const qint64 n = std::min<qint64>({max, chunk, wire.size() - at});
        if (n == 0) return -1;
        std::memcpy(dst, wire.constData() + at, size_t(n));
        at += n;
        return n;
    };
    // The piece source has no limit from the reader, only `chunk`. The end is told through the
    // flag, together with an empty piece.
    const FrameReader::Take take = [&](bool* ended) -> QByteArray {
        const qint64 n = std::min<qint64>(chunk, wire.size() - at);
        *ended = n == 0;
        const QByteArray piece = wire.mid(at, n);
        at += n;
        return piece;
    };
    std::vector<Seen> seen;
    for (;;) {
        // The type of the callable picks the overload of next(), so both ways of feeding run
        // through the same loop and must give the same events.
        const Event e = source == Source::Reads ? reader.next(read) : reader.next(take);
        if (e.kind == Event::None || e.kind == Event::Ended) break;
        Seen s{e.kind, e.code, {}};
        // The event carries only its kind, code and reason; the bytes of a message or control
        // frame stay in the reader and are copied out here, before next() is called again.
        if (e.kind == Event::Message) s.bytes = reader.message();
        if (e.kind == Event::Ping || e.kind == Event::Pong) s.bytes = reader.control();
        if (e.kind == Event::Close) s.bytes = e.reason.toUtf8();
        seen.push_back(s);
        // Failed and Close are recorded before the loop stops, while None and Ended above are
        // dropped. An empty result therefore means that the bytes ended without completing
        // anything.
        if (e.kind == Event::Failed || e.kind == Event::Close) break;
    }
    return seen;
}

// Bytes run 3, 10, 17 and so on, cut to eight bits. As 7 is odd, 256 neighbouring bytes are all
// different, so a lost, doubled or shifted byte shows up in a comparison.
QByteArray pattern(qsizetype n) {
    QByteArray b(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        b[i] = char(i * 7 + 3);
    return b;
}

TEST(WsFrameTest, HeaderLengthsAtTheirEdges) {
    struct Case {
        qsizetype length;
        qsizetype headerBytes; // unmasked
    };
    // Lengths up to 125 fit in the second header byte, up to 65535 they take two more bytes, and
    // beyond that eight more: 2, 4 or 10 bytes. A mask key adds 4, so a masked payload of 126
    // bytes makes 4 + 4 + 126 = 134 on the wire.
    for (const Case c : {Case{0, 2}, Case{125, 2}, Case{126, 4}, Case{65535, 4}, Case{65536, 10}}) {
        for (const bool masked : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.length << (masked ? " masked" : " unmasked"));
            const QByteArray payload = pattern(c.length);
            const QByteArray wire = frame(true, kBinary, payload, masked);
            EXPECT_EQ(wire.size(), c.headerBytes + (masked ? 4 : 0) + c.length);
            // headerSize must agree with what writeHeader really wrote, because buffers are sized
            // before any header exists.
            EXPECT_EQ(headerSize(quint64(c.length), masked), c.headerBytes + (masked ? 4 : 0));
            const auto role = masked ? FrameReader::Role::Server : FrameReader::Role::Client;
            // Whole, and one byte per read (every header and payload boundary cut at every point).
            for (const qint64 chunk : {qint64(1) << 20, qint64(1)}) {
                // One read per byte would mean over 65000 reads for the two largest payloads, so
                // only the lengths up to 126 are fed that way.
                if (chunk == 1 && c.length > 126) continue;
                const auto seen = readAll(role, wire, chunk);
                ASSERT_EQ(seen.size(), 1u);
                EXPECT_EQ(seen[0].kind, Event::Message);
                EXPECT_EQ(seen[0].bytes, payload);
            }
        }
    }
}

TEST(WsFrameTest, ReaderRules) {
    using Role = FrameReader::Role;
    // Six bytes: g, r, C3 BC, C3 9F. The fragments below are cut after bytes 3 and 5, so both
    // two-byte characters are split between frames.
    const QByteArray text = QByteArray("gr\xC3\xBC\xC3\x9F"); // "grüß"
    // `expected` is the complete list of events in order, so an extra event fails a case as much
    // as a missing one. `cap` stands last so that most rows can leave it out.
    struct Case {
        const char* name;
        Role role;
        QByteArray wire;
        std::vector<Seen> expected;
        qint64 cap = 1 << 20;
    };
    // The codes tell the kinds of failure apart: 1002 for a broken framing rule, 1007 for text
    // that is not UTF-8, 1009 for a message over the cap. The cap counts the joined message and
    // not the single frame: 6 + 4 = 10 bytes pass a cap of 10, 6 + 5 = 11 fail. 1005 is what the
    // reader reports for a close without a code, yet the same number inside a close payload is
    // refused.
    const std::vector<Case> cases = {
        {"server takes masked frames",
         Role::Server,
         frame(true, kText, "hi", true),
         {{Event::Message, 0, "hi"}}},
        {"server refuses unmasked frames",
         Role::Server,
         frame(true, kPing, "x", false),
         {{Event::Failed, 1002}}},
        {"client refuses masked frames",
         Role::Client,
         frame(true, kBinary, "x", true),
         {{Event::Failed, 1002}}},
        {"fragments with control frames between them",
         Role::Server,
         // The text is cut inside "ü": valid only once the fragments are joined.
         frame(false, kText, text.left(3), true) + frame(true, kPing, "p1", true) +
             frame(false, kContinuation, text.mid(3, 2), true) + frame(true, kPong, "", true) +
             frame(true, kContinuation, text.mid(5), true),
         {{Event::Ping, 0, "p1"}, {Event::Pong, 0, ""}, {Event::Message, 0, text}}},
        {"reserved bit", Role::Client, frame(true, kBinary, "x", false, 0x40), {{Event::Failed, 1002}}},
        {"unknown data opcode", Role::Client, frame(true, 0x3, "x", false), {{Event::Failed, 1002}}},
        {"unknown control opcode", Role::Client, frame(true, 0xB, "", false), {{Event::Failed, 1002}}},
        {"continuation without a message",
         Role::Client,
         frame(true, kContinuation, "x", false),
         {{Event::Failed, 1002}}},
        {"new message inside a fragmented one",
         Role::Client,
         frame(false, kText, "a", false) + frame(true, kText, "b", false),
         {{Event::Failed, 1002}}},
        {"fragmented control frame", Role::Client, frame(false, kPing, "", false), {{Event::Failed, 1002}}},
        {"control frame over 125 bytes",
         Role::Client,
         frame(true, kPing, pattern(126), false),
         {{Event::Failed, 1002}}},
        {"text not UTF-8 across fragments",
         Role::Server,
         frame(false, kText, "a\xC3", true) + frame(true, kContinuation, "A", true),
         {{Event::Failed, 1007}}},
        {"text with a surrogate",
         Role::Client,
         frame(true, kText, "\xED\xA0\x80", false),
         {{Event::Failed, 1007}}},
        {"message at the cap",
         Role::Client,
         frame(false, kBinary, pattern(6), false) + frame(true, kContinuation, pattern(4), false),
         {{Event::Message, 0, pattern(6) + pattern(4)}},
         10},
        {"message over the cap",
         Role::Client,
         frame(false, kBinary, pattern(6), false) + frame(true, kContinuation, pattern(5), false),
         {{Event::Failed, 1009}},
         10},
        {"close with a reason",
         Role::Server,
         frame(true, kClose, closePayload(4001, "replaced"), true),
         {{Event::Close, 4001, "replaced"}}},
        {"close without a code", Role::Server, frame(true, kClose, "", true), {{Event::Close, 1005, ""}}},
        {"close of one byte", Role::Client, frame(true, kClose, "\x03", false), {{Event::Failed, 1002}}},
        {"close with a reserved code",
         Role::Client,
         frame(true, kClose, closePayload(1005), false),
         {{Event::Failed, 1002}}},
        {"close reason not UTF-8",
         Role::Client,
         frame(true, kClose, closePayload(1000) + "\xFF", false),
         {{Event::Failed, 1007}}},
        {"nothing is read after a close",
         Role::Client,
         frame(true, kClose, closePayload(1000), false) + frame(true, kText, "late", false),
         {{Event::Close, 1000, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case runs four times, whole and byte by byte, through reads and through pieces.
        // How the bytes arrive must not change the events.
        for (const auto& [chunk, source] : {std::pair{qint64(1) << 20, Source::Reads},
                                            {qint64(1), Source::Reads},
                                            {qint64(1) << 20, Source::Pieces},
                                            {qint64(1), Source::Pieces}}) {
            SCOPED_TRACE(testing::Message()
                         << "chunk " << chunk << (source == Source::Pieces ? " pieces" : ""));
            const auto seen = readAll(c.role, c.wire, chunk, c.cap, {}, source);
            // ASSERT leaves the test here when the counts differ, which keeps the index into
            // `expected` below in range.
            ASSERT_EQ(seen.size(), c.expected.size());
            for (size_t i = 0; i < seen.size(); ++i) {
                EXPECT_EQ(seen[i].kind, c.expected[i].kind) << i;
                EXPECT_EQ(seen[i].code, c.expected[i].code) << i;
                if (seen[i].kind != Event::Failed) {
                    EXPECT_EQ(seen[i].bytes, c.expected[i].bytes) << i;
                }
            }
        }
    }
}

TEST(WsFrameTest, AdmitRefusesFramesOverTheOwnersBound) {
    qint64 asked = 0;
    const auto seen =
        readAll(FrameReader::Role::Server,
                frame(false, kBinary, pattern(100), true) + frame(true, kContinuation, pattern(100), true),
                1 << 20, 1 << 20, [&](qint64 n) {
                    // The sum runs over all calls: 100 for the first frame is admitted, 200 with
                    // the second is over 150 and refused. The message cap of 1 << 20 is far away,
                    // so the failure carries 1008 and not 1009. The first fragment alone yields no
                    // event, hence the single entry.
                    asked += n;
                    return asked <= 150;
                });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, Event::Failed);
    EXPECT_EQ(seen[0].code, 1008);
}

TEST(WsFrameTest, MaskingMatchesTheBytewiseDefinition) {
    auto* random = QRandomGenerator::global();
    // Sizes just below, at and just above 16 and 64 lie where masking done in blocks would hand
    // over to its tail; 0 covers the empty payload.
    for (qsizetype n : {0, 1, 3, 15, 16, 17, 63, 64, 65, 200, 4099}) {
        QByteArray src(n, Qt::Uninitialized);
        random->fillRange(reinterpret_cast<quint32*>(src.data()), n / 4);
        // The key repeats every four bytes, so positions 0 to 3 cover every way a run can start
        // within it. At position 3 the first byte takes kKey[3] and the second wraps to kKey[0].
        for (quint64 position = 0; position < 4; ++position) {
            QByteArray expected = src;
            for (qsizetype i = 0; i < n; ++i)
                expected[i] = char(src[i] ^ kKey[(position + quint64(i)) & 3]);
            QByteArray out(n, Qt::Uninitialized);
            applyMask(out.data(), src.constData(), n, kKey, position);
            EXPECT_EQ(out, expected) << n << " at " << position;
            // Writing over the source has to give the same result as writing elsewhere, since
            // frame() masks that way. The copy leaves `src` as it was for the next position.
            QByteArray inPlace = src;
            applyMask(inPlace.data(), inPlace.constData(), n, kKey, position);
            EXPECT_EQ(inPlace, expected) << n << " in place at " << position;
        }
    }
}

TEST(WsFrameTest, WrittenFramesReadBackAndTextIsCutBetweenCharacters) {
    const QByteArray text = QString::fromUtf8("äöü€😀 and some ASCII").toUtf8();
    // The emoji takes four bytes, so with fragment sizes 1 to 3 the piece holding it has to be
    // longer than asked: the size gives way to keeping a character whole.
    for (const qsizetype fragment : {0, 1, 2, 3, 5, 1000}) {
        SCOPED_TRACE(fragment);
        const auto lengths = fragmentLengths(kText, text.constData(), text.size(), fragment);
        qsizetype at = 0;
        for (const qsizetype len : lengths) {
            EXPECT_TRUE(isValidUtf8(QByteArrayView(text).sliced(at, len))) << at;
            at += len;
        }
        // Together with the check of each piece, this shows that the lengths cover the text
        // without a gap or a remainder.
        EXPECT_EQ(at, text.size());
        for (const bool masked : {false, true}) {
            // framedSize must be given the same lengths and masking as writeFrames, which fills
            // this uninitialized buffer and is not told its size.
            QByteArray wire(framedSize(lengths, masked), Qt::Uninitialized);
            quint32 key = 0x01020304;
            // Each call returns another key, so the reader has to unmask by the key in each header
            // and not by the first one it met. A null function asks for unmasked frames.
            writeFrames(wire.data(), kText, text.constData(), lengths,
                        masked ? std::function<quint32()>([&] { return key++; }) : nullptr);
            const auto seen =
                readAll(masked ? FrameReader::Role::Server : FrameReader::Role::Client, wire, 1 << 20);
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].bytes, text);
        }
    }
}

TEST(WsFrameTest, MessageWrittenFromTwoPartsReadsBackWhole) {
    const QByteArray message = pattern(300);
    // Cuts at 0 and 300 leave one part empty. With cut 16 and fragment 7 the third frame holds
    // bytes 14 to 20, two from the head and five from the body, so its mask has to run on from one
    // part into the other.
    for (const qsizetype cut : {0, 1, 16, 150, 299, 300}) {
        const QByteArrayView head = QByteArrayView(message).first(cut);
        const QByteArrayView body = QByteArrayView(message).sliced(cut);
        for (const qsizetype fragment : {0, 7, 16, 1000}) {
            for (const bool masked : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << "cut " << cut << " fragment " << fragment << " masked " << masked);
                // Binary data may be cut anywhere, so the lengths follow from the size alone and
                // no data pointer is needed.
                const auto lengths = fragmentLengths(kBinary, nullptr, message.size(), fragment);
                QByteArray wire(framedSize(lengths, masked), Qt::Uninitialized);
                quint32 key = 0x0A0B0C0D;
                // Adding 0x01010101 changes the key between calls, so a frame masked with its
                // neighbour's key would not read back.
                writeFrames(wire.data(), kBinary, head, body, lengths,
                            masked ? std::function<quint32()>([&] { return key += 0x01010101; }) : nullptr);
                const auto seen =
                    readAll(masked ? FrameReader::Role::Server : FrameReader::Role::Client, wire, 1 << 20);
                ASSERT_EQ(seen.size(), 1u);
                EXPECT_EQ(seen[0].kind, Event::Message);
                EXPECT_EQ(seen[0].bytes, message);
            }
        }
    }
}

// A message framed where its last part is written (a data frame sealed on a worker) is the very frame
// the socket would write for the same message and key, at each length form of the header, and the part
// comes back out of it unchanged.
TEST(WsFrameTest, AnEnvelopedMessageIsTheSocketsOwnFrame) {
    // A relay message's head is the recipient (16 bytes); an odd one shifts the mask over the part.
    for (const QByteArray& head : {pattern(16).toUpper(), pattern(3)})
        for (const qsizetype size : {0, 1, 109, 110, 65519, 65520, 262184}) {
            // With the 16-byte head, sizes 109 and 110 make payloads of 125 and 126, and 65519 and
            // 65520 make 65535 and 65536: the two steps between header forms. After the 3-byte
            // head the part starts at the fourth key byte instead of the first.
            SCOPED_TRACE(testing::Message() << "head " << head.size() << " size " << size);
            const QByteArray part = pattern(size);
            const quint32 key = 0x9A3C5E71u + quint32(size);
            // The envelope is made from the head, the size and the key, before any byte of the
            // part is needed. The size has to be known by then because the header states the total
            // length.
            const Envelope envelope = binaryEnvelope(head, size, key);

            QByteArray enveloped(envelope.frameSize(size), Qt::Uninitialized);
            // The part goes in plain, behind the room for envelope.head, and close() then finishes
            // the frame in the same buffer. The copy must come first, as close() works on the
            // bytes it finds there.
            std::memcpy(enveloped.data() + envelope.head.size(), part.constData(), size_t(size));
            envelope.close(enveloped.data(), size);

            // Fragment size 0 asks for a single frame, the only form that can equal an envelope,
            // which has one header and one key.
            const auto lengths = fragmentLengths(kBinary, nullptr, head.size() + size, 0);
            QByteArray expected(framedSize(lengths, true), Qt::Uninitialized);
            writeFrames(expected.data(), kBinary, head, part, lengths, [key] { return key; });
            EXPECT_EQ(enveloped, expected);
            EXPECT_EQ(envelope.openPart(enveloped), part);
            const auto seen = readAll(FrameReader::Role::Server, enveloped, 1 << 20);
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].bytes, head + part);
        }
}

TEST(WsFrameTest, ALargeMessageInsideAPieceIsTakenWithoutACopy) {
    // Messages as a client receives them: two large ones that lie inside the first piece, a small
    // one, a large one cut by the end of that piece, a fragmented one, then a large one in the last.
    const QByteArray a = pattern(20 * 1024), b = pattern(17 * 1024).toLower(), small = pattern(100);
    const QByteArray spanning = pattern(30 * 1024).toUpper(), c = pattern(40 * 1024);
    const QByteArray wire =
        frame(true, kBinary, a, false) + frame(true, kBinary, b, false) + frame(true, kBinary, small, false) +
        frame(true, kBinary, spanning, false) + frame(false, kBinary, c.left(20 * 1024), false) +
        frame(true, kContinuation, c.mid(20 * 1024), false) + frame(true, kBinary, a, false);
    // Ends the first piece 1000 bytes into the payload of `spanning`; the other 29720 bytes of it
    // open the second piece.
    const qsizetype firstEnd = wire.indexOf(spanning) + 1000;
    std::vector<QByteArray> pieces = {wire.left(firstEnd), wire.sliced(firstEnd)};
    // These copies share their buffers with `pieces`, whose entries are moved away below. They
    // keep the memory alive, so its addresses stay valid for the comparison at the end.
    const std::vector<QByteArray> given = pieces; // the pieces as handed over, to find the messages in

    FrameReader reader(FrameReader::Role::Client, 1 << 20);
    size_t next = 0;
    const FrameReader::Take take = [&](bool* ended) -> QByteArray {
        *ended = next == pieces.size();
        // Moves the piece out, so that `pieces` keeps no reference to a buffer the reader has
        // taken.
        return *ended ? QByteArray() : std::move(pieces[next++]);
    };
    std::vector<QByteArray> got;
    for (Event e = reader.next(take); e.kind == Event::Message; e = reader.next(take)) {
        got.push_back(reader.message());
        // Whoever writes into what it got changes nothing else: not the messages it got before or the
        // one it gets next from the same piece.
        if (got.size() == 1) got.back().data()[0] = 'X';
    }
    ASSERT_EQ(got.size(), 6u);
    // The written X stays in the first message, while b, cut from the same piece, must come out
    // unchanged.
    EXPECT_EQ(got[0], QByteArray("X") + a.sliced(1));
    EXPECT_EQ(got[1], b);
    EXPECT_EQ(got[2], small);
    EXPECT_EQ(got[3], spanning);
    EXPECT_EQ(got[4], c);
    EXPECT_EQ(got[5], a);

    // Compares addresses, not contents: a message lying wholly within a piece's buffer was handed
    // out without a copy.
    const auto inside = [](const QByteArray& message, const QByteArray& piece) {
        return message.constData() >= piece.constData() &&
               message.constData() + message.size() <= piece.constData() + piece.size();
    };
    // The first message is left out here, because writing into it may have given it a buffer of
    // its own.
    EXPECT_TRUE(inside(got[1], given[0]));
    EXPECT_TRUE(inside(got[5], given[1]));
    EXPECT_FALSE(inside(got[2], given[0])); // small: copied, so it keeps no piece alive
    // Neither piece holds this message whole, so it had to be put together in a buffer of its own.
    EXPECT_FALSE(inside(got[3], given[0]) || inside(got[3], given[1]));
}

TEST(WsFrameTest, Utf8Validation) {
    struct Case {
        QByteArray bytes;
        bool valid;
    };
    // F4 8F BF BF is U+10FFFF, the last code point, and F4 90 80 80 lies just past it. C0 AF and
    // E0 80 AF are longer spellings of "/", which UTF-8 forbids; ED BF BF is a surrogate. The rest
    // are a continuation byte without a lead and characters broken off at the end, one of them
    // after eight ASCII bytes, so that a check that skips ASCII in words still has to look at the
    // tail.
    for (const Case& c :
         {Case{"", true}, Case{"plain ASCII text, longer than a word", true}, Case{"\xC3\xA9", true},
          Case{"\xF0\x9F\x98\x80", true}, Case{"\xF4\x8F\xBF\xBF", true}, Case{"\xC0\xAF", false},
          Case{"\xE0\x80\xAF", false}, Case{"\xED\xBF\xBF", false}, Case{"\xF4\x90\x80\x80", false},
          Case{"abcdefgh\xC3", false}, Case{"\x80", false}, Case{"\xE2\x82", false}}) {
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.bytes.toHex().toStdString();
    }
}

} // namespace
