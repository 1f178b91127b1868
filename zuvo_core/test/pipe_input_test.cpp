// The received side of a direct pipe: chunks kept until a listener comes, delivered in order, one end.

#include <gtest/gtest.h>

#include "zuvo_core/src/link.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace zuvo;
using namespace zuvo::test;

namespace {

// Checks the receiving input of a pipe by writing to it directly and comparing what a listener has
// seen. listen() hooks a Recorder to the input: chunks pile up in order, ends counts the end calls
// and error keeps the latest reason. The callbacks hold this, so a Recorder must outlive its
// Subscription; the tests declare it first, so it is destroyed last.
struct Recorder {
    QList<QByteArray> chunks;
    int ends = 0;
    std::optional<QString> error;
    Subscription listen(PipeInput& input) {
        return input.listen([this](const QByteArray& c) { chunks.append(c); },
                            [this](const std::optional<QString>& e) {
                                ++ends;
                                error = e;
                            });
    }
};

TEST(PipeInput, KeepsWhatArrivesBeforeTheListenerAndDeliversItAfterTheCurrentEvent) {
    PipeInput input;
    input.add("a");
    input.add("b");
    Recorder r;
    auto sub = r.listen(input);
    EXPECT_TRUE(r.chunks.isEmpty()); // not inside listen
    input.add("c");                  // queued behind the backlog, not ahead of it
    input.end(QStringLiteral("reset"));
    ASSERT_TRUE(waitUntil([&] { return r.ends == 1; }));
    EXPECT_EQ(r.chunks, (QList<QByteArray>{"a", "b", "c"}));
    EXPECT_EQ(r.error, QStringLiteral("reset"));
    input.add("late");
    input.end();
    // Deliveries still queued would get their turn here, so the unchanged counts show that input
    // after the end is dropped, not merely late.
    drainEvents();
    EXPECT_EQ(r.chunks.size(), 3);
    EXPECT_EQ(r.ends, 1);
}

TEST(PipeInput, DeliversInsideTheCallWhileListeningAndStopsOnCancel) {
    PipeInput input;
    Recorder r;
    auto sub = r.listen(input);
    input.add("x");
    EXPECT_EQ(r.chunks, (QList<QByteArray>{"x"}));
    sub.cancel();
    input.add("y");
    input.end();
    drainEvents();
    EXPECT_EQ(r.chunks, (QList<QByteArray>{"x"}));
    EXPECT_EQ(r.ends, 0);
}

TEST(PipeInput, AHandlerThatAddsSeesItsEventAfterTheCurrentOne) {
    PipeInput input;
    QList<QByteArray> seen;
    auto sub = input.listen(
        [&](const QByteArray& c) {
            seen.append(c);
            // This nested add returns before "3" is delivered, which is why "2" comes first; "3"
            // still arrives before the outer add returns.
            if (c == "1") input.add("3");
            if (c == "1") seen.append("2");
        },
        [](const std::optional<QString>&) {});
    input.add("1");
    EXPECT_EQ(seen, (QList<QByteArray>{"1", "2", "3"}));
}

} // namespace
