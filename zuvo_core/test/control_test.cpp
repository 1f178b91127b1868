/*
 * Checks the control messages that two nodes exchange about a transfer, and the sender's reading
 * of the replies. The tests run tables of rows: writers are compared by the exact JSON text they
 * give, and readers get JSON text or an edited copy of one valid offer. Broken input gives an
 * empty optional, a fallback reason or an ignored event, while asking for a reject with a reason
 * that has no word throws. SenderReading holds state from one read to the next, so the order of
 * calls inside its tests is part of what they check; the message readers and writers are called on
 * their own.
 */
#include <gtest/gtest.h>

#include "zuvo_core/src/control.h"
#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/partial.h"

using namespace zuvo;

namespace {

// Ids are 32 lowercase hexadecimal digits; the last test shows one with capitals being refused.
// Two different ids are needed so that a resumed transfer can't be mistaken for the transfer that
// resumes it.
const QString kId = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kOther = QStringLiteral("fedcba9876543210fedcba9876543210");

// Text is used where the way a value is written matters: 10, 10.0 and 1e1 are equal numbers but
// are not read alike.
Json parse(const char* text) {
    return Json::parse(text);
}

// The type is fixed to text/plain, so a row that expects another type has to come from a reader's
// default. Path and time stay absent unless given.
TransferFile file(const QString& name, std::int64_t size, std::optional<QString> path = std::nullopt,
                  std::optional<std::int64_t> mtime = std::nullopt) {
    return {name, size, QStringLiteral("text/plain"), std::move(path), mtime};
}

} // namespace

// The comparison is on the dumped text, so the order of keys counts, and so does the absence of a
// key whose value was not given.
TEST(ControlMessages, WritersPutEveryKeyInItsOrder) {
    const Json direct = parse(R"({"tcp":["10.0.0.2:4000"],"p2p":true})");
    // The first file has both optional keys and the second has neither, so one offer shows them
    // written and left out. The total is the sum of the sizes, here 5 + 0 = 5.
    const std::vector<TransferFile> files = {file("a.txt", 5, QStringLiteral("docs/x"), 1700000000123),
                                             file("b", 0)};
    const std::string id = ss(kId);
    struct Row {
        Json message;
        std::string text;
    };
    // An empty direct object is still written as "direct":{}, unlike one that was not given, which
    // leaves no key. The last field of a ResumePosition stays off the wire: the position built
    // with 99 gives only file 3 and chunk 0, and no sha256 either, because it has none.
    const Row rows[] = {
        {offerMessage(kId, 1700000000000, files),
         R"({"t":"offer","id":")" + id +
             R"(","ts":1700000000000,"files":[{"name":"a.txt","size":5,"mime":"text/plain","path":"docs/x",)"
             R"("mtime":1700000000123},{"name":"b","size":0,"mime":"text/plain"}],"total":5,"v":2})"},
        {offerMessage(kId, 1, {file("b", 0)}, kOther, direct),
         R"({"t":"offer","id":")" + id +
             R"(","ts":1,"files":[{"name":"b","size":0,"mime":"text/plain"}],)"
             R"("total":0,"v":2,"resume":")" +
             ss(kOther) + R"(","direct":{"tcp":["10.0.0.2:4000"],"p2p":true}})"},
        {pendingMessage(kId), R"({"t":"pending","id":")" + id + R"("})"},
        {acceptMessage(kId), R"({"t":"accept","id":")" + id + R"(","v":2})"},
        {acceptMessage(kId, ResumePosition{1, 2, QString(64, QLatin1Char('a')), 0}.toWire(), Json::object()),
         R"({"t":"accept","id":")" + id + R"(","v":2,"at":{"file":1,"chunk":2,"sha256":")" +
             std::string(64, 'a') + R"("},"direct":{}})"},
        {acceptMessage(kId, ResumePosition{3, 0, std::nullopt, 99}.toWire()),
         R"({"t":"accept","id":")" + id + R"(","v":2,"at":{"file":3,"chunk":0}})"},
        {rejectMessage(kId, TransferFailureReason::noSpace),
         R"({"t":"reject","id":")" + id + R"(","reason":"no_space"})"},
        {ackMessage(kId, 2, 7), R"({"t":"ack","id":")" + id + R"(","file":2,"next":7})"},
        {doneMessage(kId), R"({"t":"done","id":")" + id + R"("})"},
        {receivedMessage(kId), R"({"t":"received","id":")" + id + R"("})"},
        {cancelMessage(kId, TransferFailureReason::outOfOrder),
         R"({"t":"cancel","id":")" + id + R"(","reason":"out_of_order"})"},
        {directSigMessage(kId, QStringLiteral("p2p"), parse(R"({"type":"offer"})")),
         R"({"t":"direct.sig","id":")" + id + R"(","kind":"p2p","data":{"type":"offer"}})"},
        {directUseMessage(kId), R"({"t":"direct.use","id":")" + id + R"("})"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.message.dump(), row.text);
}

TEST(ControlMessages, CancelWordsAndReadingOfReasonWords) {
    using R = TransferFailureReason;
    // Each side maps its own reason to one of five words; everything else becomes "timeout".
    const std::pair<R, const char*> cancels[] = {
        {R::offline, "offline"},         {R::user, "user"},
        {R::outOfOrder, "out_of_order"}, {R::io, "io"},
        {R::timeout, "timeout"},         {R::unreachable, "timeout"},
        {R::noResponse, "timeout"},      {R::notInGroup, "timeout"},
        {R::disconnected, "timeout"},    {R::replay, "timeout"},
        {R::stale, "timeout"},           {R::busy, "timeout"},
        {R::noSpace, "timeout"},         {R::invalid, "timeout"},
        {R::declined, "timeout"},        {R::unanswered, "timeout"},
    };
    // Several reasons share the word "timeout", so a cancel can't be turned back into the exact
    // reason it was made from.
    for (auto [reason, word] : cancels)
        EXPECT_EQ(cancelMessage(kId, reason)["reason"], word) << word;

    // Reading is one-to-one on the twelve words; anything else reads as the caller's fallback.
    const std::pair<const char*, R> words[] = {
        {"offline", R::offline}, {"replay", R::replay},     {"stale", R::stale},
        {"busy", R::busy},       {"no_space", R::noSpace},  {"invalid", R::invalid},
        {"user", R::user},       {"timeout", R::timeout},   {"out_of_order", R::outOfOrder},
        {"io", R::io},           {"declined", R::declined}, {"unanswered", R::unanswered},
    };
    for (auto [word, reason] : words)
        EXPECT_EQ(reasonOf(Json{{"reason", word}}, R::user), reason) << word;
    // Words match by exact spelling and case. "noSpace" is the name used in the code, not the word
    // "no_space" on the wire, and a number or a missing key falls back in the same way instead of
    // throwing.
    for (const char* odd : {R"({"reason":"Timeout"})", R"({"reason":"noSpace"})", R"({"reason":3})", "{}"})
        EXPECT_EQ(reasonOf(parse(odd), R::user), R::user) << odd;

    // A reject has no catch-all word as a cancel has: a lost connection is not among the twelve
    // words, so the writer throws instead of sending something the reader would take for another
    // reason.
    EXPECT_THROW(rejectMessage(kId, R::disconnected), ArgumentError);
}

// The JSON parser keeps 10.0 and 1e1 as floating point numbers, and the reader goes by that kind,
// not by whether the value is whole.
TEST(ControlMessages, IntegersMustBeWrittenAsIntegers) {
    EXPECT_EQ(jsonInteger(parse("10")), 10);
    EXPECT_EQ(jsonInteger(parse("-3")), -3);
    // Both ends of the signed 64-bit range are accepted. One above the top, 9223372036854775808,
    // still parses as an unsigned JSON integer, so the reader has to check the range before
    // converting or it would come out negative.
    EXPECT_EQ(jsonInteger(parse("9223372036854775807")), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(jsonInteger(parse("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
    // Beyond the signed range is not an integer we can hold: refused, not clamped.
    for (const char* notInteger :
         {"10.0", "1e1", "1E1", "\"10\"", "true", "null", "9223372036854775808", "18446744073709551615"})
        EXPECT_EQ(jsonInteger(parse(notInteger)), std::nullopt) << notInteger;
}

namespace {

// A valid version-2 offer that the table below breaks one key at a time.
Json validOffer() {
    // The total matches 10 + 0, and the second file carries only the two keys a file must have. A
    // row that changes a size must keep the total in step unless the mismatch is what it tests.
    return parse(R"({"t":"offer","id":"0123456789abcdef0123456789abcdef","ts":1700000000000,
        "files":[{"name":"a.txt","size":10,"mime":"text/plain","path":"docs","mtime":1700000000000},
                 {"name":"b","size":0}],
        "total":10,"v":2})");
}

} // namespace

// One bad key refuses the whole offer: the result is empty, not an offer without the bad file.
TEST(ControlMessages, OfferChecksRefuseEveryBrokenKey) {
    struct Row {
        const char* what;
        // Edits the copy in place; each row gets a fresh valid offer, so edits don't add up.
        std::function<void(Json&)> edit;
    };
    const Row invalid[] = {
        {"size 10.0", [](Json& o) { o["files"][0]["size"] = 10.0; }},
        {"size 1e1", [](Json& o) { o["files"][0]["size"] = parse("1e1"); }},
        {"size negative",
         [](Json& o) {
             // The total follows the size to -1, so the sum agrees and only the check for negative
             // sizes can refuse the offer.
             o["files"][0]["size"] = -1;
             o["total"] = -1;
         }},
        {"size as text", [](Json& o) { o["files"][0]["size"] = "10"; }},
        {"total one more", [](Json& o) { o["total"] = 11; }},
        {"total one less", [](Json& o) { o["total"] = 9; }},
        {"total missing", [](Json& o) { o.erase("total"); }},
        {"ts as text", [](Json& o) { o["ts"] = "1700000000000"; }},
        {"ts 1.5", [](Json& o) { o["ts"] = 1.5; }},
        {"files empty", [](Json& o) { o["files"] = Json::array(); }},
        {"files not an array", [](Json& o) { o["files"] = Json::object(); }},
        {"501 files",
         [](Json& o) {
             // One file over the limit of 500. The files are empty and the total is 0, which
             // leaves the count as the only thing wrong.
             o["files"] = Json::array();
             for (int i = 0; i < 501; ++i)
                 o["files"].push_back(Json{{"name", "f"}, {"size", 0}});
             o["total"] = 0;
         }},
        {"file not an object", [](Json& o) { o["files"][1] = "b"; }},
        {"path a/../b", [](Json& o) { o["files"][0]["path"] = "a/../b"; }},
        {"path of 17 parts", [](Json& o) { o["files"][0]["path"] = "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q"; }},
        {"path 5", [](Json& o) { o["files"][0]["path"] = 5; }},
        {"mtime 1.5", [](Json& o) { o["files"][0]["mtime"] = 1.5; }},
        {"mtime beyond any date", [](Json& o) { o["files"][0]["mtime"] = kMaxDateMs + 1; }},
        {"mtime before any date", [](Json& o) { o["files"][0]["mtime"] = -kMaxDateMs - 1; }},
        {"mime 7", [](Json& o) { o["files"][0]["mime"] = 7; }},
        {"name 5", [](Json& o) { o["files"][0]["name"] = 5; }},
        {"name null", [](Json& o) { o["files"][0]["name"] = nullptr; }},
        {"name missing", [](Json& o) { o["files"][0].erase("name"); }},
        {"too many chunks",
         [](Json& o) {
             // One byte past the last full chunk needs one chunk more than allowed. The total is
             // changed too, so a mismatch can't be the cause of the refusal.
             o["files"][0]["size"] = kMaxChunkCount * kChunkSize + 1;
             o["total"] = kMaxChunkCount * kChunkSize + 1;
         }},
    };
    // Without this, a mistake in the base offer would make every row below pass for the wrong
    // reason.
    ASSERT_TRUE(readOffer(validOffer()));
    for (const auto& row : invalid) {
        Json offer = validOffer();
        row.edit(offer);
        EXPECT_EQ(readOffer(offer), std::nullopt) << row.what;
    }
}

// Each size must be bounded before it is added or turned into chunks, because a signed sum that
// overflows is undefined behaviour in C++ and a wrapped one could agree with a false total. Two
// sizes of 2^62 add up to 2^63, which wraps to -2^63, the total that row gives.
TEST(ControlMessages, OfferSizesNearTheIntegerLimitsAreBoundedBeforeAnyArithmetic) {
    // Sizes and totals are written as JSON text: 2^63 and above only exist as unsigned JSON integers.
    struct Row {
        const char* what;
        std::vector<const char*> sizes;
        const char* total;
        // The limit holds for each file, not for the total: two files of the largest size are
        // accepted, with a total of twice that size.
        bool valid;
    };
    const Row rows[] = {
        {"2^62 (more chunks than allowed)", {"4611686018427387904"}, "4611686018427387904", false},
        {"largest file", {"1125899906580480"}, "1125899906580480", true},
        {"largest file + 1", {"1125899906580481"}, "1125899906580481", false},
        {"2^63 - 1", {"9223372036854775807"}, "9223372036854775807", false},
        {"2^63", {"9223372036854775808"}, "9223372036854775808", false},
        {"2^64 - 1", {"18446744073709551615"}, "18446744073709551615", false},
        {"2^64 - 1, total 2^63 - 1", {"18446744073709551615"}, "9223372036854775807", false},
        // Totals an attacker would write to meet a sum that wrapped around.
        {"two of 2^62, total the wrapped sum",
         {"4611686018427387904", "4611686018427387904"},
         "-9223372036854775808",
         false},
        {"two of 2^63 - 1, total the wrapped sum",
         {"9223372036854775807", "9223372036854775807"},
         "-2",
         false},
        {"two largest files", {"1125899906580480", "1125899906580480"}, "2251799813160960", true},
    };
    for (const auto& row : rows) {
        std::string files;
        // The comma goes before every size but the first, so one size gives a valid array as well
        // as two.
        for (const char* size : row.sizes)
            files += std::string(files.empty() ? "" : ",") + R"({"name":"f","size":)" + size + "}";
        const std::string text = R"({"t":"offer","id":"0123456789abcdef0123456789abcdef","ts":1,"files":[)" +
                                 files + R"(],"total":)" + row.total + R"(,"v":2})";
        EXPECT_EQ(readOffer(parse(text.c_str())).has_value(), row.valid) << row.what;
    }
    // The chunk count is exact at the ends of the range and never wraps.
    EXPECT_EQ(chunkCount(kMaxFileSize), kMaxChunkCount);
    // A single extra byte opens a new chunk. The function counts past the limit without clamping,
    // which is what lets a caller notice that a size is too large.
    EXPECT_EQ(chunkCount(kMaxFileSize + 1), kMaxChunkCount + 1);
    // With chunks of 2^18 bytes, 2^63 - 1 is one byte short of 2^45 full chunks, so rounding up
    // gives 2^45. Adding the chunk size less one before dividing would overflow here.
    EXPECT_EQ(chunkCount(std::numeric_limits<std::int64_t>::max()), std::int64_t(1) << 45);
}

// The counterpart of the refusals above: values exactly on a limit are accepted, so a check that
// is off by one fails here.
TEST(ControlMessages, OfferChecksTakeFullSizeOffersAndReadWhatIsOptional) {
    // 500 files, each in a folder 16 levels deep, and the largest file the chunk count allows.
    Json offer = validOffer();
    offer["files"] = Json::array();
    std::int64_t total = 0;
    for (int i = 0; i < 500; ++i) {
        // File 0 has the largest size and the others are i bytes long, so the total is that size
        // plus 1 + 2 + ... + 499 = 124750. It is well above what one file may hold and must still
        // be taken.
        const std::int64_t size = i == 0 ? kMaxChunkCount * kChunkSize : i;
        offer["files"].push_back(Json{{"name", "f" + std::to_string(i)},
                                      {"size", size},
                                      {"path", "1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16"}});
        total += size;
    }
    offer["total"] = total;
    const auto read = readOffer(offer);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->files.size(), 500u);
    EXPECT_EQ(read->files[3].path, QStringLiteral("1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16"));

    // Null counts as absent; a missing type is the generic one.
    Json nulls = validOffer();
    // Only the optional keys may be null. A null name is refused in the table of broken keys.
    nulls["files"][0]["mime"] = nullptr;
    nulls["files"][0]["path"] = nullptr;
    nulls["files"][0]["mtime"] = nullptr;
    const auto n = readOffer(nulls);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->files[0],
              (TransferFile{"a.txt", 10, "application/octet-stream", std::nullopt, std::nullopt}));
    // This file never had a type key, so an absent key and a null one end in the same default.
    EXPECT_EQ(n->files[1].mime, QStringLiteral("application/octet-stream"));

    const auto v2 = readOffer(validOffer());
    EXPECT_EQ(v2->files[0], (TransferFile{"a.txt", 10, "text/plain", QStringLiteral("docs"), 1700000000000}));
    EXPECT_EQ(v2->id, kId);
    EXPECT_EQ(v2->ts, 1700000000000);
    EXPECT_EQ(v2->total, 10);

    // The extreme times a date can hold are still times.
    for (const std::int64_t edge : {kMaxDateMs, -kMaxDateMs}) {
        // Both limits are inclusive; one millisecond further out on either side is refused in the
        // table of broken keys.
        Json o = validOffer();
        o["files"][0]["mtime"] = edge;
        const auto r = readOffer(o);
        ASSERT_TRUE(r) << edge;
        EXPECT_EQ(r->files[0].mtime, edge);
    }
}

// An old or oddly written version does not refuse the offer: it is read as an older one, and its
// resume and direct keys are passed over even when they are well formed.
TEST(ControlMessages, ResumeAndDirectAreReadOnlyFromVersionTwoOffers) {
    struct Row {
        Json v;
        Json resume;
        bool isV2;
        bool resumes;
    };
    // The version must be a JSON integer of at least 2, so 2.0 and "2" don't count. In the last
    // two rows the version is good but the id to resume is one digit short or in capitals: only
    // the resume is dropped, and the offer and its direct part remain.
    const Row rows[] = {
        {2, ss(kOther), true, true},
        {3, ss(kOther), true, true},
        {1, ss(kOther), false, false},
        {Json(), ss(kOther), false, false},
        {2.0, ss(kOther), false, false},
        {"2", ss(kOther), false, false},
        {2, ss(kOther).substr(1), true, false},
        {2, "0123456789ABCDEF0123456789ABCDEF", true, false},
    };
    for (const auto& row : rows) {
        Json offer = validOffer();
        // A null version in a row stands for an offer without the key.
        if (row.v.is_null())
            offer.erase("v");
        else
            offer["v"] = row.v;
        offer["resume"] = row.resume;
        offer["direct"] = Json::object();
        const auto read = readOffer(offer);
        // Every row must still be readable as an offer, and the lines after this one rely on it
        // when they look inside.
        ASSERT_TRUE(read) << row.v.dump();
        EXPECT_EQ(read->isV2, row.isV2) << row.v.dump();
        EXPECT_EQ(read->resume.has_value(), row.resumes) << row.v.dump() << row.resume.dump();
        EXPECT_EQ(read->direct.has_value(), row.isV2) << row.v.dump();
    }
}

// The position comes from the other side, so it is checked against the sizes the sender itself
// holds. The byte offset is worked out from those sizes and is not read from the message.
TEST(ControlMessages, SenderChecksTheResumePositionOfAnAccept) {
    // Three files: 3 chunks, 1 (empty) chunk, 3 chunks.
    const std::vector<std::int64_t> sizes = {3 * kChunkSize, 0, 600000};
    const std::string sha(64, 'c');
    struct Row {
        std::string at;
        std::optional<ResumePosition> expected;
    };
    // File 3 is one past the last of the three files and means that everything is there already,
    // so only chunk 0 is valid with it. At chunk 0 there is nothing to verify and a bad sha256 is
    // ignored; from chunk 1 on it must be 64 lowercase hexadecimal digits. File 2, chunk 2 starts
    // after the 3 chunks of file 0, the empty file 1 and 2 more chunks, so its offset is 5 *
    // kChunkSize.
    const Row rows[] = {
        {R"({"file":3,"chunk":0})", ResumePosition{3, 0, std::nullopt, 3 * kChunkSize + 600000}},
        {R"({"file":3,"chunk":1,"sha256":")" + sha + R"("})", std::nullopt},
        {R"({"file":0,"chunk":0})", ResumePosition{0, 0, std::nullopt, 0}},
        {R"({"file":2,"chunk":0,"sha256":"bad"})", ResumePosition{2, 0, std::nullopt, 3 * kChunkSize}},
        {R"({"file":2,"chunk":2,"sha256":")" + sha + R"("})",
         ResumePosition{2, 2, QString::fromStdString(sha), 5 * kChunkSize}},
        {R"({"file":0,"chunk":3,"sha256":")" + sha + R"("})", std::nullopt}, // beyond the file
        {R"({"file":1,"chunk":1,"sha256":")" + sha + R"("})", std::nullopt}, // an empty file has one chunk
        {R"({"file":2,"chunk":2})", std::nullopt},
        {R"({"file":2,"chunk":2,"sha256":")" + std::string(64, 'C') + R"("})", std::nullopt},
        {R"({"file":2,"chunk":2,"sha256":")" + std::string(63, 'c') + R"("})", std::nullopt},
        {R"({"file":2,"chunk":2,"sha256":7})", std::nullopt},
        {R"({"file":4,"chunk":0})", std::nullopt},
        {R"({"file":-1,"chunk":0})", std::nullopt},
        {R"({"file":0,"chunk":-1})", std::nullopt},
        {R"({"file":0,"chunk":1.0,"sha256":")" + sha + R"("})", std::nullopt},
        {R"({"file":"0","chunk":0})", std::nullopt},
        {R"({"chunk":0})", std::nullopt},
        {R"([0,0])", std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ResumePosition::fromWire(Json::parse(row.at), sizes), row.expected) << row.at;
}

// Reading an accept and acting on it are two steps, and what a reject does depends on which of
// them has been reached.
TEST(SenderReading, TakesTheFirstAnswerAndNotesPendingOnce) {
    SenderReading reading({10});
    using K = SenderEvent::Kind;
    EXPECT_EQ(reading.read(pendingMessage(kId)).kind, K::pending);
    EXPECT_EQ(reading.read(pendingMessage(kId)).kind, K::ignored);
    EXPECT_TRUE(reading.pendingNoted());

    // This accept carries a position and the second one doesn't, so the check on the stored accept
    // below can tell which of them was kept.
    Json first = acceptMessage(kId, ResumePosition{0, 0, std::nullopt, 0}.toWire());
    const auto taken = reading.read(first);
    EXPECT_EQ(taken.kind, K::accepted);
    EXPECT_EQ(taken.message, first);
    EXPECT_EQ(reading.read(acceptMessage(kId)).kind, K::ignored); // a second accept
    EXPECT_EQ(reading.accept(), first);
    // Once an answer has been taken, a pending that arrives late has nothing left to say.
    EXPECT_EQ(reading.read(pendingMessage(kId)).kind, K::ignored);

    // A reject between taking the accept and acting on it changes nothing; afterwards it ends the attempt.
    EXPECT_EQ(reading.read(rejectMessage(kId, TransferFailureReason::busy)).kind, K::ignored);
    // From here on a reject is no longer passed over: the same message that was ignored just above
    // now ends the attempt.
    reading.actOnAccept();
    const auto late = reading.read(rejectMessage(kId, TransferFailureReason::busy));
    EXPECT_EQ(late.kind, K::ended);
    EXPECT_EQ(late.reason, TransferFailureReason::busy);
    EXPECT_TRUE(reading.ended());
    // The end is final: even the confirmation that the files arrived is no longer read as one.
    EXPECT_EQ(reading.read(receivedMessage(kId)).kind, K::ignored);
}

// The fallback depends on the message: an unknown or missing word reads as invalid in a reject and
// as user in a cancel. Known words keep their own meaning in both.
TEST(SenderReading, RejectsAndCancelsWithUnknownWords) {
    using K = SenderEvent::Kind;
    using R = TransferFailureReason;
    struct Row {
        const char* message;
        R reason;
    };
    const Row rows[] = {
        {R"({"t":"reject","id":"x","reason":"full"})", R::invalid},
        {R"({"t":"reject","id":"x"})", R::invalid},
        {R"({"t":"reject","id":"x","reason":"declined"})", R::declined},
        {R"({"t":"cancel","id":"x","reason":"bored"})", R::user},
        {R"({"t":"cancel","id":"x"})", R::user},
        {R"({"t":"cancel","id":"x","reason":"offline"})", R::offline},
    };
    for (const auto& row : rows) {
        // A fresh reader for each row, because the first message already ends it.
        SenderReading reading({10});
        const auto event = reading.read(parse(row.message));
        EXPECT_EQ(event.kind, K::ended) << row.message;
        EXPECT_EQ(event.reason, row.reason) << row.message;
        // Whatever comes after the end is ignored.
        EXPECT_EQ(reading.read(acceptMessage(kId)).kind, K::ignored) << row.message;
    }
    SenderReading rejected({10});
    rejected.read(rejectMessage(kId, R::stale));
    // The reason of a reject stays available after the event, for code that asks later.
    EXPECT_EQ(rejected.rejected(), R::stale);
}

// An ack names a file and the next chunk wanted in it. The reader turns that into one position
// over all files, the file's first chunk plus next, and compares it with what was acknowledged and
// sent so far.
TEST(SenderReading, AcceptsOnlyAcksThatMoveForwardWithinWhatWasSent) {
    // Files of 3, 1 (empty) and 3 chunks: first chunks 0, 3, 4; 7 in all.
    SenderReading reading({3 * kChunkSize, 0, 600000});
    EXPECT_EQ(reading.totalChunks(), 7);
    EXPECT_EQ(reading.firstChunkOf(2), 4);
    // Starting at 0 and noting five chunks as sent puts the upper limit for acks at position 5.
    reading.startAt(0);
    for (int i = 0; i < 5; ++i)
        reading.noteSent();
    struct Row {
        const char* ack;
        std::optional<std::int64_t> acknowledged;
    };
    // The rows share one reader, so their order matters. File 1 with next 1 gives 3 + 1 = 4 and
    // jumps from 1 to 4, acknowledging the chunks between at once. File 2 with next 2 gives 4 + 2
    // = 6, more than the 5 sent, and is ignored; with next 1 it gives 5 and is taken. The ignored
    // rows between leave the position as it was, or the last one would not be reached correctly.
    const Row rows[] = {
        {R"({"file":0,"next":1})", 1},
        {R"({"file":0,"next":1})", std::nullopt}, // a repeat
        {R"({"file":0,"next":0})", std::nullopt}, // backwards
        {R"({"file":1,"next":1})", 4},
        {R"({"file":2,"next":2})", std::nullopt}, // chunk 6 was never sent
        {R"({"file":1,"next":2})", std::nullopt}, // beyond the file's chunks
        {R"({"file":3,"next":0})", std::nullopt},
        {R"({"file":-1,"next":5})", std::nullopt},
        {R"({"file":2,"next":1.0})", std::nullopt},
        {R"({"file":"2","next":1})", std::nullopt},
        {R"({"next":1})", std::nullopt},
        {R"({"file":2,"next":1})", 5},
    };
    for (const auto& row : rows) {
        Json ack = parse(row.ack);
        // The rows leave the type out to stay short; without it the reader would ignore them all.
        ack["t"] = "ack";
        const auto event = reading.read(ack);
        if (row.acknowledged) {
            EXPECT_EQ(event.kind, SenderEvent::Kind::acked) << row.ack;
            EXPECT_EQ(event.acknowledged, *row.acknowledged) << row.ack;
        } else {
            EXPECT_EQ(event.kind, SenderEvent::Kind::ignored) << row.ack;
        }
    }
    EXPECT_EQ(reading.acknowledged(), 5);
    // Five sent and five acknowledged leave nothing in flight.
    EXPECT_EQ(reading.inFlight(), 0);
}

// Signals and the final confirmation are passed on even though no accept has been read.
TEST(SenderReading, PassesSignalsAndIgnoresWhatItDoesNotRead) {
    SenderReading reading({10});
    const auto signal = reading.read(directSigMessage(kId, QStringLiteral("p2p"), Json{{"sdp", "x"}}));
    EXPECT_EQ(signal.kind, SenderEvent::Kind::signal);
    EXPECT_EQ(signal.signalKind, "p2p");
    EXPECT_EQ(signal.signalData, (Json{{"sdp", "x"}}));
    EXPECT_EQ(reading.read(receivedMessage(kId)).kind, SenderEvent::Kind::received);
    // The last of these is a bare JSON string, not an object: the reader must look at the kind of
    // value before it looks for keys.
    for (const char* other : {R"({"t":"done","id":"x"})", R"({"t":"direct.use","id":"x"})",
                              R"({"t":"offer"})", R"({"id":"x"})", R"("accept")"})
        EXPECT_EQ(reading.read(parse(other)).kind, SenderEvent::Kind::ignored) << other;
    // Neither the signal nor the confirmation counts as an answer to the offer; nor do the ignored
    // messages.
    EXPECT_FALSE(reading.hasAnswer());
}

// A type that is not text reads as an empty string, while a bad id reads as no value at all.
// Capitals in only half of the id are enough to refuse it, and an array gives no id instead of
// throwing.
TEST(ControlMessages, MessageTypeAndIdAreReadStrictly) {
    EXPECT_EQ(messageType(parse(R"({"t":"ack"})")), QStringLiteral("ack"));
    EXPECT_EQ(messageType(parse(R"({"t":1})")), QString());
    EXPECT_EQ(messageId(doneMessage(kId)), kId);
    EXPECT_EQ(messageId(parse(R"({"id":"0123456789ABCDEF0123456789abcdef"})")), std::nullopt);
    EXPECT_EQ(messageId(parse(R"([1])")), std::nullopt);
}
