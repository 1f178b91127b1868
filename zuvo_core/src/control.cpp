/*
 * Turns the steps of a transfer into JSON messages and reads a peer's messages back into checked
 * values. The writers extend one common base object, while the readers test presence, type and
 * range before they convert, so malformed input gives an empty result or a fallback. SenderReading
 * adds state: it lays all files out as one run of chunks, then passes each message through the
 * answer and the sent and acknowledged counts. Its caller has to report progress through startAt,
 * noteSent and actOnAccept, because acks and late rejects are judged against that.
 */
#include "zuvo_core/src/control.h"

#include <limits>

#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/names.h"

namespace zuvo {

namespace {

Json baseMessage(const char* type, const QString& id) {
    Json j = Json::object();
    j["t"] = type;
    j["id"] = ss(id);
    return j;
}

// A member that is missing or null counts as absent.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    // Points into `object`, so it is valid only while that object lives unchanged.
    return &*it;
}

// Absent, null and non-integer values all give none; a caller that must tell them apart uses
// member and jsonInteger itself.
std::optional<std::int64_t> integerMember(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value) return std::nullopt;
    return jsonInteger(*value);
}

// Name and size are required. The other keys may be absent or null, but one that is present with a
// bad value rejects the entry, and with it the whole offer.
std::optional<TransferFile> readOfferedFile(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    TransferFile file;
    const Json* name = member(entry, "name");
    // The type is tested first because get<std::string>() throws on a value that is not a string.
    if (!name || !name->is_string()) return std::nullopt;
    file.name = qs(name->get<std::string>());

    const auto size = integerMember(entry, "size");
    // Bounded before any arithmetic on it, which also keeps the sum of 500 sizes far from overflowing.
    if (!size || *size < 0 || *size > kMaxFileSize) return std::nullopt;
    file.size = *size;

    file.mime = QStringLiteral("application/octet-stream");
    if (const Json* mime = member(entry, "mime")) {
        if (!mime->is_string()) return std::nullopt;
        file.mime = qs(mime->get<std::string>());
    }
    if (const Json* path = member(entry, "path")) {
        if (!isValidWirePath(*path)) return std::nullopt;
        file.path = qs(path->get<std::string>());
    }
    if (const Json* mtimeValue = member(entry, "mtime")) {
        // Read in two steps so that a present but non-integer time rejects the entry, while an
        // absent one just leaves `mtime` unset.
        const auto mtime = jsonInteger(*mtimeValue);
        // A time that no date can hold makes the offer invalid, so the sender hears why at once.
        if (!mtime || *mtime < -kMaxDateMs || *mtime > kMaxDateMs) return std::nullopt;
        file.mtime = *mtime;
    }
    return file;
}

} // namespace

std::optional<std::int64_t> jsonInteger(const Json& value) {
    // Tested before the signed case because is_number_integer() is also true for unsigned values:
    // 9223372036854775808 would pass there and come out negative.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return std::int64_t(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// The empty result matches no type word, so SenderReading::read ignores such a message.
QString messageType(const Json& message) {
    if (!message.is_object()) return {};
    auto it = message.find("t");
    if (it == message.end() || !it->is_string()) return {};
    return qs(it->get<std::string>());
}

std::optional<QString> messageId(const Json& message) {
    if (!message.is_object()) return std::nullopt;
    auto it = message.find("id");
    if (it == message.end() || !isHex32(*it)) return std::nullopt;
    return qs(it->get<std::string>());
}

// `total` is summed from the sizes rather than passed in, since readOffer refuses an offer whose
// total differs from its files. Optional values that are unset leave their key out instead of
// writing null.
Json offerMessage(const QString& id, std::int64_t ts, const std::vector<TransferFile>& files,
                  const std::optional<QString>& resume, const std::optional<Json>& direct) {
    Json j = baseMessage("offer", id);
    j["ts"] = ts;
    Json list = Json::array();
    std::int64_t total = 0;
    for (const auto& f : files) {
        Json o = Json::object();
        o["name"] = ss(f.name);
        o["size"] = f.size;
        o["mime"] = ss(f.mime);
        if (f.path) o["path"] = ss(*f.path);
        if (f.mtime) o["mtime"] = *f.mtime;
        list.push_back(std::move(o));
        total += f.size;
    }
    j["files"] = std::move(list);
    j["total"] = total;
    j["v"] = kProtocolVersion;
    if (resume) j["resume"] = ss(*resume);
    if (direct) j["direct"] = *direct;
    return j;
}

Json pendingMessage(const QString& id) {
    return baseMessage("pending", id);
}

Json acceptMessage(const QString& id, const std::optional<Json>& at, const std::optional<Json>& direct) {
    Json j = baseMessage("accept", id);
    j["v"] = kProtocolVersion;
    if (at) j["at"] = *at;
    if (direct) j["direct"] = *direct;
    return j;
}

Json rejectMessage(const QString& id, TransferFailureReason reason) {
    // Looked up before anything is built, so a reason without a word throws and no half-filled
    // message exists.
    const auto word = failureWireWord(reason);
    if (!word) throw ArgumentError(QStringLiteral("no reject word for %1").arg(toString(reason)));
    Json j = baseMessage("reject", id);
    j["reason"] = ss(*word);
    return j;
}

// `next` counts the chunks acknowledged from the start of `file`, so 3 covers its chunks 0, 1 and
// 2.
Json ackMessage(const QString& id, std::int64_t file, std::int64_t next) {
    Json j = baseMessage("ack", id);
    j["file"] = file;
    j["next"] = next;
    return j;
}

Json doneMessage(const QString& id) {
    return baseMessage("done", id);
}

Json receivedMessage(const QString& id) {
    return baseMessage("received", id);
}

Json cancelMessage(const QString& id, TransferFailureReason reason) {
    Json j = baseMessage("cancel", id);
    j["reason"] = ss(failureCancelWord(reason));
    return j;
}

Json directSigMessage(const QString& id, const QString& kind, const Json& data) {
    Json j = baseMessage("direct.sig", id);
    j["kind"] = ss(kind);
    j["data"] = data;
    return j;
}

Json directUseMessage(const QString& id) {
    return baseMessage("direct.use", id);
}

std::optional<OfferMessage> readOffer(const Json& message) {
    if (!message.is_object()) return std::nullopt;
    OfferMessage offer;
    // A missing or non-string id leaves `offer.id` empty and does not fail the offer.
    if (auto it = message.find("id"); it != message.end() && it->is_string())
        offer.id = qs(it->get<std::string>());

    // The count is bounded before the loop; the overflow argument for `sum` below rests on it.
    const Json* files = member(message, "files");
    if (!files || !files->is_array() || files->empty() || files->size() > std::size_t(kMaxTransferFiles))
        return std::nullopt;
    const auto total = integerMember(message, "total");
    const auto ts = integerMember(message, "ts");
    if (!total || !ts) return std::nullopt;

    std::int64_t sum = 0; // at most 500 sizes of at most kMaxFileSize (2^50): no overflow
    for (const auto& entry : *files) {
        auto file = readOfferedFile(entry);
        if (!file) return std::nullopt;
        sum += file->size;
        offer.files.push_back(std::move(*file));
    }
    // Sizes 10 and 5 with a total of 16 make the offer invalid.
    if (sum != *total) return std::nullopt;
    offer.total = *total;
    offer.ts = *ts;

    // A missing or non-integer "v" means an older offer, not an invalid one. A malformed "resume"
    // or "direct" is likewise dropped while the offer stands, unlike a malformed file entry.
    const auto version = integerMember(message, "v");
    offer.isV2 = version && *version >= 2;
    if (offer.isV2) {
        if (const Json* resume = member(message, "resume"); resume && isHex32(*resume))
            offer.resume = qs(resume->get<std::string>());
        if (const Json* direct = member(message, "direct"); direct && direct->is_object())
            offer.direct = *direct;
    }
    return offer;
}

TransferFailureReason reasonOf(const Json& message, TransferFailureReason fallback) {
    if (!message.is_object()) return fallback;
    auto it = message.find("reason");
    if (it == message.end()) return fallback;
    return failureFromWire(*it).value_or(fallback);
}

// Sizes 0, kChunkSize + 1 and 1 give chunk counts 1, 2, 1, first chunks 0, 1, 3 and a total of 4.
SenderReading::SenderReading(const std::vector<std::int64_t>& sizes) {
    for (auto size : sizes) {
        m_first.push_back(m_total);
        m_chunks.push_back(chunkCount(size));
        m_total += m_chunks.back();
    }
}

// Converts a per-file ack into a count over the whole transfer. With first chunks 0, 1, 3, an ack
// of file 1 with next 2 gives 1 + 2 = 3 chunks acknowledged.
std::optional<std::int64_t> SenderReading::ackCount(const Json& message) const {
    const auto fileIt = message.find("file");
    const auto nextIt = message.find("next");
    if (fileIt == message.end() || nextIt == message.end()) return std::nullopt;
    const auto file = jsonInteger(*fileIt);
    const auto next = jsonInteger(*nextIt);
    // Must precede chunksOf and firstChunkOf, which index without a bounds check.
    if (!file || !next || *file < 0 || *file >= fileCount()) return std::nullopt;
    // Equality is allowed: it acknowledges the whole file.
    if (*next < 0 || *next > chunksOf(int(*file))) return std::nullopt;
    const std::int64_t n = firstChunkOf(int(*file)) + *next;
    // Drops repeated and older acks and those beyond what noteSent has counted, so m_acknowledged
    // only grows here and inFlight() cannot go negative.
    if (n <= m_acknowledged || n > m_sent) return std::nullopt;
    return n;
}

SenderEvent SenderReading::read(const Json& message) {
    SenderEvent event;
    if (m_ended || !message.is_object()) return event;
    const QString type = messageType(message);
    if (type == QLatin1String("accept")) {
        // The first answer stands; a second accept changes nothing.
        if (hasAnswer()) return event;
        m_accept = message;
        event.kind = SenderEvent::Kind::accepted;
        event.message = message;
    } else if (type == QLatin1String("pending")) {
        // Reported at most once per attempt, and not after an answer.
        if (hasAnswer() || m_pending) return event;
        m_pending = true;
        event.kind = SenderEvent::Kind::pending;
    } else if (type == QLatin1String("reject")) {
        const auto reason = reasonOf(message, TransferFailureReason::invalid);
        // Without an earlier answer the reject becomes the answer and rejected() returns it. After
        // an accept it counts only once actOnAccept was called; it then ends the attempt, but
        // rejected() stays empty and the reason travels in the event alone.
        if (!hasAnswer())
            m_rejected = reason;
        else if (!(m_accept && m_actedOn))
            return event; // an accept was taken but not yet acted on
        m_ended = true;
        event.kind = SenderEvent::Kind::ended;
        event.reason = reason;
    } else if (type == QLatin1String("ack")) {
        const auto n = ackCount(message);
        if (!n) return event;
        m_acknowledged = *n;
        event.kind = SenderEvent::Kind::acked;
        event.acknowledged = *n;
    } else if (type == QLatin1String("received")) {
        // Changes no state and checks no counts, so a repeat is reported again until the attempt
        // ends.
        event.kind = SenderEvent::Kind::received;
    } else if (type == QLatin1String("cancel")) {
        // Taken whatever the answer so far. Without a readable reason it counts as `user`, where a
        // reject counts as `invalid`.
        m_ended = true;
        event.kind = SenderEvent::Kind::ended;
        event.reason = reasonOf(message, TransferFailureReason::user);
    } else if (type == QLatin1String("direct.sig")) {
        event.kind = SenderEvent::Kind::signal;
        // A missing key becomes a JSON null; neither value is checked here.
        event.signalKind = message.value("kind", Json());
        event.signalData = message.value("data", Json());
    }
    // Types not handled above, such as "done", leave the event `ignored`.
    return event;
}

} // namespace zuvo
