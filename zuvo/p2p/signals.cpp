/*
 * Translates session descriptions and ICE candidates to and from the JSON objects that two devices
 * exchange. The encoders write without checking. parseSignal does the checking for input from the
 * other side: it picks the kind of signal, passes the inner object to parseDescription or
 * parseCandidate, and answers none for a bad shape or range instead of throwing. No state is kept
 * between calls.
 */
#include "zuvo/p2p/signals.h"

#include <cmath>

namespace zuvo {

namespace {

Json textOrNull(const std::optional<QString>& text) {
    return text ? Json(text->toStdString()) : Json(nullptr);
}

std::optional<DescriptionSignal> parseDescription(const Json& sdp) {
    const auto type = sdp.find("type");
    const auto text = sdp.find("sdp");
    if (type == sdp.end() || !type->is_string() || text == sdp.end() || !text->is_string())
        return std::nullopt;
    // The comparison is exact, so "Offer" and "pranswer" are both refused.
    const auto typeWord = type->get<std::string>();
    if (typeWord != "offer" && typeWord != "answer") return std::nullopt;
    const auto sdpText = QString::fromStdString(text->get<std::string>());
    // The length is counted in QString's UTF-16 units, after conversion, so a character outside
    // the basic plane counts as two.
    if (sdpText.isEmpty() || sdpText.size() > kMaxSdpLength) return std::nullopt;
    return DescriptionSignal{RtcDescription{QString::fromStdString(typeWord), sdpText}};
}

// A member that is missing reads as null, as it does for the writer's null.
const Json* member(const Json& object, const char* key) {
    // One shared null serves as the answer for a missing key, so the returned pointer is never
    // null. Otherwise it points into `object` and is good only while that object lives unchanged.
    static const Json null;
    const auto it = object.find(key);
    return it == object.end() ? &null : &*it;
}

std::optional<CandidateSignal> parseCandidate(const Json& ice) {
    const Json* line = member(ice, "candidate");
    // A missing line reads as null and is refused here, while an empty string passes.
    if (!line->is_string()) return std::nullopt;
    RtcCandidate candidate;
    candidate.candidate = QString::fromStdString(line->get<std::string>());
    if (candidate.candidate.size() > kMaxCandidateLength) return std::nullopt;

    const Json* mid = member(ice, "sdpMid");
    if (mid->is_string())
        candidate.sdpMid = QString::fromStdString(mid->get<std::string>());
    else if (!mid->is_null())
        return std::nullopt;

    // A number without a fractional part: 2.0 counts as 2, 0.5 does not count.
    const Json* index = member(ice, "sdpMLineIndex");
    if (index->is_number_integer()) {
        // The range is checked on 64 bits before narrowing: 4294967297 is refused instead of
        // turning into 1.
        const auto value = index->get<std::int64_t>();
        if (value < 0 || value > kMaxMLineIndex) return std::nullopt;
        candidate.sdpMLineIndex = int(value);
    } else if (index->is_number_float()) {
        const double value = index->get<double>();
        // All checks come before the cast, because converting a double that does not fit an int is
        // undefined. 1024.0 passes, 1025.0 and 0.5 do not.
        if (!std::isfinite(value) || std::trunc(value) != value || value < 0 || value > kMaxMLineIndex)
            return std::nullopt;
        candidate.sdpMLineIndex = int(value);
    } else if (!index->is_null()) {
        return std::nullopt;
    }
    return CandidateSignal{std::move(candidate)};
}

} // namespace

Json encodeDescription(const RtcDescription& description) {
    Json sdp = Json::object();
    sdp["type"] = description.type.toStdString();
    sdp["sdp"] = description.sdp.toStdString();
    Json out = Json::object();
    out["sdp"] = std::move(sdp);
    return out;
}

Json encodeCandidate(const RtcCandidate& candidate) {
    Json ice = Json::object();
    ice["candidate"] = candidate.candidate.toStdString();
    ice["sdpMid"] = textOrNull(candidate.sdpMid);
    // The test asks whether an index is present, not whether it is nonzero, so index 0 is written
    // as 0 and not as null.
    ice["sdpMLineIndex"] = candidate.sdpMLineIndex ? Json(*candidate.sdpMLineIndex) : Json(nullptr);
    Json out = Json::object();
    out["ice"] = std::move(ice);
    return out;
}

std::optional<P2pSignal> parseSignal(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    const auto sdp = object.find("sdp");
    // An "sdp" that is not an object does not decide: {"sdp": null, "ice": {...}} is still read as
    // a candidate.
    if (sdp != object.end() && sdp->is_object()) {
        if (auto d = parseDescription(*sdp)) return P2pSignal(std::move(*d));
        return std::nullopt;
    }
    const auto ice = object.find("ice");
    if (ice == object.end() || !ice->is_object()) return std::nullopt;
    if (auto c = parseCandidate(*ice)) return P2pSignal(std::move(*c));
    return std::nullopt;
}

// Splitting at "\n" leaves a "\r" at the end of each kept line, and a final line break survives as
// a last empty piece, so CRLF text keeps its form. "a=end-of-candidates" does not match the prefix
// and stays.
QString withoutCandidates(const QString& sdp) {
    QStringList kept;
    for (const auto& line : sdp.split(QLatin1Char('\n')))
        if (!line.startsWith(QLatin1String("a=candidate:"))) kept.append(line);
    return kept.join(QLatin1Char('\n'));
}

} // namespace zuvo
