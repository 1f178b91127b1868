#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "zuvo/app/offer_queue.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace zuvo;
using namespace std::chrono_literals;

namespace {

// Open offers fed by the test; an offer leaves the list when it resolves, as the controller does.
struct FakeSource : OfferSource {
    std::vector<std::shared_ptr<IncomingOffer>> offers;
    std::vector<std::shared_ptr<std::function<void()>>> listeners;

    std::vector<std::shared_ptr<IncomingOffer>> openOffers() const override { return offers; }
    Subscription listenChanges(std::function<void()> listener) override {
        auto held = std::make_shared<std::function<void()>>(std::move(listener));
        listeners.push_back(held);
        return Subscription([this, held] { std::erase(listeners, held); });
    }
    void notify() {
        for (const auto& l : std::vector(listeners))
            (*l)();
    }
    void add(std::shared_ptr<IncomingOffer> offer) {
        offers.push_back(offer);
        // The offer's own completion holds this callback: a raw pointer, or the offer would hold itself.
        offer->resolved.then([this, raw = offer.get()](const OfferResolution&) {
            std::erase_if(offers, [raw](const auto& o) { return o.get() == raw; });
            notify();
        });
        notify();
    }
};

// An offer whose accept runs until the test releases it and then resolves it as accepted; counts
// the calls of both actions.
struct TestOffer {
    std::shared_ptr<IncomingOffer> offer = std::make_shared<IncomingOffer>();
    std::shared_ptr<Waker> release = std::make_shared<Waker>();
    std::shared_ptr<int> accepts = std::make_shared<int>(0);
    std::shared_ptr<int> declines = std::make_shared<int>(0);

    explicit TestOffer(const QString& id) {
        offer->id = id;
        offer->peerId = QStringLiteral("peer");
        IncomingOffer* raw = offer.get();
        offer->acceptAction = [raw, release = release, accepts = accepts]() -> QCoro::Task<TransferPtr> {
            ++*accepts;
            co_await *release;
            raw->internalResolve(OfferResolution::accepted);
            co_return TransferPtr();
        };
        offer->declineAction = [raw, declines = declines]() -> QCoro::Task<void> {
            ++*declines;
            raw->internalResolve(OfferResolution::declined);
            co_return;
        };
    }
};

// Prompts as the dialog makes them: each stays open until the test closes it.
struct Prompts {
    std::vector<std::shared_ptr<IncomingOffer>> shown;
    std::vector<std::shared_ptr<Waker>> closers;
    bool failNext = false;

    // Prompts still open when the test ends close, as a dialog does when its window goes.
    ~Prompts() {
        for (const auto& closer : closers)
            closer->wake();
    }

    OfferQueue::Show show() {
        return [this](std::shared_ptr<IncomingOffer> offer) -> QCoro::Task<void> {
            shown.push_back(offer);
            auto closer = std::make_shared<Waker>();
            closers.push_back(closer);
            if (std::exchange(failNext, false)) throw std::runtime_error("no window");
            co_await *closer;
        };
    }
    // What a button does: close the prompt first, then answer without waiting.
    void answer(bool accept) {
        closers.back()->wake();
        spawn(answerOffer(shown.back(), accept), "test answer");
    }
};

} // namespace

TEST(OfferQueue, OneOpenPromptAtATimeInOrder) {
    FakeSource source;
    TestOffer first(QStringLiteral("a")), second(QStringLiteral("b"));
    source.offers = {first.offer, second.offer};
    Prompts prompts;
    OfferQueue queue(source, prompts.show());
    // Offers open before the queue are shown right after the current event.
    EXPECT_TRUE(prompts.shown.empty());
    ASSERT_TRUE(test::waitUntil([&] { return prompts.shown.size() == 1; }));
    EXPECT_EQ(prompts.shown[0], first.offer);

    // Changes while a prompt is open show nothing more.
    source.notify();
    test::drainEvents();
    EXPECT_EQ(prompts.shown.size(), 1u);

    // Closed without an answer (the offer is still open, so it comes back first).
    prompts.closers[0]->wake();
    ASSERT_TRUE(test::waitUntil([&] { return prompts.shown.size() == 2; }));
    EXPECT_EQ(prompts.shown[1], first.offer);

    prompts.answer(false);
    ASSERT_TRUE(test::waitUntil([&] { return prompts.shown.size() == 3; }));
    EXPECT_EQ(prompts.shown[2], second.offer);
    EXPECT_EQ(*first.declines, 1);
}

// An accepted offer stays open until its transfer is set up; meanwhile it is never shown again and
// answering it again calls neither action.
TEST(OfferQueue, AnAcceptedOfferIsNotPutAgainWhileItsAcceptRuns) {
    FakeSource source;
    TestOffer first(QStringLiteral("a")), second(QStringLiteral("b"));
    source.add(first.offer);
    Prompts prompts;
    OfferQueue queue(source, prompts.show());
    ASSERT_TRUE(test::waitUntil([&] { return prompts.shown.size() == 1; }));

    prompts.answer(true);
    ASSERT_TRUE(test::waitUntil([&] { return *first.accepts == 1; }));
    source.notify();
    test::drainEvents();
    test::spinFor(50ms);
    EXPECT_EQ(prompts.shown.size(), 1u);
    EXPECT_FALSE(queue.current());
    EXPECT_TRUE(offerAnswered(*first.offer));

    // A second answer, either way, does nothing.
    test::run(answerOffer(first.offer, false));
    test::run(answerOffer(first.offer, true), 1s);
    EXPECT_EQ(*first.accepts, 1);
    EXPECT_EQ(*first.declines, 0);

    // Another offer arriving meanwhile is shown.
    source.add(second.offer);
    ASSERT_TRUE(test::waitUntil([&] { return prompts.shown.size() == 2; }));
    EXPECT_EQ(prompts.shown[1], second.offer);

    // Released: the offer resolves and its mark goes; the queue goes on with the offer still open.
    first.release->wake();
    ASSERT_TRUE(test::waitUntil([&] { return first.offer->resolution().has_value(); }));
    EXPECT_FALSE(offerAnswered(*first.offer));
    test::drainEvents();
    EXPECT_EQ(prompts.shown.size(), 2u);
    prompts.closers[1]->wake();
    ASSERT_TRUE(test::waitUntil([&] { return prompts.shown.size() == 3; }));
    EXPECT_EQ(prompts.shown[2], second.offer);
    EXPECT_EQ(*first.accepts, 1);
    EXPECT_EQ(*first.declines, 0);
}

TEST(OfferQueue, FailedPromptsResolvedOffersAndDisposal) {
    FakeSource source;
    TestOffer resolved(QStringLiteral("r")), first(QStringLiteral("a")), second(QStringLiteral("b"));
    resolved.offer->internalResolve(OfferResolution::withdrawn);
    source.offers = {resolved.offer, first.offer};
    Prompts prompts;
    prompts.failNext = true;
    OfferQueue queue(source, prompts.show());

    // A resolved offer is skipped; a prompt that fails counts as closed and the queue moves on.
    ASSERT_TRUE(test::waitUntil([&] { return prompts.shown.size() == 2; }));
    EXPECT_EQ(prompts.shown[0], first.offer);
    EXPECT_EQ(prompts.shown[1], first.offer);

    // Disposed: the open prompt stays until it closes, then nothing more is shown.
    queue.dispose();
    source.add(second.offer);
    prompts.closers[1]->wake();
    test::drainEvents();
    test::spinFor(50ms);
    EXPECT_EQ(prompts.shown.size(), 2u);
    EXPECT_FALSE(queue.current());
}
