// zuvo-peer's start: a state it cannot use ends the program with an error status; a state file it cannot
// read is kept aside and reported as an event.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include "tools/peer/test/processes.h"
#include "zuvo_core/testsupport/testsupport.h"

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

TEST(PeerStart, AnUnreadableStateFileIsKeptAsideAndReported) {
    TestHome home;
    const QString state = home.sub(QStringLiteral("peer"));
    const QString file = state + QStringLiteral("/zuvo_state.json");
    const QByteArray damaged = QByteArray("{\"zuvo.group\":\"c2Vj") + QByteArray(40, '\x9c');
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(damaged);
    }
    PeerProcess peer(QStringLiteral("lone"), state);
    ASSERT_TRUE(peer.start(kNoRelay));
    const auto errors = peer.eventsOf("error");
    ASSERT_EQ(errors.size(), 1u);
    const QStringList aside =
        QDir(state).entryList({QStringLiteral("zuvo_state.json.damaged-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    const std::string message = errors[0].value("message", "");
    EXPECT_NE(message.find(file.toStdString()), std::string::npos) << message;
    EXPECT_NE(message.find((state + QLatin1Char('/') + aside[0]).toStdString()), std::string::npos)
        << message;
    QFile kept(state + QLatin1Char('/') + aside[0]);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), damaged);
    EXPECT_EQ(peer.quit(), std::optional<int>(0));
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
