// Offer intake and asking: the answers in their order, the seen map, the offer limit and the questions
// put to the user, driven by a scripted sender over the in-process relay.

#include "zuvo_core/src/node_core.h"
#include "zuvo_core/src/node_incoming.h"
#include "zuvo_core/test/receiver_fixture.h"

using namespace zuvo;
using namespace zuvo::test;
using namespace std::chrono_literals;

namespace {

struct Offers : ReceiverFixture {
    // A limit of two lets a test reach "busy" with its third offer.
    void configure(ZuvoConfig& c) override { c.maxOffers = 2; }

    std::string reasonOf(const std::optional<Json>& answer) {
        if (!answer) return "<none>";
        if (answer->value("t", "") != "reject") return answer->value("t", "");
        return answer->value("reason", "");
    }
    std::string answerTo(const Json& message) {
        const QString id = qs(message["id"].get<std::string>());
        // Counts the answers this id already has, before sending, so that answer() can skip them.
        // Without this, repeating an accepted offer would return the old "accept" instead of the
        // new "replay".
        const int before =
            int(controlsFor(*peer, "accept", id).size() + controlsFor(*peer, "reject", id).size() +
                controlsFor(*peer, "pending", id).size());
        EXPECT_TRUE(peer->sendControl(nodeId(), message));
        return reasonOf(answer(*peer, id, before));
    }
};

// Takes the offer by value, so the caller's copy keeps its own time.
Json withTs(Json offer, std::int64_t ts) {
    offer["ts"] = ts;
    return offer;
}

} // namespace

TEST_F(Offers, RejectionsComeInTheirOrder) {
    const std::int64_t limit = config->maxClockSkew.count();
    const auto files = std::vector<TransferFile>{file("a.txt", 3)};

    // Invalid, also for an integer time no date can hold; the seen entry is still taken.
    Json bad = offer(newId(), files);
    // The single file has 3 bytes, so a total of 4 contradicts the file list.
    bad["total"] = 4;
    EXPECT_EQ(answerTo(bad), "invalid");
    const QString farId = newId();
    Json far = offer(farId, {file("a.txt", 3, {}, kMaxDateMs + 1)});
    EXPECT_EQ(answerTo(far), "invalid");
    // A refused offer uses up its id as well: the correct offer sent next under the same id is a
    // replay.
    EXPECT_TRUE(nodeCore(*node).incomingSide().seen().count(farId));
    EXPECT_EQ(answerTo(offer(farId, files)), "replay");

    // Stale beyond the clock-skew limit either way, also for an offer already seen; the limit itself passes.
    const QString seenId = newId();
    // This accept takes the first of the two places. No file data is ever sent, so the transfer
    // stays in hand for the rest of the test.
    EXPECT_EQ(answerTo(withTs(offer(seenId, files), clock.now() - limit)), "accept");
    // One millisecond past the limit on either side. seenId is already known, so "stale" here also
    // shows that the time is checked before the seen map.
    for (const std::int64_t ts : {clock.now() - limit - 1, clock.now() + limit + 1}) {
        EXPECT_EQ(answerTo(withTs(offer(seenId, files), ts)), "stale");
        EXPECT_EQ(answerTo(withTs(offer(newId(), files), ts)), "stale");
    }
    EXPECT_EQ(answerTo(offer(seenId, files)), "replay");

    // With the offer limit (2) in hand the next offer is busy, and busy once means replay after.
    EXPECT_EQ(answerTo(offer(newId(), files)), "accept");
    const QString busyId = newId();
    EXPECT_EQ(answerTo(offer(busyId, files)), "busy");
    // Both places are still taken, so "replay" shows the seen check comes before the limit. A
    // sender that was told "busy" has to try again under a new id.
    EXPECT_EQ(answerTo(offer(busyId, files)), "replay");
}

TEST_F(Offers, AResumeOfALiveTransferFromItsOwnSenderIsNotBusy) {
    // The contents are never sent, so both transfers stay live and fill the limit of two.
    const auto files = std::vector<TransferFile>{file("a.txt", 300000)};
    const QString first = newId(), second = newId();
    EXPECT_EQ(answerTo(offer(first, files)), "accept");
    EXPECT_EQ(answerTo(offer(second, files)), "accept");
    ASSERT_TRUE(waitUntil([&] { return published.size() == 2; }));

    // Another device naming one of them is busy; the sender itself takes its transfer over.
    auto other = makePeer();
    ASSERT_TRUE(other);
    const QString foreign = newId();
    // The last argument names the transfer to resume. It belongs to the first sender, so for this
    // device the offer is just one more beyond the limit.
    ASSERT_TRUE(other->sendControl(nodeId(), offer(foreign, files, first)));
    EXPECT_EQ(reasonOf(answer(*other, foreign)), "busy");

    const QString retry = newId();
    // Accepted although the limit is reached, because it replaces a transfer instead of adding
    // one. The replaced transfer must still end, so that whoever waits for its result is told.
    EXPECT_EQ(answerTo(offer(retry, files, first)), "accept");
    auto result = published[0]->result();
    ASSERT_TRUE(waitUntil([&] { return result.isCompleted(); }));
    EXPECT_EQ(result.value(), TransferResult::failure(TransferFailureReason::disconnected, true));
    ASSERT_TRUE(waitUntil([&] { return published.size() == 3; }));
    EXPECT_EQ(published[2]->resumeOf(), first);
    // The staging folder passes to the new id, so the partial data is kept and no folder stays
    // behind under the old one.
    EXPECT_TRUE(QFileInfo(staging(retry)).isDir());
    EXPECT_FALSE(QFileInfo::exists(staging(first)));
}

TEST_F(Offers, SeenOffersAreStoredAndForgottenAfterTwoDays) {
    const auto files = std::vector<TransferFile>{file("a.txt", 3)};
    const QString old = newId();
    Json bad = offer(old, files);
    bad["files"][0]["size"] = -1;
    EXPECT_EQ(answerTo(bad), "invalid");
    // Parses the stored text afresh on each call. The write finishes some time after the answer is
    // sent, which is why the checks wait for it.
    auto stored = [&] { return Json::parse(storage->values[QStringLiteral("zuvo.seen")].toStdString()); };
    ASSERT_TRUE(waitUntil([&] { return stored().contains(ss(old)); }));
    EXPECT_EQ(stored()[ss(old)], clock.now());

    // Exactly two days later it is still seen; a moment later it is gone and judged afresh.
    clock.advance(config->seenTtl);
    EXPECT_EQ(answerTo(offer(old, files)), "replay");
    clock.advance(1ms);
    const QString fresh = newId();
    EXPECT_EQ(answerTo(offer(fresh, files)), "accept");
    // Taking in another offer is enough to drop the expired entry from the store; the old id has
    // not been offered again at this point.
    ASSERT_TRUE(waitUntil([&] { return !stored().contains(ss(old)) && stored().contains(ss(fresh)); }));
    EXPECT_FALSE(nodeCore(*node).incomingSide().seen().count(old));
    EXPECT_EQ(answerTo(offer(old, files)), "accept");

    // A restarted node knows them again.
    run(node->dispose());
    // The new node shares nothing with the disposed one but config and storage, so the ids it
    // knows can only come from the stored map. "old" is among them because it was accepted afresh
    // just above.
    node = std::make_unique<ZuvoNode>(config, storage);
    run(node->init(DeviceKind::mac, QStringLiteral("Receiver")));
    EXPECT_TRUE(nodeCore(*node).incomingSide().seen().count(fresh));
    EXPECT_TRUE(nodeCore(*node).incomingSide().seen().count(old));
}

// ---- Asking ----

namespace {

struct Asking : Offers {
    // Read through the callback set in configure(), so a test can switch asking off while the node
    // is running.
    bool askEnabled = true;
    void configure(ZuvoConfig& c) override {
        Offers::configure(c);
        // Short enough to wait out in a test, but it also means a question has to be answered
        // within 300 ms of being put.
        c.askTimeout = 300ms;
        c.askEnabled = [this] { return askEnabled; };
    }
    // The base set-up has to run first, since it provides the peer and node used here. Listing the
    // peer as ask-first is what turns its offers from "accept" into "pending".
    void SetUp() override {
        Offers::SetUp();
        QSet<QString> ask;
        ask.insert(peer->id());
        run(node->setAskFirst(ask));
    }
    // Waits until question number index has arrived and returns null if it does not, so callers
    // assert before using it. The index counts from the start of the test or the last clearing of
    // asked.
    std::shared_ptr<IncomingOffer> question(size_t index = 0) {
        if (!waitUntil([&] { return asked.size() > index; })) return nullptr;
        return asked[index];
    }
};

} // namespace

TEST_F(Asking, QuestionsEndAsTheUserOrTheClockDecides) {
    const auto files = std::vector<TransferFile>{file("a.txt", 3, QStringLiteral("docs"))};

    // Declined.
    const QString declined = newId();
    EXPECT_EQ(answerTo(offer(declined, files)), "pending");
    auto q = question(0);
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->missed);
    EXPECT_EQ(q->expiresAt - q->receivedAt, config->askTimeout.count());
    EXPECT_EQ(q->files[0].path, QStringLiteral("docs"));
    EXPECT_EQ(q->toString(), QStringLiteral("IncomingOffer(%1 from %2, 1 files, 3 bytes, open)")
                                 .arg(declined, peer->id().left(8)));
    run(q->decline());
    // Index 1 skips the "pending" that was the first answer to this id.
    EXPECT_EQ(reasonOf(answer(declined, 1)), "declined");
    EXPECT_EQ(q->resolution(), OfferResolution::declined);

    // Unanswered when the timer runs out; accepting afterwards gives nothing and sends nothing.
    const QString late = newId();
    EXPECT_EQ(answerTo(offer(late, files)), "pending");
    q = question(1);
    ASSERT_TRUE(q);
    // Nobody touches the question, so this waits for the 300 ms timer to send the reject.
    EXPECT_EQ(reasonOf(answer(late, 1)), "unanswered");
    EXPECT_EQ(q->resolution(), OfferResolution::unanswered);
    EXPECT_EQ(run(q->accept()), nullptr);
    // Leaves time for a stray message to arrive; without it the zero count below could pass merely
    // by being early.
    settle();
    EXPECT_EQ(controlsFor(*peer, "accept", late).size(), 0u);
    EXPECT_EQ(controlsFor(*peer, "reject", late).size(), 1u);

    // Accepted: the transfer is published before the question resolves.
    const QString taken = newId();
    EXPECT_EQ(answerTo(offer(taken, files)), "pending");
    q = question(2);
    ASSERT_TRUE(q);
    auto transfer = run(q->accept());
    ASSERT_TRUE(transfer);
    EXPECT_EQ(q->resolution(), OfferResolution::accepted);
    EXPECT_EQ(reasonOf(answer(taken, 1)), "accept");
    ASSERT_TRUE(waitUntil([&] { return published.size() == 1; }));
    EXPECT_EQ(published[0], transfer);
    // A question resolves once: a second accept gives null, not the transfer again.
    EXPECT_EQ(run(q->accept()), nullptr);
}

TEST_F(Asking, ACancelWithdrawsOnlyFromTheSender) {
    const QString id = newId();
    EXPECT_EQ(answerTo(offer(id, {file("a.txt", 3)})), "pending");
    auto q = question();
    ASSERT_TRUE(q);

    auto other = makePeer();
    ASSERT_TRUE(other);
    // Carries the right offer id but comes from another device. A question is matched by sender as
    // well as id, so it stays open.
    ASSERT_TRUE(other->sendControl(nodeId(), cancelMessage(id, TransferFailureReason::timeout)));
    settle();
    EXPECT_FALSE(q->resolution());

    ASSERT_TRUE(peer->sendControl(nodeId(), cancelMessage(id, TransferFailureReason::timeout)));
    ASSERT_TRUE(waitUntil([&] { return q->resolution().has_value(); }));
    EXPECT_EQ(q->resolution(), OfferResolution::withdrawn);
    settle();
    // A sender that withdrew its offer gets no further answer, neither reject nor accept.
    EXPECT_EQ(controlsFor(*peer, "reject", id).size(), 0u);
    EXPECT_EQ(controlsFor(*peer, "accept", id).size(), 0u);

    // Disconnecting withdraws every question that is still open, and its sender hears before the
    // connection closes that no answer will come.
    const QString open = newId();
    EXPECT_EQ(answerTo(offer(open, {file("b.txt", 3)})), "pending");
    q = question(1);
    ASSERT_TRUE(q);
    run(node->disconnect());
    EXPECT_EQ(q->resolution(), OfferResolution::withdrawn);
    EXPECT_EQ(run(q->accept()), nullptr);
    ASSERT_TRUE(waitUntil([&] { return !controlsFor(*peer, "reject", open).empty(); }));
    // The two sides see different words: the question is withdrawn locally, while the sender is
    // told "unanswered".
    EXPECT_EQ(controlsFor(*peer, "reject", open).front().value("reason", ""), "unanswered");
    EXPECT_EQ(controlsFor(*peer, "reject", open).size(), 1u);
}

TEST_F(Asking, OffersThatCannotBeAskedAreMissed) {
    struct Row {
        const char* what;
        bool askEnabled;
        bool listening;
        bool v1;
        const char* reason;
        OfferResolution resolution;
    } rows[] = {
        {"asking disabled", false, true, false, "unanswered", OfferResolution::unanswered},
        {"nobody listens", true, false, false, "unanswered", OfferResolution::unanswered},
        {"version-1 sender", true, true, true, "declined", OfferResolution::declined},
    };
    for (const auto& row : rows) {
        askEnabled = row.askEnabled;
        asked.clear();
        std::vector<std::shared_ptr<IncomingOffer>> missed;
        // A listener of its own beside the fixture's, so that missed offers are collected afresh
        // for each row.
        auto sub = node->offers().listen([&](const auto& o) { missed.push_back(o); });
        if (!row.listening) {
            // Both have to go, because one remaining listener would be enough for the offer to be
            // delivered. The fixture's subscription is not restored, so the next row relies on its
            // own.
            offersSub.cancel();
            sub.cancel();
        }
        const QString id = newId();
        Json o = offer(id, {file("a.txt", 3)});
        // An offer without "v" counts as version 1. Such a sender is declined outright instead of
        // being told "pending".
        if (row.v1) o.erase("v");
        EXPECT_EQ(answerTo(o), row.reason) << row.what;
        settle();
        if (row.listening) {
            ASSERT_EQ(missed.size(), 1u) << row.what;
            EXPECT_TRUE(missed[0]->missed);
            EXPECT_EQ(missed[0]->resolution(), row.resolution) << row.what;
            // A missed offer is only a notice: it expires the moment it is received, and accepting
            // it gives null.
            EXPECT_EQ(missed[0]->expiresAt, missed[0]->receivedAt);
            EXPECT_EQ(run(missed[0]->accept()), nullptr);
        } else {
            EXPECT_TRUE(missed.empty());
        }
        EXPECT_TRUE(published.empty()) << row.what;
    }
}

TEST_F(Asking, AnOfferResumingAStagingFolderIsNotAsked) {
    const auto files = std::vector<TransferFile>{file("a.txt", 300000)};
    const QString old = newId();
    // Stands in for what an earlier, interrupted transfer from this same peer would have left on
    // disk.
    PartialManifest manifest{
        peer->id(), clock.now(), {PartialFile{"a.txt", std::nullopt, 300000, std::nullopt, "a.txt"}}};
    QDir().mkpath(staging(old));
    writeManifest(staging(old), manifest);
    // One whole chunk of 262144 bytes and 10 bytes of the next. Only whole chunks count, so the
    // accept asks the sender to go on at chunk 1.
    writeFile(staging(old) + "/a.txt", pattern(262144 + 10));

    const QString id = newId();
    // Fetches the whole answer, because answerTo() would reduce it to one word and lose the "at"
    // position.
    auto reply = [&] {
        EXPECT_TRUE(peer->sendControl(nodeId(), offer(id, files, old)));
        return answer(id);
    }();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("t", ""), "accept");
    EXPECT_EQ((*reply)["at"]["file"], 0);
    EXPECT_EQ((*reply)["at"]["chunk"], 1);
    EXPECT_TRUE(asked.empty());
}

TEST_F(Asking, APendingThatCannotBeSentFailsQuietly) {
    // The seen map's store is held back while the relay drops the node's socket, so the question is
    // put while the node is offline.
    storage->heldKey = QStringLiteral("zuvo.seen");
    storage->held = true;
    const QString id = newId();
    ASSERT_TRUE(peer->sendControl(nodeId(), offer(id, {file("a.txt", 3)})));
    // The id enters the map in memory before the write completes, so this shows that intake has
    // reached the held write.
    ASSERT_TRUE(waitUntil([&] { return nodeCore(*node).incomingSide().seen().count(id) > 0; }));
    config->backoffUnit = 1h; // stays offline until the test reconnects it
    relay.abortDevice(node->groupId().value(), nodeId());
    ASSERT_TRUE(waitUntil([&] { return node->status() != ConnectionStatus::online; }));
    // Only now does intake continue, with the node offline, so its "pending" has nowhere to go.
    storage->release.complete(true);
    ASSERT_TRUE(waitUntil([&] { return storage->values.count(QStringLiteral("zuvo.seen")) > 0; }));
    drainEvents();
    node->connect();
    ASSERT_TRUE(waitUntil([&] { return node->status() == ConnectionStatus::online; }));
    settle();
    EXPECT_TRUE(asked.empty());
    EXPECT_FALSE(answer(*peer, id, 0, 200ms));

    // It holds no place among the offers in hand: the next two are asked, not busy.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(answerTo(offer(newId(), {file("b.txt", 3)})), "pending");
    EXPECT_EQ(asked.size(), 2u);
}

TEST_F(Asking, AcceptingThatFailsResolvesTheQuestionAsFailed) {
    // A staging folder that cannot be made: the sender hears "no_space" and the question fails.
    const QString id = newId();
    EXPECT_EQ(answerTo(offer(id, {file("a.txt", 3)})), "pending");
    auto q = question(0);
    ASSERT_TRUE(q);
    QDir().mkpath(partialRoot(incomingDir));
    // A plain file now occupies the path where the staging folder has to be created, so creating
    // it fails.
    writeFile(staging(id), "in the way");
    EXPECT_EQ(run(q->accept()), nullptr);
    EXPECT_EQ(q->resolution(), OfferResolution::failed);
    EXPECT_EQ(reasonOf(answer(id, 1)), "no_space");

    // An error while setting up (here the clock fails once) ends the question the same way.
    const QString second = newId();
    EXPECT_EQ(answerTo(offer(second, {file("b.txt", 3)})), "pending");
    q = question(1);
    ASSERT_TRUE(q);
    // Shared through a pointer so that all copies of the clock function use one flag. The exchange
    // throws on the first call and leaves false behind, so later calls reach the real clock.
    auto fails = std::make_shared<bool>(true);
    const Clock real = config->clock;
    config->clock = [fails, real]() -> std::int64_t {
        if (std::exchange(*fails, false)) throw std::runtime_error("clock failed");
        return real();
    };
    // The exception stays inside accept(): the caller gets null and the question still resolves,
    // so nothing is left waiting on it.
    EXPECT_EQ(run(q->accept()), nullptr);
    config->clock = real;
    EXPECT_EQ(q->resolution(), OfferResolution::failed);
    ASSERT_TRUE(waitUntil([&] { return q->resolved.isCompleted(); }));
    settle();
    EXPECT_EQ(controlsFor(*peer, "accept", second).size(), 0u);
    EXPECT_TRUE(published.empty());
}

TEST_F(Offers, StagingFoldersOlderThanAWeekAreRemoved) {
    const std::int64_t week = config->partialMaxAge.count();
    // The age is written into the manifest. The folder itself is brand new, so it is the
    // manifest's time that decides, not the file system's.
    auto stage = [&](std::int64_t age) {
        const QString id = newId();
        QDir().mkpath(staging(id));
        writeManifest(staging(id), PartialManifest{peer->id(), clock.now() - age, {}});
        return id;
    };
    // One millisecond over the limit is removed; exactly a week old is kept.
    const QString old = stage(week + 1), young = stage(week);
    // Taking in an offer sets off the clean-up. It may finish after the answer is sent, hence the
    // wait below.
    EXPECT_EQ(answerTo(offer(newId(), {file("a.txt", 3)})), "accept");
    ASSERT_TRUE(waitUntil([&] { return !QFileInfo::exists(staging(old)); }));
    EXPECT_TRUE(QFileInfo(staging(young)).isDir());

    // A node that starts removes them too.
    const QString older = stage(week + 1);
    run(node->dispose());
    node = std::make_unique<ZuvoNode>(config, storage);
    run(node->init(DeviceKind::mac, QStringLiteral("Receiver")));
    // Checked without waiting: the clean-up at start has to be done by the time init ends.
    EXPECT_FALSE(QFileInfo::exists(staging(older)));
    EXPECT_TRUE(QFileInfo(staging(young)).isDir());
}
