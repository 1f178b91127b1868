// Transfers over a route the test plays by hand: no relay at all. An outgoing attempt puts its offer,
// data frames and "done" on its route, and an incoming transfer answers on its route.

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "zuvo_core/src/control.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/node.h"
#include "zuvo_core/src/node_core.h"
#include "zuvo_core/src/transfer_route.h"
#include "zuvo_core/testsupport/recording_route.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace zuvo;
using namespace std::chrono_literals;

namespace {

// These tests drive a node that stays off the relay, with the test playing the peer on both ends
// of a route. A factory installed in the fixture gives the node one recording route for whatever
// peer it asks for, so what the node sends lands there and can be read back. What the peer says
// goes in through the node's core: control messages through controlDispatch() and data through
// dataFrame(). The peer's side is sealed and opened with keys derived from the same group secret
// the node is given, so that secret must be in storage before the node is initialized.
const QByteArray kRouteSecret = QByteArray(32, '\x5a');
const QString kPeer = QString(32, 'e');

// A route that keeps what is sent on it, shown as a local-network path.
struct FakeRoute : test::RecordingRoute {
    // The path given here is what an outgoing transfer later reports as its own path().
    FakeRoute() : RecordingRoute(TransferPath::lan) {}
};

struct RouteTest : ::testing::Test {
    test::TestHome home;
    std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
    std::shared_ptr<ZuvoConfig> config;
    std::unique_ptr<ZuvoNode> node;
    std::shared_ptr<FakeRoute> route = std::make_shared<FakeRoute>();
    // Each call of the factory adds an entry, so the list also shows how often a route was asked
    // for.
    std::vector<QString> routedTo;
    GroupKeys keys = GroupKeys::derive(kRouteSecret);

    void SetUp() override {
        // The relay address leads nowhere: anything that tried it would fail.
        config = std::make_shared<ZuvoConfig>(QUrl("ws://127.0.0.1:1"), home.sub("incoming"));
        // Kept short, so that a wait for a connection could not hold a test up for long.
        config->connectWait = 50ms;
        // Has to precede init(), and has to be the secret behind keys, or neither side could open
        // the other's frames.
        storage->values["zuvo.group"] = base64Encode(kRouteSecret);
        node = std::make_unique<ZuvoNode>(config, storage);
        test::run(node->init(DeviceKind::mac, "Here"));
        nodeCore(*node).setRouteFactory([this](const QString& peer) {
            routedTo.push_back(peer);
            return route;
        });
    }
    // The factory captures this fixture, so the node is shut down while the route and the list
    // still exist.
    void TearDown() override { test::run(node->dispose()); }

    NodeCore& core() { return nodeCore(*node); }
    QByteArray ownId() const { return hexDecode(node->self().id); }
    // Counts everything recorded since the test began, so waiting for a second message of a type
    // needs n = 2.
    bool waitFor(const std::string& type, size_t n = 1) {
        return test::waitUntil([&] { return route->of(type).size() >= n; });
    }
    Json msg(const char* type, const QString& id) {
        Json j = Json::object();
        j["t"] = type;
        j["id"] = ss(id);
        return j;
    }
};

} // namespace

TEST_F(RouteTest, AnAttemptCarriesItsOfferFramesAndDoneOverItsRoute) {
    // One full chunk plus 1003 bytes, which makes two frames.
    const QByteArray content = QByteArray(kChunkSize + 1000, 'x') + "end";
    const QString path = home.sub("out") + "/a.bin";
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    // Closing flushes the bytes to disk before the file is taken up with its size.
    f.close();

    auto t = node->send(kPeer, {OutgoingFile::fromPath(path)});
    ASSERT_TRUE(waitFor("offer"));
    const Json offer = route->of("offer").front();
    EXPECT_EQ(offer["id"], ss(t->id()));
    EXPECT_EQ(offer["files"][0]["size"], content.size());
    EXPECT_EQ(t->path(), TransferPath::lan);

    Json accept = msg("accept", t->id());
    accept["v"] = 2;
    core().controlDispatch(kPeer, accept);
    ASSERT_TRUE(test::waitUntil([&] { return route->frames.size() == 2; }));
    Json ack = msg("ack", t->id());
    ack["file"] = 0;
    // An ack names the next chunk expected, so 2 says that chunks 0 and 1 have arrived.
    ack["next"] = 2;
    core().controlDispatch(kPeer, ack);
    ASSERT_TRUE(waitFor("done"));
    // Having sent "done" is not enough: the send stays open until the receiver confirms.
    EXPECT_FALSE(t->isFinished());
    core().controlDispatch(kPeer, msg("received", t->id()));
    ASSERT_TRUE(test::waitUntil([&] { return t->isFinished(); }));
    EXPECT_TRUE(t->result().value().succeeded);

    // The frames are the file's chunks, sealed for the peer.
    QByteArray joined;
    const QByteArray key = keys.xferKey(hexDecode(t->id()));
    for (const auto& frame : route->frames) {
        auto header = parseDataHeader(frame);
        ASSERT_TRUE(header);
        QByteArray plain;
        // The sender's id comes before the receiver's, here the node and then the peer. The
        // incoming test seals with the two swapped.
        ASSERT_TRUE(openChunkInto(key, ownId(), hexDecode(kPeer), *header, frame, plain));
        joined += plain;
    }
    EXPECT_EQ(joined, content);
    // One entry means that the offer, both frames and "done" shared a single route.
    EXPECT_EQ(routedTo, std::vector<QString>{kPeer});
    EXPECT_EQ(node->status(), ConnectionStatus::offline); // the relay was never needed
}

TEST_F(RouteTest, AnIncomingTransferAnswersOverItsRoute) {
    std::vector<TransferPtr> published;
    auto sub = node->incoming().listen([&](const TransferPtr& t) { published.push_back(t); });
    const QString id = hexEncode(randomBytes(16));
    const QByteArray content = "hello over a route";
    const std::vector<TransferFile> files{
        {"note.txt", content.size(), "text/plain", std::nullopt, std::nullopt}};
    core().controlDispatch(kPeer, offerMessage(id, config->now(), files, std::nullopt));
    ASSERT_TRUE(waitFor("accept"));
    ASSERT_TRUE(test::waitUntil([&] { return published.size() == 1; }));

    FramePool pool;
    // File 0, chunk 0 with the last flag set: the content fits in one chunk, so this frame is the
    // whole file.
    const QByteArray frame = sealChunk(pool, keys.xferKey(hexDecode(id)), hexDecode(kPeer), ownId(),
                                       hexDecode(id), 0, 0, true, content);
    auto header = parseDataHeader(frame);
    ASSERT_TRUE(header);
    core().dataFrame(kPeer, *header, frame);
    ASSERT_TRUE(waitFor("ack"));
    // Chunk 0 is in, so the next one expected is 1.
    EXPECT_EQ(route->of("ack").front()["next"], 1);
    core().controlDispatch(kPeer, doneMessage(id));
    ASSERT_TRUE(waitFor("received"));

    const TransferPtr t = published.front();
    ASSERT_TRUE(test::waitUntil([&] { return t->isFinished(); }));
    ASSERT_TRUE(t->result().value().succeeded);
    QFile got(t->result().value().paths.front());
    ASSERT_TRUE(got.open(QIODevice::ReadOnly));
    EXPECT_EQ(got.readAll(), content);

    // A repeated "done" is answered again on the route.
    core().controlDispatch(kPeer, doneMessage(id));
    // Checked without waiting, so the repeat must be answered before controlDispatch() returns.
    // The two are the first confirmation and this one.
    EXPECT_EQ(route->of("received").size(), 2u);
    EXPECT_EQ(node->status(), ConnectionStatus::offline);
}
