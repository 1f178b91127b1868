/*
 * Checks the crypto layer in three steps: primitives against published vectors, then key
 * derivation against pinned values, then the sealed formats built from both. The format tests seal
 * with keys from one shared fixture, open the result, and then change one input at a time, such as
 * key, sender, recipient, header or version, expecting an empty optional. Some tests rebuild a
 * format by hand from the raw AEAD, which pins its byte layout and associated data. A split runs
 * through the whole interface: bad arguments to sealing or deriving throw ArgumentError, while bad
 * input to opening returns nothing. The last tests follow how pooled frame buffers are handed out,
 * held and reused.
 */
#include <set>

#include <gtest/gtest.h>

#include <QtEndian>

#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/hex.h"

using namespace zuvo;

namespace {

// QByteArray::fromHex skips characters that are not hex digits, so a typo in a literal gives a
// shorter or shifted value rather than an error here.
QByteArray unhex(const char* text) {
    return QByteArray::fromHex(text);
}

QByteArray filled(qsizetype n, char c) {
    return QByteArray(n, c);
}

// Two devices of one group and one transfer attempt between them.
struct Pair {
    QByteArray a = filled(16, 'A');
    QByteArray b = filled(16, 'B');
    // The third device is no party to the transfer. It stands in as a wrong sender or wrong
    // recipient when a frame sealed from a to b must not open.
    QByteArray c = filled(16, 'C');
    GroupKeys keys = GroupKeys::derive(
        QByteArray::fromHex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0"));
    QByteArray transferId = filled(16, char(0xaa));
    // Members are initialised in declaration order, so keys and transferId must stay above this
    // line, which reads both.
    QByteArray xfer = keys.xferKey(transferId);
};

// A control frame around an arbitrary plaintext, built with the same primitive the real form uses.
QByteArray rawControl(const Pair& p, const QByteArray& plaintext) {
    // The layout is one type byte, a 12-byte nonce, then ciphertext and a 16-byte tag. The
    // associated data is the type byte, sender and recipient, 1 + 16 + 16 = 33 bytes, and must
    // match what openControl rebuilds or no frame made here would open. Going around sealControl
    // is needed because it throws on messages that are not JSON objects.
    const QByteArray nonce = filled(12, '\x07');
    QByteArray ad(1, '\x01');
    ad += p.a + p.b;
    return QByteArray(1, '\x01') + nonce + aeadSeal(p.keys.controlKey(), nonce, ad, plaintext);
}

} // namespace

// ---- Primitives against published vectors -------------------------------------------------------------

TEST(CryptoPrimitives, ChaCha20Poly1305MatchesRfc8439Section282) {
    const QByteArray key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const QByteArray nonce = unhex("070000004041424344454647");
    const QByteArray aad = unhex("50515253c0c1c2c3c4c5c6c7");
    const QByteArray plaintext =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip "
        "for the future, sunscreen would be it.";
    // The text is 114 bytes, so the first 114 bytes here are ciphertext and the last 16 are the
    // tag, 130 in all.
    const QByteArray expected = unhex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
                                      "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
                                      "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
                                      "3ff4def08e4b7a9de576d26586cec64b6116"
                                      "1ae10b594f09e26a7e902ecbd0600691");

    EXPECT_EQ(aeadSeal(key, nonce, aad, plaintext).toHex(), expected.toHex());
    EXPECT_EQ(aeadOpen(key, nonce, aad, expected), plaintext);

    // The in-place forms that the sealed frames use.
    QByteArray out(plaintext.size() + 16, Qt::Uninitialized);
    // The output pointer carries no length, so the caller must provide room for the plaintext plus
    // the 16-byte tag, as allocated above.
    aeadSealInto(Aead::chacha20Poly1305, key, nonce, aad, plaintext, out.data());
    EXPECT_EQ(out, expected);
    QByteArray back(plaintext.size(), Qt::Uninitialized);
    // Unlike aeadOpen, this form takes ciphertext and tag as separate views, so the sealed bytes
    // are split at 114. The output needs room for the plaintext alone.
    ASSERT_TRUE(aeadOpenInto(Aead::chacha20Poly1305, key, nonce, aad, expected.first(plaintext.size()),
                             expected.sliced(plaintext.size()), back.data()));
    EXPECT_EQ(back, plaintext);

    // Any change of tag, ciphertext or associated data fails, and the next good open still works.
    QByteArray badTag = expected;
    badTag[badTag.size() - 1] = char(badTag.back() ^ 1);
    EXPECT_EQ(aeadOpen(key, nonce, aad, badTag), std::nullopt);
    QByteArray badText = expected;
    badText[0] = char(badText[0] ^ 0x80);
    EXPECT_EQ(aeadOpen(key, nonce, aad, badText), std::nullopt);
    EXPECT_EQ(aeadOpen(key, nonce, aad.first(11), expected), std::nullopt);
    // Fifteen bytes cannot even hold the 16-byte tag, so the length has to be checked before the
    // tag is split off.
    EXPECT_EQ(aeadOpen(key, nonce, aad, expected.first(15)), std::nullopt);
    EXPECT_EQ(aeadOpen(key, nonce, aad, expected), plaintext);
}

TEST(CryptoPrimitives, HkdfMatchesRfc5869TestCase1) {
    // 42 bytes is more than one 32-byte SHA-256 block, so the expand step runs twice and keeps 10
    // bytes of the second block. A 32-byte output alone would not exercise that chaining.
    const QByteArray okm =
        hkdfSha256(filled(22, 0x0b), unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
    EXPECT_EQ(okm.toHex(),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // hkdf is the same function under the group salt.
    EXPECT_EQ(groupSalt(), QByteArrayView("tamz/r9"));
    EXPECT_EQ(hkdf(filled(22, 0x0b), "info", 32), hkdfSha256(filled(22, 0x0b), "tamz/r9", "info", 32));
}

TEST(CryptoPrimitives, HashesHmacAndAesGcmMatchPublishedVectors) {
    EXPECT_EQ(sha256("abc").toHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha1("abc").toHex(), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // RFC 4231 test case 2.
    EXPECT_EQ(hmacSha256("Jefe", "what do ya want for nothing?").toHex(),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

    // Feeding "a" and then "bc" must equal hashing "abc" at once: how the input is cut into pieces
    // has no effect on the digest.
    Sha256 hash;
    hash.add("a");
    hash.add("bc");
    EXPECT_EQ(hash.finish(), sha256("abc"));
    EXPECT_EQ(hash.finish(), sha256("")); // starts over after finish

    // AES-256-GCM, zero key and nonce (GCM specification test cases 13 and 14).
    const QByteArray zeroKey = filled(32, 0), zeroNonce = filled(12, 0);
    // With no plaintext the sealed output is the 16-byte tag alone. The next case adds one 16-byte
    // block, so its result is 16 bytes of ciphertext followed by 16 of tag.
    EXPECT_EQ(aesGcmSeal(zeroKey, zeroNonce, {}, {}).toHex(), "530f8afbc74536b9a963b4f1c4cb738b");
    const QByteArray sealed = aesGcmSeal(zeroKey, zeroNonce, {}, filled(16, 0));
    EXPECT_EQ(sealed.toHex(), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
    EXPECT_EQ(aesGcmOpen(zeroKey, zeroNonce, {}, sealed), filled(16, 0));
    EXPECT_EQ(aesGcmOpen(zeroKey, zeroNonce, "x", sealed), std::nullopt);
}

TEST(CryptoPrimitives, WrongKeyOrNonceSizesThrowOnSealAndFailOnOpen) {
    // Each call has just one wrong size, a 31-byte key or an 8-byte nonce, so each check is proved
    // on its own. The required sizes are 32 and 12.
    EXPECT_THROW(aeadSeal(filled(31, 1), filled(12, 0), {}, "x"), ArgumentError);
    EXPECT_THROW(aeadSeal(filled(32, 1), filled(8, 0), {}, "x"), ArgumentError);
    const QByteArray sealed = aeadSeal(filled(32, 1), filled(12, 0), {}, "x");
    // On the open side the same kind of mistake is reported like a failed tag, so callers have one
    // failure result to handle and no exception.
    EXPECT_EQ(aeadOpen(filled(16, 1), filled(12, 0), {}, sealed), std::nullopt);
    EXPECT_EQ(aeadOpen(filled(32, 1), filled(13, 0), {}, sealed), std::nullopt);
}

TEST(CryptoPrimitives, RandomBytes) {
    EXPECT_TRUE(randomBytes(0).isEmpty());
    const QByteArray a = randomBytes(32), b = randomBytes(32);
    EXPECT_EQ(a.size(), 32);
    // Two independent 32-byte draws match with a chance of 1 in 2^256, so this does not fail by
    // luck.
    EXPECT_NE(a, b);
    EXPECT_THROW(randomBytes(-1), ArgumentError);
}

// Nonces are handed out of blocks drawn ahead: across many blocks, and with sizes that do not divide a
// block, none repeats or overlaps another, and a size past a block still comes whole.
TEST(CryptoPrimitives, NonceBytesNeverRepeat) {
    std::set<QByteArray> seen;
    for (int i = 0; i < 3000; ++i) {
        // The sizes cycle through 12, 24 and 7, which add up to 43 bytes per round, so requests
        // keep landing at different offsets and run across block ends.
        const qsizetype n = i % 3 == 0 ? 12 : i % 3 == 1 ? 24 : 7;
        const QByteArray nonce = nonceBytes(n);
        ASSERT_EQ(nonce.size(), n);
        // The first 7 bytes are compared because 7 is the shortest size drawn, which lets all
        // sizes share one set. Among 3000 random 56-bit prefixes a chance match is about 6 in
        // 10^11, so a failed insert means that bytes were handed out twice.
        EXPECT_TRUE(seen.insert(nonce.first(7)).second) << "repeated at " << i;
    }
    EXPECT_EQ(nonceBytes(10'000).size(), 10'000);
    EXPECT_TRUE(nonceBytes(0).isEmpty());
}

// ---- Keys ---------------------------------------------------------------------------------------------

TEST(GroupKeys, DeriveRefusesSecretsOfOtherLengths) {
    for (int n : {0, 31, 33}) {
        // The try block is written out because the message is checked as well as the type. The
        // failure line is reached only when derive returns normally.
        try {
            GroupKeys::derive(filled(n, 1));
            ADD_FAILURE() << n << " bytes accepted";
        } catch (const ArgumentError& e) {
            EXPECT_EQ(e.message(), "G must be 32 bytes");
        }
    }
}

TEST(GroupKeys, DerivationIsFixedAndRepeatable) {
    // Pinned values: every device must derive the same keys from the same secret, for good.
    const Pair p;
    EXPECT_EQ(p.keys.groupId(), "47d9482ad0b920359df5af6eaf500437");
    EXPECT_EQ(p.keys.relayTokenText(), "buLIEEWldcHWnJwq4lk9Iz1hxsoJQx7uDK76fzJ0TRY");
    EXPECT_EQ(p.keys.controlKey().toHex(),
              "71f643e26f7b19c6bf4e2c0f93f46961aa797b9baadb09d2dc8ac5a4640a5639");
    EXPECT_EQ(p.keys.rosterKey().toHex(), "022b90d39fb484d0e38b51d90af08507bcba8120a7b4602fc46d5ae511ee6461");
    EXPECT_EQ(p.xfer.toHex(), "04663919786bf3fae41d9317708939f18fdb476f385572f74f1a8bbbf8dcdb4c");
    EXPECT_EQ(p.keys.secret(), unhex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0"));

    // secret() must return exactly what derive was given, since the group is rebuilt from it here.
    const GroupKeys again = GroupKeys::derive(p.keys.secret());
    EXPECT_EQ(again.groupId(), p.keys.groupId());
    EXPECT_EQ(again.controlKey(), p.keys.controlKey());
    EXPECT_EQ(again.xferKey(p.transferId), p.xfer);
    // The transfer id feeds the derivation, so another id under the same group gives another key.
    // It must be 16 bytes, and 15 throws instead of being padded.
    EXPECT_NE(again.xferKey(filled(16, 0)), p.xfer);
    EXPECT_THROW(again.xferKey(filled(15, 0)), ArgumentError);

    // A random secret checks the shape of the results rather than fixed values. 32 bytes are 256
    // bits, and at 6 bits per character that takes 43 characters once the padding is dropped.
    const GroupKeys other = GroupKeys::derive(randomBytes(32));
    EXPECT_TRUE(isHex32(other.groupId()));
    EXPECT_EQ(other.relayToken().size(), 32);
    EXPECT_EQ(other.relayTokenText().size(), 43);
    EXPECT_FALSE(other.relayTokenText().contains('='));
    EXPECT_EQ(base64UrlDecode(other.relayTokenText()), other.relayToken());
}

TEST(JoinKeys, DerivationIsFixedAndRepeatable) {
    // A join secret is 16 bytes, half the length of a group secret.
    const QByteArray secret = unhex("009e604a6e419cd6a010ed980eea3d8a");
    const JoinKeys keys = JoinKeys::derive(secret);
    EXPECT_EQ(keys.room(), "26c17428eb70fb89061345af897cc4d5");
    EXPECT_EQ(keys.key().toHex(), "0b3e4b2305d1988b3f5eeebd49aa394bfe098e89b63c018b33cd8b4fb40b14ed");
    EXPECT_EQ(JoinKeys::derive(secret).key(), keys.key());
}

TEST(Keys, TextFormsShowNoKeyMaterial) {
    const Pair p;
    const QString text = p.keys.toString();
    EXPECT_EQ(text, "GroupKeys(groupId: 47d9482ad0b920359df5af6eaf500437)");
    for (const QByteArray& secret :
         {p.keys.secret(), p.keys.relayToken(), p.keys.controlKey(), p.keys.rosterKey()}) {
        // A prefix is enough to catch a key printed in full or cut short from its start: 8 bytes
        // appear as 16 hex digits, and 8 base64 characters cover the first 6 bytes.
        EXPECT_FALSE(text.contains(hexEncode(secret.first(8))));
        EXPECT_FALSE(text.contains(base64Encode(secret).left(8)));
    }
    // The relay token has its own check because its text form is base64url, whose alphabet differs
    // from plain base64 in two characters.
    EXPECT_FALSE(text.contains(p.keys.relayTokenText().left(8)));

    const JoinKeys join = JoinKeys::derive(unhex("009e604a6e419cd6a010ed980eea3d8a"));
    EXPECT_EQ(join.toString(), "JoinKeys(room: 26c17428eb70fb89061345af897cc4d5)");
}

// ---- Control frames -----------------------------------------------------------------------------------

TEST(ControlFrame, RoundTripAndLayout) {
    const Pair p;
    const Json message = {{"type", "offer"}, {"id", "x"}, {"n", 3}};
    const QByteArray frame = sealControl(p.keys.controlKey(), p.a, p.b, message);
    const std::string text = message.dump();
    // 13 is the type byte plus the 12-byte nonce, and 16 is the tag. The ciphertext is as long as
    // the dumped JSON, so the length of a message is visible from its frame.
    EXPECT_EQ(frame.size(), 13 + qsizetype(text.size()) + 16);
    EXPECT_EQ(frame[0], '\x01');
    EXPECT_EQ(openControl(p.keys.controlKey(), p.a, p.b, frame), message);
    // Fresh nonce per frame.
    EXPECT_NE(sealControl(p.keys.controlKey(), p.a, p.b, message).mid(1, 12), frame.mid(1, 12));
    // Member order is kept.
    EXPECT_EQ(openControl(p.keys.controlKey(), p.a, p.b, frame)->dump(), text);
}

TEST(ControlFrame, OpensOnlyForTheRightSenderRecipientAndKey) {
    const Pair p;
    const QByteArray frame = sealControl(p.keys.controlKey(), p.a, p.b, Json{{"t", 1}});
    EXPECT_EQ(openControl(p.keys.controlKey(), p.a, p.c, frame), std::nullopt); // other recipient
    EXPECT_EQ(openControl(p.keys.controlKey(), p.c, p.b, frame), std::nullopt); // relabelled sender
    EXPECT_EQ(openControl(p.keys.controlKey(), p.b, p.a, frame), std::nullopt); // reflected back
    EXPECT_EQ(openControl(p.keys.rosterKey(), p.a, p.b, frame), std::nullopt);
    // A device id of the wrong length makes opening fail quietly, while the same mistake in
    // sealControl throws.
    EXPECT_EQ(openControl(p.keys.controlKey(), p.a.first(15), p.b, frame), std::nullopt);
    // Flipping one bit in each byte after the type covers nonce, ciphertext and tag in turn. The
    // type byte has its own test below.
    for (qsizetype i = 1; i < frame.size(); ++i) {
        QByteArray bad = frame;
        bad[i] = char(bad[i] ^ 0x01);
        EXPECT_EQ(openControl(p.keys.controlKey(), p.a, p.b, bad), std::nullopt) << "byte " << i;
    }
}

TEST(ControlFrame, OpensOnlyToJsonObjects) {
    const Pair p;
    struct Case {
        QByteArray plaintext;
        bool opens;
    };
    const Case cases[] = {
        {"", false},                   // 29-byte frame: decrypts, but empty text is not JSON
        {"[1,2]", false},              // array
        {"42", false},                 // number
        {"\"text\"", false},           // string
        {"{\"a\":1", false},           // truncated
        {"{\"a\":\"\xff\"}", false},   // not UTF-8
        {"{\"a\":1} x", false},        // trailing garbage
        {"{\"a\":1}", true},           //
        {"{\"a\":\"\xc3\xa9\"}", true} // UTF-8 text
    };
    for (const Case& c : cases) {
        const QByteArray frame = rawControl(p, c.plaintext);
        EXPECT_EQ(openControl(p.keys.controlKey(), p.a, p.b, frame).has_value(), c.opens)
            << c.plaintext.data();
    }
    // The empty case is opened again with the bare primitive to show where it is refused. The
    // smallest frame is 1 + 12 + 16 = 29 bytes and its tag verifies, so openControl must be
    // turning it down at the JSON step.
    const QByteArray empty = rawControl(p, "");
    ASSERT_EQ(empty.size(), 29);
    EXPECT_TRUE(
        aeadOpen(p.keys.controlKey(), empty.mid(1, 12), QByteArray(1, '\x01') + p.a + p.b, empty.mid(13))
            .has_value());
}

TEST(ControlFrame, ShortOrWrongTypeFramesAreRefused) {
    const Pair p;
    // 28 bytes is one less than the smallest possible frame.
    EXPECT_EQ(openControl(p.keys.controlKey(), p.a, p.b, rawControl(p, "").first(28)), std::nullopt);
    QByteArray asData = rawControl(p, "{}");
    asData[0] = '\x02';
    EXPECT_EQ(openControl(p.keys.controlKey(), p.a, p.b, asData), std::nullopt);
    EXPECT_EQ(openControl(p.keys.controlKey(), p.a, p.b, QByteArray()), std::nullopt);
    EXPECT_THROW(sealControl(p.keys.controlKey(), p.a, p.b, Json::array({1})), ArgumentError);
    EXPECT_THROW(sealControl(p.keys.controlKey(), p.a.first(15), p.b, Json::object()), ArgumentError);
}

// ---- Data frames --------------------------------------------------------------------------------------

TEST(DataFrame, RoundTripAndLayout) {
    const Pair p;
    // The sizes include both ends of the range used here, an empty chunk and a full one of
    // kChunkSize.
    for (qsizetype n : {qsizetype(0), qsizetype(1), qsizetype(1000), kChunkSize}) {
        const QByteArray chunk = randomBytes(n);
        const QByteArray frame = sealChunk(p.xfer, p.a, p.b, p.transferId, 7, 9, false, chunk);
        ASSERT_EQ(frame.size(), 24 + n + 16);
        // The 24 header bytes are type (1), transfer id (16), file (2), chunk (4) and flags (1),
        // with the numbers big-endian. File 7 becomes 0007 and chunk 9 becomes 00000009.
        EXPECT_EQ(frame.first(24).toHex(), "02" + p.transferId.toHex() + "0007" + "00000009" + "00");
        const auto header = parseDataHeader(frame);
        ASSERT_TRUE(header);
        EXPECT_EQ(*header, (DataHeader{p.transferId, 7, 9, 0}));
        EXPECT_EQ(header->id(), hexEncode(p.transferId));
        EXPECT_EQ(openChunk(p.xfer, p.a, p.b, *header, frame), chunk);
        // Same chunk, same attempt: same key and nonce, same frame.
        EXPECT_EQ(sealChunk(p.xfer, p.a, p.b, p.transferId, 7, 9, false, chunk), frame);
    }
    // File fills the first two bytes, chunk the next four, and six zero bytes follow, so two
    // different pairs cannot share a nonce under one transfer key. An AEAD needs this: one key and
    // nonce must not seal two different plaintexts, so changed contents call for a new transfer id
    // and with it a new key.
    EXPECT_EQ(dataNonce(0x0102, 0x03040506).toHex(), "010203040506000000000000");
}

TEST(DataFrame, ExtremeIndicesSurvive) {
    const Pair p;
    // These are the largest values that fit in 16 and 32 bits. A signed or narrower step anywhere
    // on the way would change them. The true argument shows up as flags value 1.
    const QByteArray frame = sealChunk(p.xfer, p.a, p.b, p.transferId, 65535, 4294967295u, true, "tail");
    const auto header = parseDataHeader(frame);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->file, 65535);
    EXPECT_EQ(header->chunk, 4294967295u);
    EXPECT_EQ(header->flags, 1);
    EXPECT_EQ(openChunk(p.xfer, p.a, p.b, *header, frame), QByteArray("tail"));
}

TEST(DataFrame, BoundaryLengthsAndType) {
    const Pair p;
    const QByteArray empty = sealChunk(p.xfer, p.a, p.b, p.transferId, 0, 0, true, {});
    ASSERT_EQ(empty.size(), 40);
    const auto header = parseDataHeader(empty);
    ASSERT_TRUE(header);
    // An empty chunk opens to a present but empty array, which is not the same as std::nullopt.
    // Callers must test the optional, not the size, to detect failure.
    EXPECT_EQ(openChunk(p.xfer, p.a, p.b, *header, empty), QByteArray());
    EXPECT_EQ(parseDataHeader(empty.first(39)), std::nullopt);
    // The header came from the whole frame, so openChunk has to check the length of the frame it
    // is given and cannot rely on the earlier parse.
    EXPECT_EQ(openChunk(p.xfer, p.a, p.b, *header, empty.first(39)), std::nullopt);
    QByteArray asControl = empty;
    asControl[0] = '\x01';
    EXPECT_EQ(parseDataHeader(asControl), std::nullopt);
}

TEST(DataFrame, AnyChangedHeaderByteStillParsesButDoesNotOpen) {
    const Pair p;
    const QByteArray frame = sealChunk(p.xfer, p.a, p.b, p.transferId, 3, 4, false, "chunk bytes");
    // Parsing checks the length and the type byte but authenticates nothing, so a changed id,
    // index or flag still comes back as a header. Its fields are proven only once openChunk
    // succeeds with them. Byte 0 is left out because changing the type stops the parse itself.
    for (qsizetype i = 1; i < kDataHeaderSize; ++i) {
        QByteArray bad = frame;
        bad[i] = char(bad[i] ^ 0x01);
        const auto header = parseDataHeader(bad);
        ASSERT_TRUE(header) << "byte " << i;
        EXPECT_EQ(openChunk(p.xfer, p.a, p.b, *header, bad), std::nullopt) << "byte " << i;
    }
    // A header that disagrees with the frame does not open it either.
    DataHeader wrong = *parseDataHeader(frame);
    wrong.flags = 1;
    EXPECT_EQ(openChunk(p.xfer, p.a, p.b, wrong, frame), std::nullopt);
}

TEST(DataFrame, OpensOnlyForTheRightSenderRecipientAndKey) {
    const Pair p;
    const QByteArray frame = sealChunk(p.xfer, p.a, p.b, p.transferId, 0, 0, true, "x");
    const DataHeader header = *parseDataHeader(frame);
    EXPECT_EQ(openChunk(p.xfer, p.a, p.c, header, frame), std::nullopt);
    EXPECT_EQ(openChunk(p.xfer, p.c, p.b, header, frame), std::nullopt);
    // This key comes from the same group but another transfer id, so frames of one attempt do not
    // open under the key of another.
    EXPECT_EQ(openChunk(p.keys.xferKey(filled(16, 0)), p.a, p.b, header, frame), std::nullopt);
    QByteArray badTag = frame;
    badTag[badTag.size() - 1] = char(badTag.back() ^ 1);
    EXPECT_EQ(openChunk(p.xfer, p.a, p.b, header, badTag), std::nullopt);
    EXPECT_THROW(sealChunk(p.xfer, p.a, p.b, filled(15, 0), 0, 0, true, "x"), ArgumentError);
}

TEST(DataFrame, OpenIntoReusesTheCallersBuffer) {
    const Pair p;
    QByteArray out;
    out.reserve(kChunkSize);
    // constData is used because it never detaches, so the address noted here is that of the
    // reserved buffer.
    const char* buffer = out.constData();
    // The sizes go full, small, empty and full again. Shrinking must therefore keep the capacity,
    // or the last round would have to allocate and the address check would fail.
    for (qsizetype n : {kChunkSize, qsizetype(10), qsizetype(0), kChunkSize}) {
        const QByteArray chunk = randomBytes(n);
        const QByteArray frame = sealChunk(p.xfer, p.a, p.b, p.transferId, 0, 1, false, chunk);
        ASSERT_TRUE(openChunkInto(p.xfer, p.a, p.b, *parseDataHeader(frame), frame, out));
        EXPECT_EQ(out, chunk);
        EXPECT_EQ(out.constData(), buffer);
    }
}

// ---- Roster blobs and join messages -------------------------------------------------------------------

TEST(RosterBlob, OpensOnlyWithItsVersion) {
    const Pair p;
    const Json roster = {{"devices", Json::array()}};
    // The version is passed as 64 bits but must fit in unsigned 32, so 0 and 4294967295 are the
    // two ends of the accepted range.
    for (std::int64_t version : {std::int64_t(0), std::int64_t(4), std::int64_t(4294967295LL)}) {
        const QByteArray blob = sealRoster(p.keys.rosterKey(), version, roster);
        EXPECT_EQ(openRoster(p.keys.rosterKey(), version, blob), roster) << version;
    }
    const QByteArray blob = sealRoster(p.keys.rosterKey(), 4, roster);
    EXPECT_EQ(openRoster(p.keys.rosterKey(), 5, blob), std::nullopt);
    EXPECT_EQ(openRoster(p.keys.controlKey(), 4, blob), std::nullopt);
    // A blob has a 12-byte nonce and a 16-byte tag at the least, so 27 bytes is one too few.
    EXPECT_EQ(openRoster(p.keys.rosterKey(), 4, blob.first(27)), std::nullopt);
    for (std::int64_t version : {std::int64_t(-1), std::int64_t(4294967296LL)}) {
        EXPECT_EQ(openRoster(p.keys.rosterKey(), version, blob), std::nullopt);
        EXPECT_THROW(sealRoster(p.keys.rosterKey(), version, roster), ArgumentError);
    }
    // The version is bound as 32 bits: 2^32 must not alias version 0.
    EXPECT_EQ(openRoster(p.keys.rosterKey(), 4294967296LL, sealRoster(p.keys.rosterKey(), 0, roster)),
              std::nullopt);

    // Layout: nonce, then ciphertext and tag under "zuvo/roster" and the version.
    QByteArray ad = "zuvo/roster";
    // The label is 11 characters, so growing to 15 leaves four bytes at offset 11 for the version.
    // Version 4 is written there as 00 00 00 04.
    ad.resize(15);
    qToBigEndian<quint32>(4, ad.data() + 11);
    EXPECT_EQ(aeadOpen(p.keys.rosterKey(), blob.first(12), ad, blob.sliced(12)),
              QByteArray::fromStdString(roster.dump()));
    // This blob carries a good tag for version 4, so the refusal comes from its contents: a roster
    // must be a JSON object, not an array.
    const QByteArray array = blob.first(12) + aeadSeal(p.keys.rosterKey(), blob.first(12), ad, "[]");
    EXPECT_EQ(openRoster(p.keys.rosterKey(), 4, array), std::nullopt);
}

TEST(JoinMessage, OpensOnlyUnderTheSendersRole) {
    const JoinKeys keys = JoinKeys::derive(randomBytes(16));
    const Json hello = {{"type", "hello"}};
    // The two roles are 1 and 2, so 3 - role names the other side. A message sent back to its own
    // sender, who opens with the other role, therefore fails.
    for (int role : {1, 2}) {
        const QByteArray message = sealJoin(keys.key(), role, hello);
        EXPECT_EQ(openJoin(keys.key(), role, message), hello);
        EXPECT_EQ(openJoin(keys.key(), 3 - role, message), std::nullopt);
        EXPECT_EQ(openJoin(keys.key(), 0, message), std::nullopt);
        EXPECT_EQ(openJoin(keys.key(), role, message.first(27)), std::nullopt);
    }
    EXPECT_EQ(openJoin(JoinKeys::derive(randomBytes(16)).key(), 1, sealJoin(keys.key(), 1, hello)),
              std::nullopt);
    QByteArray ad = "zuvo/join";
    // The role is one byte after the label in the associated data. The hand-built message below
    // pins this, along with the nonce coming first.
    ad += '\x01';
    const QByteArray nonce = randomBytes(12);
    EXPECT_EQ(openJoin(keys.key(), 1, nonce + aeadSeal(keys.key(), nonce, ad, "{\"ok\":true}")),
              (Json{{"ok", true}}));
    // A role outside 1 and 2 throws when sealing, whereas opening with role 0 above just returns
    // nothing.
    EXPECT_THROW(sealJoin(keys.key(), 3, hello), ArgumentError);
}

TEST(SealedForms, ArbitraryBytesNeverThrowOnOpen) {
    const Pair p;
    // Lengths from 0 to 79 pass the smallest size of each form: 28 for rosters and join messages,
    // 29 for control frames and 40 for data frames.
    for (qsizetype n = 0; n < 80; ++n) {
        for (char first : {'\x01', '\x02', '\x00'}) {
            QByteArray junk = randomBytes(n);
            // An empty array has no byte 0 to set. The forced first byte gets junk past the type
            // checks and on to decryption, which random bytes would rarely reach.
            if (n > 0) junk[0] = first;
            EXPECT_EQ(openControl(p.keys.controlKey(), p.a, p.b, junk), std::nullopt);
            EXPECT_EQ(openRoster(p.keys.rosterKey(), 1, junk), std::nullopt);
            EXPECT_EQ(openJoin(p.keys.controlKey(), 1, junk), std::nullopt);
            // This branch is entered for type 2 junk of 40 bytes or more, where the header parses
            // and the tag check has to refuse the frame.
            if (const auto header = parseDataHeader(junk)) {
                EXPECT_EQ(openChunk(p.xfer, p.a, p.b, *header, junk), std::nullopt);
            }
        }
    }
}

// ---- Frame pool ---------------------------------------------------------------------------------------

TEST(FramePool, HeldFramesAreDistinctAndStayIntact) {
    const Pair p;
    // The argument caps how many buffers the pool keeps. 20 is above the 16 frames held below, so
    // none of them falls back to a plain buffer.
    FramePool pool(20);
    std::vector<QByteArray> chunks, held; // what a sender keeps for resending
    for (std::uint32_t i = 0; i < 16; ++i) {
        chunks.push_back(randomBytes(kChunkSize));
        held.push_back(sealChunk(pool, p.xfer, p.a, p.b, p.transferId, 0, i, false, chunks.back()));
    }
    std::set<const char*> buffers;
    // Comparing addresses shows that no two held frames share storage. Reading them through
    // constData matters, as a detaching access would copy the frame and change its address.
    for (const QByteArray& frame : held)
        buffers.insert(frame.constData());
    EXPECT_EQ(buffers.size(), 16u);
    EXPECT_EQ(pool.kept(), 16);
    // A buffer is idle when no QByteArray outside the pool still refers to it. All 16 are held
    // here, so none may be reused.
    EXPECT_EQ(pool.idle(), 0);
    for (std::uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(openChunk(p.xfer, p.a, p.b, *parseDataHeader(held[i]), held[i]), chunks[i]) << i;

    // Chunks 3 and 7 are acknowledged: their buffers serve the next frames, the others stay untouched.
    const char* freed3 = held[3].constData();
    const char* freed7 = held[7].constData();
    // Assigning an empty array drops the last outside reference. That is all it takes to give a
    // buffer back, with no release call.
    held[3] = QByteArray();
    held[7] = QByteArray();
    EXPECT_EQ(pool.idle(), 2);
    const QByteArray next = sealChunk(pool, p.xfer, p.a, p.b, p.transferId, 1, 0, false, chunks[0]);
    const QByteArray last = sealChunk(pool, p.xfer, p.a, p.b, p.transferId, 1, 1, true, "short tail");
    // The addresses are compared as sets because the pool does not have to hand out the two free
    // buffers in a particular order.
    EXPECT_EQ((std::set<const char*>{next.constData(), last.constData()}), (std::set{freed3, freed7}));
    EXPECT_EQ(pool.kept(), 16);
    // The reused buffer last held a full chunk, while this frame is 24 + 10 + 16 = 50 bytes.
    // Opening it to exactly the short text shows that the frame size was reset and no old bytes
    // trail behind.
    EXPECT_EQ(openChunk(p.xfer, p.a, p.b, *parseDataHeader(last), last), QByteArray("short tail"));
    for (std::uint32_t i = 0; i < 16; ++i) {
        // These two entries are now empty arrays, so parseDataHeader would return nothing and
        // dereferencing it would be undefined.
        if (i == 3 || i == 7) continue;
        EXPECT_EQ(openChunk(p.xfer, p.a, p.b, *parseDataHeader(held[i]), held[i]), chunks[i]) << i;
    }
}

TEST(FramePool, FullPoolFallsBackToPlainBuffers) {
    const Pair p;
    // With room for two buffers and four frames held at once, frames 2 and 3 get storage the pool
    // does not keep. Sealing still succeeds, so a full pool costs allocations rather than frames.
    FramePool pool(2);
    std::vector<QByteArray> held;
    for (std::uint32_t i = 0; i < 4; ++i)
        held.push_back(sealChunk(pool, p.xfer, p.a, p.b, p.transferId, 0, i, false, filled(1000, char(i))));
    EXPECT_EQ(pool.kept(), 2);
    std::set<const char*> buffers;
    for (const QByteArray& frame : held)
        buffers.insert(frame.constData());
    EXPECT_EQ(buffers.size(), 4u);
    for (std::uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(openChunk(p.xfer, p.a, p.b, *parseDataHeader(held[i]), held[i]), filled(1000, char(i)));
    held.clear();
    // Dropping all four frames leaves two idle buffers, the pooled ones. The other two were freed
    // with their last holder.
    EXPECT_EQ(pool.idle(), 2);
}
