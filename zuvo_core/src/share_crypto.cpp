/*
 * Two sealing layouts run through this code. Manifests and owner blobs carry their own random
 * nonce in front, so they go through one shared seal and open pair. Chunks go out without a nonce,
 * because it is rebuilt from the file and chunk indexes. Each seal also authenticates a label and
 * the share identifier as associated data, so bytes moved to another share or another purpose do
 * not open. Keys come from HKDF, and ShareKeys::derive must run first, since it is what fills the
 * manifest and data keys.
 */
#include "zuvo_core/src/share_crypto.h"

#include <QtEndian>

#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/model.h"

namespace zuvo {

namespace {

constexpr char kShareSalt[] = "tamz/pelko/r9";
constexpr char kManifestInfo[] = "meta";
constexpr char kDataInfo[] = "data";
constexpr char kOwnerInfo[] = "ownkey";
constexpr char kOwnerAad[] = "zuvo/share/own";
constexpr char kManifestAad[] = "zuvo/share/meta";
constexpr char kDataAad[] = "zuvo/share/data";

// Measures up to the terminating zero and leaves it out, so the zero byte never enters a salt, an
// info string or associated data.
QByteArrayView label(const char* text) {
    return QByteArrayView(text, qsizetype(std::char_traits<char>::length(text)));
}

// The 9 spare bytes are room for what chunkAad appends: two 4-byte indexes and the 1-byte last
// flag.
QByteArray withId(const char* labelText, QByteArrayView shareId) {
    QByteArray aad;
    aad.reserve(label(labelText).size() + shareId.size() + 9);
    aad.append(label(labelText));
    aad.append(shareId);
    return aad;
}

// The byte order is fixed whatever the host uses: 258 becomes 00 00 01 02.
void appendU32(QByteArray& out, std::uint32_t value) {
    char bytes[4];
    qToBigEndian(value, bytes);
    out.append(bytes, 4);
}

// Nonce first, then ciphertext and tag, in one buffer of its final size.
QByteArray sealWithNonce(Aead aead, QByteArrayView key, QByteArrayView aad, QByteArrayView plaintext) {
    const QByteArray nonce = randomBytes(kNonceSize);
    QByteArray out(kNonceSize + plaintext.size() + kShareTagSize, Qt::Uninitialized);
    std::memcpy(out.data(), nonce.constData(), kNonceSize);
    aeadSealInto(aead, key, nonce, aad, plaintext, out.data() + kNonceSize);
    return out;
}

// Reads nonce, ciphertext and tag in place; none for anything that does not open.
std::optional<QByteArray> openWithNonce(Aead aead, QByteArrayView key, QByteArrayView aad,
                                        QByteArrayView data) {
    // Without this check the length below could go negative. Exactly nonce plus tag is accepted
    // and stands for an empty plaintext.
    if (data.size() < kNonceSize + kShareTagSize) return std::nullopt;
    const qsizetype n = data.size() - kNonceSize - kShareTagSize;
    QByteArray out(n, Qt::Uninitialized);
    if (!aeadOpenInto(aead, key, data.first(kNonceSize), aad, data.sliced(kNonceSize, n),
                      data.last(kShareTagSize), out.data()))
        return std::nullopt;
    return out;
}

} // namespace

QByteArrayView shareSalt() {
    return label(kShareSalt);
}

// The identifier does not enter the derivation, only the associated data. Two shares with one
// secret would therefore have the same data key and the same chunk nonces, so every share needs a
// fresh secret.
ShareKeys ShareKeys::derive(QByteArrayView secret, QByteArrayView shareId) {
    if (secret.size() != kShareSecretSize) throw ArgumentError("S must be 32 bytes");
    if (shareId.size() != kShareIdSize) throw ArgumentError("shareId must be 16 bytes");
    ShareKeys keys;
    // Copies, so the keys do not depend on the caller's buffers staying alive.
    keys.m_secret = secret.toByteArray();
    keys.m_shareId = shareId.toByteArray();
    // Secret and salt are the same for both keys; only the info label makes them differ.
    keys.m_manifestKey = hkdfSha256(keys.m_secret, shareSalt(), label(kManifestInfo), kKeySize);
    keys.m_dataKey = hkdfSha256(keys.m_secret, shareSalt(), label(kDataInfo), kKeySize);
    return keys;
}

QString ShareKeys::id() const {
    return b64urlEncode(m_shareId);
}

QString ShareKeys::fragment() const {
    return b64urlEncode(m_secret);
}

QString ShareKeys::toString() const {
    return QStringLiteral("ShareKeys(id: ") + id() + QLatin1Char(')');
}

QByteArray ShareKeys::sealManifest(const nlohmann::ordered_json& manifest) const {
    // dump throws on a string that is not valid UTF-8, so sealing can fail here before any
    // encryption.
    return sealManifestBytes(QByteArray::fromStdString(manifest.dump()));
}

QByteArray ShareKeys::sealManifestBytes(QByteArrayView plaintext) const {
    return sealWithNonce(Aead::aes256Gcm, m_manifestKey, withId(kManifestAad, m_shareId), plaintext);
}

std::optional<QByteArray> ShareKeys::openManifestBytes(QByteArrayView sealed) const {
    return openWithNonce(Aead::aes256Gcm, m_manifestKey, withId(kManifestAad, m_shareId), sealed);
}

std::optional<nlohmann::ordered_json> ShareKeys::openManifest(QByteArrayView sealed) const {
    const auto bytes = openManifestBytes(sealed);
    if (!bytes) return std::nullopt;
    auto json = parseJsonText(QByteArrayView(*bytes)); // strict UTF-8, nesting limit
    if (!json || !json->is_object()) return std::nullopt;
    return json;
}

// With the 15-byte label this gives 15 + 16 + 4 + 4 + 1 = 40 bytes. The last flag is
// authenticated, so a chunk sealed as not last does not open as the final one.
QByteArray ShareKeys::chunkAad(std::uint32_t file, std::uint32_t chunk, bool last) const {
    QByteArray aad = withId(kDataAad, m_shareId);
    appendU32(aad, file);
    appendU32(aad, chunk);
    aad.append(char(last ? 1 : 0));
    return aad;
}

// The nonce depends on the two indexes alone, not on the last flag or the content. Sealing one
// index pair again under the same keys must use the same bytes and the same flag, otherwise one
// AES-GCM nonce covers two different messages.
QByteArray ShareKeys::sealChunk(std::uint32_t file, std::uint32_t chunk, bool last,
                                QByteArrayView plaintext) const {
    QByteArray out(plaintext.size() + kShareTagSize, Qt::Uninitialized);
    aeadSealInto(Aead::aes256Gcm, m_dataKey, shareChunkNonce(file, chunk), chunkAad(file, chunk, last),
                 plaintext, out.data());
    return out;
}

QByteArray deriveShareOwnerKey(QByteArrayView groupSecret) {
    if (groupSecret.size() != 32) throw ArgumentError("G must be 32 bytes");
    return hkdfSha256(groupSecret, groupSalt(), label(kOwnerInfo), kKeySize);
}

QByteArray sealOwnerBlob(QByteArrayView ownerKey, QByteArrayView shareId, QByteArrayView secret) {
    // The secret's length is not checked here, but only a 32-byte one gives a blob that
    // openOwnerBlob accepts: 12 + 32 + 16 = 60.
    return sealWithNonce(Aead::chacha20Poly1305, ownerKey, withId(kOwnerAad, shareId), secret);
}

std::optional<QByteArray> openOwnerBlob(QByteArrayView ownerKey, QByteArrayView shareId,
                                        QByteArrayView blob) {
    if (blob.size() != kOwnerBlobSize) return std::nullopt;
    auto secret = openWithNonce(Aead::chacha20Poly1305, ownerKey, withId(kOwnerAad, shareId), blob);
    if (!secret || secret->size() != kShareSecretSize) return std::nullopt;
    return secret;
}

// File 1, chunk 2 gives 00 00 00 01 00 00 00 02 00 00 00 00. Distinct index pairs give distinct
// nonces, which is what lets one data key serve all chunks of a share.
QByteArray shareChunkNonce(std::uint32_t file, std::uint32_t chunk) {
    QByteArray nonce;
    nonce.reserve(kNonceSize);
    appendU32(nonce, file);
    appendU32(nonce, chunk);
    nonce.append(4, '\0');
    return nonce;
}

QString b64urlEncode(QByteArrayView bytes) {
    return base64UrlEncode(bytes.toByteArray());
}

std::optional<QByteArray> b64urlDecodeExact(const QString& text) {
    if (text.isEmpty()) return std::nullopt;
    // Checked before toLatin1, which would replace characters outside Latin-1. It also refuses
    // "=", so an identifier that arrives already padded gives none.
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                        u == '-' || u == '_';
        if (!ok) return std::nullopt;
    }
    // A 22-character identifier gets two "=" to reach 24, a whole number of base64 groups.
    QString padded = text;
    while (padded.size() % 4 != 0)
        padded.append(QLatin1Char('='));
    const auto result = QByteArray::fromBase64Encoding(
        padded.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result || result.decoded.size() != kShareIdSize) return std::nullopt;
    // 22 characters hold 132 bits and the identifier uses 128, so 4 bits are spare. Twenty-one "A"
    // followed by "B" could decode to the same 16 bytes as twenty-two "A"; encoding again and
    // comparing leaves one accepted spelling per share.
    if (b64urlEncode(result.decoded) != text) return std::nullopt;
    return result.decoded;
}

QString shareLink(const QString& base, const ShareKeys& keys) {
    // The secret follows the "#" because browsers do not send that part of a link to the server.
    return base + QStringLiteral("/s/") + keys.id() + QLatin1Char('#') + keys.fragment();
}

} // namespace zuvo
