/*
 * Turns JSON text into values under a nesting limit, converts the shared enums to and from their
 * words, and carries a transfer from creation to its single result. The word functions index fixed
 * tables by enum value, so table order and enum order must move together. A transfer's changes of
 * progress and path, and its finish, go through one reporting step that stores the newest progress
 * and then puts it on the stream. The completed result is the mark of a finished transfer:
 * progress and path updates check it and are then ignored. The in-memory storage at the end keeps
 * strings in a map.
 */
#include "zuvo_core/src/model.h"

#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/hex.h"

namespace zuvo {

namespace {
// Indexed by the numeric value of DeviceKind: a kind inserted in the middle of the enum needs its
// word at the same place here.
const char* const kKindWords[] = {"phone", "tv", "mac"};
// In the order of ConnectionStatus, with no bounds check at the lookup, so a status added without
// a name would read past the end.
const char* const kStatusNames[] = {"offline",        "noGroup",     "connecting",   "online",
                                    "waitingToRetry", "replaced",    "unauthorized", "enrollmentClosed",
                                    "tooManyDevices", "groupDeleted"};
const char* const kStateNames[] = {"waking",    "offering", "pending",   "transferring",
                                   "finishing", "retrying", "completed", "failed"};

// One row per failure reason: the enum name for text output, the word that stands for the reason
// itself, and the word used when cancelling because of it. Unlike `wire`, `cancel` is set in every
// row, and failureCancelWord relies on that.
struct ReasonRow {
    const char* name;
    const char* wire; // nullptr: no wire word
    const char* cancel;
};
// Rows follow the order of TransferFailureReason, and failureFromWire turns a row index back into
// the enum. The cancel word can be coarser than the reason: noSpace has the wire word "no_space"
// but cancels with "timeout", which failureFromWire reads back as timeout.
const ReasonRow kReasons[] = {
    {"offline", "offline", "offline"},
    {"unreachable", nullptr, "timeout"},
    {"noResponse", nullptr, "timeout"},
    {"notInGroup", nullptr, "timeout"},
    {"disconnected", nullptr, "timeout"},
    {"replay", "replay", "timeout"},
    {"stale", "stale", "timeout"},
    {"busy", "busy", "timeout"},
    {"noSpace", "no_space", "timeout"},
    {"invalid", "invalid", "timeout"},
    {"user", "user", "user"},
    {"timeout", "timeout", "timeout"},
    {"outOfOrder", "out_of_order", "out_of_order"},
    {"io", "io", "io"},
    {"declined", "declined", "timeout"},
    {"unanswered", "unanswered", "timeout"},
};

// Whether no array or object in the text opens deeper than `limit`. Brackets inside strings do not
// count. A text that is not JSON may be counted wrongly past its first fault, where the parser stops.
bool nestsWithin(QByteArrayView text, int limit) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            // The character after a backslash is skipped whatever it is, so an escaped quote does
            // not end the string and a doubled backslash does not escape the quote that follows
            // it.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            // With a limit of 64, the 64th bracket open at once passes and the 65th gives false.
            // Brackets side by side do not add up: [[],[]] only reaches depth 2.
            if (++depth > limit) return false;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

QString boolWord(bool b) {
    return b ? QStringLiteral("true") : QStringLiteral("false");
}
} // namespace

std::optional<Json> parseJsonText(QByteArrayView text) {
    // Measured before parsing, so a deep value is never built.
    if (!nestsWithin(text, kMaxJsonDepth)) return std::nullopt;
    // The last argument of parse turns its exceptions off, so malformed text comes back as a
    // discarded value. The catch covers what can still be thrown, such as a failed allocation.
    try {
        Json value = Json::parse(text.begin(), text.end(), nullptr, false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Json> parseJsonText(const QString& text) {
    // The temporary UTF-8 bytes live until the end of this full expression, so the view stays
    // valid for the whole parse.
    return parseJsonText(QByteArrayView(text.toUtf8()));
}

QString deviceKindWord(DeviceKind kind) {
    return QString::fromLatin1(kKindWords[static_cast<int>(kind)]);
}

std::optional<DeviceKind> deviceKindTryParse(const QString& value) {
    // The bound must grow with kKindWords, or a new kind could be written but not read back.
    for (int i = 0; i < 3; ++i)
        if (value == QLatin1String(kKindWords[i])) return static_cast<DeviceKind>(i);
    return std::nullopt;
}

std::optional<DeviceKind> deviceKindTryParse(const Json& value) {
    // Checked first because get<std::string>() throws on a value of another type; here a number or
    // null simply gives none.
    if (!value.is_string()) return std::nullopt;
    return deviceKindTryParse(qs(value.get<std::string>()));
}

QString toString(DeviceKind kind) {
    return QStringLiteral("DeviceKind.") + deviceKindWord(kind);
}

Json DeviceInfo::toJson() const {
    Json j = Json::object();
    // Json is an ordered type that keeps insertion order, so the order of these assignments is the
    // order in the output.
    j["id"] = ss(id);
    j["name"] = ss(name);
    j["kind"] = ss(deviceKindWord(kind));
    return j;
}

QString DeviceInfo::toString() const {
    return QStringLiteral("DeviceInfo(%1, %2, %3)").arg(id, name, deviceKindWord(kind));
}

QString Peer::toString() const {
    return QStringLiteral("Peer(%1, online: %2, pushable: %3, self: %4)")
        .arg(device.name, boolWord(online), boolWord(pushable), boolWord(self));
}

QString toString(ConnectionStatus s) {
    return QStringLiteral("ConnectionStatus.") + QLatin1String(kStatusNames[static_cast<int>(s)]);
}

QString transferPathWord(TransferPath p) {
    switch (p) {
    case TransferPath::relay:
        return QStringLiteral("relay");
    case TransferPath::lan:
        return QStringLiteral("lan");
    case TransferPath::p2p:
        return QStringLiteral("p2p");
    }
    return {};
}
QString toString(TransferPath p) {
    return QStringLiteral("TransferPath.") + transferPathWord(p);
}
QString toString(TransferDirection d) {
    return d == TransferDirection::incoming ? QStringLiteral("TransferDirection.incoming")
                                            : QStringLiteral("TransferDirection.outgoing");
}
QString toString(TransferState s) {
    return QStringLiteral("TransferState.") + QLatin1String(kStateNames[static_cast<int>(s)]);
}

QString toString(TransferFailureReason r) {
    return QStringLiteral("TransferFailureReason.") + QLatin1String(kReasons[static_cast<int>(r)].name);
}

std::optional<QString> failureWireWord(TransferFailureReason r) {
    const char* w = kReasons[static_cast<int>(r)].wire;
    if (!w) return std::nullopt;
    return QString::fromLatin1(w);
}

QString failureCancelWord(TransferFailureReason r) {
    return QString::fromLatin1(kReasons[static_cast<int>(r)].cancel);
}

std::optional<TransferFailureReason> failureFromWire(const QString& word) {
    // Rows without a wire word are skipped before the comparison. The wire words are all
    // different, so the first match is the only one.
    for (int i = 0; i < int(std::size(kReasons)); ++i)
        if (kReasons[i].wire && word == QLatin1String(kReasons[i].wire))
            return static_cast<TransferFailureReason>(i);
    return std::nullopt;
}

std::optional<TransferFailureReason> failureFromWire(const Json& word) {
    if (!word.is_string()) return std::nullopt;
    return failureFromWire(qs(word.get<std::string>()));
}

QString TransferProgress::toString() const {
    return QStringLiteral("TransferProgress(%1/%2, file %3, %4, %5, attempt %6)")
        .arg(bytesDone)
        .arg(totalBytes)
        .arg(fileIndex)
        .arg(zuvo::toString(state), zuvo::toString(path))
        .arg(attempt);
}

QString TransferResult::toString() const {
    if (succeeded) return QStringLiteral("TransferSucceeded([%1])").arg(paths.join(QStringLiteral(", ")));
    return QStringLiteral("TransferFailed(%1, byPeer: %2)").arg(zuvo::toString(reason), boolWord(byPeer));
}

std::shared_ptr<Transfer> Transfer::internal(TransferDirection direction, std::vector<TransferFile> files,
                                             QString id, CancelFn cancel, QString peerId, QString peerName,
                                             std::optional<QString> resumeOf, Options options) {
    // The constructor is private, which rules out std::make_shared here.
    std::shared_ptr<Transfer> t(new Transfer());
    t->m_direction = direction;
    t->m_files = std::move(files);
    // Adds the sizes straight into m_total and stops at the first negative or overflowing one: two
    // files of 2^62 bytes each would reach 2^63, one more than the type holds. Empty files and an
    // empty list are accepted.
    for (const auto& f : t->m_files)
        if (f.size < 0 || __builtin_add_overflow(t->m_total, f.size, &t->m_total))
            throw ArgumentError("file sizes must be at least 0 and add up to a 64-bit size");
    // The first attempt shares the transfer's identifier. Later attempts replace only m_attemptId,
    // so id() stays the same across retries.
    t->m_id = id;
    t->m_attemptId = id;
    t->m_cancel = std::move(cancel);
    t->m_peerId = std::move(peerId);
    t->m_peerName = std::move(peerName);
    t->m_resumeOf = std::move(resumeOf);
    t->m_peerVersion = options.peerVersion;
    // Set directly rather than through report(), so the starting position puts no event on the
    // stream. Skipped bytes count as done from the start.
    t->m_progress = TransferProgress{options.skippedBytes,
                                     t->m_total,
                                     0,
                                     direction == TransferDirection::outgoing ? TransferState::offering
                                                                              : TransferState::transferring,
                                     TransferPath::relay,
                                     1};
    return t;
}

QCoro::Task<void> Transfer::cancel() {
    // A transfer without a cancel function is left as it is. Cancelling does not set a result
    // here; that happens when the owner finishes the transfer.
    if (isFinished() || !m_cancel) co_return;
    auto fn = m_cancel; // the owner may drop the transfer while cancelling
    co_await fn();
}

void Transfer::report(const TransferProgress& p) {
    // Stored before it is streamed, so a listener that reads progress() on an event does not find
    // an older value.
    m_progress = p;
    m_stream.add(p);
}

void Transfer::internalProgress(std::int64_t bytes, int fileIndex, TransferState state) {
    if (isFinished()) return;
    // Path and attempt come from the members, so a new attempt number set by the owner shows from
    // the next report on.
    report({bytes, m_total, fileIndex, state, m_path, m_attempt});
}

void Transfer::internalPath(TransferPath path) {
    // Setting the current path again makes no event; a new transfer already stands on relay.
    if (isFinished() || path == m_path) return;
    m_path = path;
    auto p = m_progress;
    p.path = path;
    report(p);
}

void Transfer::internalFinish(const TransferResult& result) {
    // The first result wins; a later finish, for example a failure after a success, changes
    // nothing.
    if (isFinished()) return;
    if (!m_finalPath) m_finalPath = m_path;
    // Starts from the last progress, so a failure keeps the bytes reached: of 1000 bytes, one that
    // fails at 400 still shows 400, while a success shows 1000.
    auto p = m_progress;
    p.path = m_path;
    p.attempt = m_attempt;
    if (result.succeeded) {
        p.bytesDone = m_total;
        p.state = TransferState::completed;
    } else {
        p.state = TransferState::failed;
    }
    // The order matters: the final state is stored and streamed before the result completes, so
    // whoever waits for the result finds progress() already final, and the stream closes only
    // after its last event.
    report(p);
    m_result.complete(result);
    m_stream.close();
}

QString Transfer::toString() const {
    return QStringLiteral("Transfer(%1, %2, peer %3, %4 files, %5 bytes, attempt %6)")
        .arg(m_id, zuvo::toString(m_direction), m_peerName)
        .arg(m_files.size())
        .arg(m_total)
        .arg(m_attempt);
}

QCoro::Task<std::optional<QString>> MemoryStorage::read(const QString& key) {
    auto it = values.find(key);
    if (it == values.end()) co_return std::nullopt;
    // A copy: g++ 12 moves from the map entry when it is returned directly from a coroutine.
    const QString value = it->second;
    co_return value;
}

QCoro::Task<void> MemoryStorage::write(const QString& key, std::optional<QString> value) {
    // An empty string is stored as a value; only none removes the key, and removing an absent key
    // does nothing.
    if (value)
        values[key] = *value;
    else
        values.erase(key);
    co_return;
}

} // namespace zuvo
