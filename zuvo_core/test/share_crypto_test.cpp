// Share-link keys and sealed forms: derivation checks, the owner blob, the manifest, chunks and the
// strict identifier text.

#include <gtest/gtest.h>

#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/share_crypto.h"

using namespace zuvo;
using Json = nlohmann::ordered_json;

namespace {

// Derives share keys from one fixed secret and identifier, seals data with them, then opens it
// again both unchanged and with one input altered. Input of the wrong length makes derivation
// throw ArgumentError, while anything that fails to open or decode comes back as an empty
// optional, so the two are checked differently. Exact sizes and HKDF labels are compared because
// links and blobs already handed out depend on them.
const QByteArray kShareSecret(32, 's');
// The last byte, ff, encodes as "_w". The identifier test needs that "_" to swap for "/" and that
// "w" at index 21.
const QByteArray kId = QByteArray::fromHex("00112233445566778899aabbccddeeff");

// An empty result means derivation succeeded; exceptions other than ArgumentError escape and fail
// the test.
QString derivationError(const QByteArray& secret, const QByteArray& id) {
    try {
        ShareKeys::derive(secret, id);
    } catch (const ArgumentError& e) {
        return e.message();
    }
    return {};
}

TEST(ShareKeysTest, DerivationChecksTheSecretFirst) {
    // Both lengths are wrong here, so the message shows which check runs first.
    EXPECT_EQ(derivationError(QByteArray(31, 's'), QByteArray(15, 'i')),
              QStringLiteral("S must be 32 bytes"));
    EXPECT_EQ(derivationError(kShareSecret, QByteArray(15, 'i')), QStringLiteral("shareId must be 16 bytes"));
    EXPECT_THROW(deriveShareOwnerKey(QByteArray(31, 'g')), ArgumentError);

    // The keys are HKDF outputs under the share salt, distinct per label.
    const ShareKeys keys = ShareKeys::derive(kShareSecret, kId);
    EXPECT_EQ(keys.manifestKey(), hkdfSha256(kShareSecret, "tamz/pelko/r9", "meta", 32));
    EXPECT_EQ(keys.dataKey(), hkdfSha256(kShareSecret, "tamz/pelko/r9", "data", 32));
    EXPECT_EQ(deriveShareOwnerKey(QByteArray(32, 'g')),
              hkdfSha256(QByteArray(32, 'g'), "tamz/r9", "ownkey", 32));
    EXPECT_EQ(keys.toString(), QStringLiteral("ShareKeys(id: ABEiM0RVZneImaq7zN3u_w)"));
}

TEST(ShareKeysTest, IdAndFragmentAreUnpaddedUrlText) {
    // 16 bytes are 128 bits, hence 22 characters, and 32 bytes are 256 bits, hence 43.
    for (int i = 0; i < 50; ++i) {
        const ShareKeys keys = ShareKeys::derive(randomBytes(32), randomBytes(16));
        EXPECT_EQ(keys.id().size(), 22);
        EXPECT_EQ(keys.fragment().size(), 43);
        const QString link = shareLink(QStringLiteral("https://relay.example/r"), keys);
        EXPECT_EQ(link, QStringLiteral("https://relay.example/r/s/") + keys.id() + QLatin1Char('#') +
                            keys.fragment());
        EXPECT_FALSE(link.contains(QLatin1Char('=')) || link.contains(QLatin1Char('+')));
        EXPECT_EQ(b64urlDecodeExact(keys.id()), keys.shareId());
    }
}

TEST(ShareKeysTest, OwnerBlobOpensOnlyWhole) {
    const QByteArray owner = deriveShareOwnerKey(QByteArray(32, 'g'));
    const QByteArray blob = sealOwnerBlob(owner, kId, kShareSecret);
    // The 32 secret bytes plus 28, the same 12 + 16 overhead as a sealed manifest.
    ASSERT_EQ(blob.size(), 60);
    EXPECT_EQ(openOwnerBlob(owner, kId, blob), kShareSecret);

    QByteArray otherId = kId;
    otherId[15] = 'x';
    QByteArray tampered = blob;
    // Flipping one bit keeps the length at 60, so the refusal must come from authentication.
    tampered[20] = char(tampered[20] ^ 1);
    const struct {
        const char* what;
        QByteArray key, id, blob;
    } cases[] = {
        {"59 bytes", owner, kId, blob.left(59)},
        {"61 bytes", owner, kId, blob + 'x'},
        {"other share", owner, otherId, blob},
        {"other group", deriveShareOwnerKey(QByteArray(32, 'h')), kId, blob},
        {"tampered", owner, kId, tampered},
    };
    for (const auto& c : cases)
        EXPECT_EQ(openOwnerBlob(c.key, c.id, c.blob), std::nullopt) << c.what;
}

TEST(ShareKeysTest, ManifestSealing) {
    const ShareKeys keys = ShareKeys::derive(kShareSecret, kId);
    const Json manifest = Json{{"v", 1}, {"files", Json::array()}};
    const QByteArray sealed = keys.sealManifest(manifest);
    EXPECT_EQ(sealed.size(), 12 + qsizetype(manifest.dump().size()) + 16);
    EXPECT_EQ(keys.openManifest(sealed), manifest);

    // One byte less than the 28 that nonce and tag take even around an empty text.
    EXPECT_EQ(keys.openManifestBytes(QByteArray(27, 'm')), std::nullopt);
    EXPECT_EQ(keys.openManifest(sealed.left(27)), std::nullopt);
    // The manifest key depends on the secret alone, so it is the identifier in the associated data
    // that refuses this.
    EXPECT_EQ(ShareKeys::derive(kShareSecret, QByteArray(16, 'o')).openManifest(sealed), std::nullopt);

    // JSON that is not an object opens as bytes only.
    const QByteArray array = keys.sealManifestBytes("[1,2]");
    EXPECT_EQ(keys.openManifest(array), std::nullopt);
    EXPECT_EQ(keys.openManifestBytes(array), QByteArray("[1,2]"));
}

TEST(ShareKeysTest, ChunksAreBoundToFileChunkAndLastFlag) {
    const ShareKeys keys = ShareKeys::derive(kShareSecret, kId);
    // Four bytes of file, four of chunk, both big-endian, then four zeros.
    EXPECT_EQ(shareChunkNonce(1, 2), QByteArray::fromHex("000000010000000200000000"));
    // 15 bytes of "zuvo/share/data", 16 of identifier, 8 of position and 1 for the last flag.
    EXPECT_EQ(keys.chunkAad(1, 2, true).size(), 40);
    // The nonce follows from the position and is not stored, so an empty chunk is just its tag.
    EXPECT_EQ(keys.sealChunk(0, 0, true, QByteArray()).size(), 16);

    const QByteArray plain(1000, 'p');
    const QByteArray sealed = keys.sealChunk(3, 4, false, plain);
    ASSERT_EQ(sealed.size(), 1016);
    const auto open = [&](std::uint32_t file, std::uint32_t chunk, bool last) {
        return aesGcmOpen(keys.dataKey(), shareChunkNonce(file, chunk), keys.chunkAad(file, chunk, last),
                          sealed);
    };
    EXPECT_EQ(open(3, 4, false), plain);
    // The nonce is the same for both flags; only the associated data differs, so a middle chunk
    // cannot pass as the end of a file.
    EXPECT_EQ(open(3, 4, true), std::nullopt);
    EXPECT_EQ(open(3, 5, false), std::nullopt);
    EXPECT_EQ(open(2, 4, false), std::nullopt);
}

TEST(ShareKeysTest, OnlyCanonicalIdentifiersDecode) {
    const QString canonical = b64urlEncode(kId);
    ASSERT_EQ(canonical.size(), 22);
    QString extraBits = canonical;
    extraBits[21] = QLatin1Char('x'); // "w" -> "x" sets a bit beyond the 16 bytes
    // Extra bits, "/", "+" and the space all keep 22 characters, so a length check alone would let
    // them through.
    const QString cases[] = {
        QString(),
        extraBits,
        canonical + QStringLiteral("=="),
        QString(canonical).replace(QLatin1Char('_'), QLatin1Char('/')),
        QStringLiteral("+") + canonical.mid(1),
        canonical.left(21),
        b64urlEncode(QByteArray(15, 'a')),
        b64urlEncode(QByteArray(17, 'a')),
        canonical.left(10) + QLatin1Char(' ') + canonical.mid(11),
    };
    EXPECT_EQ(b64urlDecodeExact(canonical), kId);
    for (const QString& text : cases)
        EXPECT_EQ(b64urlDecodeExact(text), std::nullopt) << text.toStdString();
}

} // namespace
