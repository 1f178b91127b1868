// The sending side against the in-process relay and a scripted receiver that answers by hand, so every
// path of an outgoing transfer can be forced.

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tools/relay/relay_server.h"
#include "zuvo_core/src/control.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/node.h"
#include "zuvo_core/src/node_core.h"
#include "zuvo_core/testsupport/scripted_peer.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace zuvo;
using namespace std::chrono_literals;
using relay::LogEntry;
using relay::RelayServer;

namespace {

// These tests run a real node as the sender, a relay in the same process and a scripted receiver
// that says nothing by itself. A test starts a send, waits for the offer at the receiver, answers
// by hand with an accept, acks or a refusal, and then checks the result, the progress and what
// went over the wire. The receiver's records show what arrived, while the relay's log shows how
// much the node handed over. All sides share one group secret, and the fixture waits until node
// and receiver see each other before a test begins. Waits and retry limits are read from a shared
// config, which the tests change before they send.
const QByteArray kSendSecret = QByteArray(32, '\x5a');
// The relay knows devices by group and id, so dropping the node or sending it a text needs this
// value.
const QString kGroup = GroupKeys::derive(kSendSecret).groupId();

// A file held in memory, read in blocks of an odd size so chunks are put together from pieces.
class MemoryStream : public ByteStream {
public:
    // The offset is the byte to start from, which lets the same class serve a read from the
    // beginning and a resumed one.
    explicit MemoryStream(QByteArray data, qsizetype offset = 0) : m_data(std::move(data)), m_pos(offset) {}
    QCoro::Task<std::optional<QByteArray>> next() override {
        // A cancelled stream and one at its end look alike to the reader. An empty file gives no
        // block at all, not an empty one.
        if (m_cancelled || m_pos >= m_data.size()) co_return std::nullopt;
        // mid() stops at the end of the data, so 250,000 bytes come as blocks of 100,000, 100,000
        // and 50,000.
        const QByteArray block = m_data.mid(m_pos, 100'000);
        m_pos += block.size();
        co_return block;
    }
    void cancel() override { m_cancelled = true; }

private:
    QByteArray m_data;
    qsizetype m_pos;
    bool m_cancelled = false;
};

// The seed shifts all bytes, so different files differ. The i / 4096 term keeps the data from
// repeating every 256 bytes throughout: with seed 1, byte 0 is 7 and byte 4096 is 8. A chunk
// delivered in the wrong place is therefore likely to show up in a comparison.
QByteArray pattern(qsizetype size, int seed) {
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char((i * 31 + seed * 7 + i / 4096) & 0xff);
    return out;
}

// Both openers hold their own copy of the content and make a new stream on each call, so a later
// attempt can read the file again after an earlier stream was used up or cancelled.
OutgoingFile memoryFile(const QString& name, const QByteArray& content, std::optional<QString> folder = {}) {
    return OutgoingFile(
        {.name = name,
         .size = content.size(),
         .mime = guessMime(name),
         .open = [content] { return ByteStreamPtr(new MemoryStream(content)); },
         .openAt = [content](std::int64_t at) { return ByteStreamPtr(new MemoryStream(content, at)); },
         .folder = std::move(folder)});
}

// Keys in extra are written last and would replace "t" or "id" if they had the same name.
Json message(const char* t, const QString& id, Json extra = Json::object()) {
    Json j = Json::object();
    j["t"] = t;
    j["id"] = ss(id);
    for (auto it = extra.begin(); it != extra.end(); ++it)
        j[it.key()] = it.value();
    return j;
}

// A resume position as the receiver states it: the first file it does not hold in full, how many
// chunks of that file it kept, and the hash of those chunks. at(1, 2, hash) means all of file 0
// and chunks 0 and 1 of file 1. Without a hash the key is left out, not set to null.
Json at(std::int64_t file, std::int64_t chunk, std::optional<QString> sha = {}) {
    Json j = Json::object();
    j["file"] = file;
    j["chunk"] = chunk;
    if (sha) j["sha256"] = ss(*sha);
    return j;
}

// Members are destroyed in reverse order, so the peer and the node go before the relay they are
// connected to and the clock the node was given.
struct SendTest : ::testing::Test {
    RelayServer relay;
    ManualClock clock;
    std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
    std::shared_ptr<ZuvoConfig> config;
    std::unique_ptr<ZuvoNode> node;
    std::unique_ptr<test::ScriptedPeer> peer;

    void SetUp() override {
        ASSERT_TRUE(relay.listen());
        config = std::make_shared<ZuvoConfig>(relay.url(), QDir::tempPath() + "/zuvo-unused-incoming");
        // The short waits here keep reconnects and retries quick. A test that needs a delay to
        // stand still replaces the value before it sends.
        config->backoffUnit = 20ms;
        config->connectWait = test::scaled(5s);
        config->retryDelays = {50ms};
        // The node's clock moves when a test advances it, so a long retry window can be passed
        // without waiting for it.
        config->clock = clock.clock();
        // The group must be stored before init(), as the peer joins with the same secret and the
        // two have to meet in one group.
        storage->values["zuvo.group"] = base64Encode(kSendSecret);
        node = std::make_unique<ZuvoNode>(config, storage);
        test::run(node->init(DeviceKind::mac, "Sender"));
        node->connect();
        peer = std::make_unique<test::ScriptedPeer>(relay.url(), kSendSecret);
        ASSERT_TRUE(peer->connect());
        // Both conditions matter: a send to a device that the node does not yet count as online
        // would fail as offline instead of making an offer.
        ASSERT_TRUE(test::waitUntil([&] {
            return node->status() == ConnectionStatus::online && node->onlineDevices().contains(peer->id());
        }));
    }
    void TearDown() override {
        // A failed assertion in SetUp() skips the test body but not this method, so the node may
        // not exist yet.
        if (node) test::run(node->dispose());
    }

    // Control messages of type `t` that the peer received for attempt `id`.
    std::vector<Json> controls(const std::string& t, const QString& id) const {
        std::vector<Json> out;
        // A message without an id gets the empty default and so does not match an attempt's id.
        for (const auto& c : peer->controls(t))
            if (c.value("id", "") == ss(id)) out.push_back(c);
        return out;
    }
    // Returns the earliest match, even one that came before the call, and nothing when the wait
    // runs out, so callers assert on the result before using it.
    std::optional<Json> waitControl(const std::string& t, const QString& id) {
        if (!test::waitUntil([&] { return !controls(t, id).empty(); })) return std::nullopt;
        return controls(t, id).front();
    }
    // The n-th offer the peer received (0 = first).
    std::optional<Json> waitOffer(size_t n = 0) { return peer->waitControl("offer", n); }
    // Frames carry the id of the attempt that sent them, so the data of a first attempt and of its
    // retry can be told apart.
    std::vector<test::ScriptedPeer::Frame> dataOf(const QString& id) const {
        std::vector<test::ScriptedPeer::Frame> out;
        for (const auto& f : peer->dataFrames())
            if (f.data->id() == id) out.push_back(f);
        return out;
    }
    // True as soon as at least n frames are there; it does not show that no more will follow.
    // Tests that need an exact count also ask framesFromNode().
    bool waitData(const QString& id, size_t n) {
        return test::waitUntil([&] { return dataOf(id).size() >= n; });
    }
    // An ack covers everything before next: ack(id, 0, 18) confirms chunks 0 to 17 of file 0 at
    // once.
    void ack(const QString& id, int file, std::int64_t next) {
        Json extra = Json::object();
        extra["file"] = file;
        extra["next"] = next;
        ASSERT_TRUE(peer->sendControl(node->self().id, message("ack", id, extra)));
    }
    void answer(const Json& msg) { ASSERT_TRUE(peer->sendControl(node->self().id, msg)); }
    // Leaving out "v" is what makes the receiver a version-1 one to the node. The position goes in
    // either way, so a test can show that such a receiver's position is ignored.
    void accept(const QString& id, std::optional<Json> position = {}, bool v2 = true) {
        Json msg = Json::object();
        msg["t"] = "accept";
        msg["id"] = ss(id);
        if (v2) msg["v"] = 2;
        if (position) msg["at"] = *position;
        answer(msg);
    }
    // Acknowledges every data frame of `id` received so far, in order.
    void ackReceived(const QString& id) {
        for (const auto& f : dataOf(id))
            ack(id, f.data->file, std::int64_t(f.data->chunk) + 1);
    }
    // Number of frames of `type` that the node has handed to the relay, after a barrier that makes
    // sure the relay has seen everything sent so far.
    int framesFromNode(int type) {
        // Without the drain, frames still on their way would be missed and a check that nothing
        // more was sent could pass too early.
        test::run(nodeCore(*node).drain(5s));
        int n = 0;
        // Counts what came in from this node: type 1 frames carry control messages, type 2 frames
        // carry file data.
        for (const auto& e : relay.log())
            if (e.kind == LogEntry::Kind::Binary && e.dir == LogEntry::Dir::In &&
                e.device == node->self().id && e.type == type)
                ++n;
        return n;
    }
    TransferResult result(const TransferPtr& t) {
        EXPECT_TRUE(test::waitUntil([&] { return t->isFinished(); }, 15s)) << t->toString().toStdString();
        return t->isFinished() ? t->result().value()
                               : TransferResult::failure(TransferFailureReason::invalid);
    }
    // Looks at the current state at each poll, so a state that passes quickly can be missed. Tests
    // that must catch one listen to the progress stream instead.
    bool waitState(const TransferPtr& t, TransferState s) {
        return test::waitUntil([&] { return t->progress().state == s; });
    }
};

} // namespace

TEST_F(SendTest, SendChecksItsArguments) {
    const auto file = memoryFile("a.txt", "abc");
    // Checks both the name of the refused argument and that the message quotes the offending
    // value. A call that throws nothing fails the test here.
    auto expectArgument = [&](std::function<void()> call, const QString& name, const QString& text) {
        try {
            call();
            ADD_FAILURE() << "no error for " << text.toStdString();
        } catch (const ArgumentError& e) {
            EXPECT_EQ(e.argumentName(), name);
            EXPECT_TRUE(e.message().contains(text)) << e.message().toStdString();
        }
    };
    const QString peerId = peer->id();
    expectArgument([&] { node->send(peerId, {}); }, "", "1 to 500 files");
    // One more than the limit, while the call before it has one fewer than the minimum.
    expectArgument([&] { node->send(peerId, std::vector<OutgoingFile>(501, file)); }, "", "1 to 500 files");
    expectArgument([&] { node->send(node->self().id, {file}); }, "peerId", node->self().id);
    // The same digits in upper case are refused: ids are taken in lower case.
    expectArgument([&] { node->send(peerId.toUpper(), {file}); }, "peerId", peerId.toUpper());
    const QString shortId = peerId.left(31);
    expectArgument([&] { node->send(peerId, {file}, shortId); }, "resumeOf", shortId);
    // A held position lies within the files, and only a resumed send has one.
    const QString earlier = QString(32, 'e');
    // The file has 3 bytes and index 0, so 4 bytes lie past its end and, two lines on, file 1 does
    // not exist. The last of these calls has a position that would fit, but resumes nothing.
    expectArgument([&] { node->send(peerId, {file}, earlier, {4, 0}); }, "held", "4 bytes, file 0");
    expectArgument([&] { node->send(peerId, {file}, earlier, {-1, 0}); }, "held", "-1 bytes, file 0");
    expectArgument([&] { node->send(peerId, {file}, earlier, {1, 1}); }, "held", "1 bytes, file 1");
    expectArgument([&] { node->send(peerId, {file}, std::nullopt, {1, 0}); }, "held", "1 bytes, file 0");
    // A refused call must not leave a transfer behind.
    EXPECT_TRUE(node->snapshot().transfers.empty());

    ZuvoNode fresh(config, std::make_shared<MemoryStorage>());
    // Before init() the send throws. After it, a missing group is reported through the transfer's
    // result instead.
    EXPECT_THROW(fresh.send(peerId, {file}), StateError);

    // A node without a group takes the send and ends it at once.
    test::run(fresh.init(DeviceKind::tv, "Alone"));
    auto t = fresh.send(peerId, {file});
    EXPECT_EQ(result(t), TransferResult::failure(TransferFailureReason::notInGroup));
    test::run(fresh.dispose());
}

// Files of 18 chunks, 10 bytes and 0 bytes: 20 chunks in all.
TEST_F(SendTest, SixteenChunksInFlightAndProgressCountsOnlyAcknowledgedBytes) {
    // Long enough that the pauses in which the test looks around are not taken for a stalled
    // receiver.
    config->stallTimeout = 30s;
    const QByteArray big = pattern(17 * kChunkSize + 100, 1), small = pattern(10, 2);
    auto t = node->send(peer->id(), {memoryFile("big.bin", big), memoryFile("small.txt", small, "docs"),
                                     memoryFile("empty", QByteArray())});
    std::vector<TransferProgress> reports;
    // Collects the reports as they come; they are read at the end, once pending events have been
    // delivered.
    auto sub = t->progressStream().listen([&](const TransferProgress& p) { reports.push_back(p); });
    EXPECT_EQ(t->peerName(), peer->id().left(8));
    ASSERT_EQ(node->snapshot().transfers.size(), 1u);
    auto offer = waitOffer();
    ASSERT_TRUE(offer);
    const QString id = t->id();
    EXPECT_EQ((*offer)["id"], ss(id));
    EXPECT_EQ((*offer)["total"], big.size() + small.size());
    EXPECT_EQ((*offer)["v"], 2);
    EXPECT_FALSE(offer->contains("resume"));
    EXPECT_FALSE(offer->contains("direct"));
    // Comparing the text, not the parsed value, also fixes the order of the keys.
    EXPECT_EQ((*offer)["files"][1].dump(),
              R"({"name":"small.txt","size":10,"mime":"text/plain","path":"docs"})");

    accept(id);
    ASSERT_TRUE(waitData(id, 16));
    EXPECT_EQ(framesFromNode(2), 16); // the 17th waits for the first ack
    EXPECT_EQ(t->progress().state, TransferState::transferring);
    // Sixteen chunks are out, yet none is confirmed, so the progress is still zero.
    EXPECT_EQ(t->progress().bytesDone, 0);
    EXPECT_EQ(t->peerVersion(), 2);
    EXPECT_EQ(t->acceptedAttempt(), id);

    // Each confirmed chunk makes room for one more: 1 confirmed plus 16 in flight gives 17 sent.
    ack(id, 0, 1);
    ASSERT_TRUE(waitData(id, 17));
    EXPECT_TRUE(test::waitUntil([&] { return t->progress().bytesDone == kChunkSize; }));
    EXPECT_EQ(framesFromNode(2), 17);

    // An ack that repeats the position or names an unsent chunk changes nothing.
    ack(id, 0, 1);
    // Names chunk 0 of the second file, which has not been sent at this point.
    ack(id, 1, 1);
    // The one ack of the three that counts: 2 confirmed plus 16 in flight gives 18. Had the repeat
    // or the early ack moved the window, more frames would be out.
    ack(id, 0, 2);
    ASSERT_TRUE(waitData(id, 18));
    EXPECT_EQ(framesFromNode(2), 18);
    ack(id, 0, 18); // the whole first file
    EXPECT_TRUE(test::waitUntil([&] { return t->progress().bytesDone == big.size(); }));
    // With the first file confirmed, the window has room for the single chunk of each remaining
    // file.
    ASSERT_TRUE(waitData(id, 20));
    ack(id, 1, 1);
    EXPECT_TRUE(test::waitUntil([&] { return t->progress().bytesDone == big.size() + small.size(); }));
    // An empty file still travels as one chunk without bytes, so its ack names 1 as well.
    ack(id, 2, 1);
    ASSERT_TRUE(waitControl("done", id));
    EXPECT_EQ(t->progress().state, TransferState::finishing);

    // Every chunk went out once, in order, with the last flag on each file's last chunk, and opens to the
    // file's bytes.
    const auto frames = dataOf(id);
    ASSERT_EQ(frames.size(), 20u);
    QByteArray joined;
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto& h = *frames[i].data;
        // Frames 0 to 17 belong to the first file; frame 18 gives file 1 and frame 19 gives file
        // 2.
        const int file = i < 18 ? 0 : int(i) - 17;
        EXPECT_EQ(h.file, file);
        EXPECT_EQ(h.chunk, i < 18 ? i : 0);
        // Frame 17 ends the first file, and frames 18 and 19 are each both first and last chunk of
        // their file.
        EXPECT_EQ(h.flags, (i == 17 || i >= 18) ? 1 : 0);
        auto bytes = peer->openData(frames[i], id);
        ASSERT_TRUE(bytes);
        if (file == 0) joined += *bytes;
        if (file == 1) {
            EXPECT_EQ(*bytes, small);
        }
        if (file == 2) {
            EXPECT_TRUE(bytes->isEmpty());
        }
    }
    EXPECT_EQ(joined, big);

    answer(message("received", id));
    const auto r = result(t);
    EXPECT_TRUE(r.succeeded);
    // The file index follows the first file that is not wholly acknowledged.
    test::drainEvents();
    // Bytes and index must match in the same report, which shows that the two move together.
    auto reported = [&](std::int64_t bytes, int file) {
        return std::any_of(reports.begin(), reports.end(), [&](const TransferProgress& p) {
            return p.bytesDone == bytes && p.fileIndex == file;
        });
    };
    EXPECT_TRUE(reported(kChunkSize, 0));
    EXPECT_TRUE(reported(big.size(), 1));
    // All bytes are confirmed here, but the index stays at 2 because the empty file's chunk still
    // awaits its ack.
    EXPECT_TRUE(reported(big.size() + small.size(), 2));
    EXPECT_EQ(t->progress().bytesDone, t->total());
    EXPECT_EQ(t->progress().state, TransferState::completed);
    EXPECT_EQ(t->attempt(), 1);
    EXPECT_FALSE(t->flattened());
    // A finished transfer leaves the node's snapshot, though the handle can still be read.
    EXPECT_TRUE(test::waitUntil([&] { return node->snapshot().transfers.empty(); }));
}

TEST_F(SendTest, AReceivedBeforeDoneDoesNotEndTheAttempt) {
    config->receivedWait = 300ms;
    config->retryWindow = 0ms; // the attempt's timeout ends the send
    // "done" follows the last frame at once; the window holds the 17th frame back until an ack.
    auto t = node->send(peer->id(), {memoryFile("a.bin", pattern(17 * kChunkSize, 4))});
    ASSERT_TRUE(waitOffer());
    const QString id = t->id();
    accept(id);
    ASSERT_TRUE(waitData(id, 16));
    answer(message("received", id)); // too early: "done" is not sent yet
    // Releases the last frame, and with it "done". From then on the send waits for a confirmation
    // that does not come again.
    ack(id, 0, 1);
    ASSERT_TRUE(waitControl("done", id));
    // Had the early "received" been remembered, the send would succeed here instead of running
    // into the 300 ms wait.
    const auto r = result(t);
    EXPECT_FALSE(r.succeeded);
    EXPECT_EQ(r.reason, TransferFailureReason::timeout);
}

TEST_F(SendTest, AStallTimesOutAndTellsThePeer) {
    config->stallTimeout = 200ms;
    config->retryWindow = 0ms; // a timeout is retried; an empty window ends the send with it
    auto t = node->send(peer->id(), {memoryFile("a.bin", pattern(3 * kChunkSize, 3))});
    ASSERT_TRUE(waitOffer());
    accept(t->id());
    // Three chunks fit in the window, so they all go out without an ack, and then nothing moves
    // until the stall limit.
    ASSERT_TRUE(waitData(t->id(), 3));
    const auto r = result(t);
    EXPECT_EQ(r, TransferResult::failure(TransferFailureReason::timeout));
    auto cancel = waitControl("cancel", t->id());
    ASSERT_TRUE(cancel);
    EXPECT_EQ((*cancel)["reason"], "timeout");
    // The chunks were sent but not confirmed, so they do not count.
    EXPECT_EQ(t->progress().bytesDone, 0);
}

TEST_F(SendTest, AnswersThatEndTheFirstAttempt) {
    // The two waits end in different reasons: silence after the offer gives noResponse, silence
    // after "pending" gives unanswered.
    config->answerWait = 200ms;
    config->pendingWait = 300ms;
    struct Case {
        const char* name;
        std::function<void(SendTest&, const QString& id)> answer;
        // The second argument of failure() is true in the cases where a message from the peer
        // ended the send, and left out where the node gave up by itself.
        TransferResult expected;
        std::optional<std::string> cancelWord; // the cancel the peer gets, if any
        bool pendingSeen = false;
    };
    const Case cases[] = {
        {"silence", [](SendTest&, const QString&) {},
         TransferResult::failure(TransferFailureReason::noResponse), "timeout"},
        {"pending then silence", [](SendTest& s, const QString& id) { s.answer(message("pending", id)); },
         TransferResult::failure(TransferFailureReason::unanswered), "timeout", true},
        {"reject",
         [](SendTest& s, const QString& id) {
             s.answer(message("reject", id, {{"reason", "declined"}}));
         },
         TransferResult::failure(TransferFailureReason::declined, true), std::nullopt},
        {"reject with an unknown word",
         [](SendTest& s, const QString& id) {
             // A reason the node does not know still ends the send, as invalid.
             s.answer(message("reject", id, {{"reason", "nope"}}));
         },
         TransferResult::failure(TransferFailureReason::invalid, true), std::nullopt},
        {"cancel from the peer",
         [](SendTest& s, const QString& id) {
             s.answer(message("cancel", id, {{"reason", "busy"}}));
         },
         TransferResult::failure(TransferFailureReason::busy, true), std::nullopt},
    };
    size_t offers = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = node->send(peer->id(), {memoryFile("a.txt", "hello")});
        bool pending = false;
        // Subscribed before the answer is given, so a short pending state is not missed.
        auto sub = t->progressStream().listen([&](const TransferProgress& p) {
            if (p.state == TransferState::pending) pending = true;
        });
        // The peer keeps all offers of the test, so the round number is the index of this round's
        // offer. After the increment, offers is the number of sends so far.
        auto offer = waitOffer(offers++);
        ASSERT_TRUE(offer);
        c.answer(*this, t->id());
        EXPECT_EQ(result(t), c.expected);
        EXPECT_EQ(t->attempt(), 1); // none of these is tried again
        test::drainEvents();
        EXPECT_EQ(pending, c.pendingSeen);
        // Both sides of the comparison are totals over the rounds. After the fifth there are 5
        // offers and 2 cancels, hence 7 control frames: no answer drew another message out of the
        // node.
        EXPECT_EQ(framesFromNode(1), int(offers) + int(peer->controls("cancel").size()));
        const auto cancels = controls("cancel", t->id());
        if (c.cancelWord) {
            // The node sends a cancel when it gives up itself. When the peer ended the send, there
            // is nobody left to tell.
            ASSERT_EQ(cancels.size(), 1u);
            EXPECT_EQ(cancels[0]["reason"], *c.cancelWord);
        } else {
            EXPECT_TRUE(cancels.empty());
        }
    }
}

TEST_F(SendTest, APeerThatCannotBeReachedFailsOfflineAtOnce) {
    int wakes = 0;
    relay.setWakeHandler([&](const QString&, const QString&, const QString&) { ++wakes; });
    // A random id that neither connected nor left a push token, so the node knows no way to reach
    // it.
    auto t = node->send(hexEncode(randomBytes(16)), {memoryFile("a.txt", "hello")});
    EXPECT_EQ(result(t), TransferResult::failure(TransferFailureReason::offline));
    EXPECT_EQ(t->attempt(), 1);
    // The send ends before an offer is made, so nothing for this peer reaches the relay.
    EXPECT_EQ(framesFromNode(1), 0);
    EXPECT_EQ(wakes, 0);
}

TEST_F(SendTest, APushablePeerIsWokenOnceAndGetsTheOffer) {
    int wakes = 0;
    QString woken;
    relay.setWakeHandler([&](const QString&, const QString&, const QString& target) {
        ++wakes;
        woken = target;
    });
    // A second device that left a push token and went away.
    const QString sleeperId = hexEncode(randomBytes(16));
    {
        test::ScriptedPeer sleeper(relay.url(), kSendSecret, sleeperId);
        ASSERT_TRUE(sleeper.connect());
        ASSERT_TRUE(sleeper.sendText(R"({"t":"push.register","token":"tok"})"));
        // Must hold before the block ends: leaving it destroys the connection, and the node has to
        // know the token by then.
        ASSERT_TRUE(test::waitUntil([&] { return node->pushableDevices().contains(sleeperId); }));
    }
    ASSERT_TRUE(test::waitUntil([&] { return !node->onlineDevices().contains(sleeperId); }));

    auto t = node->send(sleeperId, {memoryFile("a.txt", "hello")});
    // Waited for before the device returns, so the send is known to have gone through the wake
    // step.
    ASSERT_TRUE(waitState(t, TransferState::waking));
    ASSERT_TRUE(test::waitUntil([&] { return wakes == 1; }));
    EXPECT_EQ(woken, sleeperId);

    // The device comes back under the same id, which is how the waiting send recognizes it.
    test::ScriptedPeer sleeper(relay.url(), kSendSecret, sleeperId);
    ASSERT_TRUE(sleeper.connect());
    auto offer = sleeper.waitControl("offer");
    ASSERT_TRUE(offer);
    // The offer has the transfer's own id: waking the device did not use up an attempt.
    EXPECT_EQ((*offer)["id"], ss(t->id()));
    EXPECT_EQ(wakes, 1);
    ASSERT_TRUE(sleeper.sendControl(node->self().id, message("reject", t->id(), {{"reason", "busy"}})));
    EXPECT_EQ(result(t), TransferResult::failure(TransferFailureReason::busy, true));
}

TEST_F(SendTest, AWakenedPeerThatStaysAwayIsUnreachable) {
    // Nothing reconnects under this id, so the send waits this long after the wake and then gives
    // up.
    config->wakeWait = 200ms;
    const QString sleeperId = hexEncode(randomBytes(16));
    {
        test::ScriptedPeer sleeper(relay.url(), kSendSecret, sleeperId);
        ASSERT_TRUE(sleeper.connect());
        ASSERT_TRUE(sleeper.sendText(R"({"t":"push.register","token":"tok"})"));
        ASSERT_TRUE(test::waitUntil([&] { return node->pushableDevices().contains(sleeperId); }));
    }
    // Sent while the node still counts the sleeper online, the offer would go out and come back "offline".
    ASSERT_TRUE(test::waitUntil([&] { return !node->onlineDevices().contains(sleeperId); }));
    auto t = node->send(sleeperId, {memoryFile("a.txt", "hello")});
    // Differs from offline, which is the result for a device that has no push token to wake it by.
    EXPECT_EQ(result(t), TransferResult::failure(TransferFailureReason::unreachable));
    EXPECT_EQ(t->attempt(), 1);
}

// A relay drop after the accept: the next attempt offers under a new identifier and asks the receiver
// to keep what the accepted attempt delivered; here it holds everything already.
TEST_F(SendTest, ARelayDropLeadsToAResumingOfferAndAnAcceptOfEverythingEndsAtOnce) {
    config->stallTimeout = 30s;
    // Three chunks and one chunk, so the four frames of the first attempt all fit in the window.
    const QByteArray a = pattern(2 * kChunkSize + 7, 4), b = pattern(5, 5);
    auto t = node->send(peer->id(), {memoryFile("a.bin", a), memoryFile("b.bin", b)});
    ASSERT_TRUE(waitOffer());
    const QString first = t->id();
    accept(first);
    ASSERT_TRUE(waitData(first, 4));
    ack(first, 0, 1);
    ASSERT_TRUE(test::waitUntil([&] { return t->progress().bytesDone == kChunkSize; }));

    // Cuts the node's connection while one chunk is confirmed and three are not.
    relay.abortDevice(kGroup, node->self().id);
    ASSERT_TRUE(waitState(t, TransferState::retrying));
    EXPECT_EQ(t->progress().bytesDone, kChunkSize);
    auto offer = waitOffer(1);
    ASSERT_TRUE(offer);
    const QString second = qs((*offer)["id"].get<std::string>());
    EXPECT_NE(second, first);
    EXPECT_EQ((*offer)["resume"], ss(first));
    EXPECT_EQ(t->attempt(), 2);
    // The attempt's id changes with the retry. The earlier one lives on in "resume", which tells
    // the receiver which partial data is meant.
    EXPECT_EQ(t->attemptId(), second);
    // Until the receiver answers, the progress stays where it stood under the accepted attempt.
    EXPECT_EQ(t->progress().bytesDone, kChunkSize);
    EXPECT_EQ(t->progress().state, TransferState::offering);
    // The first attempt is continued, not given up, so the peer must not be told to drop it.
    EXPECT_TRUE(controls("cancel", first).empty());

    // A file index equal to the number of files says that both are held in full. No hash is
    // needed, since no file is partly kept.
    accept(second, at(2, 0));
    ASSERT_TRUE(waitControl("done", second));
    EXPECT_EQ(t->progress().bytesDone, t->total());
    answer(message("received", second));
    EXPECT_TRUE(result(t).succeeded);
    EXPECT_TRUE(dataOf(second).empty());
    // The second attempt was accepted too, so it is now the one that a further retry would resume.
    EXPECT_EQ(t->acceptedAttempt(), second);
}

TEST_F(SendTest, TheResumePositionIsCheckedAgainstTheFile) {
    config->stallTimeout = 30s;
    const QByteArray a = pattern(1000, 6), b = pattern(3 * kChunkSize + 5, 7);
    // Covers the first two chunks of b, the part that the receiver claims to have kept.
    const QString goodHash = hexEncode(sha256(b.left(2 * kChunkSize)));
    struct Case {
        const char* name;
        QString sha;
        // With -1 ms the deadline has passed before hashing begins. The right hash then helps as
        // little as a wrong one, and the file starts again at chunk 0.
        Millis hashLimit;
        std::uint32_t firstChunk; // where the data of the second file starts
    };
    const Case cases[] = {
        {"matching hash", goodHash, 20s, 2},
        {"other bytes", hexEncode(sha256(QByteArray("x"))), 20s, 0},
        {"hash deadline passed", goodHash, -1ms, 0},
    };
    size_t offers = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config->resumeHashLimit = c.hashLimit;
        auto t = node->send(peer->id(), {memoryFile("a.bin", a), memoryFile("b.bin", b)});
        std::optional<TransferProgress> accepted;
        // Keeps the first report of the transferring state, which shows where the data starts
        // before an ack moves it.
        auto sub = t->progressStream().listen([&](const TransferProgress& p) {
            if (p.state == TransferState::transferring && !accepted) accepted = p;
        });
        ASSERT_TRUE(waitOffer(offers++));
        accept(t->id(), at(1, 2, c.sha));
        // The second file has 4 chunks, so 2 frames follow a matching hash and 4 a failed one.
        ASSERT_TRUE(waitData(t->id(), 4 - c.firstChunk));
        const auto frames = dataOf(t->id());
        EXPECT_EQ(frames.front().data->file, 1); // the first file counts as delivered
        EXPECT_EQ(frames.front().data->chunk, c.firstChunk);
        EXPECT_EQ(peer->openData(frames.front(), t->id()),
                  b.mid(qsizetype(c.firstChunk) * kChunkSize, kChunkSize));
        // The accept moved the progress to the resume position.
        test::drainEvents();
        ASSERT_TRUE(accepted);
        // With a matching hash this is 1000 bytes plus two chunks; otherwise it is the 1000 bytes
        // of the first file alone.
        EXPECT_EQ(accepted->bytesDone, a.size() + qint64(c.firstChunk) * kChunkSize);
        EXPECT_EQ(accepted->fileIndex, 1);
        ack(t->id(), 1, 4);
        ASSERT_TRUE(waitControl("done", t->id()));
        answer(message("received", t->id()));
        EXPECT_TRUE(result(t).succeeded);
    }
}

// A send sent again starts where the receiver stood under the attempt it resumes, and stays there until
// the receiver answers; an accept that names less takes the progress down at once, before any data.
TEST_F(SendTest, ASendSentAgainShowsWhereTheReceiverStoodUntilItsAcceptSaysOtherwise) {
    config->stallTimeout = 30s;
    const QByteArray a = pattern(1000, 10), b = pattern(3 * kChunkSize + 5, 11);
    const std::int64_t total = a.size() + b.size();
    // All 1000 bytes of the first file and two chunks of the second, which puts the file index at
    // 1.
    const HeldPosition held{a.size() + 2 * kChunkSize, 1};
    struct Case {
        const char* name;
        std::optional<Json> at;
        bool v2;
        std::int64_t accepted; // the bytes the data starts from
    };
    const Case cases[] = {
        {"where it stood", at(1, 2, hexEncode(sha256(b.left(2 * kChunkSize)))), true, held.bytes},
        {"less than that", at(1, 1, hexEncode(sha256(b.left(kChunkSize)))), true, a.size() + kChunkSize},
        {"all files but the last", at(1, 0), true, a.size()},
        {"nothing kept", std::nullopt, true, 0},
        {"a version-1 receiver", at(1, 2, hexEncode(sha256(b.left(2 * kChunkSize)))), false, 0},
    };
    size_t offers = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t =
            node->send(peer->id(), {memoryFile("a.bin", a), memoryFile("b.bin", b)}, QString(32, 'e'), held);
        // From the transfer's first look on.
        EXPECT_EQ(t->progress().bytesDone, held.bytes);
        EXPECT_EQ(t->progress().totalBytes, total);
        // Seeded with the progress as it stands, so the held position is in the list even if no
        // report repeats it.
        std::vector<TransferProgress> seen{t->progress()};
        auto sub = t->progressStream().listen([&](const TransferProgress& p) { seen.push_back(p); });
        auto offer = waitOffer(offers++);
        ASSERT_TRUE(offer);
        EXPECT_EQ((*offer)["resume"], std::string(32, 'e'));
        // Lets the reports of the offer arrive first, so a drop in progress before the answer
        // would be noticed.
        test::drainEvents();
        EXPECT_EQ(t->progress().bytesDone, held.bytes);
        EXPECT_EQ(t->progress().fileIndex, 1);

        accept(t->id(), c.at, c.v2);
        // Asks the collected reports, not the current state, so the report needed below is sure to
        // be in the list.
        const auto dataStarted = [&] {
            return std::any_of(seen.begin(), seen.end(),
                               [](const auto& p) { return p.state == TransferState::transferring; });
        };
        ASSERT_TRUE(test::waitUntil(dataStarted));
        // Before the data: the held position, then at once the accepted one when that is lower.
        std::vector<std::int64_t> before;
        for (const auto& p : seen) {
            if (p.state == TransferState::transferring) break;
            // Repeats are folded, as several states may report the same bytes. In the second case
            // the list becomes 1000 plus two chunks, then 1000 plus one chunk; in the first case
            // it has a single entry.
            if (before.empty() || before.back() != p.bytesDone) before.push_back(p.bytesDone);
        }
        std::vector<std::int64_t> expected{held.bytes};
        if (c.accepted < held.bytes) expected.push_back(c.accepted);
        EXPECT_EQ(before, expected);
        const auto firstData = std::find_if(
            seen.begin(), seen.end(), [](const auto& p) { return p.state == TransferState::transferring; });
        EXPECT_EQ(firstData->bytesDone, c.accepted);

        const auto chunksOfB = 4;
        // The chunk of the second file at which data starts: 2, 1 and 0 in the first three cases.
        // When nothing was kept, it is 0 as well.
        const std::int64_t fromChunk = c.accepted > a.size() ? (c.accepted - a.size()) / kChunkSize : 0;
        // Holds when nothing was kept. The first file is then sent too, and its single chunk needs
        // its own ack.
        if (c.accepted < a.size()) {
            ASSERT_TRUE(waitData(t->id(), 1));
            ack(t->id(), 0, 1);
        }
        // Gives 2, 3 and 4 frames for the first three cases, and 1 + 4 = 5 for the two that start
        // from nothing.
        ASSERT_TRUE(waitData(t->id(), (c.accepted < a.size() ? 1 : 0) + std::size_t(chunksOfB - fromChunk)));
        ack(t->id(), 1, chunksOfB);
        ASSERT_TRUE(waitControl("done", t->id()));
        answer(message("received", t->id()));
        EXPECT_TRUE(result(t).succeeded);
    }
}

TEST_F(SendTest, AnInvalidResumePositionIsOutOfOrder) {
    // The second file has exactly two chunks, so 1 is the highest chunk a position in it can name.
    // Holding all of it is written as file 2, chunk 0.
    const QByteArray a = pattern(10, 8), b = pattern(2 * kChunkSize, 9);
    const Json cases[] = {
        at(2, 1),                                 // everything received, yet a chunk
        at(1, 2, QString(64, 'a')),               // beyond the file's chunks
        at(1, 1),                                 // kept chunks without their hash
        at(1, 1, QString(64, 'A')),               // upper-case hash
        at(3, 0),                                 // beyond the files
        Json::parse(R"({"file":1.0,"chunk":0})"), // not an integer
        Json::array(),                            // not an object
    };
    size_t offers = 0;
    for (const auto& position : cases) {
        SCOPED_TRACE(position.dump());
        auto t = node->send(peer->id(), {memoryFile("a.bin", a), memoryFile("b.bin", b)});
        ASSERT_TRUE(waitOffer(offers++));
        accept(t->id(), position);
        EXPECT_EQ(result(t), TransferResult::failure(TransferFailureReason::outOfOrder));
        // A position that breaks the rules ends the send for good. It differs from a wrong hash,
        // which merely makes the file start over.
        EXPECT_EQ(t->attempt(), 1);
        auto cancel = waitControl("cancel", t->id());
        ASSERT_TRUE(cancel);
        EXPECT_EQ((*cancel)["reason"], "out_of_order");
        // The position is checked before the first frame, so no data goes out under a bad one.
        EXPECT_TRUE(dataOf(t->id()).empty());
    }
}

TEST_F(SendTest, NoProgressForTheRetryWindowFailsWithTheLastReason) {
    config->answerWait = 200ms;
    auto t = node->send(peer->id(), {memoryFile("a.bin", pattern(3 * kChunkSize, 10))});
    ASSERT_TRUE(waitOffer());
    accept(t->id());
    ASSERT_TRUE(waitData(t->id(), 3));
    // The attempt was accepted and had data under way, so the loss of the connection leads to a
    // retry.
    relay.abortDevice(kGroup, node->self().id);
    ASSERT_TRUE(waitOffer(1)); // the second attempt: its silence is a retryable noResponse
    // Takes the send past its retry window while the second attempt is still waiting. When its
    // silence is noticed, no time is left for a third.
    clock.advance(601s);
    // The reason comes from the last attempt, not from the dropped connection that ended the
    // first.
    EXPECT_EQ(result(t), TransferResult::failure(TransferFailureReason::noResponse));
    EXPECT_EQ(t->attempt(), 2);
    EXPECT_EQ(peer->controls("offer").size(), 2u);
}

TEST_F(SendTest, UserCancelDuringAnAttemptTellsThePeer) {
    auto t = node->send(peer->id(), {memoryFile("a.bin", pattern(3 * kChunkSize, 11))});
    ASSERT_TRUE(waitOffer());
    accept(t->id());
    ASSERT_TRUE(waitData(t->id(), 3));
    test::run(t->cancel());
    EXPECT_EQ(result(t), TransferResult::failure(TransferFailureReason::user));
    auto cancel = waitControl("cancel", t->id());
    ASSERT_TRUE(cancel);
    EXPECT_EQ((*cancel)["reason"], "user");
    test::run(t->cancel()); // a finished transfer ignores it
    // Still one cancel: the second call sent nothing.
    EXPECT_EQ(controls("cancel", t->id()).size(), 1u);
}

TEST_F(SendTest, DisconnectEndsTheSendWithoutTellingThePeer) {
    config->stallTimeout = 30s;
    auto t = node->send(peer->id(), {memoryFile("a.bin", pattern(3 * kChunkSize, 12))});
    ASSERT_TRUE(waitOffer());
    accept(t->id());
    ASSERT_TRUE(waitData(t->id(), 3));
    const int controlFrames = framesFromNode(1);
    // All three chunks fit in the window, so "done" has already followed them without an ack.
    EXPECT_EQ(controlFrames, 2); // the offer and "done"
    test::run(node->disconnect());
    EXPECT_EQ(result(t), TransferResult::failure(TransferFailureReason::disconnected));
    int after = 0;
    // Reads the log directly, without the drain that framesFromNode() does first, as the node is
    // already disconnected.
    for (const auto& e : relay.log())
        if (e.kind == LogEntry::Kind::Binary && e.dir == LogEntry::Dir::In && e.device == node->self().id &&
            e.type == 1)
            ++after;
    EXPECT_EQ(after, controlFrames);
    EXPECT_TRUE(controls("cancel", t->id()).empty());
}

// Between attempts, a cancel ends the send as user and a disconnect as disconnected, without waiting
// for the retry delay.
TEST_F(SendTest, EndsBetweenAttemptsComeAtOnce) {
    // Far longer than the test waits, so a send that sat out its delay would fail the check below.
    config->retryDelays = {600s};
    struct Case {
        const char* name;
        std::function<void(SendTest&, const TransferPtr&)> end;
        TransferFailureReason reason;
    };
    const Case cases[] = {
        {"cancel", [](SendTest&, const TransferPtr& t) { test::run(t->cancel()); },
         TransferFailureReason::user},
        {"disconnect", [](SendTest& s, const TransferPtr&) { test::run(s.node->disconnect()); },
         TransferFailureReason::disconnected},
    };
    size_t offers = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round cuts the node's connection, so the next one has to bring it online again
        // before it sends.
        node->connect();
        ASSERT_TRUE(test::waitUntil([&] { return node->onlineDevices().contains(peer->id()); }));
        auto t = node->send(peer->id(), {memoryFile("a.bin", pattern(10, 13))});
        ASSERT_TRUE(waitOffer(offers++));
        // The accept is needed: a first attempt that was not accepted might end with the drop
        // instead of being retried.
        accept(t->id());
        ASSERT_TRUE(waitData(t->id(), 1));
        relay.abortDevice(kGroup, node->self().id);
        ASSERT_TRUE(waitState(t, TransferState::retrying));
        c.end(*this, t);
        EXPECT_TRUE(test::waitUntil([&] { return t->isFinished(); }, 5s)); // far less than the delay
        EXPECT_EQ(t->result().value(), TransferResult::failure(c.reason));
        // No second attempt was started, so the end came during the delay.
        EXPECT_EQ(t->attempt(), 1);
    }
}

// A cancel while the node tries to get back online between attempts ends the send at once, not when
// the connect wait runs out.
TEST_F(SendTest, ACancelWhileReconnectingBetweenAttemptsComesAtOnce) {
    // With no delay between attempts, the send moves straight on to waiting for a connection,
    // which is the wait under test.
    config->retryDelays = {0ms};
    config->connectWait = 600s;
    auto t = node->send(peer->id(), {memoryFile("a.bin", pattern(10, 14))});
    ASSERT_TRUE(waitOffer());
    accept(t->id());
    ASSERT_TRUE(waitData(t->id(), 1));
    // Set before the connection is cut, or the node could get back online in between.
    relay.forceResponse("/g/", 500, "", 1000); // the relay turns every reconnect away
    relay.abortDevice(kGroup, node->self().id);
    ASSERT_TRUE(waitState(t, TransferState::retrying));
    test::drainEvents(); // past the (empty) retry delay: the send now waits for the node to be online
    test::spinFor(50ms);
    // Confirms that the node is still offline. Otherwise the cancel would hit a running attempt
    // and the test would show nothing about the wait.
    ASSERT_NE(node->status(), ConnectionStatus::online);
    test::run(t->cancel());
    EXPECT_TRUE(test::waitUntil([&] { return t->isFinished(); }, 5s)); // far less than the connect wait
    EXPECT_EQ(t->result().peek(), TransferResult::failure(TransferFailureReason::user));
    // The second attempt is counted when it begins, and this send never got that far.
    EXPECT_EQ(t->attempt(), 1);
}

TEST_F(SendTest, AVersionOneReceiverGetsEverythingFlattened) {
    config->stallTimeout = 30s;
    // One byte over a chunk makes two chunks, and the second file adds one: three frames in all.
    const QByteArray a = pattern(kChunkSize + 1, 14);
    auto t = node->send(peer->id(), {memoryFile("a.bin", a, "photos/2024"), memoryFile("b.txt", "b")});
    ASSERT_TRUE(waitOffer());
    accept(t->id(), at(2, 0), false); // its position is not read
    ASSERT_TRUE(waitData(t->id(), 3));
    // The accept claimed that everything was held, yet the data begins at the first chunk.
    EXPECT_EQ(dataOf(t->id()).front().data->chunk, 0u);
    EXPECT_EQ(t->peerVersion(), 1);
    // Set because a file in the offer has a folder and the receiver is a version-1 one. The second
    // send below has the same receiver but no folder.
    EXPECT_TRUE(t->flattened());
    EXPECT_EQ(t->progress().bytesDone, 0);
    ack(t->id(), 0, 2);
    ack(t->id(), 1, 1);
    ASSERT_TRUE(waitControl("done", t->id()));
    answer(message("received", t->id()));
    EXPECT_TRUE(result(t).succeeded);

    // The same receiver without folders in the offer: nothing is flattened.
    auto plain = node->send(peer->id(), {memoryFile("b.txt", "b")});
    ASSERT_TRUE(waitOffer(1));
    accept(plain->id(), std::nullopt, false);
    ASSERT_TRUE(waitData(plain->id(), 1));
    EXPECT_FALSE(plain->flattened());
    // Ends the second send, which is left without acks, so it does not run on into the teardown.
    test::run(plain->cancel());
}

// A file that is shorter or longer than announced, or cannot be read, ends the attempt with io and tells
// the receiver; nothing beyond the announced size goes out.
TEST_F(SendTest, AFileThatIsNotAsAnnouncedFailsWithIo) {
    config->stallTimeout = 30s;
    struct Case {
        const char* name;
        QByteArray content;
        std::int64_t announced;
    };
    const Case cases[] = {
        {"shorter", pattern(kChunkSize + 10, 15), kChunkSize + 20},
        {"longer", pattern(kChunkSize + 30, 16), kChunkSize + 20},
    };
    size_t offers = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The opener captures this copy, so the stream does not depend on the table of cases.
        const QByteArray content = c.content;
        OutgoingFile file(
            {.name = "a.bin", .size = c.announced, .mime = "application/octet-stream", .open = [content] {
                 return ByteStreamPtr(new MemoryStream(content));
             }});
        auto t = node->send(peer->id(), {file});
        ASSERT_TRUE(waitOffer(offers++));
        accept(t->id());
        EXPECT_EQ(result(t), TransferResult::failure(TransferFailureReason::io));
        auto cancel = waitControl("cancel", t->id());
        ASSERT_TRUE(cancel);
        EXPECT_EQ((*cancel)["reason"], "io");
        // The announced size makes two chunks, so a third frame would be bytes beyond it.
        EXPECT_LE(dataOf(t->id()).size(), 2u);
        // Without "done" the receiver has no ground to take the partial file as complete.
        EXPECT_TRUE(controls("done", t->id()).empty());
    }

    // A file that is gone by the time it is read.
    QTemporaryDir dir;
    const QString path = dir.filePath("gone.txt");
    {
        // The inner block closes the file, so its bytes are on disk before the size is taken.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("soon gone");
    }
    // Has to come before the removal: the offer needs the size, while the content is opened later,
    // after the accept.
    auto gone = OutgoingFile::fromPath(path);
    QFile::remove(path);
    auto t = node->send(peer->id(), {gone});
    // The offer still goes out, as the missing file is not noticed until it is read.
    ASSERT_TRUE(waitOffer(offers++));
    accept(t->id());
    EXPECT_EQ(result(t), TransferResult::failure(TransferFailureReason::io));
    EXPECT_TRUE(waitControl("cancel", t->id()));
}

// The relay reports the peer offline: a first attempt that was not accepted ends there; an accepted one
// is tried again with a resuming offer.
TEST_F(SendTest, ThePeerReportedOfflineIsRetriedOnlyAfterAnAccept) {
    config->stallTimeout = 30s;
    // The test sends the relay's error itself while the peer stays connected, so the peer can
    // still receive the next offer.
    const QString offline = QString(R"({"t":"error","code":"offline","to":"%1"})").arg(peer->id());
    const QString earlier = hexEncode(randomBytes(16));
    auto t = node->send(peer->id(), {memoryFile("a.bin", pattern(100, 17))}, earlier);
    EXPECT_EQ(t->resumeOf(), earlier);
    auto first = waitOffer(0);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["resume"], ss(earlier)); // the caller's resume goes into the first offer
    // The offer has arrived but is not answered, so for the node no attempt was accepted.
    relay.sendTextTo(kGroup, node->self().id, offline);
    EXPECT_EQ(result(t), TransferResult::failure(TransferFailureReason::offline));
    EXPECT_EQ(t->attempt(), 1);

    t = node->send(peer->id(), {memoryFile("a.bin", pattern(100, 17))});
    ASSERT_TRUE(waitOffer(1));
    accept(t->id());
    // Data under way shows that the node has taken in the accept before the error reaches it.
    ASSERT_TRUE(waitData(t->id(), 1));
    relay.sendTextTo(kGroup, node->self().id, offline);
    // Offers are counted over the whole test: 0 is the first send, 1 the second send and 2 its
    // retry.
    auto offer = waitOffer(2);
    ASSERT_TRUE(offer);
    // The transfer keeps its first id across attempts, so id() still names the attempt that was
    // accepted.
    EXPECT_EQ((*offer)["resume"], ss(t->id()));
    // The answer has to carry the new attempt's id, taken from the offer, since id() still gives
    // the first.
    answer(message("reject", qs((*offer)["id"].get<std::string>()), {{"reason", "busy"}}));
    EXPECT_EQ(result(t), TransferResult::failure(TransferFailureReason::busy, true));
    EXPECT_EQ(t->attempt(), 2);
}
