// Transfers that negotiate direct links: the negotiator on its own with a recording provider, and two
// nodes on an in-process relay whose peer-to-peer links are in-memory pipes, so the test decides when a
// link comes up, drops what it carries or closes it.

#include <gtest/gtest.h>

#include "zuvo_core/src/lan_link.h"
#include "zuvo_core/src/node_incoming.h"
#include "zuvo_core/src/transfer_route.h"
#include "zuvo_core/test/direct_support.h"
#include "zuvo_core/testsupport/recording_route.h"

using namespace zuvo;
using namespace zuvo::test;
using namespace std::chrono_literals;

namespace {

const QString kPeer = QString(32, 'e');

// Counts what a negotiator hands its owner.
struct RecordingOwner : LinkOwner {
    int ready = 0, closed = 0;
    std::vector<std::shared_ptr<Link>> links;
    void linkMessage(Link&, const QByteArray&) override {}
    void linkReady(const std::shared_ptr<Link>& link) override {
        ++ready;
        links.push_back(link);
    }
    void linkClosed(const std::shared_ptr<Link>&) override { ++closed; }
};

// One node with group keys and no relay, for the negotiator on its own.
struct Negotiator : ::testing::Test {
    TestHome home;
    std::shared_ptr<RecordingProvider> provider = std::make_shared<RecordingProvider>();
    std::unique_ptr<DirectNode> node;
    std::shared_ptr<RecordingOwner> owner = std::make_shared<RecordingOwner>();
    QString transferId = hexEncode(randomBytes(16));

    void SetUp() override {
        node = std::make_unique<DirectNode>(QUrl(QStringLiteral("ws://127.0.0.1:1")), QStringLiteral("Here"),
                                            home.sub("in"), provider);
    }
    std::shared_ptr<Direct> make(bool initiator = false) {
        return std::make_shared<Direct>(node->core(), transferId, kPeer, owner, initiator);
    }
};

Json obj(const char* text) {
    return Json::parse(text);
}

} // namespace

TEST_F(Negotiator, OptionsFollowTheSwitchesAndTheProvider) {
    node->config->directOn = false;
    EXPECT_EQ(run(make()->prepare()), std::nullopt);

    node->config->directOn = true;
    node->config->p2p = nullptr;
    node->config->lanOn = false;
    EXPECT_EQ(run(make()->prepare()), std::nullopt);

    node->config->p2p = provider;
    EXPECT_EQ(run(make()->prepare()), std::optional<Json>(obj(R"({"p2p":true})")));
}

TEST_F(Negotiator, SignalsWaitForTheAttemptAndOnlyP2pObjectsCount) {
    auto direct = make();
    ASSERT_TRUE(run(direct->prepare()));
    // The sender's first signal may come before this side has even started.
    direct->signal("p2p", obj(R"({"n":1})"));
    direct->start(obj(R"({"p2p":true})"));
    ASSERT_EQ(provider->calls.size(), 1u);
    DirectLinkRequest& request = provider->calls[0]->request;
    EXPECT_EQ(request.id, transferId);
    EXPECT_FALSE(request.initiator);
    direct->signal("p2p", obj(R"({"n":2})"));
    direct->signal("sdp", obj(R"({"n":20})"));
    direct->signal("p2p", obj(R"([1,2])"));
    direct->signal("p2p", obj(R"("text")"));
    drainEvents();

    std::vector<Json> got;
    bool ended = false;
    auto sub = request.signals.listen([&](const Json& s) { got.push_back(s); }, [&] { ended = true; });
    direct->signal("p2p", obj(R"({"n":3})"));
    ASSERT_TRUE(waitUntil([&] { return got.size() == 3; }));
    EXPECT_EQ(got, (std::vector<Json>{obj(R"({"n":1})"), obj(R"({"n":2})"), obj(R"({"n":3})")}));

    direct->cancelP2p();
    EXPECT_TRUE(request.cancelled.isCompleted());
    direct->signal("p2p", obj(R"({"n":4})"));
    ASSERT_TRUE(waitUntil([&] { return ended; }));
    EXPECT_EQ(got.size(), 3u);
}

TEST_F(Negotiator, OnlyAP2pValueOfTrueStartsTheAttempt) {
    for (const char* peer : {R"({"p2p":"true"})", R"({"p2p":1})", R"({})", R"({"p2p":null})"}) {
        auto direct = make();
        ASSERT_TRUE(run(direct->prepare()));
        direct->start(obj(peer));
        EXPECT_TRUE(provider->calls.empty()) << peer;
        run(direct->closeAll());
    }
}

TEST_F(Negotiator, APipeThatComesAfterCloseAllIsClosedAndNeverHandedOver) {
    provider->endOnCancel = false; // the pipe comes although the attempt was cancelled
    auto direct = make(true);
    ASSERT_TRUE(run(direct->prepare()));
    direct->start(obj(R"({"p2p":true})"));
    ASSERT_EQ(provider->calls.size(), 1u);
    run(direct->closeAll());
    run(direct->closeAll()); // a second time does nothing
    EXPECT_TRUE(provider->calls[0]->request.cancelled.isCompleted());

    auto pipe = std::make_shared<FakePipe>();
    provider->calls[0]->result.complete(pipe);
    ASSERT_TRUE(waitUntil([&] { return pipe->closed; }));
    drainEvents();
    EXPECT_EQ(owner->ready, 0);
    EXPECT_EQ(owner->closed, 0);
    EXPECT_TRUE(pipe->writes.isEmpty()); // no handshake was started on it
}

TEST_F(Negotiator, ALinkHandedOverIsReportedClosedUnlessCloseAllClosedIt) {
    // The test plays the peer over an in-memory pipe; the negotiator is the responder.
    const QByteArray peerBytes = hexDecode(kPeer);
    const QByteArray control = GroupKeys::derive(kDirectSecret).controlKey();
    for (const bool byCloseAll : {false, true}) {
        auto direct = make();
        ASSERT_TRUE(run(direct->prepare()));
        direct->start(obj(R"({"p2p":true})"));
        const int readyBefore = owner->ready, closedBefore = owner->closed;
        auto [ours, theirs] = FakePipe::connected();
        provider->calls.back()->result.complete(ours);
        auto peer = std::make_shared<Link>(LinkKind::p2p, theirs, control, peerBytes);
        EXPECT_TRUE(run(peer->runDialer(hexDecode(node->id()), transferId)));
        ASSERT_TRUE(waitUntil([&] { return owner->ready == readyBefore + 1; }));
        EXPECT_EQ(owner->links.back()->kind(), LinkKind::p2p);
        if (byCloseAll)
            run(direct->closeAll());
        else
            run(peer->close());
        ASSERT_TRUE(waitUntil([&] { return owner->links.back()->isClosed(); }));
        drainEvents();
        EXPECT_EQ(owner->closed, closedBefore + (byCloseAll ? 0 : 1)) << byCloseAll;
        run(direct->closeAll());
    }
}

// ---- The receiving side with the sender played by the test ----

namespace {

struct Receiver : Negotiator {
    std::shared_ptr<RecordingRoute> route = std::make_shared<RecordingRoute>();
    GroupKeys keys = GroupKeys::derive(kDirectSecret);

    void SetUp() override {
        Negotiator::SetUp();
        node->core().setRouteFactory([this](const QString&) { return route; });
    }
    Json offer(std::optional<Json> direct, bool v2 = true, const QByteArray& content = "hello") {
        const std::vector<TransferFile> files{
            {"note.txt", content.size(), "text/plain", std::nullopt, std::nullopt}};
        Json o = offerMessage(transferId, node->config->now(), files, std::nullopt, direct);
        if (!v2) o.erase("v");
        return o;
    }
    QByteArray chunk(const QByteArray& content) {
        FramePool pool;
        return sealChunk(pool, keys.xferKey(hexDecode(transferId)), hexDecode(kPeer), hexDecode(node->id()),
                         hexDecode(transferId), 0, 0, true, content);
    }
    QByteArray sealed(const Json& message) {
        return sealControl(keys.controlKey(), hexDecode(kPeer), hexDecode(node->id()), message);
    }
};

} // namespace

TEST_F(Receiver, TheAcceptCarriesOptionsOnlyForAVersion2OfferWithOptions) {
    struct Case {
        const char* name;
        std::optional<Json> direct;
        bool v2;
        std::optional<Json> expected;
    };
    const std::vector<Case> cases{
        {"v2 with options", obj(R"({"p2p":true})"), true, obj(R"({"p2p":true})")},
        {"v2 with empty options", obj("{}"), true, obj(R"({"p2p":true})")},
        {"v2 without options", std::nullopt, true, std::nullopt},
        {"v1 with options", obj(R"({"p2p":true})"), false, std::nullopt},
    };
    for (const auto& c : cases) {
        transferId = hexEncode(randomBytes(16));
        route->controls.clear();
        node->core().controlDispatch(kPeer, offer(c.direct, c.v2));
        ASSERT_TRUE(waitUntil([&] { return !route->of("accept").empty(); })) << c.name;
        const Json accept = route->of("accept").front();
        EXPECT_EQ(accept.contains("direct") ? std::optional<Json>(accept["direct"]) : std::nullopt,
                  c.expected)
            << c.name;
    }
    // Only the first offer's options met "p2p": true: one attempt, as responder.
    ASSERT_EQ(provider->calls.size(), 1u);
    EXPECT_FALSE(provider->calls[0]->request.initiator);
}

TEST_F(Receiver, TheSendersCancelWhileOptionsArePreparedLeavesNoAccept) {
    node->config->lanOn = true;
    node->config->onLanRead = [this] {
        node->config->onLanRead = nullptr;
        node->core().controlDispatch(kPeer, cancelMessage(transferId, TransferFailureReason::user));
    };
    node->core().controlDispatch(kPeer, offer(obj(R"({"p2p":true})")));
    ASSERT_TRUE(waitUntil([&] { return !node->published.empty() || !node->config->onLanRead; }));
    drainEvents();
    EXPECT_TRUE(route->of("accept").empty());
    EXPECT_TRUE(node->published.empty());
    EXPECT_TRUE(provider->calls.empty());
}

TEST_F(Receiver, DirectUseCountsOnlyOverAReadyLinkAndTheAnswersFollowTheLink) {
    const QByteArray content = "over the link";
    std::vector<TransferProgress> seen;
    node->core().controlDispatch(kPeer, offer(obj(R"({"p2p":true})"), true, content));
    ASSERT_TRUE(waitUntil([&] { return node->published.size() == 1 && provider->calls.size() == 1; }));
    const TransferPtr t = node->published.front();

    // Through the relay, "direct.use" changes nothing.
    node->core().controlDispatch(kPeer, directUseMessage(transferId));
    drainEvents();
    EXPECT_EQ(t->path(), TransferPath::relay);

    // The test is the sender at the other end of the receiver's peer-to-peer link.
    auto [ours, theirs] = FakePipe::connected();
    provider->calls[0]->result.complete(ours);
    auto sender = std::make_shared<Link>(LinkKind::p2p, theirs, keys.controlKey(), hexDecode(kPeer));
    ASSERT_TRUE(run(sender->runDialer(hexDecode(node->id()), transferId)));
    std::vector<Json> overLink;
    sender->setOnMessage([&](Link&, const QByteArray& payload) {
        if (auto m = openControl(keys.controlKey(), hexDecode(node->id()), hexDecode(kPeer), payload))
            overLink.push_back(*m);
    });
    // A "direct.use" for another transfer is not this one's.
    ASSERT_TRUE(sender->send(sealed(directUseMessage(hexEncode(randomBytes(16))))));
    drainEvents();
    EXPECT_EQ(t->path(), TransferPath::relay);

    ASSERT_TRUE(sender->send(sealed(directUseMessage(transferId))));
    ASSERT_TRUE(waitUntil([&] { return t->path() == TransferPath::p2p; }));
    ASSERT_TRUE(sender->send(chunk(content)));
    ASSERT_TRUE(waitUntil([&] { return !overLink.empty(); }));
    EXPECT_EQ(overLink.front()["t"], "ack");
    EXPECT_EQ(overLink.front()["next"], 1);
    EXPECT_TRUE(route->of("ack").empty());

    // The link goes: the path is the relay's again, and so are the answers.
    run(sender->close());
    ASSERT_TRUE(waitUntil([&] { return t->path() == TransferPath::relay; }));
    node->core().controlDispatch(kPeer, doneMessage(transferId));
    ASSERT_TRUE(waitUntil([&] { return t->isFinished(); }));
    EXPECT_TRUE(t->result().value().succeeded);
    EXPECT_EQ(route->of("received").size(), 1u);
    EXPECT_EQ(readWhole(t->result().value().paths.front()), content);
}

// ---- Two nodes, peer-to-peer links over in-memory pipes ----

namespace {

struct P2pTransfers : ::testing::Test, TwoDirectNodes {
    TestHome home;
    void SetUp() override { ASSERT_TRUE(start(home, true)); }
    void TearDown() override { stop(); }
    std::shared_ptr<FakePipe> senderPipe() const { return hub->pipe(watched->id(), true); }
    // Waits until the responder has answered the hello on the peer-to-peer link and the sender has
    // taken the answer (the link waits as the sender's candidate then).
    bool linkUp() {
        if (!waitUntil([&] { return receiverPipe() && receiverPipe()->writes.size() >= 2; })) return false;
        for (int i = 0; i < 10; ++i)
            drainEvents();
        return true;
    }
    std::shared_ptr<FakePipe> receiverPipe() const { return hub->pipe(watched->id(), false); }
};

} // namespace

TEST_F(P2pTransfers, WithDirectLinksOffNeitherSideOffersAnything) {
    sender->config->directOn = false;
    receiver->config->directOn = false;
    const QByteArray content = patternBytes(300'000, 1);
    auto t = send(gatedFile("off.bin", std::make_shared<QByteArray>(content), std::make_shared<Gate>()));
    const auto result = resultOf(t);
    ASSERT_TRUE(result && result->succeeded);
    ASSERT_TRUE(record.first(record.fromSender, "offer"));
    EXPECT_FALSE(record.first(record.fromSender, "offer")->contains("direct"));
    ASSERT_TRUE(record.first(record.fromReceiver, "accept"));
    EXPECT_FALSE(record.first(record.fromReceiver, "accept")->contains("direct"));
    EXPECT_EQ(hub->calls, 0);
    EXPECT_EQ(t->path(), TransferPath::relay);
}

TEST_F(P2pTransfers, TheTransferMovesOntoTheLinkAndTheRelayCarriesNoMoreData) {
    const QByteArray content = patternBytes(3 * kChunkSize * 4 + 777, 2);
    // Two chunks go over the relay; the rest waits until the link is up.
    auto gate = std::make_shared<Gate>();
    gate->stopAt(2 * kChunkSize);
    auto t = send(gatedFile("p2p.bin", std::make_shared<QByteArray>(content), gate));
    ASSERT_TRUE(linkUp());
    gate->open();
    const auto result = resultOf(t);
    ASSERT_TRUE(result && result->succeeded);
    EXPECT_EQ(t->path(), TransferPath::p2p);
    // The sender ends on the receiver's "received"; the receiver's own result may come a moment later.
    ASSERT_TRUE(resultOf(incoming()) && incoming()->result().value().succeeded);
    EXPECT_EQ(incoming()->path(), TransferPath::p2p);
    EXPECT_EQ(readWhole(incoming()->result().value().paths.front()), content);
    // At most the two chunks read before the gate went over the relay (a chunk still being sealed when
    // the link came up may take the link).
    EXPECT_LE(record.dataFrames, 2);
    EXPECT_EQ(record.dataWhileDirect, 0);
    EXPECT_EQ(record.first(record.fromSender, "offer")->at("direct"), obj(R"({"p2p":true})"));
    EXPECT_EQ(record.first(record.fromReceiver, "accept")->at("direct"), obj(R"({"p2p":true})"));
    // "direct.use", and after it the end of the transfer, went over the link only.
    EXPECT_EQ(record.first(record.fromSender, "direct.use"), std::nullopt);
    EXPECT_EQ(record.first(record.fromSender, "done"), std::nullopt);
    EXPECT_EQ(record.first(record.fromReceiver, "received"), std::nullopt);
}

TEST_F(P2pTransfers, ALinkLostWithChunksInFlightHandsThemToTheRelay) {
    const QByteArray content = patternBytes(24 * kChunkSize + 5, 3);
    auto gate = std::make_shared<Gate>();
    gate->stopAt(0);
    auto t = send(gatedFile("lost.bin", std::make_shared<QByteArray>(content), gate));
    ASSERT_TRUE(linkUp());
    gate->open();
    gate->stopAt(4 * kChunkSize);
    ASSERT_TRUE(waitUntil([&] {
        return t->path() == TransferPath::p2p && incoming() &&
               incoming()->progress().bytesDone == 4 * kChunkSize;
    }));
    // The receiver's acknowledgements vanish on the link, so what follows stays in flight.
    receiverPipe()->dropWrites = true;
    gate->open();
    ASSERT_TRUE(waitUntil([&] { return incoming()->progress().bytesDone >= 12 * kChunkSize; }));
    const int relayFramesBefore = record.dataFrames;
    run(senderPipe()->close());

    const auto result = resultOf(t);
    ASSERT_TRUE(result && result->succeeded);
    EXPECT_EQ(t->path(), TransferPath::relay);
    ASSERT_TRUE(resultOf(incoming()) && incoming()->result().value().succeeded);
    EXPECT_EQ(incoming()->path(), TransferPath::relay);
    EXPECT_EQ(readWhole(incoming()->result().value().paths.front()), content);
    // The unacknowledged chunks went again over the relay, then the rest.
    EXPECT_GT(record.dataFrames, relayFramesBefore);
}

TEST_F(P2pTransfers, ACandidateThatCannotDrainWithinTheSwitchWaitIsClosed) {
    sender->config->switchWait = 300ms;
    hub->hold = true;
    const QByteArray content = patternBytes(6 * kChunkSize, 4);
    auto gate = std::make_shared<Gate>();
    gate->stopAt(2 * kChunkSize);
    std::vector<TransferPath> paths;
    auto t = send(gatedFile("held.bin", std::make_shared<QByteArray>(content), gate));
    auto watch = t->progressStream().listen([&](const TransferProgress& p) { paths.push_back(p.path); });
    ASSERT_TRUE(waitUntil([&] { return incoming() && incoming()->progress().bytesDone == 2 * kChunkSize; }));
    ASSERT_TRUE(waitUntil([&] { return hub->calls == 2; }));

    // Chunk 2 goes out and stays unacknowledged while the relay holds it; then the link comes up.
    relay.holdBinary(group, sender->id(), receiver->id());
    gate->open();
    gate->stopAt(3 * kChunkSize);
    ASSERT_TRUE(waitUntil([&] { return record.dataFrames == 3; }));
    hub->release();
    // The handshake: the responder's nonce and its answer.
    ASSERT_TRUE(waitUntil([&] { return receiverPipe() && receiverPipe()->writes.size() >= 2; }));
    drainEvents();
    gate->open();
    ASSERT_TRUE(waitUntil([&] { return senderPipe()->closed; }));
    relay.releaseBinary(group, sender->id(), receiver->id());

    const auto result = resultOf(t);
    ASSERT_TRUE(result && result->succeeded);
    ASSERT_TRUE(resultOf(incoming()) && incoming()->result().value().succeeded);
    EXPECT_EQ(readWhole(incoming()->result().value().paths.front()), content);
    EXPECT_EQ(t->path(), TransferPath::relay);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), TransferPath::p2p), 0);
    EXPECT_EQ(incoming()->path(), TransferPath::relay);
}

TEST_F(P2pTransfers, DoneLostWithTheLinkIsSentAgainOverTheRelay) {
    const QByteArray content = patternBytes(6 * kChunkSize + 10, 5);
    auto gate = std::make_shared<Gate>();
    gate->stopAt(0);
    auto t = send(gatedFile("done.bin", std::make_shared<QByteArray>(content), gate));
    ASSERT_TRUE(linkUp());
    gate->open();
    gate->stopAt(6 * kChunkSize);
    ASSERT_TRUE(waitUntil([&] {
        return t->path() == TransferPath::p2p && incoming() &&
               incoming()->progress().bytesDone == 6 * kChunkSize;
    }));
    // Everything the receiver says on the link from now on is lost: the last ack and "received".
    receiverPipe()->dropWrites = true;
    gate->open();
    ASSERT_TRUE(waitUntil([&] { return incoming()->progress().state == TransferState::finishing; }));
    ASSERT_TRUE(waitUntil([&] { return t->progress().state == TransferState::finishing; }));
    EXPECT_EQ(record.first(record.fromSender, "done"), std::nullopt);
    run(senderPipe()->close());

    const auto result = resultOf(t);
    ASSERT_TRUE(result && result->succeeded);
    EXPECT_TRUE(record.first(record.fromSender, "done"));
    EXPECT_TRUE(record.first(record.fromReceiver, "received"));
    ASSERT_TRUE(resultOf(incoming()) && incoming()->result().value().succeeded);
    EXPECT_EQ(readWhole(incoming()->result().value().paths.front()), content);
}

// The receiver's relay socket is gone while the link carries the transfer; then the link breaks. The
// sender still goes back to the relay, and the relay's answer that the peer is offline ends the attempt
// as offline (not as a dropped connection of the sender's own).
TEST_F(P2pTransfers, ALinkLostWhileTheRelayDoesNotListThePeerEndsOffline) {
    const QByteArray content = patternBytes(8 * kChunkSize, 14);
    auto gate = std::make_shared<Gate>();
    gate->stopAt(0);
    auto t = send(gatedFile("absent.bin", std::make_shared<QByteArray>(content), gate));
    ASSERT_TRUE(linkUp());
    gate->open();
    gate->stopAt(2 * kChunkSize);
    ASSERT_TRUE(waitUntil([&] {
        return t->path() == TransferPath::p2p && incoming() &&
               incoming()->progress().bytesDone == 2 * kChunkSize;
    }));
    receiver->config->backoffUnit = 1h; // it does not come back meanwhile
    sender->config->retryWindow = 0ms;  // the attempt's end is the transfer's
    ASSERT_TRUE(relay.abortDevice(group, receiver->id()));
    ASSERT_TRUE(waitUntil([&] { return !sender->node->onlineDevices().contains(receiver->id()); }));
    EXPECT_FALSE(t->isFinished());

    run(senderPipe()->close());
    gate->open();
    const auto result = resultOf(t);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->succeeded);
    EXPECT_EQ(result->reason, TransferFailureReason::offline);
    EXPECT_FALSE(result->byPeer);
    EXPECT_EQ(t->path(), TransferPath::relay);
}

TEST_F(P2pTransfers, AnAcceptWithoutOptionsUsesNoLink) {
    receiver->config->directOn = false;
    const QByteArray content = patternBytes(2 * kChunkSize, 6);
    auto t = send(gatedFile("v1.bin", std::make_shared<QByteArray>(content), std::make_shared<Gate>()));
    const auto result = resultOf(t);
    ASSERT_TRUE(result && result->succeeded);
    EXPECT_EQ(record.first(record.fromSender, "offer")->at("direct"), obj(R"({"p2p":true})"));
    EXPECT_FALSE(record.first(record.fromReceiver, "accept")->contains("direct"));
    // The sender never started its attempt, and nothing was carried over a link.
    EXPECT_EQ(hub->calls, 0);
    EXPECT_EQ(t->path(), TransferPath::relay);
    EXPECT_EQ(record.dataFrames, 2);
}

TEST_F(Receiver, TheSenderStartsItsNegotiationOnlyForAVersion2AcceptWithOptions) {
    // Here the node is the sender; the test answers its offers.
    struct Case {
        const char* name;
        const char* accept; // its keys after "t" and "id"
        bool attempt;
    };
    const std::vector<Case> cases{
        {"v2 with options", R"({"v":2,"direct":{"p2p":true}})", true},
        {"v1 with options", R"({"direct":{"p2p":true}})", false},
        {"v2 without options", R"({"v":2})", false},
        {"v2 with options that are a list", R"({"v":2,"direct":[]})", false},
    };
    const QString path = home.sub("out") + "/a.bin";
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(patternBytes(1000, 7));
    f.close();
    for (const auto& c : cases) {
        route->controls.clear();
        const std::size_t callsBefore = provider->calls.size();
        auto t = node->node->send(kPeer, {OutgoingFile::fromPath(path)});
        ASSERT_TRUE(waitUntil([&] { return !route->of("offer").empty(); })) << c.name;
        EXPECT_EQ(route->of("offer").front()["direct"], obj(R"({"p2p":true})")) << c.name;
        Json accept = obj(c.accept);
        accept["t"] = "accept";
        accept["id"] = ss(t->id());
        node->core().controlDispatch(kPeer, accept);
        ASSERT_TRUE(waitUntil([&] { return route->of("done").size() == 1 || !route->of("cancel").empty(); }))
            << c.name;
        EXPECT_EQ(provider->calls.size(), callsBefore + (c.attempt ? 1 : 0)) << c.name;
        if (c.attempt) {
            EXPECT_TRUE(provider->calls.back()->request.initiator);
        }
        run(t->cancel());
    }
}

TEST_F(P2pTransfers, DisconnectingTheNodeEndsATransferEvenOnALink) {
    const QByteArray content = patternBytes(8 * kChunkSize, 13);
    auto gate = std::make_shared<Gate>();
    gate->stopAt(0);
    auto t = send(gatedFile("cut.bin", std::make_shared<QByteArray>(content), gate));
    ASSERT_TRUE(linkUp());
    gate->open();
    gate->stopAt(2 * kChunkSize);
    ASSERT_TRUE(waitUntil([&] { return incoming() && incoming()->path() == TransferPath::p2p; }));
    run(receiver->node->disconnect());
    const auto result = resultOf(incoming());
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->succeeded);
    EXPECT_EQ(result->reason, TransferFailureReason::disconnected);
    gate->open();
}
