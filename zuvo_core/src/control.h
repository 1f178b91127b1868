#pragma once

// The control messages that the two nodes of one transfer exchange: writers that put every key in its
// fixed order, the receiver's checks of an offer, and the sender's reading of answers, acks and cancels.
// Sealing and sending are the node's business; everything here works on decoded JSON objects.

#include <cstdint>
#include <optional>
#include <vector>

#include <QString>

#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/model.h"

namespace zuvo {

// Chunk arithmetic shared by both sides and the resume logic (chunks are `kChunkSize` bytes).
inline constexpr std::int64_t kMaxChunkCount = 4'294'967'295;
// The largest file a transfer can carry: kMaxChunkCount full chunks.
inline constexpr std::int64_t kMaxFileSize = kMaxChunkCount * kChunkSize;
inline constexpr int kMaxTransferFiles = 500;
inline constexpr int kProtocolVersion = 2;
// Milliseconds that a date can hold (100,000,000 days either side of the epoch).
inline constexpr std::int64_t kMaxDateMs = 8'640'000'000'000'000;

// ceil(size / chunk size); an empty file is one (empty) chunk. Exact for every size (nothing is added
// to the size, so it cannot wrap).
inline std::int64_t chunkCount(std::int64_t size) {
    return size <= 0 ? 1 : size / kChunkSize + (size % kChunkSize != 0 ? 1 : 0);
}

// An integer written as a JSON integer; none for anything else (10.0 and 1e1 are not integers) and for
// an integer outside the signed 64-bit range.
std::optional<std::int64_t> jsonInteger(const Json& value);

// The message's "t" word, or empty when it is missing or not a string.
QString messageType(const Json& message);
// The message's "id" when it is 32 lower-case hex characters.
std::optional<QString> messageId(const Json& message);

// Writers. Keys are written in the order the peers expect.
Json offerMessage(const QString& id, std::int64_t ts, const std::vector<TransferFile>& files,
                  const std::optional<QString>& resume = std::nullopt,
                  const std::optional<Json>& direct = std::nullopt);
Json pendingMessage(const QString& id);
Json acceptMessage(const QString& id, const std::optional<Json>& at = std::nullopt,
                   const std::optional<Json>& direct = std::nullopt);
// Throws ArgumentError for a reason that has no word on the wire.
Json rejectMessage(const QString& id, TransferFailureReason reason);
Json ackMessage(const QString& id, std::int64_t file, std::int64_t next);
Json doneMessage(const QString& id);
Json receivedMessage(const QString& id);
// The reason is written as the word a cancel carries for it (everything without a word of its own
// becomes "timeout").
Json cancelMessage(const QString& id, TransferFailureReason reason);
Json directSigMessage(const QString& id, const QString& kind, const Json& data);
Json directUseMessage(const QString& id);

// An offer that passed the receiver's checks. `files` hold the names and folders exactly as offered,
// the offered modification time (none when absent), and the type ("application/octet-stream" when
// the offer had none).
struct OfferMessage {
    QString id;
    std::int64_t ts = 0;
    std::vector<TransferFile> files;
    std::int64_t total = 0;
    bool isV2 = false;
    // Only from a version-2 offer: `resume` when it is 32 lower-case hex, `direct` when it is an object.
    std::optional<QString> resume;
    std::optional<Json> direct;
};

// The receiver's checks of an offer: none when it is invalid. The `id` is not judged here; the caller
// drops an offer without a proper `id` before it gets this far. A member whose value is null counts as
// absent.
std::optional<OfferMessage> readOffer(const Json& message);

// The word of a reject or cancel read as a reason; an unknown or missing word reads as `fallback`.
TransferFailureReason reasonOf(const Json& message, TransferFailureReason fallback);

// What the sending side of an attempt makes of one control message.
struct SenderEvent {
    enum class Kind {
        ignored,  // nothing to do
        accepted, // the accept was taken as the answer; `message` is it
        pending,  // the receiver is asking its user: wait longer
        ended,    // the peer ended the attempt with `reason` (a reject or a cancel)
        acked,    // `acknowledged` chunks are now acknowledged
        received, // the receiver has everything
        signal,   // a direct-link signal: `kind` and `data` go to the negotiator
    };
    Kind kind = Kind::ignored;
    TransferFailureReason reason = TransferFailureReason::invalid;
    std::int64_t acknowledged = 0;
    Json message;
    Json signalKind;
    Json signalData;
};

// The sender's reading of the control messages of one attempt, with the answer and the counts it
// depends on. The message's id and sender have already been matched to the attempt.
class SenderReading {
public:
    explicit SenderReading(const std::vector<std::int64_t>& sizes);

    SenderEvent read(const Json& message);

    // The attempt took the accept and acted on it: a later reject now ends the attempt.
    void actOnAccept() { m_actedOn = true; }
    // Data starts at this chunk of the whole transfer: nothing before it is sent or to be acknowledged.
    void startAt(std::int64_t chunk) { m_sent = m_acknowledged = chunk; }
    void noteSent() { ++m_sent; }
    // The attempt has ended; every later message is ignored.
    void end() { m_ended = true; }

    bool ended() const { return m_ended; }
    bool hasAnswer() const { return m_accept.has_value() || m_rejected.has_value(); }
    const std::optional<Json>& accept() const { return m_accept; }
    std::optional<TransferFailureReason> rejected() const { return m_rejected; }
    bool pendingNoted() const { return m_pending; }
    std::int64_t sent() const { return m_sent; }
    std::int64_t acknowledged() const { return m_acknowledged; }
    std::int64_t inFlight() const { return m_sent - m_acknowledged; }

    int fileCount() const { return int(m_chunks.size()); }
    std::int64_t chunksOf(int file) const { return m_chunks[std::size_t(file)]; }
    std::int64_t firstChunkOf(int file) const { return m_first[std::size_t(file)]; }
    std::int64_t totalChunks() const { return m_total; }

private:
    std::optional<std::int64_t> ackCount(const Json& message) const;

    std::vector<std::int64_t> m_chunks;
    std::vector<std::int64_t> m_first;
    std::int64_t m_total = 0;
    std::optional<Json> m_accept;
    std::optional<TransferFailureReason> m_rejected;
    bool m_pending = false;
    bool m_actedOn = false;
    bool m_ended = false;
    std::int64_t m_sent = 0;
    std::int64_t m_acknowledged = 0;
};

} // namespace zuvo
