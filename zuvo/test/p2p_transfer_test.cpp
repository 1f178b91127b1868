// Two nodes in this process whose transfers may move onto a real peer-to-peer data channel (webrtcbin,
// host candidates on 127.0.0.1, no STUN server), with the relay on loopback carrying the signals.

#include <gtest/gtest.h>

#include "zuvo/p2p/setup.h"
#include "zuvo/p2p/webrtc_plugin.h"
#include "zuvo/test/platform_threads.h"
#include "zuvo_core/test/direct_support.h"

using namespace zuvo;
using namespace zuvo::test;
using namespace std::chrono_literals;

namespace {

// A pipe that passes everything through and counts the chunks it received.
class CountingPipe : public DirectPipe {
public:
    explicit CountingPipe(std::shared_ptr<DirectPipe> inner) : m_inner(std::move(inner)) {
        m_sub = m_inner->input().listen(
            [this](const QByteArray& chunk) {
                ++received;
                m_input.add(chunk);
            },
            [this](const std::optional<QString>& error) { m_input.end(error); });
    }
    PipeInput& input() override { return m_input; }
    void add(const QByteArray& bytes) override { m_inner->add(bytes); }
    QCoro::Task<void> close() override { co_await m_inner->close(); }
    int received = 0;

private:
    std::shared_ptr<DirectPipe> m_inner;
    PipeInput m_input;
    Subscription m_sub;
};

// The provider of a node, watched: the pipe it handed over, counting what came in.
class WatchedProvider : public DirectLinkProvider {
public:
    explicit WatchedProvider(std::shared_ptr<DirectLinkProvider> inner) : m_inner(std::move(inner)) {}
    QCoro::Task<std::shared_ptr<DirectPipe>> connect(DirectLinkRequest request) override {
        ++calls;
        auto connecting = m_inner->connect(std::move(request));
        auto pipe = co_await std::move(connecting);
        if (!pipe) {
            ++failed;
            co_return std::shared_ptr<DirectPipe>();
        }
        auto watched = std::make_shared<CountingPipe>(pipe);
        last = watched;
        co_return watched;
    }
    int calls = 0, failed = 0;
    std::shared_ptr<CountingPipe> last;

private:
    std::shared_ptr<DirectLinkProvider> m_inner;
};

struct P2pNodes : ::testing::Test, TwoDirectNodes {
    TestHome home;
    std::shared_ptr<WatchedProvider> senderProvider, receiverProvider;

    // Both nodes set up as a run with peer-to-peer links only would be, over `element`.
    void startWith(const QString& element) {
        PlatformRtcOptions rtc;
        rtc.localAddresses = {QStringLiteral("127.0.0.1")};
        rtc.element = element;
        P2pOptions p2p;
        p2p.iceServers.clear();
        const DirectSetup setup = directSetupFor(parseDirectMode(QStringLiteral("p2p")),
                                                 std::make_shared<PlatformRtcFactory>(rtc), p2p);
        ASSERT_TRUE(setup.provider);
        senderProvider = std::make_shared<WatchedProvider>(setup.provider);
        receiverProvider = std::make_shared<WatchedProvider>(setup.provider);
        ASSERT_TRUE(start(home, false));
        for (auto* node : {sender.get(), receiver.get()}) {
            node->config->directOn = setup.directLinks;
            node->config->lanOn = setup.lan;
        }
        sender->config->p2p = senderProvider;
        receiver->config->p2p = receiverProvider;
    }
    // Every peer connection is closed and its threads have ended before the test ends.
    void TearDown() override {
        stop();
        expectPeersAndTheirThreadsEnded();
    }
};

} // namespace

TEST_F(P2pNodes, TwentyMegabytesMoveOntoTheDataChannel) {
    startWith(QStringLiteral("webrtcbin"));
    const QByteArray content = patternBytes(20 * 1024 * 1024, 11);
    // The data waits until the sender's link has had the receiver's answer to its hello.
    auto gate = std::make_shared<Gate>();
    gate->stopAt(0);
    auto t = send(gatedFile("p2p.bin", std::make_shared<QByteArray>(content), gate));
    ASSERT_TRUE(waitUntil([&] { return senderProvider->last && senderProvider->last->received >= 2; }, 60s));
    for (int i = 0; i < 10; ++i)
        drainEvents();
    gate->open();

    const auto result = resultOf(t, 120s);
    ASSERT_TRUE(result && result->succeeded);
    EXPECT_EQ(t->path(), TransferPath::p2p);
    ASSERT_TRUE(resultOf(incoming()) && incoming()->result().value().succeeded);
    EXPECT_EQ(incoming()->path(), TransferPath::p2p);
    EXPECT_TRUE(readWhole(incoming()->result().value().paths.front()) == content);
    EXPECT_EQ(record.dataFrames, 0);
    EXPECT_TRUE(record.first(record.fromSender, "direct.sig"));
    EXPECT_TRUE(record.first(record.fromReceiver, "direct.sig"));
}

TEST_F(P2pNodes, WithoutTheImplementationTheTransferStaysOnTheRelay) {
    startWith(QStringLiteral("zuvo-no-such-element"));
    const QByteArray content = patternBytes(2 * 1024 * 1024, 12);
    auto t = send(gatedFile("relay.bin", std::make_shared<QByteArray>(content), std::make_shared<Gate>()));
    const auto result = resultOf(t, 60s);
    ASSERT_TRUE(result && result->succeeded);
    EXPECT_EQ(t->path(), TransferPath::relay);
    ASSERT_TRUE(resultOf(incoming()) && incoming()->result().value().succeeded);
    EXPECT_TRUE(readWhole(incoming()->result().value().paths.front()) == content);
    EXPECT_GT(record.dataFrames, 0);
    EXPECT_GE(senderProvider->calls + receiverProvider->calls, 1);
}
