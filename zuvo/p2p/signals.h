#pragma once

// The signal objects two devices exchange (inside "direct.sig" control messages, through the relay) to
// set up a peer-to-peer connection: a session description or one ICE candidate.
//
//   description: {"sdp": {"type": "offer" | "answer", "sdp": SDP text of 1 to 65,536 characters}}
//   candidate:   {"ice": {"candidate": line of at most 2,048 characters (may be empty),
//                         "sdpMid": text or null, "sdpMLineIndex": whole number 0..1024 or null}}

#include <optional>
#include <variant>

#include <QString>

#include "zuvo/p2p/rtc.h"
#include "zuvo_core/src/model.h"

namespace zuvo {

struct DescriptionSignal {
    RtcDescription description;
};

struct CandidateSignal {
    RtcCandidate candidate;
};

using P2pSignal = std::variant<DescriptionSignal, CandidateSignal>;

inline constexpr qsizetype kMaxSdpLength = 65'536;
inline constexpr qsizetype kMaxCandidateLength = 2'048;
inline constexpr int kMaxMLineIndex = 1024;

Json encodeDescription(const RtcDescription& description);
// Always writes all three "ice" members, with null where a value is absent.
Json encodeCandidate(const RtcCandidate& candidate);

// The signal an object holds, or none. When "sdp" is an object it decides alone: an invalid
// description is none even beside a valid "ice".
std::optional<P2pSignal> parseSignal(const Json& object);

// The SDP text without its "a=candidate:" lines (split and joined at "\n").
QString withoutCandidates(const QString& sdp);

} // namespace zuvo
