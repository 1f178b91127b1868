// zuvo-peer's start: a state it cannot use ends the program with an error status; a state file it cannot
// read is kept aside and reported as an event.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include "tools/peer/test/processes.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace std::chrono_literals;

namespace zuvo::test {
namespace {

// Nothing listens here; starting never connects on its own.
const QString kNoRelay = QStringLiteral("ws://127.0.0.1:9");

TEST(PeerStart, AStateFileThatIsAFolderEndsTheProgramWithAnErrorStatus) {
    TestHome home;
    const QString state = home.sub(QStringLiteral("peer"));
    ASSERT_TRUE(QDir().mkpath(state + QStringLiteral("/zuvo_state.json")));
    PeerProcess peer(QStringLiteral("lone"), state);
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(peer.start(kNoRelay));
    // Well within this bound on an idle machine (it ends as soon as the first write fails); the bound
    // is generous for a loaded one.
    const auto code = peer.waitForExit(20s);
    ASSERT_TRUE(code) << "still running after " << clock.elapsed() << " ms";
    EXPECT_NE(*code, 0);
    RecordProperty("exit_ms", int(clock.elapsed()));
}

// Starts `peer` on a state file that holds `bytes`, which it cannot use: the file must be kept aside as
// it was and reported in one "error" event that names both places.
void startOnDamagedState(PeerProcess& peer, const QByteArray& bytes) {
    const QString file = peer.stateDir() + QStringLiteral("/zuvo_state.json");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    ASSERT_TRUE(peer.start(kNoRelay));
    const auto errors = peer.eventsOf("error");
    ASSERT_EQ(errors.size(), 1u);
    const QStringList aside =
        QDir(peer.stateDir()).entryList({QStringLiteral("zuvo_state.json.damaged-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    const std::string message = errors[0].value("message", "");
    EXPECT_NE(message.find(file.toStdString()), std::string::npos) << message;
    EXPECT_NE(message.find((peer.stateDir() + QLatin1Char('/') + aside[0]).toStdString()), std::string::npos)
        << message;
    QFile kept(peer.stateDir() + QLatin1Char('/') + aside[0]);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), bytes);
}

// An empty file too (a write cut short, a full disk): the device must not take a new identity silently.
TEST(PeerStart, AnUnreadableStateFileIsKeptAsideAndReported) {
    const std::vector<std::pair<const char*, QByteArray>> cases{
        {"cut off in a text", QByteArray("{\"zuvo.group\":\"c2Vj") + QByteArray(40, '\x9c')},
        {"empty", QByteArray()},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        TestHome home;
        PeerProcess peer(QStringLiteral("lone"), home.sub(QStringLiteral("peer")));
        startOnDamagedState(peer, bytes);
        EXPECT_EQ(peer.quit(), std::optional<int>(0));
    }
}

// A file that parses but holds a value that does not decode is damaged as much: kept aside, reported,
// and replaced by one without that value (the device keeps its identity and is left without a group).
TEST(PeerStart, AStateFileWithADamagedFieldIsKeptAsideAndReported) {
    const std::string identity = R"({"id":"0123456789abcdef0123456789abcdef","name":"Lone","kind":"mac"})";
    // A good secret is "ESIzRFVmd4iZqrvM3e7/ABEiM0RVZneImaq7zN3u/wA=": one character of it changed, and
    // the group as a number.
    const std::vector<std::pair<const char*, Json>> cases{
        {"a byte of the group secret changed", Json("ESIzRFVmd4iZqrvM3e7/A!EiM0RVZneImaq7zN3u/wA=")},
        {"the group stored as a number", Json(42)},
    };
    for (const auto& [what, group] : cases) {
        SCOPED_TRACE(what);
        TestHome home;
        Json stored = Json::object();
        stored["zuvo.identity"] = identity;
        stored["zuvo.group"] = group;
        PeerProcess peer(QStringLiteral("lone"), home.sub(QStringLiteral("peer")));
        startOnDamagedState(peer, QByteArray::fromStdString(stored.dump()));
        ASSERT_FALSE(HasFatalFailure());
        // The new file keeps the identity and holds no group.
        QFile now(peer.stateDir() + QStringLiteral("/zuvo_state.json"));
        ASSERT_TRUE(now.open(QIODevice::ReadOnly));
        const Json rewritten = Json::parse(now.readAll().toStdString());
        EXPECT_EQ(rewritten.value("zuvo.identity", ""), identity);
        EXPECT_FALSE(rewritten.contains("zuvo.group")) << rewritten.dump();
        EXPECT_EQ(peer.id(), QStringLiteral("0123456789abcdef0123456789abcdef"));
        const auto status = peer.eventsOf("status");
        ASSERT_FALSE(status.empty());
        EXPECT_EQ(status.front()["status"], "offline");
        peer.command({{"cmd", "connect"}});
        EXPECT_TRUE(peer.waitFor(
            [](const Json& e) { return e.value("ev", "") == "status" && e["status"] == "noGroup"; }, 30s));
        EXPECT_EQ(peer.quit(), std::optional<int>(0));
    }
}

TEST(PeerStart, ACommandNestedTooDeepIsRefusedLikeAnyLineThatIsNotJson) {
    TestHome home;
    PeerProcess peer(QStringLiteral("lone"), home.sub(QStringLiteral("peer")));
    ASSERT_TRUE(peer.start(kNoRelay));
    const std::size_t before = peer.mark();
    peer.commandLine(QByteArray(100000, '[') + QByteArray(100000, ']'));
    const auto error = peer.waitForEvent("error", 30s, before);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->value("message", "").rfind("not a JSON line", 0), 0u);
    EXPECT_EQ(peer.quit(), std::optional<int>(0));
}

} // namespace
} // namespace zuvo::test
