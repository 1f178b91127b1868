// The sending side against the in-process relay and a scripted receiver that answers by hand, so every
// path of an outgoing transfer can be forced.

#include <QDir>

#include <gtest/gtest.h>

#include "control.h"
#include "crypto.h"
#include "errors.h"
#include "hex.h"
#include "node.h"
#include "relay_server.h"
#include "scripted_peer.h"
#include "testsupport.h"

using namespace zuvo;
using namespace std::chrono_literals;
using relay::LogEntry;
using relay::RelayServer;

namespace {

const QByteArray kSecret = QByteArray(32, '\x5a');
const QString kGroup = GroupKeys::derive(kSecret).groupId();

// A file held in memory, read in blocks of an odd size so chunks are put together from pieces.
class MemoryStream : public ByteStream {
public:
    explicit MemoryStream(QByteArray data, qsizetype offset = 0) : m_data(std::move(data)), m_pos(offset) {}
    QCoro::Task<std::optional<QByteArray>> next() override {
        if (m_cancelled || m_pos >= m_data.size()) co_return std::nullopt;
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

QByteArray pattern(qsizetype size, int seed) {
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char((i * 31 + seed * 7 + i / 4096) & 0xff);
    return out;
}

OutgoingFile memoryFile(const QString& name, const QByteArray& content, std::optional<QString> folder = {}) {
    return OutgoingFile(
        {.name = name,
         .size = content.size(),
         .mime = guessMime(name),
         .open = [content] { return ByteStreamPtr(new MemoryStream(content)); },
         .openAt = [content](std::int64_t at) { return ByteStreamPtr(new MemoryStream(content, at)); },
         .folder = std::move(folder)});
}

Json message(const char* t, const QString& id, Json extra = Json::object()) {
    Json j = Json::object();
    j["t"] = t;
    j["id"] = ss(id);
    for (auto it = extra.begin(); it != extra.end(); ++it)
        j[it.key()] = it.value();
    return j;
}

Json at(std::int64_t file, std::int64_t chunk, std::optional<QString> sha = {}) {
    Json j = Json::object();
    j["file"] = file;
    j["chunk"] = chunk;
    if (sha) j["sha256"] = ss(*sha);
    return j;
}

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
        config->backoffUnit = 20ms;
        config->connectWait = 5s;
        config->retryDelays = {50ms};
        config->silenceLimit = 100'000s; // the manual clock jumps; the relay is never silent that long
        config->clock = clock.clock();
        storage->values["zuvo.group"] = base64Encode(kSecret);
        node = std::make_unique<ZuvoNode>(config, storage);
        test::run(node->init(DeviceKind::mac, "Sender"));
        node->connect();
        peer = std::make_unique<test::ScriptedPeer>(relay.url(), kSecret);
        ASSERT_TRUE(peer->connect());
        ASSERT_TRUE(test::waitUntil([&] {
            return node->status() == ConnectionStatus::online && node->onlineDevices().contains(peer->id());
        }));
    }
    void TearDown() override {
        if (node) test::run(node->dispose());
    }

    // Control messages of type `t` that the peer received for attempt `id`.
    std::vector<Json> controls(const std::string& t, const QString& id) const {
        std::vector<Json> out;
        for (const auto& c : peer->controls(t))
            if (c.value("id", "") == ss(id)) out.push_back(c);
        return out;
    }
    std::optional<Json> waitControl(const std::string& t, const QString& id) {
        if (!test::waitUntil([&] { return !controls(t, id).empty(); })) return std::nullopt;
        return controls(t, id).front();
    }
    // The n-th offer the peer received (0 = first).
    std::optional<Json> waitOffer(size_t n = 0) { return peer->waitControl("offer", n); }
    std::vector<test::ScriptedPeer::Frame> dataOf(const QString& id) const {
        std::vector<test::ScriptedPeer::Frame> out;
        for (const auto& f : peer->dataFrames())
            if (f.data->id() == id) out.push_back(f);
        return out;
    }
    bool waitData(const QString& id, size_t n) {
        return test::waitUntil([&] { return dataOf(id).size() >= n; });
    }
    void ack(const QString& id, int file, std::int64_t next) {
        Json extra = Json::object();
        extra["file"] = file;
        extra["next"] = next;
        ASSERT_TRUE(peer->sendControl(node->self().id, message("ack", id, extra)));
    }
    void answer(const Json& msg) { ASSERT_TRUE(peer->sendControl(node->self().id, msg)); }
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
        test::run(node->drain(5s));
        int n = 0;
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
    bool waitState(const TransferPtr& t, TransferState s) {
        return test::waitUntil([&] { return t->progress().state == s; });
    }
};

TransferFailureReason reasonOf(const TransferResult& r) {
    return r.reason;
}

} // namespace

TEST_F(SendTest, SendChecksItsArguments) {
    const auto file = memoryFile("a.txt", "abc");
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
    expectArgument([&] { node->send(peerId, std::vector<OutgoingFile>(501, file)); }, "", "1 to 500 files");
    expectArgument([&] { node->send(node->self().id, {file}); }, "peerId", node->self().id);
    expectArgument([&] { node->send(peerId.toUpper(), {file}); }, "peerId", peerId.toUpper());
    const QString shortId = peerId.left(31);
    expectArgument([&] { node->send(peerId, {file}, shortId); }, "resumeOf", shortId);
    EXPECT_TRUE(node->snapshot().transfers.empty());

    ZuvoNode fresh(config, std::make_shared<MemoryStorage>());
    EXPECT_THROW(fresh.send(peerId, {file}), StateError);
}

// Files of 18 chunks, 10 bytes and 0 bytes: 20 chunks in all.
TEST_F(SendTest, SixteenChunksInFlightAndProgressCountsOnlyAcknowledgedBytes) {
    config->stallTimeout = 30s;
    const QByteArray big = pattern(17 * kChunkSize + 100, 1), small = pattern(10, 2);
    auto t = node->send(peer->id(), {memoryFile("big.bin", big), memoryFile("small.txt", small, "docs"),
                                     memoryFile("empty", QByteArray())});
    std::vector<TransferProgress> reports;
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
    EXPECT_EQ((*offer)["files"][1].dump(),
              R"({"name":"small.txt","size":10,"mime":"text/plain","path":"docs"})");

    accept(id);
    ASSERT_TRUE(waitData(id, 16));
    EXPECT_EQ(framesFromNode(2), 16); // the 17th waits for the first ack
    EXPECT_EQ(t->progress().state, TransferState::transferring);
    EXPECT_EQ(t->progress().bytesDone, 0);
    EXPECT_EQ(t->peerVersion(), 2);
    EXPECT_EQ(t->acceptedAttempt(), id);

    ack(id, 0, 1);
    ASSERT_TRUE(waitData(id, 17));
    EXPECT_TRUE(test::waitUntil([&] { return t->progress().bytesDone == kChunkSize; }));
    EXPECT_EQ(framesFromNode(2), 17);

    // An ack that repeats the position or names an unsent chunk changes nothing.
    ack(id, 0, 1);
    ack(id, 1, 1);
    ack(id, 0, 2);
    ASSERT_TRUE(waitData(id, 18));
    EXPECT_EQ(framesFromNode(2), 18);
    ack(id, 0, 18); // the whole first file
    EXPECT_TRUE(test::waitUntil([&] { return t->progress().bytesDone == big.size(); }));
    ASSERT_TRUE(waitData(id, 20));
    ack(id, 1, 1);
    EXPECT_TRUE(test::waitUntil([&] { return t->progress().bytesDone == big.size() + small.size(); }));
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
        const int file = i < 18 ? 0 : int(i) - 17;
        EXPECT_EQ(h.file, file);
        EXPECT_EQ(h.chunk, i < 18 ? i : 0);
        EXPECT_EQ(h.flags, (i == 17 || i >= 18) ? 1 : 0);
        auto bytes = peer->openData(frames[i], id);
        ASSERT_TRUE(bytes);
        if (file == 0) joined += *bytes;
        if (file == 1) EXPECT_EQ(*bytes, small);
        if (file == 2) EXPECT_TRUE(bytes->isEmpty());
    }
    EXPECT_EQ(joined, big);

    answer(message("received", id));
    const auto r = result(t);
    EXPECT_TRUE(r.succeeded);
    // The file index follows the first file that is not wholly acknowledged.
    test::drainEvents();
    auto reported = [&](std::int64_t bytes, int file) {
        return std::any_of(reports.begin(), reports.end(), [&](const TransferProgress& p) {
            return p.bytesDone == bytes && p.fileIndex == file;
        });
    };
    EXPECT_TRUE(reported(kChunkSize, 0));
    EXPECT_TRUE(reported(big.size(), 1));
    EXPECT_TRUE(reported(big.size() + small.size(), 2));
    EXPECT_EQ(t->progress().bytesDone, t->total());
    EXPECT_EQ(t->progress().state, TransferState::completed);
    EXPECT_EQ(t->attempt(), 1);
    EXPECT_FALSE(t->flattened());
    EXPECT_TRUE(test::waitUntil([&] { return node->snapshot().transfers.empty(); }));
}
