// The peer-to-peer signal objects: how they are written, which ones are taken, and the SDP filter.

#include <gtest/gtest.h>

#include "zuvo/p2p/signals.h"

using namespace zuvo;

namespace {

// Signals are built from raw JSON text, so the tests can hold malformed shapes that the typed
// writers cannot express, and are then given to parseSignal, where an empty result means refused.
// Accepted signals come back as a variant of description or candidate. The writers are checked the
// other way round, by their exact text and by reading it back. The SDP filter is tested separately
// on plain text.
Json description(const std::string& type, const std::string& sdp) {
    // Both texts are pasted in without escaping, so a quote, a backslash or a raw line break in
    // them would make the parse throw.
    return Json::parse(R"({"sdp":{"type":")" + type + R"(","sdp":")" + sdp + R"("}})");
}

// Takes the inside of the object as text, so a member can be left out or given a wrong type:
// "candidate":"c" becomes {"ice":{"candidate":"c"}}.
Json ice(const std::string& members) {
    return Json::parse(R"({"ice":{)" + members + "}}");
}

std::string repeat(char c, std::size_t n) {
    // The parentheses matter: with braces the two values would be taken as a list of characters.
    return std::string(n, c);
}

} // namespace

TEST(P2pSignals, WritersPutEveryMemberInOrderAndReadBack) {
    const RtcDescription offer{QStringLiteral("offer"), QStringLiteral("v=0\r\n")};
    // Comparing the dumped text also fixes the member order: type comes before sdp, which sorted
    // keys would turn round.
    EXPECT_EQ(encodeDescription(offer).dump(), R"({"sdp":{"type":"offer","sdp":"v=0\r\n"}})");
    const auto back = parseSignal(encodeDescription(offer));
    ASSERT_TRUE(back && std::holds_alternative<DescriptionSignal>(*back));
    EXPECT_EQ(std::get<DescriptionSignal>(*back).description, offer);

    // A missing mid or index is written as null and not left out, and must read back as missing.
    const RtcCandidate bare{QStringLiteral("candidate:1 1 udp 1 10.0.0.2 5000 typ host"), std::nullopt,
                            std::nullopt};
    EXPECT_EQ(
        encodeCandidate(bare).dump(),
        R"({"ice":{"candidate":"candidate:1 1 udp 1 10.0.0.2 5000 typ host","sdpMid":null,"sdpMLineIndex":null}})");
    const RtcCandidate full{QStringLiteral("c"), QStringLiteral("0"), 3};
    EXPECT_EQ(encodeCandidate(full).dump(), R"({"ice":{"candidate":"c","sdpMid":"0","sdpMLineIndex":3}})");
    for (const auto& candidate : {bare, full}) {
        const auto parsed = parseSignal(encodeCandidate(candidate));
        ASSERT_TRUE(parsed && std::holds_alternative<CandidateSignal>(*parsed));
        EXPECT_EQ(std::get<CandidateSignal>(*parsed).candidate, candidate);
    }
}

TEST(P2pSignals, ParseTakesOnlyWhatTheFormsAllow) {
    // Has no outer braces, so it can be placed beside an sdp member in the mixed cases below.
    const std::string validIce = R"("ice":{"candidate":"c","sdpMid":"0","sdpMLineIndex":0})";
    struct Case {
        const char* name;
        Json object;
        bool accepted;
    };
    // Limits are tested in pairs, the last value allowed and the first one refused, such as index
    // 1024 and 1025. An sdp object decides alone, so a bad one is refused even with a valid ice
    // beside it, while an sdp that is no object is passed over. An index counts as whole by its
    // value and not its spelling: 2.0 passes, 0.5 does not.
    const std::vector<Case> cases = {
        {"sdp of 65,536 characters", description("offer", repeat('a', 65'536)), true},
        {"sdp of 65,537 characters", description("offer", repeat('a', 65'537)), false},
        {"empty sdp", description("answer", ""), false},
        {"type other than offer or answer", description("pranswer", "v=0"), false},
        {"type in another case", description("Offer", "v=0"), false},
        {"sdp text not a text", Json::parse(R"({"sdp":{"type":"offer","sdp":5}})"), false},
        {"invalid sdp object beside a valid ice",
         Json::parse(R"({"sdp":{"type":"rollback","sdp":"v=0"},)" + validIce + "}"), false},
        {"sdp that is not an object leaves ice to decide", Json::parse(R"({"sdp":"v=0",)" + validIce + "}"),
         true},
        {"candidate of 2,048 characters",
         ice(R"("candidate":")" + repeat('c', 2'048) + R"(","sdpMid":null,"sdpMLineIndex":null)"), true},
        {"candidate of 2,049 characters",
         ice(R"("candidate":")" + repeat('c', 2'049) + R"(","sdpMid":null,"sdpMLineIndex":null)"), false},
        {"empty candidate parses", ice(R"("candidate":"","sdpMid":null,"sdpMLineIndex":null)"), true},
        {"candidate missing", ice(R"("sdpMid":null,"sdpMLineIndex":null)"), false},
        {"sdpMid a number", ice(R"("candidate":"c","sdpMid":0,"sdpMLineIndex":0)"), false},
        {"index 1024", ice(R"("candidate":"c","sdpMid":"0","sdpMLineIndex":1024)"), true},
        {"index 1025", ice(R"("candidate":"c","sdpMid":"0","sdpMLineIndex":1025)"), false},
        {"index -1", ice(R"("candidate":"c","sdpMid":"0","sdpMLineIndex":-1)"), false},
        {"index 2.0", ice(R"("candidate":"c","sdpMid":"0","sdpMLineIndex":2.0)"), true},
        {"index 0.5", ice(R"("candidate":"c","sdpMid":"0","sdpMLineIndex":0.5)"), false},
        {"index a text", ice(R"("candidate":"c","sdpMid":"0","sdpMLineIndex":"1")"), false},
        {"index true", ice(R"("candidate":"c","sdpMid":"0","sdpMLineIndex":true)"), false},
        {"ice not an object", Json::parse(R"({"ice":"c"})"), false},
        {"neither", Json::parse(R"({"other":1})"), false},
        {"not an object", Json::parse(R"([1])"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseSignal(c.object).has_value(), c.accepted) << c.name;

    // Being accepted is not enough for 2.0; it has to arrive as the integer 2.
    const auto two = parseSignal(ice(R"("candidate":"c","sdpMid":"0","sdpMLineIndex":2.0)"));
    ASSERT_TRUE(two);
    EXPECT_EQ(std::get<CandidateSignal>(*two).candidate.sdpMLineIndex, 2);
}

TEST(P2pSignals, WithoutCandidatesDropsOnlyCandidateLines) {
    const QString sdp =
        QStringLiteral("v=0\r\na=candidate:1 1 udp 1 10.0.0.2 5000 typ host\r\na=mid:0\r\n"
                       "a=candidate:2 1 udp 1 192.168.1.2 6000 typ host\r\na=end-of-candidates\r\n");
    // Both candidate lines go together with their line endings, so no blank lines remain. The
    // end-of-candidates line stays, although its name contains the word.
    EXPECT_EQ(withoutCandidates(sdp), QStringLiteral("v=0\r\na=mid:0\r\na=end-of-candidates\r\n"));
    // Text without a line ending comes back as it was, with none added.
    EXPECT_EQ(withoutCandidates(QStringLiteral("v=0")), QStringLiteral("v=0"));
}
