#pragma once

// Group cryptography: key derivation from the group and join secrets, the four sealed forms that travel
// between devices (control frames, data frames, roster blobs, join messages), and small wrappers over the
// OpenSSL primitives that other parts of the system use (hashes, HMAC, AES-256-GCM).
//
// Everything here is synchronous and touches no I/O. Data chunks may be sealed and opened on worker
// threads (cipher_pool.h); everything else runs inline on the event loop.
//
// Byte strings are QByteArray; inputs are taken as QByteArrayView so callers can pass a QByteArray, a
// slice of one, or raw memory without copying. Sealing throws ArgumentError for arguments of the wrong
// size and ZuvoError when the primitive itself fails; opening never throws and gives none (std::nullopt)
// for anything malformed, misaddressed or tampered with.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <nlohmann/json.hpp>

struct evp_md_ctx_st; // OpenSSL's EVP_MD_CTX

namespace zuvo {

using Json = nlohmann::ordered_json;

inline constexpr qsizetype kKeySize = 32;
inline constexpr qsizetype kNonceSize = 12;
inline constexpr qsizetype kTagSize = 16;
inline constexpr qsizetype kIdSize = 16;         // device, transfer, attempt and group identifiers
inline constexpr qsizetype kDataHeaderSize = 24; // clear header of a data frame
inline constexpr qsizetype kChunkSize = 262144;  // largest chunk a data frame carries

// The HKDF salt of every group and join derivation: the 7 ASCII bytes "tamz/r9".
QByteArrayView groupSalt();

// ---- Primitives ---------------------------------------------------------------------------------------

// n bytes from the operating system's secure random source. n = 0 gives an empty array.
QByteArray randomBytes(qsizetype n);
// n bytes for a nonce: from the same source, drawn ahead in larger blocks and handed out once each (so
// cheap enough for a message per chunk). Never for keys or secrets.
QByteArray nonceBytes(qsizetype n);

// HKDF-SHA-256 (extract with `salt`, expand with `info`) to `length` bytes (at most 8160).
QByteArray hkdfSha256(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info, qsizetype length);
// HKDF-SHA-256 under the group salt.
QByteArray hkdf(QByteArrayView ikm, QByteArrayView info, qsizetype length);

QByteArray sha256(QByteArrayView data);
QByteArray sha1(QByteArrayView data);
QByteArray hmacSha256(QByteArrayView key, QByteArrayView data);

// Incremental SHA-256 for inputs read piece by piece (file prefixes).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(QByteArrayView data);
    QByteArray finish(); // the 32-byte digest; the object starts over afterwards

private:
    ::evp_md_ctx_st* m_ctx;
};

// Authenticated encryption with a 32-byte key, 12-byte nonce and 16-byte tag.
enum class Aead { chacha20Poly1305, aes256Gcm };

// Encrypts `plaintext` into out[0, n) and writes the tag to out[n, n + 16); `out` must have room for
// n + 16 bytes and may be plaintext.data() itself. Throws ArgumentError for a key or nonce of the wrong
// size, ZuvoError when the primitive fails.
void aeadSealInto(Aead aead, QByteArrayView key, QByteArrayView nonce, QByteArrayView aad,
                  QByteArrayView plaintext, char* out);
// Decrypts `ciphertext` into out[0, n) and checks `tag`; false on any failure (out's content is then
// undefined). Never throws.
bool aeadOpenInto(Aead aead, QByteArrayView key, QByteArrayView nonce, QByteArrayView aad,
                  QByteArrayView ciphertext, QByteArrayView tag, char* out);

// ChaCha20-Poly1305: ciphertext followed by the tag, and its inverse on ciphertext-and-tag.
QByteArray aeadSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad, QByteArrayView plaintext);
std::optional<QByteArray> aeadOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad,
                                   QByteArrayView sealed);
// AES-256-GCM, same shapes.
QByteArray aesGcmSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad, QByteArrayView plaintext);
std::optional<QByteArray> aesGcmOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad,
                                     QByteArrayView sealed);

// ---- Keys ---------------------------------------------------------------------------------------------

// The keys of one group, derived once from the 32-byte group secret and immutable afterwards.
class GroupKeys {
public:
    // Throws ArgumentError "G must be 32 bytes" for any other length.
    static GroupKeys derive(QByteArrayView groupSecret);

    const QByteArray& secret() const { return m_secret; }
    const QByteArray& groupIdBytes() const { return m_groupIdBytes; }
    QString groupId() const; // 32 lower-case hex characters
    const QByteArray& relayToken() const { return m_relayToken; }
    QString relayTokenText() const; // unpadded base64url, 43 characters
    const QByteArray& controlKey() const { return m_controlKey; }
    const QByteArray& rosterKey() const { return m_rosterKey; }
    // The data key of one transfer attempt, from its 16 identifier bytes (ArgumentError otherwise).
    QByteArray xferKey(QByteArrayView transferId) const;

    QString toString() const; // "GroupKeys(groupId: ...)", never key material

private:
    GroupKeys() = default;
    QByteArray m_secret;
    QByteArray m_groupIdBytes;
    QByteArray m_relayToken;
    QByteArray m_controlKey;
    QByteArray m_rosterKey;
};

// The keys of one pairing room, derived from the 16-byte join secret (which is not kept).
class JoinKeys {
public:
    static JoinKeys derive(QByteArrayView joinSecret);

    const QByteArray& roomBytes() const { return m_roomBytes; }
    QString room() const; // 32 lower-case hex characters
    const QByteArray& key() const { return m_key; }

    QString toString() const; // "JoinKeys(room: ...)"

private:
    JoinKeys() = default;
    QByteArray m_roomBytes;
    QByteArray m_key;
};

// ---- Control frames -----------------------------------------------------------------------------------
// 0x01 | nonce (12) | ciphertext | tag (16); associated data 0x01 | sender | recipient.

// `message` must be a JSON object (ArgumentError otherwise); identifiers are 16 raw bytes.
QByteArray sealControl(QByteArrayView controlKey, QByteArrayView sender, QByteArrayView recipient,
                       const Json& message);
std::optional<Json> openControl(QByteArrayView controlKey, QByteArrayView sender, QByteArrayView recipient,
                                QByteArrayView frame);

// ---- Data frames --------------------------------------------------------------------------------------
// 0x02 | transfer id (16) | file (u16) | chunk (u32) | flags (u8) | ciphertext | tag (16).

struct DataHeader {
    QByteArray transferId; // 16 bytes
    std::uint16_t file = 0;
    std::uint32_t chunk = 0;
    std::uint8_t flags = 0; // 1 for the last chunk of its file

    QString id() const; // transferId as 32 lower-case hex characters
    bool operator==(const DataHeader&) const = default;
};

// The nonce of a data frame: file (2 bytes), chunk (4 bytes), six zero bytes.
QByteArray dataNonce(std::uint16_t file, std::uint32_t chunk);

constexpr qsizetype dataFrameSize(qsizetype chunkSize) {
    return kDataHeaderSize + chunkSize + kTagSize;
}

// Reusable buffers for data frames.
//
// A frame of a full chunk is 262,184 bytes, above glibc's mmap threshold: allocating one per frame maps
// and unmaps fresh memory for every chunk, which costs more than sealing it. The pool keeps a few buffers
// and hands each out again once nobody holds it.
//
// Contract:
// - build(size, write) returns a QByteArray of `size` bytes filled by `write(char* data)`. The pool writes
//   only into a buffer whose one reference is its own, so a frame that is still held anywhere is never
//   touched, and frames held at the same time are always distinct buffers.
// - A returned frame is an ordinary implicitly shared QByteArray: it stays valid and unchanged while any
//   copy of it exists (kept for resending, queued on a link). When its last copy outside the pool is
//   dropped (the chunk was acknowledged, or the transfer gave it up), its buffer is free again by itself;
//   there is no release call.
// - Holders treat frames as read-only. Writing into one makes Qt copy it first, which is safe but leaves
//   the pool.
// - At most `capacity` buffers are kept; when all of them are held, build() allocates a plain buffer that
//   the pool does not keep.
// - One thread only (the event loop); only a frame's bytes, through reserve(), are written elsewhere.
class FramePool {
public:
    explicit FramePool(qsizetype capacity = 32) : m_capacity(capacity) {}

    template <typename Write> QByteArray build(qsizetype size, Write&& write) {
        if (QByteArray* buffer = idleBuffer(size)) {
            write(buffer->data());
            return *buffer;
        }
        QByteArray fresh(size, Qt::Uninitialized);
        write(fresh.data());
        return fresh;
    }

    // A frame of `size` bytes that is written later, through `out`, possibly on another thread: until
    // that write is done nobody reads the frame, and the caller keeps a copy of it so that the pool does
    // not hand the buffer out again meanwhile.
    struct Reserved {
        QByteArray frame;
        char* out;
    };
    Reserved reserve(qsizetype size);

    qsizetype kept() const { return qsizetype(m_buffers.size()); }
    qsizetype idle() const; // kept buffers that no frame holds right now

private:
    QByteArray* idleBuffer(qsizetype size);
    std::vector<QByteArray> m_buffers;
    qsizetype m_capacity;
};

// The data frame of one chunk, built in one buffer of its final size. Throws ArgumentError when an
// identifier is not 16 bytes or the key is not 32.
QByteArray sealChunk(QByteArrayView transferKey, QByteArrayView sender, QByteArrayView recipient,
                     QByteArrayView transferId, std::uint16_t file, std::uint32_t chunk, bool last,
                     QByteArrayView data);
// The same, with the frame's buffer taken from `pool` (see FramePool for how long it stays valid).
QByteArray sealChunk(FramePool& pool, QByteArrayView transferKey, QByteArrayView sender,
                     QByteArrayView recipient, QByteArrayView transferId, std::uint16_t file,
                     std::uint32_t chunk, bool last, QByteArrayView data);

// The same checks as sealChunk (ArgumentError), then the frame written into `out`, which has room for
// dataFrameSize(data.size()) bytes. Touches nothing but its arguments: safe on any thread.
void requireChunkArguments(QByteArrayView transferKey, QByteArrayView sender, QByteArrayView recipient,
                           QByteArrayView transferId);
void sealChunkInto(char* out, QByteArrayView transferKey, QByteArrayView sender, QByteArrayView recipient,
                   QByteArrayView transferId, std::uint16_t file, std::uint32_t chunk, bool last,
                   QByteArrayView data);

// The clear header of a data frame: none unless the frame has at least 40 bytes and starts with 0x02.
std::optional<DataHeader> parseDataHeader(QByteArrayView frame);

// The chunk's bytes (possibly empty), or none. Ciphertext and tag are read in place from `frame`.
std::optional<QByteArray> openChunk(QByteArrayView transferKey, QByteArrayView sender,
                                    QByteArrayView recipient, const DataHeader& header, QByteArrayView frame);
// The same, decrypting into `out` (resized to the chunk's length; a buffer held only by the caller keeps
// its allocation across calls). False, with `out` unspecified, when the frame does not open.
bool openChunkInto(QByteArrayView transferKey, QByteArrayView sender, QByteArrayView recipient,
                   const DataHeader& header, QByteArrayView frame, QByteArray& out);
// The same, decrypting into `out`, which has room for the frame's size minus dataFrameSize(0) bytes.
// Touches nothing but its arguments: safe on any thread.
bool openChunkTo(QByteArrayView transferKey, QByteArrayView sender, QByteArrayView recipient,
                 const DataHeader& header, QByteArrayView frame, char* out);

// ---- Roster blobs -------------------------------------------------------------------------------------
// nonce (12) | ciphertext | tag (16); associated data "zuvo/roster" | version (u32).

// `version` must lie in 0 to 4,294,967,295 and `roster` must be an object (ArgumentError otherwise).
QByteArray sealRoster(QByteArrayView rosterKey, std::int64_t version, const Json& roster);
// None for a version out of that range, a short blob, or one sealed under another version or key.
std::optional<Json> openRoster(QByteArrayView rosterKey, std::int64_t version, QByteArrayView blob);

// ---- Join messages ------------------------------------------------------------------------------------
// nonce (12) | ciphertext | tag (16); associated data "zuvo/join" | sender's role (1 shows the link, 2
// scans).

// `ownRole` is 1 or 2 (ArgumentError otherwise).
QByteArray sealJoin(QByteArrayView joinKey, int ownRole, const Json& message);
// `peerRole` is the other side's role; a message sealed under another role does not open.
std::optional<Json> openJoin(QByteArrayView joinKey, int peerRole, QByteArrayView message);

} // namespace zuvo
