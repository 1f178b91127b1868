// The GStreamer WebRTC binding: its state mappings, what makes WebRTC unavailable and what does not, and
// two real peers in this process that connect over loopback only (no STUN server, host candidates on
// 127.0.0.1) and carry a link.

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include "zuvo/p2p/p2p.h"
#include "zuvo/p2p/webrtc_plugin.h"
#include "zuvo/test/link_sides.h"
#include "zuvo/test/platform_threads.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace zuvo;
using namespace zuvo::test;
using namespace std::chrono_literals;

namespace {

PlatformRtcOptions loopbackOnly() {
    PlatformRtcOptions options;
    options.localAddresses = {QStringLiteral("127.0.0.1")};
    return options;
}

// With no ICE servers, candidates come from the local addresses alone, which loopbackOnly narrows
// to one.
P2pOptions noStun() {
    P2pOptions options;
    options.iceServers.clear();
    return options;
}

// Converted to int so that comparisons with a count taken earlier stay between signed numbers.
int threadCount() {
    return int(threadNames().size());
}

// Every peer connection a test made is closed and its threads have ended before the test ends.
struct PlatformRtc : ::testing::Test {
    // Runs after a failed assertion too, so a test that stops early is still checked for
    // leftovers.
    void TearDown() override { expectPeersAndTheirThreadsEnded(); }
};

TEST_F(PlatformRtc, StateWordsMapOntoTheInterfaceStates) {
    using P = RtcPeerState;
    // ICE and the connection as a whole use different words for their states. Each column gives
    // the result of one mapping, and nullopt marks a word which that mapping does not translate:
    // checking and completed belong to ICE, connecting to the connection.
    struct Case {
        const char* word;
        std::optional<P> ice;
        std::optional<P> connection;
    };
    const Case cases[] = {
        {"new", std::nullopt, std::nullopt},
        {"checking", P::connecting, std::nullopt},
        {"connecting", std::nullopt, P::connecting},
        {"connected", P::connected, P::connected},
        {"completed", P::connected, std::nullopt},
        {"disconnected", P::disconnected, P::disconnected},
        {"failed", P::failed, P::failed},
        {"closed", P::closed, P::closed},
        {"", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(peerStateFromIce(QString::fromLatin1(c.word)), c.ice);
        EXPECT_EQ(peerStateFromConnection(QString::fromLatin1(c.word)), c.connection);
    }
    EXPECT_EQ(channelStateFromWord(QStringLiteral("connecting")), RtcChannelState::connecting);
    EXPECT_EQ(channelStateFromWord(QStringLiteral("open")), RtcChannelState::open);
    EXPECT_EQ(channelStateFromWord(QStringLiteral("closing")), RtcChannelState::closing);
    EXPECT_EQ(channelStateFromWord(QStringLiteral("closed")), RtcChannelState::closed);
    EXPECT_EQ(channelStateFromWord(QStringLiteral("new")), std::nullopt);
}

// Makes a request with a fresh random id of 32 hex digits. Signals are appended to sent, which has
// to outlive the request and its copies because the callback keeps the bare pointer; with null
// they are dropped.
DirectLinkRequest request(bool initiator, std::vector<Json>* sent = nullptr) {
    DirectLinkRequest r;
    r.id = hexEncode(randomBytes(16));
    r.initiator = initiator;
    r.sendSignal = [sent](const Json& signal) {
        if (sent) sent->push_back(signal);
    };
    return r;
}

TEST_F(PlatformRtc, AMissingElementMakesWebRtcUnavailableForTheRun) {
    PlatformRtcOptions options = loopbackOnly();
    options.element = QStringLiteral("zuvo-no-such-element");
    auto factory = std::make_shared<PlatformRtcFactory>(options);
    try {
        // Asked directly, the factory throws. The provider below turns the same error into a null
        // pipe and remembers it.
        run(factory->createPeer({}));
        ADD_FAILURE() << "a peer without its element";
    } catch (const RtcUnavailableException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("plugin not registered"));
    }
    P2pProvider provider(factory, noStun());
    EXPECT_EQ(run(provider.connect(request(true))), nullptr);
    EXPECT_TRUE(provider.isUnavailable());
    // An answering side would normally wait for an offer. Returning without one shows that the
    // remembered state is looked at first.
    EXPECT_EQ(run(provider.connect(request(false))), nullptr); // at once, without a signal
}

TEST_F(PlatformRtc, AFailedInitialisationPassesOnAndIsTriedAgain) {
    // Counts the initialiser's runs: the provider's attempt makes the first, which throws, the
    // next createPeer the second, which works, and the peer after that adds none.
    int calls = 0;
    PlatformRtcOptions options = loopbackOnly();
    options.initialise = [&calls] {
        if (++calls == 1) throw StateError(QStringLiteral("no display of plugins yet"));
        initialiseGStreamer();
    };
    auto factory = std::make_shared<PlatformRtcFactory>(options);
    P2pProvider provider(factory, noStun());
    // The attempt aborts on the error, but the provider stays available.
    std::vector<Json> sent;
    EXPECT_EQ(run(provider.connect(request(true, &sent))), nullptr);
    EXPECT_FALSE(provider.isUnavailable());
    // Initialisation comes before the offer, so the failed attempt sent the other side nothing.
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(calls, 1);

    auto peer = run(factory->createPeer({}));
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(calls, 2);
    auto second = run(factory->createPeer({})); // initialised once it worked
    run(second->close());
    EXPECT_EQ(calls, 2);

    // A channel reads closed as soon as it is closed, before the implementation confirms it.
    auto channel = run(peer->createChannel());
    EXPECT_EQ(channel->label(), QStringLiteral("zuvo"));
    EXPECT_EQ(channel->state(), RtcChannelState::connecting);
    run(channel->close());
    EXPECT_EQ(channel->state(), RtcChannelState::closed);
    // Sending on a closed channel is an error for the caller and is not silently ignored.
    EXPECT_THROW(run(channel->send(QByteArray(10, 'x'))), StateError);
    run(peer->close());
    // Closing again is allowed and has no further effect, whereas asking a closed peer for an
    // offer throws.
    run(peer->close()); // once
    EXPECT_THROW(run(peer->createOffer()), StateError);
    // The count of live peers may fall a little after close has returned, so it is waited for.
    EXPECT_TRUE(waitUntil([] { return livePlatformPeers() == 0; }));
}

// Two providers whose signals reach each other through the event loop, as the relay would carry them.
struct WiredAttempt {
    DirectLinkRequest offerer = request(true);
    DirectLinkRequest answerer = request(false);
    std::shared_ptr<DirectPipe> offererPipe, answererPipe;
    bool offererDone = false, answererDone = false;
    int signalsSent = 0;

    // Each side's sendSignal adds to a copy of the other side's signals, and that copy shares its
    // stream with the request. The callbacks capture this, so the object must stay where it is for
    // as long as an attempt can send.
    WiredAttempt() {
        auto toAnswerer = answerer.signals;
        auto toOfferer = offerer.signals;
        offerer.sendSignal = [this, toAnswerer](const Json& s) mutable {
            ++signalsSent;
            toAnswerer.add(s);
        };
        answerer.sendSignal = [this, toOfferer](const Json& s) mutable {
            ++signalsSent;
            toOfferer.add(s);
        };
    }

    // Both sides run at once on the event loop, since each needs the other's signals to get on.
    // They report through pointers to the members here.
    void start(P2pProvider& a, P2pProvider& b) {
        spawn(connect(a, offerer, &offererPipe, &offererDone), "offerer");
        spawn(connect(b, answerer, &answererPipe, &answererDone), "answerer");
    }

    // A coroutine keeps its by-value parameters in its own frame, so the request lives as long as
    // the attempt; the provider and both pointers remain the caller's to keep alive. The pipe is
    // written before the flag, so whoever sees done can read the pipe. Static, so that it also
    // serves for a single side.
    static QCoro::Task<void> connect(P2pProvider& provider, DirectLinkRequest r,
                                     std::shared_ptr<DirectPipe>* out, bool* done) {
        auto connecting = provider.connect(std::move(r));
        *out = co_await std::move(connecting);
        *done = true;
    }
};

TEST_F(PlatformRtc, TwoPeersOverLoopbackCarryALinkWith20MBByteForByte) {
    // Counted before the factory exists, as the baseline for the check after the block. The block
    // makes sure that the providers, pipes and links are gone by then.
    const int threadsBefore = threadCount();
    {
        auto factory = std::make_shared<PlatformRtcFactory>(loopbackOnly());
        P2pProvider a(factory, noStun()), b(factory, noStun());
        WiredAttempt attempt;
        attempt.start(a, b);
        ASSERT_TRUE(waitUntil([&] { return attempt.offererDone && attempt.answererDone; }, 30s));
        ASSERT_NE(attempt.offererPipe, nullptr);
        ASSERT_NE(attempt.answererPipe, nullptr);
        EXPECT_GE(attempt.signalsSent, 3); // an offer, an answer and at least one candidate

        const QByteArray key = randomBytes(32);
        // Both links share the key but have ids of their own. The dialling side is given the
        // listener's id, the listening side none.
        const QByteArray idA = randomBytes(16), idB = randomBytes(16);
        auto dialer = std::make_shared<Link>(LinkKind::p2p, attempt.offererPipe, key, idA);
        auto listener = std::make_shared<Link>(LinkKind::p2p, attempt.answererPipe, key, idB);
        std::optional<bool> dialed, listened;
        const QString transferId = attempt.offerer.id;
        spawn(runLinkSide(listener, std::nullopt, transferId, &listened), "listen");
        spawn(runLinkSide(dialer, idB, transferId, &dialed), "dial");
        ASSERT_TRUE(waitUntil([&] { return dialed && listened; }, 30s));
        ASSERT_TRUE(*dialed && *listened);

        // 20 MB in frames of 256 KiB, sent as fast as the link takes them.
        constexpr int kFrames = 80;
        // 80 frames of 262,144 bytes make 20,971,520 bytes.
        constexpr int kFrame = 262'144;
        // Both digests run over the frames in order, so a lost, altered or swapped frame makes
        // them differ. They do not see where one frame ends and the next begins, so frames are
        // counted separately.
        QCryptographicHash sentHash(QCryptographicHash::Sha256), gotHash(QCryptographicHash::Sha256);
        qint64 gotBytes = 0;
        int gotFrames = 0;
        listener->setOnMessage([&](Link&, const QByteArray& payload) {
            gotHash.addData(payload);
            gotBytes += payload.size();
            ++gotFrames;
        });
        for (int i = 0; i < kFrames; ++i) {
            QByteArray frame = randomBytes(kFrame);
            // Set before hashing, so that the digest covers exactly the bytes that are sent.
            frame[0] = 2;
            sentHash.addData(frame);
            ASSERT_TRUE(dialer->send(frame));
        }
        ASSERT_TRUE(waitUntil([&] { return gotFrames == kFrames; }, 120s)) << gotFrames;
        EXPECT_EQ(gotBytes, qint64(kFrames) * kFrame);
        EXPECT_EQ(gotHash.result(), sentHash.result());

        // Closing one end closes the other's link too, and both peer connections are released.
        auto closing = dialer->close();
        // The listener has not been closed here yet: it has to notice the dialler's close by
        // itself.
        ASSERT_TRUE(waitUntil([&] { return listener->isClosed(); }, 20s));
        auto closingOther = listener->close();
        ASSERT_TRUE(waitUntil([] { return livePlatformPeers() == 0; }, 20s));
    }
    // GStreamer's threads for the connections end with them (idle pool threads may take a moment).
    EXPECT_TRUE(waitUntil([&] { return threadCount() <= threadsBefore + 2; }, 30s))
        << threadNames().join(QStringLiteral(", ")).toStdString() << "; " << threadsBefore << " before";
}

TEST_F(PlatformRtc, CancellingDuringTheAttemptReleasesThePeerAndItsThreads) {
    const int threadsBefore = threadCount();
    auto factory = std::make_shared<PlatformRtcFactory>(loopbackOnly());
    P2pProvider provider(factory, noStun());
    std::vector<Json> sent;
    auto r = request(true, &sent);
    // This copy shares its state with the one inside the request, so completing it later reaches
    // the attempt, which holds its own copy of the request.
    auto cancelled = r.cancelled;
    std::shared_ptr<DirectPipe> pipe;
    bool done = false;
    // The helper is used for one side alone, with signals that go to a list and no further.
    spawn(WiredAttempt::connect(provider, r, &pipe, &done), "attempt");
    // The offer went out and nobody answers; the run ends in the middle of the attempt.
    ASSERT_TRUE(waitUntil([&] { return !sent.empty(); }, 30s));
    // The attempt is caught with its peer open, so the drop to zero below really shows a release.
    EXPECT_EQ(livePlatformPeers(), 1);
    cancelled.complete(true);
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(pipe, nullptr);
    EXPECT_TRUE(waitUntil([] { return livePlatformPeers() == 0; }));
    // A cancelled attempt ends with a null pipe like a failed one, but it does not mark WebRTC as
    // unavailable.
    EXPECT_FALSE(provider.isUnavailable());
    EXPECT_TRUE(waitUntil([&] { return threadCount() <= threadsBefore + 2; }, 30s))
        << threadNames().join(QStringLiteral(", ")).toStdString() << "; " << threadsBefore << " before";
}

} // namespace
