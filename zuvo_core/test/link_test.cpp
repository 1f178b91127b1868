// Direct links over scripted pipes: framing, the handshake from both sides, sending, and what happens to
// frames that come early, late or from the wrong device.

#include <gtest/gtest.h>

#include <QtEndian>

#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/link.h"
#include "zuvo_core/testsupport/fake_pipe.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace zuvo;
using namespace zuvo::test;
using namespace std::chrono_literals;

namespace {

// The length counts the sender and the payload but not its own four bytes: a 16-byte sender with
// "first frame" (11 bytes) gives a length of 27 in a frame of 31 bytes. The payload goes in as it
// is, so a caller that needs a sealed message must seal it first.
QByteArray frameBytes(const QByteArray& sender, const QByteArray& payload) {
    // The four bytes can start uninitialized because qToBigEndian overwrites all of them.
    QByteArray out(4, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(sender.size() + payload.size()), out.data());
    return out + sender + payload;
}

// Builds a length prefix with no body, so a test can announce even 0xFFFFFFFF bytes without
// holding them.
QByteArray lengthOnly(quint32 length) {
    QByteArray out(4, Qt::Uninitialized);
    qToBigEndian<quint32>(length, out.data());
    return out;
}

// For handshakes that finish quickly, or that a test lets run into the deadline.
const LinkTiming kShort{300ms, 300ms};
// For tests that must show something other than the deadline ended a wait: a result within their 5
// s bound cannot come from a 60 s timeout.
const LinkTiming kLong{60s, 60s};

// Starts a task and keeps its result for the test to wait on.
template <typename T> std::shared_ptr<std::optional<T>> start(QCoro::Task<T> task) {
    // Shared between the running task and the test, so it stays alive whichever of them finishes
    // last. An empty optional means the task has not finished; a handshake that failed holds false
    // instead.
    auto result = std::make_shared<std::optional<T>>();
    // The task and the result go in as parameters, not captures: a coroutine keeps its parameters
    // in its own frame, while captures would die with this temporary lambda at the end of the
    // statement.
    spawn(
        [](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> out) -> QCoro::Task<void> {
            *out = co_await std::move(t);
        }(std::move(task), result),
        "test task");
    // A task that never has to wait has already filled the result here, which the flush test
    // relies on.
    return result;
}

// Fresh random values for each test: one control key, two 16-byte device ids and one transfer id.
// 16 bytes is the width of the sender field in a frame, so the ids cannot change length on their
// own.
struct Group {
    QByteArray key = GroupKeys::derive(randomBytes(32)).controlKey();
    QByteArray a = randomBytes(16); // dialer
    QByteArray b = randomBytes(16); // listener
    QString transfer = hexEncode(randomBytes(16));
};

// Two links joined by a pair of pipes, with both handshakes already started when the constructor
// returns. Wait for finished() before reading dialed or listened.
struct Pair {
    std::shared_ptr<FakePipe> dialerPipe = std::make_shared<FakePipe>();
    std::shared_ptr<FakePipe> listenerPipe = std::make_shared<FakePipe>();
    std::shared_ptr<Link> dialer, listener;
    std::shared_ptr<std::optional<bool>> dialed, listened;
    QStringList authorised; // "transfer sender" pairs the listener was asked about

    // An empty dialerKey or dialerTransfer means the group's own value. The listener always uses
    // the group's, so passing either one makes the two sides disagree in exactly that point.
    Pair(const Group& g, LinkKind kind = LinkKind::lan, QByteArray dialerKey = {},
         QString dialerTransfer = {}, LinkTiming timing = kShort) {
        // The pipes are joined before either handshake starts, since the listener writes its nonce
        // without waiting for anything.
        dialerPipe->partner = listenerPipe;
        listenerPipe->partner = dialerPipe;
        dialer =
            std::make_shared<Link>(kind, dialerPipe, dialerKey.isEmpty() ? g.key : dialerKey, g.a, timing);
        listener = std::make_shared<Link>(kind, listenerPipe, g.key, g.b, timing);
        const QString expected = g.transfer;
        // The callback holds `this`, so a Pair must stay where it is while the handshake runs. Its
        // answer decides whether a hello for that transfer id is accepted.
        listened = start(listener->runListener([this, expected](const QString& id, const QString& sender) {
            authorised.append(id + QStringLiteral(" ") + sender);
            return id == expected;
        }));
        dialed = start(dialer->runDialer(g.b, dialerTransfer.isEmpty() ? g.transfer : dialerTransfer));
    }
    // True once both sides have a result, whether they succeeded or not.
    bool finished() const { return dialed->has_value() && listened->has_value(); }
};

// A ready listener link whose dialer is played by the test, so the test can feed any bytes afterwards.
struct ByHand {
    std::shared_ptr<FakePipe> pipe = std::make_shared<FakePipe>();
    std::shared_ptr<Link> link;
    QList<QByteArray> received;

    // Plays the dialer's part: waits for the listener's bare nonce, echoes it in a hello sealed
    // from a to b, and returns once the listener reports success.
    explicit ByHand(const Group& g, LinkKind kind = LinkKind::lan) {
        link = std::make_shared<Link>(kind, pipe, g.key, g.b, kShort);
        auto ok = start(link->runListener([](const QString&, const QString&) { return true; }));
        // EXPECT and not ASSERT, because a fatal assertion returns from the function, which
        // GoogleTest does not allow in a constructor.
        EXPECT_TRUE(waitUntil([&] { return !pipe->writes.isEmpty(); }));
        const QByteArray nonce = pipe->writes.first();
        Json hello = Json::object();
        hello["t"] = "direct.hello";
        hello["id"] = ss(g.transfer);
        hello["n"] = ss(base64Encode(nonce));
        // Nothing here compares the "m" that comes back, so a fixed value will do.
        hello["m"] = "bQ==";
        pipe->feed(frameBytes(g.a, sealControl(g.key, g.a, g.b, hello)));
        EXPECT_TRUE(waitUntil([&] { return ok->has_value(); }));
        EXPECT_EQ(*ok, std::optional<bool>(true));
    }
    // Kept apart from the constructor so that a test can feed frames while the link has no handler
    // yet.
    void listen() {
        link->setOnMessage([this](Link&, const QByteArray& payload) { received.append(payload); });
    }
};

TEST(LinkHandshake, DialerAndListenerBecomeReadyAndCarryFramesBothWays) {
    Group g;
    Pair p(g);
    ASSERT_TRUE(waitUntil([&] { return p.finished(); }));
    EXPECT_EQ(**p.dialed, true);
    EXPECT_EQ(**p.listened, true);
    // One entry exactly: the listener asked once, with the transfer id from the hello and the
    // sender in hex.
    EXPECT_EQ(p.authorised, QStringList{g.transfer + QStringLiteral(" ") + hexEncode(g.a)});
    EXPECT_EQ(p.dialer->peer(), g.b);
    EXPECT_EQ(p.listener->peer(), g.a);
    // The listener's first bytes are the bare nonce; everything after it is framed.
    EXPECT_EQ(p.listenerPipe->writes.first().size(), 16);

    QList<QByteArray> atListener, atDialer;
    p.listener->setOnMessage([&](Link&, const QByteArray& m) { atListener.append(m); });
    p.dialer->setOnMessage([&](Link&, const QByteArray& m) { atDialer.append(m); });
    EXPECT_TRUE(p.dialer->send("to listener"));
    EXPECT_TRUE(p.listener->send("to dialer"));
    ASSERT_TRUE(waitUntil([&] { return atListener.size() == 1 && atDialer.size() == 1; }));
    EXPECT_EQ(atListener.first(), "to listener");
    EXPECT_EQ(atDialer.first(), "to dialer");
}

TEST(LinkHandshake, EachWrongFieldGivesFalseAndClosedLinks) {
    // The dialer under another group's key, and a dialer for another transfer, than the listener's.
    struct Case {
        const char* what;
        bool otherKey;
        bool otherTransfer;
    };
    // One thing differs in each case. With another key the hello does not open at the listener;
    // with another transfer it opens, but Pair's callback returns false.
    for (const Case& c : {Case{"another group's key", true, false}, Case{"another transfer", false, true}}) {
        SCOPED_TRACE(c.what);
        Group g;
        Pair p(g, LinkKind::lan, c.otherKey ? GroupKeys::derive(randomBytes(32)).controlKey() : QByteArray(),
               c.otherTransfer ? hexEncode(randomBytes(16)) : QString());
        ASSERT_TRUE(waitUntil([&] { return p.finished(); }));
        EXPECT_EQ(**p.listened, false);
        EXPECT_EQ(**p.dialed, false);
        EXPECT_TRUE(p.listener->isClosed());
        EXPECT_TRUE(p.dialer->isClosed());
        EXPECT_TRUE(p.listenerPipe->closed);
        EXPECT_FALSE(p.listener->send("x"));
    }
}

TEST(LinkHandshake, AListenerRefusesAHelloThatEchoesTheWrongNonce) {
    Group g;
    auto pipe = std::make_shared<FakePipe>();
    auto link = std::make_shared<Link>(LinkKind::lan, pipe, g.key, g.b, kShort);
    auto ok = start(link->runListener([](const QString&, const QString&) { return true; }));
    ASSERT_TRUE(waitUntil([&] { return !pipe->writes.isEmpty(); }));
    QByteArray wrong = pipe->writes.first();
    // One flipped bit keeps the nonce 16 bytes long, and the hello is still sealed with the right
    // key, so only the comparison of the nonce can refuse it.
    wrong[0] = char(wrong[0] ^ 1);
    Json hello = Json::object();
    hello["t"] = "direct.hello";
    hello["id"] = ss(g.transfer);
    hello["n"] = ss(base64Encode(wrong));
    hello["m"] = "bQ==";
    pipe->feed(frameBytes(g.a, sealControl(g.key, g.a, g.b, hello)));
    ASSERT_TRUE(waitUntil([&] { return ok->has_value(); }));
    EXPECT_EQ(**ok, false);
    EXPECT_TRUE(link->isClosed());
    // The single write is the nonce itself.
    EXPECT_EQ(pipe->writes.size(), 1); // no "direct.ok"
}

// The dialer's side with the listener played by the test: the nonce arrives in one chunk with the start
// of the answer, which must stay buffered for the frame; an answer that echoes the wrong "m" fails.
TEST(LinkHandshake, DialerKeepsBytesAfterTheNonceAndChecksTheEcho) {
    for (const bool echoRight : {true, false}) {
        SCOPED_TRACE(echoRight ? "right m" : "wrong m");
        Group g;
        auto pipe = std::make_shared<FakePipe>();
        auto link = std::make_shared<Link>(LinkKind::lan, pipe, g.key, g.a, kShort);
        auto ok = start(link->runDialer(g.b, g.transfer));
        const QByteArray nonce = randomBytes(16);
        // The answer must echo the dialer's "m", which only the hello tells: feed the nonce, read the
        // hello, then answer.
        pipe->feed(nonce);
        ASSERT_TRUE(waitUntil([&] { return !pipe->writes.isEmpty(); }));
        const QByteArray helloFrame = pipe->writes.first();
        // The length leaves out its own four bytes. Bytes 4 to 19 are the sender and the sealed
        // hello starts at byte 20.
        ASSERT_EQ(qFromBigEndian<quint32>(helloFrame.constData()), quint32(helloFrame.size() - 4));
        ASSERT_EQ(helloFrame.mid(4, 16), g.a);
        const auto hello = openControl(g.key, g.a, g.b, helloFrame.mid(20));
        ASSERT_TRUE(hello);
        EXPECT_EQ((*hello)["t"], "direct.hello");
        EXPECT_EQ((*hello)["id"], ss(g.transfer));
        EXPECT_EQ((*hello)["n"], ss(base64Encode(nonce)));
        Json answer = Json::object();
        answer["t"] = "direct.ok";
        answer["id"] = ss(g.transfer);
        answer["m"] = echoRight ? (*hello)["m"] : Json("AAAA");
        // Sealed from b to a, the reverse of the hello's direction.
        const QByteArray okFrame = frameBytes(g.b, sealControl(g.key, g.b, g.a, answer));
        // Seven bytes are the length and three bytes of the sender, so the dialer knows the
        // frame's size but must wait for the rest.
        pipe->feed(okFrame.left(7));
        pipe->feed(okFrame.mid(7));
        ASSERT_TRUE(waitUntil([&] { return ok->has_value(); }));
        EXPECT_EQ(**ok, echoRight);
        EXPECT_EQ(link->isClosed(), !echoRight);
    }
}

TEST(LinkHandshake, NonceTogetherWithTheNextFrameStaysBuffered) {
    Group g;
    auto pipe = std::make_shared<FakePipe>();
    auto link = std::make_shared<Link>(LinkKind::lan, pipe, g.key, g.a, kLong);
    auto ok = start(link->runDialer(g.b, g.transfer));
    // A listener that answers with an ok built from a hello it has not seen cannot echo "m", so this test
    // checks the buffering itself: the nonce and the first 10 bytes of a frame in one chunk; the hello
    // goes out after the nonce, and the frame bytes wait for the rest.
    const QByteArray frame = frameBytes(g.b, "not an ok");
    // 26 bytes in one chunk: the dialer may take only the first 16 as the nonce. The other 10 are
    // the frame's length and six bytes of its sender, and losing them would misread everything
    // that follows.
    pipe->feed(randomBytes(16) + frame.left(10));
    ASSERT_TRUE(waitUntil([&] { return !pipe->writes.isEmpty(); }));
    // The hello is out, but 10 of the frame's 29 bytes must not settle the handshake.
    EXPECT_FALSE(ok->has_value());
    pipe->feed(frame.mid(10));
    // The deadline is a minute away: an answer ends the wait within this bound only if the frame was
    // read whole (it then does not open, so the handshake fails).
    ASSERT_TRUE(waitUntil([&] { return ok->has_value(); }, 5s));
    EXPECT_EQ(**ok, false);
}

TEST(LinkHandshake, NoNonceOrNoHelloEndsAtTheDeadline) {
    Group g;
    // These pipes have no partner, so the listener's nonce reaches nobody and each side waits
    // until its 300 ms are over.
    auto dialerPipe = std::make_shared<FakePipe>();
    auto listenerPipe = std::make_shared<FakePipe>();
    auto dialer = std::make_shared<Link>(LinkKind::lan, dialerPipe, g.key, g.a, kShort);
    auto listener = std::make_shared<Link>(LinkKind::p2p, listenerPipe, g.key, g.b, kShort);
    auto dialed = start(dialer->runDialer(g.b, g.transfer));
    auto listened = start(listener->runListener([](const QString&, const QString&) { return true; }));
    ASSERT_TRUE(waitUntil([&] { return dialed->has_value() && listened->has_value(); }));
    EXPECT_EQ(**dialed, false);
    EXPECT_EQ(**listened, false);
    EXPECT_TRUE(dialer->isClosed());
    EXPECT_TRUE(listener->isClosed());
    // The dialer has to echo the nonce in its hello, so without one it writes nothing.
    EXPECT_TRUE(dialerPipe->writes.isEmpty());
}

TEST(LinkHandshake, ClosingWhileItWaitsEndsItAtOnce) {
    Group g;
    for (const bool dialing : {true, false}) {
        SCOPED_TRACE(dialing ? "dialer" : "listener");
        auto pipe = std::make_shared<FakePipe>();
        auto link = std::make_shared<Link>(LinkKind::lan, pipe, g.key, g.a, kLong);
        auto ok = dialing ? start(link->runDialer(g.b, g.transfer))
                          : start(link->runListener([](const QString&, const QString&) { return true; }));
        // Lets the handshake reach its wait first, so the close interrupts a wait that is under
        // way.
        drainEvents();
        spawn(link->close(), "test close");
        // The deadline is a minute away; only the close can end the wait within this bound.
        ASSERT_TRUE(waitUntil([&] { return ok->has_value(); }, 5s));
        EXPECT_EQ(**ok, false);
        // The handshake also ends in failure here, yet the pipe is closed once, not a second time.
        EXPECT_EQ(pipe->closeCalls, 1);
    }
}

TEST(LinkFrames, ASplitFrameArrivesOnceAndFramesInOneChunkArriveInOrder) {
    Group g;
    ByHand h(g);
    h.listen();
    const QByteArray one = frameBytes(g.a, "first frame");
    // Feeding single bytes tries every split point, including those inside the length.
    for (char byte : one)
        h.pipe->feed(QByteArray(1, byte));
    // Checked without waiting: once a handler is set, a complete frame is handed over inside
    // feed().
    EXPECT_EQ(h.received, QList<QByteArray>{"first frame"});
    h.pipe->feed(frameBytes(g.a, "second") + frameBytes(g.a, "third"));
    EXPECT_EQ(h.received, (QList<QByteArray>{"first frame", "second", "third"}));
}

TEST(LinkFrames, LengthsOutsideTheLimitsCloseTheLinkBeforeAnyHandler) {
    struct Case {
        quint32 length;
        bool closes;
    };
    // The length includes the 16-byte sender, so 16 would be an empty payload and is refused,
    // while 17 is the smallest frame taken. 1,048,576 is the largest. 0xFFFFFFFF would turn into
    // -1 in a signed 32-bit integer and slip under an upper limit.
    for (const Case& c : {Case{0, true}, Case{16, true}, Case{17, false}, Case{1'048'576, false},
                          Case{1'048'577, true}, Case{0xFFFFFFFF, true}}) {
        SCOPED_TRACE(c.length);
        Group g;
        auto pipe = std::make_shared<FakePipe>();
        auto link = std::make_shared<Link>(LinkKind::lan, pipe, g.key, g.a, kLong);
        pipe->feed(lengthOnly(c.length)); // nobody reads yet: no handshake, no handler
        drainEvents();
        // An accepted length leaves the link open, still waiting for the body.
        EXPECT_EQ(link->isClosed(), c.closes);
        EXPECT_EQ(pipe->closed, c.closes);
    }
}

TEST(LinkFrames, TheLargestFrameIsDelivered) {
    Group g;
    ByHand h(g);
    h.listen();
    // With the 16-byte sender added, the length is exactly 1,048,576, the upper limit.
    const QByteArray payload = randomBytes(1'048'576 - 16);
    const QByteArray frame = frameBytes(g.a, payload);
    h.pipe->feed(frame.left(500'000));
    h.pipe->feed(frame.mid(500'000));
    ASSERT_EQ(h.received.size(), 1);
    EXPECT_EQ(h.received.first(), payload);
    EXPECT_FALSE(h.link->isClosed());
}

TEST(LinkFrames, FramesBeforeTheHandlerWaitAndOthersFramesAreDropped) {
    Group g;
    ByHand h(g);
    const QByteArray stranger = randomBytes(16);
    // The stranger's frame shares a chunk with a good one: it must be dropped whole, without
    // closing the link or disturbing the frames around it.
    h.pipe->feed(frameBytes(g.a, "1") + frameBytes(stranger, "from a stranger"));
    h.pipe->feed(frameBytes(g.a, "2"));
    drainEvents();
    EXPECT_TRUE(h.received.isEmpty());
    h.listen();
    // Setting the handler delivers the waiting frames at once and in order, before setOnMessage
    // returns.
    EXPECT_EQ(h.received, (QList<QByteArray>{"1", "2"}));
    // The sender is checked for frames that arrive after the handler is set as well, not just for
    // those that waited.
    h.pipe->feed(frameBytes(stranger, "again"));
    h.pipe->feed(frameBytes(g.a, "3"));
    EXPECT_EQ(h.received, (QList<QByteArray>{"1", "2", "3"}));
    EXPECT_FALSE(h.link->isClosed());
}

TEST(LinkFrames, TheEndOfThePipeOrAnErrorClosesTheLink) {
    for (const bool withError : {false, true}) {
        Group g;
        ByHand h(g);
        h.listen();
        // Taken before the pipe ends, so the test sees a waiter that was already there being
        // completed.
        auto closed = h.link->closed();
        if (withError)
            h.pipe->end(QStringLiteral("connection reset"));
        else
            h.pipe->end();
        ASSERT_TRUE(waitUntil([&] { return closed.isCompleted(); }));
        EXPECT_FALSE(h.link->send("x"));
    }
}

TEST(LinkSend, WritesOneFrameOnLanAndSlicesOnP2p) {
    Group g;
    for (const LinkKind kind : {LinkKind::lan, LinkKind::p2p}) {
        SCOPED_TRACE(toString(kind).toStdString());
        ByHand h(g, kind);
        // Skips what the link wrote during the handshake.
        const int before = h.pipe->writes.size();
        // The 4-byte length and 16-byte sender bring the frame to 131,073 bytes, which is 2 ×
        // 65,536 + 1, so slicing must leave a last piece of a single byte.
        const QByteArray payload = randomBytes(131'073 - 20);
        ASSERT_TRUE(h.link->send(payload));
        const QList<QByteArray> writes = h.pipe->writes.mid(before);
        QList<qsizetype> sizes;
        for (const auto& w : writes)
            sizes.append(w.size());
        if (kind == LinkKind::lan)
            EXPECT_EQ(sizes, QList<qsizetype>{131'073});
        else
            EXPECT_EQ(sizes, (QList<qsizetype>{65'536, 65'536, 1}));
        // Joined again, the slices are one frame with one header; slicing adds no bytes of its
        // own. The sender is b because ByHand's link is the listener.
        EXPECT_EQ(writes.join(), frameBytes(g.b, payload));
    }
}

TEST(LinkSend, AClosedLinkWritesNothingAndARefusedWriteClosesIt) {
    Group g;
    ByHand closing(g);
    run(closing.link->close());
    run(closing.link->close()); // again: nothing more
    EXPECT_EQ(closing.pipe->closeCalls, 1);
    // The handshake has already written to this pipe, so the test compares counts and does not
    // expect none.
    const int writes = closing.pipe->writes.size();
    EXPECT_FALSE(closing.link->send("late"));
    EXPECT_EQ(closing.pipe->writes.size(), writes);

    ByHand refusing(g);
    // Set only after ByHand's handshake, which needs its own writes to succeed.
    refusing.pipe->failWrites = true;
    EXPECT_FALSE(refusing.link->send("x"));
    EXPECT_TRUE(refusing.link->isClosed());
}

TEST(LinkSend, FlushOnAPeerToPeerLinkReturnsAtOnce) {
    Group g;
    auto pipe = std::make_shared<FakePipe>();
    auto link = std::make_shared<Link>(LinkKind::p2p, pipe, g.key, g.a, kLong);
    // The link is passed as a parameter, so the coroutine's frame keeps it alive. The bool only
    // marks that flush() came back.
    auto flushed = start([](std::shared_ptr<Link> l) -> QCoro::Task<bool> {
        co_await l->flush();
        co_return true;
    }(link));
    // No events are processed between start() and this check, so a flush that suspended would
    // still leave the result empty.
    EXPECT_TRUE(flushed->has_value()); // finished inside the call, no wait at all
}

} // namespace
