// The peer-to-peer attempt in both roles, on a scripted WebRTC implementation and timers moved by hand:
// signal order, held candidates, timers, connection states, cancelling, and an unavailable platform.

#include <gtest/gtest.h>

#include "zuvo/p2p/p2p.h"
#include "zuvo/test/fake_rtc.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace zuvo;
using namespace zuvo::test;
using namespace std::chrono_literals;

namespace {

// Each test builds a Side, starts an attempt through its connect, and plays the remote end by hand
// with signals, peer states and channel events. The attempt runs as a spawned coroutine that moves
// on when events are drained, so connect, signal and advance all drain before they return. Its
// result lands in a shared PipeOutcome, where done tells a finished attempt without a pipe from
// one still running. To stop an attempt midway, a test puts a Completion on the factory or on one
// peer call and completes it later.
struct PipeOutcome {
    bool done = false;
    std::shared_ptr<DirectPipe> pipe;
};

// The outcome is taken as a shared pointer by value, so the coroutine keeps its own hold on it
// even when a test gives the Side a fresh one. The pipe is stored before done is set, so whoever
// sees done also sees the final pipe, null or not.
QCoro::Task<void> collect(QCoro::Task<std::shared_ptr<DirectPipe>> task, std::shared_ptr<PipeOutcome> out) {
    out->pipe = co_await std::move(task);
    out->done = true;
}

Json offerSignal(const std::string& sdp = "v=0 remote offer") {
    return encodeDescription(RtcDescription{QStringLiteral("offer"), QString::fromStdString(sdp)});
}
Json answerSignal(const std::string& sdp = "v=0 remote answer") {
    return encodeDescription(RtcDescription{QStringLiteral("answer"), QString::fromStdString(sdp)});
}
// Only the line varies; mid and index are fixed, since the tests tell candidates apart by their
// line. A null QString makes a candidate with an empty line.
Json candidateSignal(const QString& line) {
    return encodeCandidate(RtcCandidate{line, QStringLiteral("0"), 0});
}

// One side of a peer-to-peer setup: the provider over a scripted factory, and the negotiator's request.
class Side {
public:
    explicit Side(P2pOptions options = {}) : m_options(std::move(options)) {}
    // An attempt still running when the test ends is cancelled, as its negotiator does when it goes;
    // its timers are moved by hand and would never end it.
    ~Side() {
        // A Side that never connected has no attempt to end, and a finished one has nothing left
        // to wait for.
        if (outcome->done || !provider) return;
        // The drain has to follow here, while the members still exist: the attempt's sendSignal
        // writes into this Side's sent list.
        cancelled.complete(true);
        drainEvents();
    }

    std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
    std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
    std::shared_ptr<P2pProvider> provider;
    std::vector<Json> sent;
    // The request is given this stream in connect and the test goes on adding to it afterwards, so
    // both must refer to one stream. The same holds for cancelled below.
    AsyncStream<Json> signals;
    Completion<bool> cancelled;
    std::shared_ptr<PipeOutcome> outcome = std::make_shared<PipeOutcome>();

    // A second call reuses the first provider, so what that provider learned in one attempt
    // carries over to the next. The options therefore count only at the first call.
    void connect(bool initiator) {
        if (!provider) provider = std::make_shared<P2pProvider>(factory, m_options, timers);
        DirectLinkRequest request;
        request.id = QStringLiteral("0123456789abcdef0123456789abcdef");
        request.initiator = initiator;
        // The lambda holds a bare this, so the Side must outlive the attempt; its destructor sees
        // to that.
        request.sendSignal = [this](const Json& signal) { sent.push_back(signal); };
        request.signals = signals;
        request.cancelled = cancelled;
        spawn(collect(provider->connect(std::move(request)), outcome), "test connect");
        drainEvents();
    }

    void signal(const Json& object) {
        signals.add(object);
        drainEvents();
    }

    // Time moves in steps of at most 100 ms with a drain after each, so a timer started by a
    // continuation begins near its proper moment and not after the whole jump. For 250 ms the
    // steps are 100, 100 and 50. A zero or negative duration does nothing at all, not even a
    // drain.
    void advance(Millis d) {
        for (Millis done{0}; done < d; done += 100ms) {
            timers->advance(std::min<Millis>(100ms, d - done));
            drainEvents();
        }
    }

    // The factory's list keeps the peer, so its log and closed flag can still be read after the
    // attempt has ended. Before a peer exists, at(0) throws.
    FakePeer& peer() { return *factory->peers.at(0); }
    // Meant for the initiator, whose attempt creates the channel; responder tests make their own
    // channel and announce it.
    FakeChannel& channel() { return *peer().channel; }
    // The cast gives null both for no pipe and for a pipe of another type, so a non-null result
    // checks success and the type at once.
    ChannelPipe* pipe() { return dynamic_cast<ChannelPipe*>(outcome->pipe.get()); }

    // The candidate lines among the signals sent so far.
    std::vector<QString> sentCandidates() const {
        std::vector<QString> out;
        // Descriptions have no "ice" member and are passed over; the candidates keep the order in
        // which they were sent.
        for (const auto& s : sent)
            if (s.contains("ice"))
                out.push_back(QString::fromStdString(s["ice"]["candidate"].get<std::string>()));
        return out;
    }

private:
    P2pOptions m_options;
};

// Both ends are included: prefix "l" from 1 to 3 gives l1, l2, l3.
std::vector<QString> lines(const QString& prefix, int from, int to) {
    std::vector<QString> out;
    for (int i = from; i <= to; ++i)
        out.push_back(prefix + QString::number(i));
    return out;
}

} // namespace

TEST(P2pAttempt, InitiatorOffersThenAppliesTheAnswerAndHeldCandidatesInOrder) {
    Side side;
    side.connect(true);
    ASSERT_EQ(side.factory->peers.size(), 1u);
    EXPECT_EQ(side.factory->configs.at(0).iceServers, P2pOptions().iceServers);
    EXPECT_FALSE(side.peer().hasRemoteChannelHandler()); // the initiator takes no announced channel
    // The channel has to exist before the offer is made, because WebRTC describes a data channel
    // in the offer only if one has been created by then.
    EXPECT_EQ(side.peer().log, (std::vector<QString>{"createChannel", "createOffer", "setLocal:offer"}));
    ASSERT_EQ(side.sent.size(), 1u);
    EXPECT_EQ(side.sent[0], encodeDescription({QStringLiteral("offer"), QStringLiteral("v=0 offer")}));

    // Candidates before the answer wait; then come in arrival order right after it.
    side.signal(candidateSignal("r1"));
    // This one has an empty line. It is left out for good: the list checked below goes from r1
    // straight to r2.
    side.signal(candidateSignal(QString()));
    side.signal(candidateSignal("r2"));
    EXPECT_TRUE(side.peer().calls("addCandidate").empty());
    side.signal(offerSignal()); // an offer at the initiator is ignored
    side.signal(answerSignal());
    // The first answer settles the remote description; the single setRemote entry below shows that
    // this one never reached the peer.
    side.signal(answerSignal("v=0 second answer"));
    side.signal(candidateSignal("r3"));
    EXPECT_EQ(side.peer().calls("setRemote"), (std::vector<QString>{"setRemote:answer:v=0 remote answer"}));
    EXPECT_EQ(side.peer().calls("addCandidate"),
              (std::vector<QString>{"addCandidate:r1", "addCandidate:r2", "addCandidate:r3"}));

    // Having both descriptions is not success yet; the attempt finishes when the channel opens.
    EXPECT_FALSE(side.outcome->done);
    side.channel().open();
    drainEvents();
    ASSERT_TRUE(side.outcome->done);
    ASSERT_NE(side.pipe(), nullptr);
    side.outcome->pipe->add("hello");
    EXPECT_EQ(side.channel().sentBytes, QByteArray("hello"));
}

TEST(P2pAttempt, LocalCandidatesFoundBeforeTheDescriptionFollowItInOrderAndAtMost64Wait) {
    Side side;
    // The hold must be set before connect. It stops the attempt after the peer is listed but
    // before any call on it, which leaves room to put a second hold on setLocalDescription.
    side.factory->hold = Completion<bool>();
    side.connect(true);
    auto gate = side.peer().hold("setLocalDescription");
    side.factory->hold->complete(true);
    drainEvents();
    // All 70 arrive while the local description is still pending. The first 64 are kept and l65 to
    // l70 are lost, not the oldest ones.
    for (const auto& line : lines("l", 1, 70))
        side.peer().localCandidate(line);
    EXPECT_TRUE(side.sent.empty());
    gate.complete(true);
    drainEvents();
    // Stop here if nothing was sent, since the next line reads the first element.
    ASSERT_GE(side.sent.size(), 1u);
    EXPECT_TRUE(side.sent[0].contains("sdp")); // the description first
    EXPECT_EQ(side.sentCandidates(), lines("l", 1, 64));
    side.peer().localCandidate("l71"); // from now on each goes out at once
    EXPECT_EQ(side.sentCandidates().back(), QStringLiteral("l71"));
}

TEST(P2pAttempt, The65thRemoteCandidateBeforeTheDescriptionIsDropped) {
    Side side;
    side.connect(false);
    for (const auto& line : lines("r", 1, 70))
        side.signals.add(candidateSignal(line));
    drainEvents();
    // The responder asks for no peer until an offer arrives, so the waiting candidates are held by
    // the attempt itself.
    EXPECT_TRUE(side.factory->peers.empty());
    side.signal(offerSignal());
    std::vector<QString> expected;
    // r65 to r70 are missing from the expected calls: the newest are dropped once 64 wait.
    for (const auto& line : lines("r", 1, 64))
        expected.push_back("addCandidate:" + line);
    EXPECT_EQ(side.peer().calls("addCandidate"), expected);
}

TEST(P2pAttempt, ResponderAnswersTheFirstOfferOnlyAndTakesOnlyTheZuvoChannel) {
    Side side;
    side.connect(false);
    side.signal(answerSignal()); // an answer at the responder is ignored
    EXPECT_TRUE(side.factory->peers.empty());

    side.signal(candidateSignal("r1"));
    side.signal(offerSignal());
    side.signal(offerSignal("v=0 second offer"));
    EXPECT_EQ(side.factory->peers.size(), 1u);
    EXPECT_TRUE(side.peer().hasRemoteChannelHandler());
    // The held candidate goes in after the remote description, which it needs, and before the
    // answer is created. The second offer leaves no trace here.
    EXPECT_EQ(side.peer().log, (std::vector<QString>{"setRemote:offer:v=0 remote offer", "addCandidate:r1",
                                                     "createAnswer", "setLocal:answer"}));
    ASSERT_EQ(side.sent.size(), 1u);
    EXPECT_EQ(side.sent[0], encodeDescription({QStringLiteral("answer"), QStringLiteral("v=0 answer")}));
    side.peer().localCandidate("l1");
    EXPECT_EQ(side.sentCandidates(), (std::vector<QString>{"l1"}));

    // A channel with a foreign label is closed, but that alone does not end the attempt.
    auto other = std::make_shared<FakeChannel>(QStringLiteral("other"));
    side.peer().remoteChannel(other);
    drainEvents();
    EXPECT_TRUE(other->isClosed());
    EXPECT_FALSE(side.outcome->done);

    auto zuvo = std::make_shared<FakeChannel>(QStringLiteral("zuvo"));
    // No opening follows the announcement, so the attempt has to look at the channel's present
    // state and not just wait for a change.
    zuvo->open(); // already open when announced
    side.peer().remoteChannel(zuvo);
    drainEvents();
    ASSERT_TRUE(side.outcome->done);
    ASSERT_NE(side.pipe(), nullptr);
}

TEST(P2pAttempt, AChannelWithAnotherLabelLeavesTheResponderWaitingUntilItsSetupTimer) {
    Side side;
    side.connect(false);
    // These 5 s count against the wait for an offer, not against the setup timer, so the end comes
    // at 5 + 10 = 15 s in all.
    side.advance(5s);
    side.signal(offerSignal()); // the setup timer starts here
    side.peer().remoteChannel(std::make_shared<FakeChannel>(QStringLiteral("other")));
    side.advance(9900ms);
    EXPECT_FALSE(side.outcome->done);
    // This completes the 10 s since the offer. Running out gives a null pipe and closes the peer.
    side.advance(100ms);
    ASSERT_TRUE(side.outcome->done);
    EXPECT_EQ(side.outcome->pipe, nullptr);
    EXPECT_TRUE(side.peer().closed);
}

TEST(P2pAttempt, TimersEndAnAttemptThatDoesNotGetFar) {
    {
        SCOPED_TRACE("responder without an offer: none after 30 s");
        Side side;
        side.connect(false);
        side.advance(29900ms);
        EXPECT_FALSE(side.outcome->done);
        side.advance(100ms);
        EXPECT_TRUE(side.outcome->done);
        EXPECT_EQ(side.outcome->pipe, nullptr);
        // An ended attempt must leave no timer behind, or it could fire into something already
        // finished.
        EXPECT_EQ(side.timers->pending(), 0u);
    }
    {
        SCOPED_TRACE("initiator without an answer: none 10 s after its offer");
        Side side;
        side.factory->hold = Completion<bool>();
        side.connect(true);
        side.advance(25s); // the offer goes out late, inside the 30 s
        side.factory->hold->complete(true);
        drainEvents();
        ASSERT_EQ(side.sent.size(), 1u);
        // The clock now stands at 25 + 9.9 = 34.9 s, so a surviving 30 s timer would already have
        // ended the attempt.
        side.advance(9900ms); // past the offer timer's 30 s: the setup timer replaced it
        EXPECT_FALSE(side.outcome->done);
        side.advance(100ms);
        EXPECT_TRUE(side.outcome->done);
        EXPECT_EQ(side.outcome->pipe, nullptr);
        EXPECT_TRUE(side.peer().closed);
        EXPECT_TRUE(side.channel().isClosed());
        EXPECT_EQ(side.timers->pending(), 0u);
    }
}

TEST(P2pAttempt, WhatEndsAnAttemptBeforeItsChannelOpens) {
    struct Case {
        const char* name;
        std::function<void(Side&)> cause;
    };
    // Each cause acts on a fresh initiator that has sent its offer and has no answer yet. The
    // stream's end counts as a cause only in this phase; once a pipe exists it changes nothing.
    const std::vector<Case> cases = {
        {"peer failed", [](Side& s) { s.peer().state(RtcPeerState::failed); }},
        {"peer closed", [](Side& s) { s.peer().state(RtcPeerState::closed); }},
        {"channel closing", [](Side& s) { s.channel().setState(RtcChannelState::closing); }},
        {"cancelled", [](Side& s) { s.cancelled.complete(true); }},
        {"signal stream ended", [](Side& s) { s.signals.close(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Side side;
        side.connect(true);
        side.peer().state(RtcPeerState::connecting);
        side.peer().state(RtcPeerState::disconnected); // without a pipe: nothing
        EXPECT_FALSE(side.outcome->done);
        c.cause(side);
        drainEvents();
        EXPECT_TRUE(side.outcome->done);
        EXPECT_EQ(side.outcome->pipe, nullptr);
        EXPECT_TRUE(side.peer().closed);
        EXPECT_TRUE(side.channel().isClosed());
        EXPECT_EQ(side.timers->pending(), 0u);
        // A channel that opens after the end must not revive the attempt, and an answer must not
        // reach the closed peer.
        side.channel().open(); // too late
        side.signal(answerSignal());
        EXPECT_TRUE(side.peer().calls("setRemote").empty());
    }
}

TEST(P2pAttempt, AFailingStepEndsTheAttempt) {
    Side side;
    // With the factory held, the hold on createOffer is in place before the attempt gets to that
    // call.
    side.factory->hold = Completion<bool>();
    side.connect(true);
    auto gate = side.peer().hold("createOffer");
    side.factory->hold->complete(true);
    drainEvents();
    // Completing with false makes the held call fail. The attempt turns that into a null pipe, and
    // no offer goes out.
    gate.complete(false);
    drainEvents();
    EXPECT_TRUE(side.outcome->done);
    EXPECT_EQ(side.outcome->pipe, nullptr);
    EXPECT_TRUE(side.sent.empty());
}

TEST(P2pAttempt, ARefusedRemoteCandidateIsSkipped) {
    Side side;
    side.connect(true);
    side.peer().refused = {QStringLiteral("bad")};
    side.signal(answerSignal());
    side.signal(candidateSignal("bad"));
    side.signal(candidateSignal("good"));
    // The log records the call even when the peer refuses it, so "bad" appears; "good" after it
    // shows that the refusal stopped nothing.
    EXPECT_EQ(side.peer().calls("addCandidate"),
              (std::vector<QString>{"addCandidate:bad", "addCandidate:good"}));
    side.channel().open();
    drainEvents();
    EXPECT_NE(side.pipe(), nullptr);
}

TEST(P2pAttempt, AfterSuccessTheConnectionStateFailsThePipe) {
    struct Case {
        const char* name;
        std::vector<RtcPeerState> states;
        Millis wait;
        std::optional<QString> error; // none: the pipe stays open
    };
    const std::vector<Case> cases = {
        {"failed", {RtcPeerState::failed}, 0ms, QStringLiteral("p2p: connection failed")},
        {"closed", {RtcPeerState::closed}, 0ms, QStringLiteral("p2p: connection closed")},
        {"disconnected 5 s", {RtcPeerState::disconnected}, 5s, QStringLiteral("p2p: disconnected for 5 s")},
        {"disconnected, back within the grace",
         {RtcPeerState::disconnected, RtcPeerState::connected},
         10s,
         std::nullopt},
        {"a second disconnect keeps the first timer",
         {RtcPeerState::disconnected, RtcPeerState::connecting, RtcPeerState::disconnected},
         5s,
         QStringLiteral("p2p: disconnected for 5 s")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Side side;
        side.connect(true);
        side.signal(answerSignal());
        side.peer().state(RtcPeerState::connected);
        side.channel().open();
        drainEvents();
        ASSERT_NE(side.pipe(), nullptr);
        // The error alone cannot tell an open pipe from one that ended without an error, since
        // both leave it empty; the count can.
        int ends = 0;
        std::optional<QString> error;
        // The subscription is kept in a variable so that the listener stays attached for the rest
        // of the case.
        auto sub = side.pipe()->input().listen([](const QByteArray&) {},
                                               [&](const std::optional<QString>& e) {
                                                   ++ends;
                                                   error = e;
                                               });
        for (const auto state : c.states)
            side.peer().state(state);
        // For a wait of 5 s this stops at 4.9 s, just short of the limit. For 0 ms the argument is
        // -100 ms and nothing moves, so the end expected below must come from the state calls
        // alone.
        side.advance(c.wait - 100ms);
        EXPECT_EQ(ends, c.wait > 0ms ? 0 : 1);
        side.advance(100ms);
        EXPECT_EQ(ends, c.error ? 1 : 0);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(side.peer().closed, c.error.has_value()); // the pipe's tear-down releases the peer
    }
}

TEST(P2pAttempt, CancelledAfterSuccessClosesThePipeAndTheStreamEndingChangesNothing) {
    Side side;
    side.connect(false);
    side.signal(offerSignal());
    // The default label has to be the one the responder accepts, or no pipe would come of it.
    auto channel = std::make_shared<FakeChannel>();
    side.peer().remoteChannel(channel);
    channel->open();
    drainEvents();
    ASSERT_NE(side.pipe(), nullptr);

    side.signals.close(); // the negotiator stops signalling: the link stays
    // A minute is well past both the 30 s and the 10 s timer, so neither may still be running
    // against an established link.
    side.advance(1min);
    EXPECT_FALSE(side.pipe()->isClosing());
    EXPECT_FALSE(side.peer().closed);

    side.cancelled.complete(true);
    drainEvents();
    EXPECT_TRUE(side.pipe()->isClosing());
    EXPECT_TRUE(channel->isClosed());
    EXPECT_FALSE(side.peer().closed); // the linger comes first
    // Cancelling closes the pipe in two stages: it is closing at once, and the peer is released
    // only after this wait.
    side.advance(100ms);
    EXPECT_TRUE(side.pipe()->isTornDown());
    EXPECT_TRUE(side.peer().closed);
    EXPECT_EQ(side.timers->pending(), 0u);
}

TEST(P2pAttempt, LateCandidatesAreStillAddedAfterSuccessUntilTheRelease) {
    Side side;
    side.connect(true);
    side.signal(answerSignal());
    side.channel().open();
    drainEvents();
    ASSERT_NE(side.pipe(), nullptr);
    side.signal(candidateSignal("late"));
    EXPECT_EQ(side.peer().calls("addCandidate"), (std::vector<QString>{"addCandidate:late"}));
    // Failing the pipe releases the peer, and from then on a candidate is no longer passed to it:
    // the count stays at 1.
    side.pipe()->fail(QStringLiteral("test"));
    drainEvents();
    side.signal(candidateSignal("after"));
    EXPECT_EQ(side.peer().calls("addCandidate").size(), 1u);
}

TEST(P2pAttempt, StrippingIgnoresRemoteCandidatesButStillSendsLocalOnes) {
    P2pOptions options;
    options.stripCandidates = true;
    Side side(options);
    side.connect(true);
    side.peer().localCandidate("l1");
    side.signal(candidateSignal("r1"));
    // The answer carries a candidate inside its SDP text too, so stripping has to cut that line as
    // well as ignore separate candidate signals. The other lines keep their line endings.
    side.signal(answerSignal("v=0\r\na=candidate:1 1 udp 1 10.0.0.2 5000 typ host\r\na=mid:0\r\n"));
    side.signal(candidateSignal("r2"));
    EXPECT_EQ(side.peer().calls("setRemote"), (std::vector<QString>{"setRemote:answer:v=0\r\na=mid:0\r\n"}));
    EXPECT_TRUE(side.peer().calls("addCandidate").empty());
    EXPECT_EQ(side.sentCandidates(), (std::vector<QString>{"l1"}));
}

TEST(P2pAttempt, AnUnavailablePlatformTurnsTheProviderOffForGood) {
    for (const bool initiator : {true, false}) {
        SCOPED_TRACE(initiator);
        Side side;
        side.factory->unavailable = QStringLiteral("plugin not registered");
        side.connect(initiator);
        // The responder turns to the factory only when an offer comes, so without this it would
        // not find out that the platform is unavailable.
        if (!initiator) side.signal(offerSignal());
        EXPECT_TRUE(side.outcome->done);
        EXPECT_EQ(side.outcome->pipe, nullptr);
        EXPECT_TRUE(side.provider->isUnavailable());
        EXPECT_EQ(side.factory->calls, 1);

        // The old outcome already says done, which would make the check after the second attempt
        // pass without proving anything.
        side.outcome = std::make_shared<PipeOutcome>();
        // No new offer is sent this time, so the responder too has to end at once, from what the
        // provider remembers.
        side.connect(initiator);
        EXPECT_TRUE(side.outcome->done);
        EXPECT_EQ(side.outcome->pipe, nullptr);
        EXPECT_EQ(side.factory->calls, 1); // never asked again
    }
}
