// Nesting depth of JSON texts from outside the process: every way such a text enters takes 64 levels of
// arrays and objects and refuses 65, without ever building the deeper value.

#include <gtest/gtest.h>

#include <functional>

#include <QDir>
#include <QFile>

#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/partial.h"
#include "zuvo_core/src/relay_http.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace zuvo;

namespace {

// An object whose member "deep" holds nested arrays, `depth` levels in all counting the object.
std::string nestedObject(int depth, const std::string& members = "\"t\":\"x\"") {
    const int arrays = depth - 1;
    return "{" + members + ",\"deep\":" + std::string(std::size_t(arrays), '[') +
           std::string(std::size_t(arrays), ']') + "}";
}

// The value of a text this test writes itself, parsed without a limit.
Json trusted(const std::string& text) {
    return Json::parse(text);
}

QByteArray bytesOf(const std::string& text) {
    return QByteArray::fromStdString(text);
}

} // namespace

TEST(JsonDepth, EveryEntryPointTakesSixtyFourLevelsAndRefusesSixtyFive) {
    const GroupKeys keys = GroupKeys::derive(QByteArray(32, '\x05'));
    const QByteArray a(16, 'A'), b(16, 'B');
    const JoinKeys join = JoinKeys::derive(QByteArray(16, '\x06'));
    test::TestHome home;
    const QString stage = home.sub("stage");
    const std::string manifestMembers =
        R"("v":1,"from":"0123456789abcdef0123456789abcdef","created":5,)"
        R"("files":[{"name":"x","path":null,"size":3,"mtime":null,"rel":"x"}])";

    struct EntryPoint {
        const char* name;
        // Whether the text of `depth` levels, as this entry point receives it, is taken.
        std::function<bool(int depth)> takes;
    };
    const EntryPoint entries[] = {
        {"relay text and join message (text)",
         [](int depth) { return parseJsonText(QString::fromStdString(nestedObject(depth))).has_value(); }},
        {"bytes",
         [](int depth) { return parseJsonText(QByteArrayView(bytesOf(nestedObject(depth)))).has_value(); }},
        {"control frame",
         [&](int depth) {
             const QByteArray frame = sealControl(keys.controlKey(), a, b, trusted(nestedObject(depth)));
             return openControl(keys.controlKey(), a, b, frame).has_value();
         }},
        {"roster blob",
         [&](int depth) {
             const QByteArray blob = sealRoster(keys.rosterKey(), 3, trusted(nestedObject(depth)));
             return openRoster(keys.rosterKey(), 3, blob).has_value();
         }},
        {"sealed join message",
         [&](int depth) {
             const QByteArray message = sealJoin(join.key(), 1, trusted(nestedObject(depth)));
             return openJoin(join.key(), 1, message).has_value();
         }},
        {"web-service reply",
         [](int depth) {
             return RelayResponse{200, bytesOf(nestedObject(depth)), {}, {}}.json().has_value();
         }},
        {"resume manifest",
         [&](int depth) {
             QFile f(stage + "/.zuvo-partial.json");
             if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
             f.write(bytesOf(nestedObject(depth, manifestMembers)));
             f.close();
             return readManifest(stage).has_value();
         }},
    };
    for (const auto& entry : entries) {
        EXPECT_TRUE(entry.takes(2)) << entry.name;
        EXPECT_TRUE(entry.takes(kMaxJsonDepth)) << entry.name;
        EXPECT_FALSE(entry.takes(kMaxJsonDepth + 1)) << entry.name;
    }
}

TEST(JsonDepth, BracketsInsideStringsDoNotCountAndHugeDepthsAreRefusedQuickly) {
    const std::string brackets(1000, '[');
    struct Row {
        std::string text;
        bool taken;
    };
    const Row rows[] = {
        {"{\"a\":\"" + brackets + "\"}", true},
        {R"({"a":"\"[[[[","b":[1]})", true}, // an escaped quote does not end the string
        {R"({"a":"\\","b":[[1]]})", true},   // an escaped backslash does
        {"[" + nestedObject(kMaxJsonDepth - 1) + "]", true},
        {"[" + nestedObject(kMaxJsonDepth) + "]", false},
        {std::string(100000, '[') + std::string(100000, ']'), false},
        {"{\"a\":" + std::string(100000, '[') + "1" + std::string(100000, ']') + "}", false},
        {"]]]]" + std::string(100, '['), false}, // not JSON at all
        {"", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(parseJsonText(QByteArrayView(bytesOf(row.text))).has_value(), row.taken)
            << row.text.substr(0, 60);
}
