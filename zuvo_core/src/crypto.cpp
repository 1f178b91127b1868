/*
 * Derives keys from a shared secret and seals or opens the messages that use them. Each derived
 * key or public value comes from HKDF under one fixed salt, with a label that separates it from
 * the others. The sealing functions check sizes, build associated data that names the context
 * (sender and recipient, version or role) and end in aeadSealInto; the opening functions rebuild
 * the same associated data and end in aeadOpenInto, so a mismatch shows up as a failed tag. Cipher
 * contexts and the nonce reserve are per thread. FramePool lends out data frame buffers and tells
 * from their reference count when they are free again.
 */
#include "zuvo_core/src/crypto.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>

#include <QtEndian>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/model.h"

namespace zuvo {

namespace {

// HKDF info labels and associated-data labels. Every device derives and seals with these exact bytes:
// changing one would orphan every stored group and split the system into devices that cannot talk.
constexpr std::string_view kSalt = "tamz/r9";
constexpr std::string_view kGroupIdLabel = "zuvo/gid";
constexpr std::string_view kRelayTokenLabel = "zuvo/relay";
constexpr std::string_view kControlLabel = "ctl";
constexpr std::string_view kRosterLabel = "roster";
// Completed by the 16 raw transfer identifier bytes in xferKey, unlike the other labels, which are
// used whole or, as associated data, followed by a number.
constexpr std::string_view kTransferLabelPrefix = "xfer/";
constexpr std::string_view kRoomLabel = "zuvo/room";
constexpr std::string_view kJoinKeyLabel = "zuvo/key";
constexpr std::string_view kRosterAdLabel = "zuvo/roster";
constexpr std::string_view kJoinAdLabel = "zuvo/join";
// Stops the build when an edit changes the length of a label. A change that keeps the length still
// gets through, so these lines do not replace care with the bytes themselves.
static_assert(kSalt.size() == 7 && kGroupIdLabel.size() == 8 && kRelayTokenLabel.size() == 10 &&
              kControlLabel.size() == 3 && kRosterLabel.size() == 6 && kTransferLabelPrefix.size() == 5 &&
              kRoomLabel.size() == 9 && kJoinKeyLabel.size() == 8 && kRosterAdLabel.size() == 11 &&
              kJoinAdLabel.size() == 9);

constexpr char kControlType = 0x01;
constexpr char kDataType = 0x02;
// 1 type byte and 12 nonce bytes, so the ciphertext of a control frame starts at offset 13.
constexpr qsizetype kControlHeaderSize = 1 + kNonceSize;
// 1 + 16 + 16 + 23 = 56 bytes: the header's own type byte is left out because the associated data
// already starts with one.
constexpr qsizetype kDataAdSize = 1 + kIdSize + kIdSize + (kDataHeaderSize - 1);
constexpr std::int64_t kMaxU32 = 4294967295LL;

QByteArrayView view(std::string_view s) {
    return QByteArrayView(s.data(), qsizetype(s.size()));
}
const unsigned char* bytes(QByteArrayView v) {
    return reinterpret_cast<const unsigned char*>(v.data());
}
unsigned char* bytes(char* p) {
    return reinterpret_cast<unsigned char*>(p);
}

// Clears this thread's OpenSSL error queue before throwing, so that old entries are not mistaken
// for the cause of a later failure.
[[noreturn]] void primitiveFailed(const char* what) {
    ERR_clear_error();
    throw ZuvoError(std::string("crypto: ") + what + " failed");
}

// One EVP cipher context per algorithm and direction and thread, kept for the life of the thread: a
// context costs allocations to set up, and the data path seals or opens one per chunk. The first use
// binds the cipher; later uses only load a new key and nonce into the same context.
class CipherContext {
public:
    // Does not throw when the fetch or the allocation fails: the null pointer stays in the member,
    // and start() reports it by returning nullptr on each use.
    explicit CipherContext(const char* name)
        : m_cipher(EVP_CIPHER_fetch(nullptr, name, nullptr)), m_ctx(EVP_CIPHER_CTX_new()) {}
    // Both free functions accept null, so a context that was only half built is released correctly
    // too.
    ~CipherContext() {
        EVP_CIPHER_CTX_free(m_ctx);
        EVP_CIPHER_free(m_cipher);
    }
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;

    // Starts a new message under key and nonce (both checked by the caller); nullptr on failure.
    EVP_CIPHER_CTX* start(QByteArrayView key, QByteArrayView nonce, int encrypt) {
        if (!m_cipher || !m_ctx) return nullptr;
        // Once the cipher is bound, a null cipher argument tells OpenSSL to keep it and replace
        // only key, nonce and direction.
        if (!EVP_CipherInit_ex2(m_ctx, m_bound ? nullptr : m_cipher, bytes(key), bytes(nonce), encrypt,
                                nullptr)) {
            // The reset also drops the cipher from the context, so m_bound must go back to false;
            // otherwise the next start() would pass null to a context that has no cipher.
            EVP_CIPHER_CTX_reset(m_ctx);
            m_bound = false;
            return nullptr;
        }
        m_bound = true;
        return m_ctx;
    }

private:
    EVP_CIPHER* m_cipher;
    EVP_CIPHER_CTX* m_ctx;
    // True while m_ctx holds the cipher, which is when start() may leave it out.
    bool m_bound = false;
};

// The first call on a thread constructs all four contexts, but each binds its cipher only when
// first started. The returned context is shared by all calls on the thread with the same algorithm
// and direction, so one message has to be finished before the next is started.
CipherContext& cipherContext(Aead aead, bool encrypt) {
    thread_local CipherContext chachaSeal("ChaCha20-Poly1305"), chachaOpen("ChaCha20-Poly1305");
    thread_local CipherContext gcmSeal("AES-256-GCM"), gcmOpen("AES-256-GCM");
    if (aead == Aead::chacha20Poly1305) return encrypt ? chachaSeal : chachaOpen;
    return encrypt ? gcmSeal : gcmOpen;
}

// The opening path's counterpart to the throwing checks in aeadSealInto: wrong sizes there are an
// ordinary failure to open, not an error of the caller.
bool sizesFit(QByteArrayView key, QByteArrayView nonce) {
    return key.size() == kKeySize && nonce.size() == kNonceSize;
}

// Guards the fixed-size copies further down: writeDataHeader and writeDataAd read 16 bytes from an
// identifier without looking at its length.
void requireId(QByteArrayView id) {
    if (id.size() != kIdSize) throw ArgumentError("identifiers must be 16 bytes");
}

// Allocates header + ciphertext + tag in one buffer, writes the header and seals behind it.
QByteArray sealBehind(QByteArrayView header, QByteArrayView key, QByteArrayView nonce, QByteArrayView aad,
                      QByteArrayView plaintext) {
    // For example, a 13-byte control header and 50 bytes of text give 13 + 50 + 16 = 79 bytes,
    // with the ciphertext at 13 and the tag at 63. Nothing is initialized because the three parts
    // together cover the whole buffer.
    QByteArray out(header.size() + plaintext.size() + kTagSize, Qt::Uninitialized);
    std::memcpy(out.data(), header.data(), size_t(header.size()));
    aeadSealInto(Aead::chacha20Poly1305, key, nonce, aad, plaintext, out.data() + header.size());
    return out;
}

std::string compactJson(const Json& message, const char* what) {
    // Refuses arrays, strings and numbers at the sender because parseObject rejects them at the
    // receiver; such a message could be sealed but never opened.
    if (!message.is_object()) throw ArgumentError(std::string(what) + " must be a JSON object");
    return message.dump();
}

// Decodes UTF-8 JSON text; none unless it is one object.
std::optional<Json> parseObject(QByteArrayView text) {
    auto value = parseJsonText(text);
    // Text that is valid JSON but not an object, such as a list, counts as unopened even though
    // its tag was correct.
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

// Opens the JSON forms: ciphertext from `offset` to the last 16 bytes, tag in the last 16, both in place.
std::optional<Json> openObject(QByteArrayView key, QByteArrayView frame, qsizetype offset,
                               QByteArrayView nonce, QByteArrayView aad) {
    if (frame.size() - offset < kTagSize) return std::nullopt;
    // For a 60-byte control frame with offset 13, n is 60 - 13 - 16 = 31: ciphertext in bytes 13
    // to 43, tag in bytes 44 to 59. The check above keeps n from going negative.
    const qsizetype n = frame.size() - offset - kTagSize;
    QByteArray plain(n, Qt::Uninitialized);
    if (!aeadOpenInto(Aead::chacha20Poly1305, key, nonce, aad, frame.sliced(offset, n),
                      frame.sliced(offset + n), plain.data()))
        return std::nullopt;
    return parseObject(plain);
}

// Builds associated data from a label and a number in 4 big-endian bytes or in 1 byte. Roster
// version 5 gives the 11 label bytes and then 00 00 00 05; join role 2 gives the 9 label bytes and
// then 02. Only widths 4 and 1 fill what resize() adds, since it leaves new bytes uninitialized.
QByteArray labelWithNumber(std::string_view label, std::uint32_t number, int width) {
    QByteArray ad(view(label).toByteArray());
    ad.resize(label.size() + width);
    if (width == 4)
        qToBigEndian<quint32>(number, ad.data() + label.size());
    else
        ad[qsizetype(label.size())] = char(number);
    return ad;
}

// Writes 6 big-endian bytes, used for both the header and the nonce so that the two agree on the
// layout. File 1, chunk 258 becomes 00 01 00 00 01 02.
void putIndices(char* p, std::uint16_t file, std::uint32_t chunk) {
    qToBigEndian<quint16>(file, p);
    qToBigEndian<quint32>(chunk, p + 2);
}

// The clear header of a data frame (24 bytes).
void writeDataHeader(char* out, QByteArrayView transferId, std::uint16_t file, std::uint32_t chunk,
                     std::uint8_t flags) {
    // Layout: type at 0, transfer identifier at 1 to 16, file at 17 and 18, chunk at 19 to 22,
    // flags at 23. parseDataHeader reads the same offsets, so the two must change together.
    out[0] = kDataType;
    std::memcpy(out + 1, transferId.data(), kIdSize);
    putIndices(out + 17, file, chunk);
    out[23] = char(flags);
}

// Associated data of a data frame: 0x02, sender, recipient, then the header behind its type byte.
void writeDataAd(char* ad, QByteArrayView sender, QByteArrayView recipient, const char* header) {
    // Covers the whole clear header, so a changed identifier, index or flag fails the tag although
    // none of it is encrypted. Sender and recipient are not in the frame at all; the receiver has
    // to supply them.
    ad[0] = kDataType;
    std::memcpy(ad + 1, sender.data(), kIdSize);
    std::memcpy(ad + 1 + kIdSize, recipient.data(), kIdSize);
    std::memcpy(ad + 1 + 2 * kIdSize, header + 1, kDataHeaderSize - 1);
}

// The nonce follows from file and chunk alone, with no random part. One transfer key must
// therefore not seal two different contents at the same file and chunk; neither the recipient nor
// the last-chunk flag makes the nonce differ.
void writeDataNonce(char* nonce, std::uint16_t file, std::uint32_t chunk) {
    putIndices(nonce, file, chunk);
    std::memset(nonce + 6, 0, 6);
}

} // namespace

// The view points at static storage and stays valid for the life of the program.
QByteArrayView groupSalt() {
    return view(kSalt);
}

// ---- Primitives ---------------------------------------------------------------------------------------

QByteArray randomBytes(qsizetype n) {
    if (n < 0) throw ArgumentError("count must not be negative");
    QByteArray out(n, Qt::Uninitialized);
    for (qsizetype done = 0; done < n;) {
        // RAND_bytes takes its count as an int, so a longer request is filled in steps of at most
        // INT_MAX bytes.
        const int step = int(std::min<qsizetype>(n - done, INT_MAX));
        if (RAND_bytes(bytes(out.data() + done), step) != 1) primitiveFailed("random source");
        done += step;
    }
    return out;
}

QByteArray nonceBytes(qsizetype n) {
    // Drawn from the secure source a page at a time: asking it for every acknowledgement's 24 bytes costs
    // more than sealing the acknowledgement. Nonces are public; keys and secrets still come from
    // randomBytes, never from here.
    constexpr qsizetype kDrawn = 4096;
    // Per thread, so no lock is needed and two threads cannot hand out the same bytes.
    thread_local QByteArray drawn;
    // Starting at the end of the block makes the first call draw one.
    thread_local qsizetype used = kDrawn;
    // A negative count goes to randomBytes as well, which throws the ArgumentError.
    if (n < 0 || n > kDrawn) return randomBytes(n);
    // A remainder too short for the request is dropped, not joined to the next block. With 12-byte
    // nonces a block serves 341 calls (4092 bytes), and the 342nd draws a new block and discards
    // the last 4 bytes.
    if (used + n > drawn.size()) {
        drawn = randomBytes(kDrawn);
        // Set only after the draw has succeeded: if randomBytes throws, the position is unchanged
        // and the next call tries again.
        used = 0;
    }
    // Copies the bytes out, so a later redraw does not alter a nonce already handed out.
    QByteArray out(drawn.constData() + used, n);
    used += n;
    return out;
}

QByteArray hkdfSha256(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info, qsizetype length) {
    // HKDF can expand to at most 255 blocks of the hash's 32 bytes.
    if (length < 0 || length > 255 * 32) throw ArgumentError("HKDF length out of range");
    QByteArray out(length, Qt::Uninitialized);
    if (length == 0) return out;
    // Fetched once for the process and shared by all threads; the initialization of a local static
    // is thread-safe. A failed fetch stays null, so each later call that asks for output throws
    // too.
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    if (!ctx) primitiveFailed("HKDF");
    // OpenSSL takes an absent salt as the RFC's zero salt; a pointer is always passed for the key.
    static char empty = 0;
    // Room for the most that can be added: digest, key, salt, info and the end marker.
    OSSL_PARAM params[5];
    int i = 0;
    params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
    params[i++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, ikm.isEmpty() ? &empty : const_cast<char*>(ikm.data()), size_t(ikm.size()));
    if (!salt.isEmpty())
        params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                                        size_t(salt.size()));
    if (!info.isEmpty())
        params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                                        size_t(info.size()));
    params[i] = OSSL_PARAM_construct_end();
    const int ok = EVP_KDF_derive(ctx, bytes(out.data()), size_t(length), params);
    // Freed before the result is checked, because primitiveFailed throws and would otherwise leak
    // the context.
    EVP_KDF_CTX_free(ctx);
    if (ok != 1) primitiveFailed("HKDF");
    return out;
}

QByteArray hkdf(QByteArrayView ikm, QByteArrayView info, qsizetype length) {
    return hkdfSha256(ikm, groupSalt(), info, length);
}

namespace {
QByteArray digest(const EVP_MD* md, QByteArrayView data) {
    // The length comes from the algorithm, 32 bytes for SHA-256 and 20 for SHA-1, so one body
    // serves both.
    QByteArray out(EVP_MD_get_size(md), Qt::Uninitialized);
    unsigned int len = 0;
    if (EVP_Digest(data.data(), size_t(data.size()), bytes(out.data()), &len, md, nullptr) != 1)
        primitiveFailed("digest");
    return out;
}
} // namespace

QByteArray sha256(QByteArrayView data) {
    return digest(EVP_sha256(), data);
}
QByteArray sha1(QByteArrayView data) {
    return digest(EVP_sha1(), data);
}

QByteArray hmacSha256(QByteArrayView key, QByteArrayView data) {
    QByteArray out(32, Qt::Uninitialized);
    size_t len = 0;
    static char empty = 0;
    // An empty key is passed as a real pointer with length 0, because OpenSSL reads a null key
    // pointer as no key given.
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.isEmpty() ? &empty : key.data(),
                   size_t(key.size()), bytes(data), size_t(data.size()), bytes(out.data()), 32, &len) ||
        len != 32)
        primitiveFailed("HMAC");
    return out;
}

Sha256::Sha256() : m_ctx(EVP_MD_CTX_new()) {
    if (!m_ctx || EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr) != 1) primitiveFailed("SHA-256");
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(m_ctx);
}

// How the input is divided does not matter, only its order: adding "ab" and then "c" gives the
// digest of "abc".
void Sha256::add(QByteArrayView data) {
    if (EVP_DigestUpdate(m_ctx, data.data(), size_t(data.size())) != 1) primitiveFailed("SHA-256");
}

QByteArray Sha256::finish() {
    QByteArray out(32, Qt::Uninitialized);
    unsigned int len = 0;
    // A finalized context takes no more data until it is initialized again, so the second call is
    // what makes the object reusable. If either step fails, finish() throws and the digest is
    // lost.
    if (EVP_DigestFinal_ex(m_ctx, bytes(out.data()), &len) != 1 ||
        EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr) != 1)
        primitiveFailed("SHA-256");
    return out;
}

void aeadSealInto(Aead aead, QByteArrayView key, QByteArrayView nonce, QByteArrayView aad,
                  QByteArrayView plaintext, char* out) {
    if (key.size() != kKeySize) throw ArgumentError("key must be 32 bytes");
    if (nonce.size() != kNonceSize) throw ArgumentError("nonce must be 12 bytes");
    // The EVP calls take lengths as int. Leaving room for the tag also keeps ciphertext plus tag
    // within that range.
    if (plaintext.size() > INT_MAX - kTagSize || aad.size() > INT_MAX) throw ArgumentError("input too long");
    const int n = int(plaintext.size());
    EVP_CIPHER_CTX* ctx = cipherContext(aead, true).start(key, nonce, 1);
    int len = 0, tail = 0;
    // The order is fixed by the AEAD interface: associated data first (a null output marks it as
    // such), then the plaintext, then the final call, and only then can the tag be read. Both
    // ciphers keep the length, so a total other than n is treated as a failure.
    if (!ctx || (!aad.isEmpty() && EVP_EncryptUpdate(ctx, nullptr, &len, bytes(aad), int(aad.size())) != 1) ||
        EVP_EncryptUpdate(ctx, bytes(out), &len, bytes(plaintext), n) != 1 ||
        EVP_EncryptFinal_ex(ctx, bytes(out) + len, &tail) != 1 || len + tail != n ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), out + n) != 1)
        primitiveFailed("encryption");
}

bool aeadOpenInto(Aead aead, QByteArrayView key, QByteArrayView nonce, QByteArrayView aad,
                  QByteArrayView ciphertext, QByteArrayView tag, char* out) {
    if (!sizesFit(key, nonce) || tag.size() != kTagSize || ciphertext.size() > INT_MAX ||
        aad.size() > INT_MAX)
        return false;
    EVP_CIPHER_CTX* ctx = cipherContext(aead, false).start(key, nonce, 0);
    int len = 0, tail = 0;
    // The plaintext is written to out before the tag is compared, which happens only in the final
    // call. Callers must therefore ignore out when this returns false. The expected tag has to be
    // set before that final call.
    const bool ok =
        ctx && (aad.isEmpty() || EVP_DecryptUpdate(ctx, nullptr, &len, bytes(aad), int(aad.size())) == 1) &&
        EVP_DecryptUpdate(ctx, bytes(out), &len, bytes(ciphertext), int(ciphertext.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), const_cast<char*>(tag.data())) == 1 &&
        EVP_DecryptFinal_ex(ctx, bytes(out) + len, &tail) == 1;
    // A frame that does not open is an expected outcome, so its OpenSSL errors are cleared here
    // and do not pile up on the thread.
    if (!ok) ERR_clear_error();
    return ok;
}

namespace {
QByteArray sealWith(Aead aead, QByteArrayView key, QByteArrayView nonce, QByteArrayView aad,
                    QByteArrayView plaintext) {
    QByteArray out(plaintext.size() + kTagSize, Qt::Uninitialized);
    aeadSealInto(aead, key, nonce, aad, plaintext, out.data());
    return out;
}

std::optional<QByteArray> openWith(Aead aead, QByteArrayView key, QByteArrayView nonce, QByteArrayView aad,
                                   QByteArrayView sealed) {
    // Exactly 16 bytes is accepted: it is the tag of an empty message and opens to an empty array,
    // which callers must tell apart from none.
    if (sealed.size() < kTagSize) return std::nullopt;
    const qsizetype n = sealed.size() - kTagSize;
    QByteArray out(n, Qt::Uninitialized);
    if (!aeadOpenInto(aead, key, nonce, aad, sealed.first(n), sealed.sliced(n), out.data()))
        return std::nullopt;
    return out;
}
} // namespace

QByteArray aeadSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad, QByteArrayView plaintext) {
    return sealWith(Aead::chacha20Poly1305, key, nonce, aad, plaintext);
}

std::optional<QByteArray> aeadOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad,
                                   QByteArrayView sealed) {
    return openWith(Aead::chacha20Poly1305, key, nonce, aad, sealed);
}

QByteArray aesGcmSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad,
                      QByteArrayView plaintext) {
    return sealWith(Aead::aes256Gcm, key, nonce, aad, plaintext);
}

std::optional<QByteArray> aesGcmOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad,
                                     QByteArrayView sealed) {
    return openWith(Aead::aes256Gcm, key, nonce, aad, sealed);
}

// ---- Keys ---------------------------------------------------------------------------------------------

GroupKeys GroupKeys::derive(QByteArrayView groupSecret) {
    if (groupSecret.size() != 32) throw ArgumentError("G must be 32 bytes");
    GroupKeys keys;
    // Kept because xferKey derives from it later, once a transfer identifier is known. The copy
    // also means the caller's buffer need not outlive this object.
    keys.m_secret = groupSecret.toByteArray();
    keys.m_groupIdBytes = hkdf(groupSecret, view(kGroupIdLabel), 16);
    keys.m_relayToken = hkdf(groupSecret, view(kRelayTokenLabel), 32);
    keys.m_controlKey = hkdf(groupSecret, view(kControlLabel), kKeySize);
    keys.m_rosterKey = hkdf(groupSecret, view(kRosterLabel), kKeySize);
    return keys;
}

QString GroupKeys::groupId() const {
    return hexEncode(m_groupIdBytes);
}

QString GroupKeys::relayTokenText() const {
    return base64UrlEncode(m_relayToken);
}

// Derives the key anew on each call, from the info "xfer/" plus the identifier, 5 + 16 = 21 bytes.
// A key per transfer is what lets the nonces of each transfer start again at file 0, chunk 0.
QByteArray GroupKeys::xferKey(QByteArrayView transferId) const {
    requireId(transferId);
    QByteArray info = view(kTransferLabelPrefix).toByteArray();
    info.append(transferId);
    return hkdf(m_secret, info, kKeySize);
}

QString GroupKeys::toString() const {
    return QStringLiteral("GroupKeys(groupId: %1)").arg(groupId());
}

// Room and key come from the same secret under different labels, so two devices holding that
// secret reach the same room and the same key without exchanging either.
JoinKeys JoinKeys::derive(QByteArrayView joinSecret) {
    JoinKeys keys;
    keys.m_roomBytes = hkdf(joinSecret, view(kRoomLabel), 16);
    keys.m_key = hkdf(joinSecret, view(kJoinKeyLabel), kKeySize);
    return keys;
}

QString JoinKeys::room() const {
    return hexEncode(m_roomBytes);
}

QString JoinKeys::toString() const {
    return QStringLiteral("JoinKeys(room: %1)").arg(room());
}

// ---- Control frames -----------------------------------------------------------------------------------

namespace {
// 33 bytes that bind the frame to its direction. Swapping sender and recipient gives other
// associated data, so a frame sent back to its author does not open there as one from the peer.
QByteArray controlAd(QByteArrayView sender, QByteArrayView recipient) {
    QByteArray ad(1, kControlType);
    ad.append(sender).append(recipient);
    return ad;
}
} // namespace

QByteArray sealControl(QByteArrayView controlKey, QByteArrayView sender, QByteArrayView recipient,
                       const Json& message) {
    requireId(sender);
    requireId(recipient);
    const std::string text = compactJson(message, "control message");
    QByteArray header(1, kControlType);
    header.append(nonceBytes(kNonceSize));
    // The nonce is sliced from the header behind the type byte, so the bytes sent are exactly the
    // bytes sealed with.
    return sealBehind(header, controlKey, header.sliced(1), controlAd(sender, recipient), view(text));
}

std::optional<Json> openControl(QByteArrayView controlKey, QByteArrayView sender, QByteArrayView recipient,
                                QByteArrayView frame) {
    // The shortest frame that passes is 13 + 16 = 29 bytes. The length is tested first so that
    // frame[0] exists when it is read.
    if (frame.size() < kControlHeaderSize + kTagSize || frame[0] != kControlType) return std::nullopt;
    // Returns none where requireId would throw, since opening reports bad sizes as a failure. The
    // sender here is the device that sealed the frame, not the one opening it.
    if (sender.size() != kIdSize || recipient.size() != kIdSize) return std::nullopt;
    return openObject(controlKey, frame, kControlHeaderSize, frame.sliced(1, kNonceSize),
                      controlAd(sender, recipient));
}

// ---- Data frames --------------------------------------------------------------------------------------

QString DataHeader::id() const {
    return hexEncode(transferId);
}

QByteArray dataNonce(std::uint16_t file, std::uint32_t chunk) {
    QByteArray nonce(kNonceSize, Qt::Uninitialized);
    writeDataNonce(nonce.data(), file, chunk);
    return nonce;
}

qsizetype FramePool::idle() const {
    // isDetached() holds when the pool's own reference is the only one left, so a frame counts as
    // idle as soon as its last outside copy is gone.
    return std::count_if(m_buffers.begin(), m_buffers.end(),
                         [](const QByteArray& b) { return b.isDetached(); });
}

// With idle buffers of 100 and 200 bytes, a request for 150 takes the second, while one for 250
// takes the first and grows it. Returns null when all buffers are held and the pool is at
// capacity. The pointer is good only until the next call, which may add to the vector and move its
// elements.
QByteArray* FramePool::idleBuffer(qsizetype size) {
    // Prefer an idle buffer that is already large enough; growing a smaller one is still better than a
    // fresh allocation.
    QByteArray* chosen = nullptr;
    for (QByteArray& buffer : m_buffers) {
        if (!buffer.isDetached()) continue;
        if (buffer.capacity() >= size) {
            chosen = &buffer;
            break;
        }
        if (!chosen) chosen = &buffer;
    }
    // Growing the vector moves only the array handles; the bytes behind frames already handed out
    // stay where they are.
    if (!chosen && kept() < m_capacity) chosen = &m_buffers.emplace_back(size, Qt::Uninitialized);
    if (chosen) chosen->resize(size); // keeps the allocation when it is large enough
    return chosen;
}

FramePool::Reserved FramePool::reserve(qsizetype size) {
    if (QByteArray* buffer = idleBuffer(size)) {
        // Must come before the copy in the return: with a second reference alive, the non-const
        // data() would detach and point at other memory than the returned frame.
        char* out = buffer->data(); // the pool's reference is the only one: no copy
        return {*buffer, out};
    }
    QByteArray fresh(size, Qt::Uninitialized);
    // Taken before the copy for the same reason. When fresh goes out of scope, the returned frame
    // is the sole owner of this memory.
    char* out = fresh.data();
    return {fresh, out};
}

namespace {
// Expects arguments already passed through requireChunkArguments, and room for the whole frame at
// out.
void sealChunkUnchecked(char* out, QByteArrayView transferKey, QByteArrayView sender,
                        QByteArrayView recipient, QByteArrayView transferId, std::uint16_t file,
                        std::uint32_t chunk, bool last, QByteArrayView data) {
    // The header has to be written first, because writeDataAd reads it back from out.
    writeDataHeader(out, transferId, file, chunk, last ? 1 : 0);
    char ad[kDataAdSize];
    writeDataAd(ad, sender, recipient, out);
    char nonce[kNonceSize];
    writeDataNonce(nonce, file, chunk);
    aeadSealInto(Aead::chacha20Poly1305, transferKey, QByteArrayView(nonce, kNonceSize),
                 QByteArrayView(ad, kDataAdSize), data, out + kDataHeaderSize);
}
} // namespace

void requireChunkArguments(QByteArrayView transferKey, QByteArrayView sender, QByteArrayView recipient,
                           QByteArrayView transferId) {
    requireId(sender);
    requireId(recipient);
    requireId(transferId);
    if (transferKey.size() != kKeySize) throw ArgumentError("key must be 32 bytes");
}

void sealChunkInto(char* out, QByteArrayView transferKey, QByteArrayView sender, QByteArrayView recipient,
                   QByteArrayView transferId, std::uint16_t file, std::uint32_t chunk, bool last,
                   QByteArrayView data) {
    requireChunkArguments(transferKey, sender, recipient, transferId);
    sealChunkUnchecked(out, transferKey, sender, recipient, transferId, file, chunk, last, data);
}

QByteArray sealChunk(QByteArrayView transferKey, QByteArrayView sender, QByteArrayView recipient,
                     QByteArrayView transferId, std::uint16_t file, std::uint32_t chunk, bool last,
                     QByteArrayView data) {
    requireChunkArguments(transferKey, sender, recipient, transferId);
    QByteArray frame(dataFrameSize(data.size()), Qt::Uninitialized);
    sealChunkUnchecked(frame.data(), transferKey, sender, recipient, transferId, file, chunk, last, data);
    return frame;
}

QByteArray sealChunk(FramePool& pool, QByteArrayView transferKey, QByteArrayView sender,
                     QByteArrayView recipient, QByteArrayView transferId, std::uint16_t file,
                     std::uint32_t chunk, bool last, QByteArrayView data) {
    // Checked before the pool is asked, so bad arguments do not take up or resize a buffer.
    requireChunkArguments(transferKey, sender, recipient, transferId);
    return pool.build(dataFrameSize(data.size()), [&](char* out) {
        sealChunkUnchecked(out, transferKey, sender, recipient, transferId, file, chunk, last, data);
    });
}

// Splits the frame without verifying it: the fields are the sender's claims until openChunkTo has
// accepted the frame with this header.
std::optional<DataHeader> parseDataHeader(QByteArrayView frame) {
    if (frame.size() < dataFrameSize(0) || frame[0] != kDataType) return std::nullopt;
    DataHeader header;
    header.transferId = frame.sliced(1, kIdSize).toByteArray();
    header.file = qFromBigEndian<quint16>(frame.data() + 17);
    header.chunk = qFromBigEndian<quint32>(frame.data() + 19);
    // The whole byte is kept, not just the last-chunk bit, because the associated data has to be
    // rebuilt exactly.
    header.flags = std::uint8_t(frame[23]);
    return header;
}

bool openChunkTo(QByteArrayView transferKey, QByteArrayView sender, QByteArrayView recipient,
                 const DataHeader& header, QByteArrayView frame, char* out) {
    if (frame.size() < dataFrameSize(0) || sender.size() != kIdSize || recipient.size() != kIdSize ||
        header.transferId.size() != kIdSize)
        return false;
    char clear[kDataHeaderSize];
    // The header is rebuilt from the parsed fields instead of being read from the frame. A
    // DataHeader that belongs to another frame therefore yields other associated data, and the
    // frame does not open.
    writeDataHeader(clear, header.transferId, header.file, header.chunk, header.flags);
    char ad[kDataAdSize];
    writeDataAd(ad, sender, recipient, clear);
    char nonce[kNonceSize];
    writeDataNonce(nonce, header.file, header.chunk);
    // A 140-byte frame carries 140 - 40 = 100 bytes: ciphertext in 24 to 123, tag in 124 to 139.
    const qsizetype n = frame.size() - dataFrameSize(0);
    return aeadOpenInto(Aead::chacha20Poly1305, transferKey, QByteArrayView(nonce, kNonceSize),
                        QByteArrayView(ad, kDataAdSize), frame.sliced(kDataHeaderSize, n),
                        frame.sliced(kDataHeaderSize + n), out);
}

bool openChunkInto(QByteArrayView transferKey, QByteArrayView sender, QByteArrayView recipient,
                   const DataHeader& header, QByteArrayView frame, QByteArray& out) {
    // Tested here as well as in openChunkTo, because the subtraction in the resize would go
    // negative for a short frame.
    if (frame.size() < dataFrameSize(0)) return false;
    out.resize(frame.size() - dataFrameSize(0));
    return openChunkTo(transferKey, sender, recipient, header, frame, out.data());
}

std::optional<QByteArray> openChunk(QByteArrayView transferKey, QByteArrayView sender,
                                    QByteArrayView recipient, const DataHeader& header,
                                    QByteArrayView frame) {
    QByteArray out;
    if (!openChunkInto(transferKey, sender, recipient, header, frame, out)) return std::nullopt;
    return out;
}

// ---- Roster blobs and join messages -------------------------------------------------------------------

QByteArray sealRoster(QByteArrayView rosterKey, std::int64_t version, const Json& roster) {
    // Checked in 64 bits before the cast to 32: 4294967296 would otherwise wrap to 0 and be sealed
    // as version 0.
    if (version < 0 || version > kMaxU32) throw ArgumentError("roster version out of range");
    const std::string text = compactJson(roster, "roster");
    const QByteArray nonce = randomBytes(kNonceSize);
    // The nonce doubles as the clear header of the blob. The version appears only in the
    // associated data, so the reader must learn it some other way and name it to openRoster.
    return sealBehind(nonce, rosterKey, nonce, labelWithNumber(kRosterAdLabel, std::uint32_t(version), 4),
                      view(text));
}

std::optional<Json> openRoster(QByteArrayView rosterKey, std::int64_t version, QByteArrayView blob) {
    // The same range check as in sealRoster, so that an oversized version cannot wrap around to
    // the one the blob was sealed under.
    if (version < 0 || version > kMaxU32 || blob.size() < kNonceSize + kTagSize) return std::nullopt;
    return openObject(rosterKey, blob, kNonceSize, blob.first(kNonceSize),
                      labelWithNumber(kRosterAdLabel, std::uint32_t(version), 4));
}

// Both sides share one key, and the role tells their messages apart. Role 1 seals with 1 and its
// peer opens with peerRole 1; if that message comes back to role 1, it is opened with peerRole 2
// and fails.
QByteArray sealJoin(QByteArrayView joinKey, int ownRole, const Json& message) {
    if (ownRole != 1 && ownRole != 2) throw ArgumentError("role must be 1 or 2");
    const std::string text = compactJson(message, "join message");
    const QByteArray nonce = randomBytes(kNonceSize);
    return sealBehind(nonce, joinKey, nonce, labelWithNumber(kJoinAdLabel, std::uint32_t(ownRole), 1),
                      view(text));
}

std::optional<Json> openJoin(QByteArrayView joinKey, int peerRole, QByteArrayView message) {
    // 28 bytes, a nonce and a tag, is the least that can be split; the role is tested before it is
    // narrowed to one byte of associated data.
    if ((peerRole != 1 && peerRole != 2) || message.size() < kNonceSize + kTagSize) return std::nullopt;
    return openObject(joinKey, message, kNonceSize, message.first(kNonceSize),
                      labelWithNumber(kJoinAdLabel, std::uint32_t(peerRole), 1));
}

} // namespace zuvo
