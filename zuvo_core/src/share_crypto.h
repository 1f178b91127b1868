#pragma once

// The cryptography of share links: the keys of one share derived from its 32-byte secret, the group's
// owner key that lets every device reopen the group's shares from the service's list, the owner blob
// that stores a share's secret for the group, the sealing of the manifest and of the file chunks, the
// strict base64url form of share identifiers and the link text.
//
//   ShareKeys keys = ShareKeys::derive(randomBytes(32), randomBytes(16));
//   QByteArray meta = keys.sealManifest(manifest);               // nonce, ciphertext, tag
//   QByteArray body = keys.sealChunk(file, chunk, last, bytes);  // ciphertext, tag
//   QString link = shareLink(base, keys);                        // <base>/s/<id>#<fragment>
//
// The labels below are part of the stored forms and of whatever opens links in a browser: never change
// them. Opening never throws; anything malformed, foreign or tampered gives none.

#include <cstdint>
#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <nlohmann/json.hpp>

namespace zuvo {

inline constexpr qsizetype kShareIdSize = 16;
inline constexpr qsizetype kShareSecretSize = 32;
inline constexpr qsizetype kOwnerBlobSize = 60;
inline constexpr qsizetype kShareTagSize = 16;

// The 13-byte HKDF salt of the share keys.
QByteArrayView shareSalt();

class ShareKeys {
public:
    // Throws ArgumentError "S must be 32 bytes" (checked first), then "shareId must be 16 bytes".
    static ShareKeys derive(QByteArrayView secret, QByteArrayView shareId);

    const QByteArray& shareId() const { return m_shareId; }
    const QByteArray& secret() const { return m_secret; }
    const QByteArray& manifestKey() const { return m_manifestKey; }
    const QByteArray& dataKey() const { return m_dataKey; }
    // The identifier as unpadded base64url (22 characters) and the secret likewise (43 characters).
    QString id() const;
    QString fragment() const;
    // "ShareKeys(id: <id>)": never the secret or a key.
    QString toString() const;

    // AES-256-GCM under the manifest key with a random nonce: nonce, ciphertext, tag.
    QByteArray sealManifest(const nlohmann::ordered_json& manifest) const;
    QByteArray sealManifestBytes(QByteArrayView plaintext) const;
    // The manifest object, or none (also for JSON that is not an object); the plaintext bytes, or none.
    std::optional<nlohmann::ordered_json> openManifest(QByteArrayView sealed) const;
    std::optional<QByteArray> openManifestBytes(QByteArrayView sealed) const;

    // The 40 bytes of associated data of one chunk: label, identifier, file, chunk, last flag.
    QByteArray chunkAad(std::uint32_t file, std::uint32_t chunk, bool last) const;
    // One chunk as uploaded: ciphertext and tag in one buffer of its final size (the nonce is derived
    // from the two indexes and not sent).
    QByteArray sealChunk(std::uint32_t file, std::uint32_t chunk, bool last, QByteArrayView plaintext) const;

private:
    ShareKeys() = default;
    QByteArray m_shareId;
    QByteArray m_secret;
    QByteArray m_manifestKey;
    QByteArray m_dataKey;
};

// The group's owner key from its 32-byte secret. Throws ArgumentError "G must be 32 bytes".
QByteArray deriveShareOwnerKey(QByteArrayView groupSecret);
// The 60-byte owner blob: a random nonce, the secret sealed with ChaCha20-Poly1305, the tag; bound to
// the share identifier.
QByteArray sealOwnerBlob(QByteArrayView ownerKey, QByteArrayView shareId, QByteArrayView secret);
// The 32-byte secret, or none for a blob that is not 60 bytes, another share's or another group's.
std::optional<QByteArray> openOwnerBlob(QByteArrayView ownerKey, QByteArrayView shareId, QByteArrayView blob);

// File index and chunk index (big-endian 32-bit each) and four zero bytes.
QByteArray shareChunkNonce(std::uint32_t file, std::uint32_t chunk);

// Unpadded base64url.
QString b64urlEncode(QByteArrayView bytes);
// The 16 bytes of a canonical 22-character share identifier, or none for anything else.
std::optional<QByteArray> b64urlDecodeExact(const QString& text);

// base + "/s/" + id + "#" + fragment.
QString shareLink(const QString& base, const ShareKeys& keys);

} // namespace zuvo
