// Incoming transfers against a scripted sender: chunk order and size rules, acknowledgements, the final
// move into place, resume and restart, every way a transfer ends, and retries of a finished transfer.

#include "receiver_fixture.h"

using namespace zuvo;
using namespace zuvo::test;

namespace {

struct IncomingTest : ReceiverFixture {
    // Offers the files and waits for the accept; the transfer's identifier.
    QString accepted(const std::vector<TransferFile>& files, std::optional<QString> resume = {},
                     Json* acceptOut = nullptr) {
        const QString id = newId();
        const size_t before = published.size();
        EXPECT_TRUE(peer->sendControl(nodeId(), offer(id, files, resume)));
        const auto reply = answer(id);
        EXPECT_TRUE(reply && reply->value("t", "") == "accept") << (reply ? reply->dump() : "none");
        if (reply && acceptOut) *acceptOut = *reply;
        EXPECT_TRUE(waitUntil([&] { return published.size() > before; }));
        return id;
    }
    TransferPtr transfer(const QString& id) const {
        for (const auto& t : published)
            if (t->id() == id) return t;
        return nullptr;
    }
    void chunk(const QString& id, int file, quint32 c, bool last, const QByteArray& bytes) {
        ASSERT_TRUE(peer->sendChunk(nodeId(), id, file, c, last, bytes));
    }
    // Sends chunks [from, to) of one file's content.
    void sendChunks(const QString& id, int file, const QByteArray& content, qint64 from, qint64 to) {
        const qint64 count = chunkCount(content.size());
        for (qint64 c = from; c < to && c < count; ++c)
            chunk(id, file, quint32(c), c == count - 1, content.mid(c * kChunkSize, kChunkSize));
    }
    void sendFile(const QString& id, int file, const QByteArray& content) {
        sendChunks(id, file, content, 0, chunkCount(content.size()));
    }
    std::vector<Json> acks(const QString& id) const { return controlsFor(*peer, "ack", id); }
    bool waitAcks(const QString& id, size_t n) {
        return waitUntil([&] { return acks(id).size() >= n; });
    }
    static std::pair<std::int64_t, std::int64_t> ackOf(const Json& a) {
        return {a["file"].get<std::int64_t>(), a["next"].get<std::int64_t>()};
    }
    std::optional<TransferResult> resultOf(const QString& id) {
        auto t = transfer(id);
        if (!t || !waitUntil([&] { return t->isFinished(); })) return std::nullopt;
        return t->result().value();
    }
    void done(const QString& id) { ASSERT_TRUE(peer->sendControl(nodeId(), doneMessage(id))); }
    void cancel(const QString& id, const char* word) {
        Json c = cancelMessage(id, TransferFailureReason::user);
        c["reason"] = word;
        ASSERT_TRUE(peer->sendControl(nodeId(), c));
    }
};

} // namespace

TEST_F(IncomingTest, FilesArriveWholeInTheirFoldersAndEveryChunkIsAcknowledged) {
    const QByteArray empty, one = pattern(262144, 1), two = pattern(262145, 2), deep = pattern(70000, 3);
    const std::vector<TransferFile> files = {file("empty.txt", 0), file("one.bin", 262144),
                                             file("two.bin", 262145, QStringLiteral("a/b")),
                                             file("deep.txt", 70000, QStringLiteral("a/b/c"), 1700000000000)};
    const QString id = accepted(files);
    auto t = transfer(id);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->peerVersion(), 2);
    EXPECT_EQ(t->direction(), TransferDirection::incoming);
    EXPECT_EQ(t->files()[3].path, QStringLiteral("a/b/c"));
    EXPECT_EQ(t->files()[3].mtime, 1700000000000);
    ASSERT_TRUE(readManifest(staging(id)));

    sendFile(id, 0, empty);
    sendFile(id, 1, one);
    sendFile(id, 2, two);
    sendFile(id, 3, deep);
    ASSERT_TRUE(waitAcks(id, 5));
    std::vector<std::pair<std::int64_t, std::int64_t>> got;
    for (const auto& a : acks(id)) got.push_back(ackOf(a));
    EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {1, 1}, {2, 1}, {2, 2}, {3, 1}}));

    done(id);
    ASSERT_TRUE(peer->waitControl("received"));
    const auto result = resultOf(id);
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->succeeded);
    const QString dir = finalDir(id);
    EXPECT_EQ(result->paths, (QStringList{dir + "/empty.txt", dir + "/one.bin", dir + "/a/b/two.bin",
                                          dir + "/a/b/c/deep.txt"}));
    EXPECT_EQ(readAll(dir + "/empty.txt"), empty);
    EXPECT_EQ(readAll(dir + "/one.bin"), one);
    EXPECT_EQ(readAll(dir + "/a/b/two.bin"), two);
    EXPECT_EQ(readAll(dir + "/a/b/c/deep.txt"), deep);
    EXPECT_FALSE(QFileInfo::exists(dir + "/" + kManifestName));
    EXPECT_TRUE(partialEntries().isEmpty());
    EXPECT_EQ(t->progress().state, TransferState::completed);
    EXPECT_EQ(t->progress().bytesDone, t->total());
    EXPECT_TRUE(node->snapshot().transfers.empty());
}

TEST_F(IncomingTest, ChunksThatBreakTheOrderOrSizeRulesEndTheTransfer) {
    struct Row {
        const char* what;
        std::int64_t size;
        std::function<void(IncomingTest&, const QString&)> send;
    } rows[] = {
        {"chunk 1 before chunk 0", 600000,
         [](IncomingTest& t, const QString& id) { t.chunk(id, 0, 1, false, pattern(kChunkSize)); }},
        {"chunk 2 after chunk 0", 600000,
         [](IncomingTest& t, const QString& id) {
             t.chunk(id, 0, 0, false, pattern(kChunkSize));
             t.chunk(id, 0, 2, true, pattern(600000 - 2 * kChunkSize));
         }},
        {"a chunk of 262,145 bytes", 262145,
         [](IncomingTest& t, const QString& id) { t.chunk(id, 0, 0, true, pattern(262145)); }},
        {"a short chunk that is not the last", 600000,
         [](IncomingTest& t, const QString& id) { t.chunk(id, 0, 0, false, pattern(262143)); }},
        {"a whole file without the last-chunk flag", 262144,
         [](IncomingTest& t, const QString& id) { t.chunk(id, 0, 0, false, pattern(262144)); }},
        {"the flag before the end", 600000,
         [](IncomingTest& t, const QString& id) { t.chunk(id, 0, 0, true, pattern(kChunkSize)); }},
        {"a file that is not offered", 10,
         [](IncomingTest& t, const QString& id) { t.chunk(id, 1, 0, true, pattern(10)); }},
        {"done before the files are complete", 600000,
         [](IncomingTest& t, const QString& id) {
             t.chunk(id, 0, 0, false, pattern(kChunkSize));
             t.done(id);
         }},
    };
    for (const auto& row : rows) {
        const QString id = accepted({file("f.bin", row.size)});
        row.send(*this, id);
        const auto result = resultOf(id);
        ASSERT_TRUE(result) << row.what;
        EXPECT_EQ(*result, TransferResult::failure(TransferFailureReason::outOfOrder)) << row.what;
        ASSERT_TRUE(waitUntil([&] { return !controlsFor(*peer, "cancel", id).empty(); })) << row.what;
        EXPECT_EQ(controlsFor(*peer, "cancel", id)[0]["reason"], "out_of_order") << row.what;
        EXPECT_FALSE(QFileInfo::exists(staging(id))) << row.what;
        EXPECT_FALSE(QFileInfo::exists(finalDir(id))) << row.what;
    }
}

TEST_F(IncomingTest, RepeatsAreAnsweredWithTheCurrentPositionAndWriteNothing) {
    const QByteArray content = pattern(3 * kChunkSize + 5, 4), other = pattern(10, 5);
    const QString id = accepted({file("f.bin", content.size()), file("g.bin", 10)});
    sendChunks(id, 0, content, 0, 2);
    ASSERT_TRUE(waitAcks(id, 2));
    // Chunk 0 again, with other bytes: only the position comes back.
    chunk(id, 0, 0, false, pattern(kChunkSize, 9));
    ASSERT_TRUE(waitAcks(id, 3));
    EXPECT_EQ(ackOf(acks(id)[2]), std::make_pair(std::int64_t(0), std::int64_t(2)));
    EXPECT_EQ(readAll(staging(id) + "/f.bin"), content.left(2 * kChunkSize));

    sendChunks(id, 0, content, 2, 4);
    sendFile(id, 1, other);
    ASSERT_TRUE(waitAcks(id, 6));
    // Once everything is there, any chunk is answered with (last file, its chunk count).
    chunk(id, 0, 1, false, pattern(kChunkSize, 9));
    ASSERT_TRUE(waitAcks(id, 7));
    EXPECT_EQ(ackOf(acks(id)[6]), std::make_pair(std::int64_t(1), std::int64_t(1)));
    done(id);
    ASSERT_TRUE(resultOf(id) && resultOf(id)->succeeded);
    EXPECT_EQ(readAll(finalDir(id) + "/f.bin"), content);
    EXPECT_EQ(readAll(finalDir(id) + "/g.bin"), other);
}

TEST_F(IncomingTest, AResumedFileRestartsOnlyBeforeAnyChunkWasTaken) {
    const QByteArray content = pattern(3 * kChunkSize + 5, 6);
    const std::vector<TransferFile> files = {file("f.bin", content.size())};
    for (const bool restart : {true, false}) {
        // A first attempt breaks off after two chunks; the sender's cancel "timeout" keeps the folder.
        const QString first = accepted(files);
        sendChunks(first, 0, content, 0, 2);
        ASSERT_TRUE(waitAcks(first, 2));
        cancel(first, "timeout");
        ASSERT_TRUE(resultOf(first));
        EXPECT_EQ(*resultOf(first), TransferResult::failure(TransferFailureReason::timeout, true));
        ASSERT_TRUE(QFileInfo(staging(first)).isDir());

        Json acceptMsg;
        const QString second = accepted(files, first, &acceptMsg);
        EXPECT_EQ(acceptMsg["at"]["file"], 0);
        EXPECT_EQ(acceptMsg["at"]["chunk"], 2);
        Sha256 sha;
        sha.add(content.left(2 * kChunkSize));
        EXPECT_EQ(acceptMsg["at"]["sha256"], ss(hexEncode(sha.finish())));
        auto t = transfer(second);
        EXPECT_EQ(t->resumeOf(), first);
        EXPECT_EQ(t->progress().bytesDone, 2 * kChunkSize);
        EXPECT_FALSE(QFileInfo::exists(staging(first)));

        const QByteArray now = restart ? pattern(content.size(), 7) : content;
        if (restart) {
            // The sender rejected the kept chunks: chunk 0 starts the file again.
            sendFile(second, 0, now);
        } else {
            sendChunks(second, 0, content, 2, 3);
            ASSERT_TRUE(waitAcks(second, 1));
            chunk(second, 0, 0, false, pattern(kChunkSize, 8)); // a plain repeat
            ASSERT_TRUE(waitAcks(second, 2));
            EXPECT_EQ(ackOf(acks(second)[1]), std::make_pair(std::int64_t(0), std::int64_t(3)));
            sendChunks(second, 0, content, 3, 4);
        }
        ASSERT_TRUE(waitAcks(second, restart ? 4 : 3));
        if (restart) EXPECT_EQ(ackOf(acks(second)[0]), std::make_pair(std::int64_t(0), std::int64_t(1)));
        done(second);
        const auto result = resultOf(second);
        ASSERT_TRUE(result && result->succeeded) << restart;
        EXPECT_EQ(readAll(finalDir(second) + "/f.bin"), now) << restart;
    }
}

TEST_F(IncomingTest, TheSendersCancelWordDecidesWhetherTheFolderStays) {
    struct Row {
        const char* word;
        TransferFailureReason reason;
        bool stays;
    } rows[] = {
        {"timeout", TransferFailureReason::timeout, true}, {"offline", TransferFailureReason::offline, true},
        {"user", TransferFailureReason::user, false},       {"io", TransferFailureReason::io, false},
        {"gone fishing", TransferFailureReason::user, false},
    };
    for (const auto& row : rows) {
        const QString id = accepted({file("f.bin", 600000)});
        chunk(id, 0, 0, false, pattern(kChunkSize));
        ASSERT_TRUE(waitAcks(id, 1));
        cancel(id, row.word);
        const auto result = resultOf(id);
        ASSERT_TRUE(result) << row.word;
        EXPECT_EQ(*result, TransferResult::failure(row.reason, true)) << row.word;
        EXPECT_EQ(QFileInfo(staging(id)).isDir(), row.stays) << row.word;
        // Nothing is sent back, and later messages for it are dropped.
        chunk(id, 0, 1, false, pattern(kChunkSize));
        settle();
        EXPECT_TRUE(controlsFor(*peer, "cancel", id).empty()) << row.word;
        EXPECT_EQ(acks(id).size(), 1u) << row.word;
    }
}

TEST_F(IncomingTest, LocalEndingsAndTheFolderTheyLeave) {
    // The user cancels: "user" goes to the sender and the folder is deleted.
    QString id = accepted({file("f.bin", 600000)});
    run(transfer(id)->cancel());
    ASSERT_TRUE(resultOf(id));
    EXPECT_EQ(*resultOf(id), TransferResult::failure(TransferFailureReason::user));
    ASSERT_TRUE(waitUntil([&] { return !controlsFor(*peer, "cancel", id).empty(); }));
    EXPECT_EQ(controlsFor(*peer, "cancel", id)[0]["reason"], "user");
    EXPECT_FALSE(QFileInfo::exists(staging(id)));

    // The final folder is already there: io, and the folder is deleted.
    id = accepted({file("f.bin", 10)});
    chunk(id, 0, 0, true, pattern(10));
    ASSERT_TRUE(waitAcks(id, 1));
    QDir().mkpath(finalDir(id));
    done(id);
    ASSERT_TRUE(resultOf(id));
    EXPECT_EQ(*resultOf(id), TransferResult::failure(TransferFailureReason::io));
    ASSERT_TRUE(waitUntil([&] { return !controlsFor(*peer, "cancel", id).empty(); }));
    EXPECT_EQ(controlsFor(*peer, "cancel", id)[0]["reason"], "io");
    EXPECT_FALSE(QFileInfo::exists(staging(id)));

    // The relay reports the sender offline: the folder stays, nothing is sent.
    id = accepted({file("f.bin", 600000)});
    Json offline = Json::object();
    offline["t"] = "error";
    offline["code"] = "offline";
    offline["to"] = ss(peer->id());
    ASSERT_TRUE(relay.sendTextTo(node->groupId().value(), nodeId(), qs(offline.dump())));
    ASSERT_TRUE(resultOf(id));
    EXPECT_EQ(*resultOf(id), TransferResult::failure(TransferFailureReason::offline));
    EXPECT_TRUE(QFileInfo(staging(id)).isDir());

    // The node disconnects: disconnected, the folder stays.
    id = accepted({file("f.bin", 600000)});
    run(node->disconnect());
    ASSERT_TRUE(resultOf(id));
    EXPECT_EQ(*resultOf(id), TransferResult::failure(TransferFailureReason::disconnected));
    EXPECT_TRUE(QFileInfo(staging(id)).isDir());
    settle();
    EXPECT_TRUE(controlsFor(*peer, "cancel", id).empty());
}

namespace {
struct QuietSender : IncomingTest {
    void configure(ZuvoConfig& c) override { c.idleTimeout = 300ms; }
};
} // namespace

TEST_F(QuietSender, SilenceEndsTheTransferAndKeepsTheFolder) {
    const QString id = accepted({file("f.bin", 600000)});
    chunk(id, 0, 0, false, pattern(kChunkSize));
    ASSERT_TRUE(waitAcks(id, 1));
    ASSERT_TRUE(resultOf(id));
    EXPECT_EQ(*resultOf(id), TransferResult::failure(TransferFailureReason::timeout));
    ASSERT_TRUE(waitUntil([&] { return !controlsFor(*peer, "cancel", id).empty(); }));
    EXPECT_EQ(controlsFor(*peer, "cancel", id)[0]["reason"], "timeout");
    EXPECT_TRUE(QFileInfo(staging(id) + "/f.bin").isFile());
}

TEST_F(IncomingTest, ALateDoneIsAnsweredForTwoMinutes) {
    const QString id = accepted({file("f.bin", 10)});
    chunk(id, 0, 0, true, pattern(10));
    done(id);
    ASSERT_TRUE(resultOf(id) && resultOf(id)->succeeded);
    ASSERT_TRUE(waitUntil([&] { return controlsFor(*peer, "received", id).size() == 1; }));

    clock.advance(100s);
    done(id);
    ASSERT_TRUE(waitUntil([&] { return controlsFor(*peer, "received", id).size() == 2; }));
    clock.advance(21s);
    done(id);
    settle();
    EXPECT_EQ(controlsFor(*peer, "received", id).size(), 2u);
}

TEST_F(IncomingTest, ARetryOfAFinishedTransferIsNotReceivedAgain) {
    const QByteArray a = pattern(300000, 1), b = pattern(5, 2);
    const std::vector<TransferFile> files = {file("a.bin", a.size()), file("b.txt", 5, QStringLiteral("x"))};
    const QString first = accepted(files);
    sendFile(first, 0, a);
    sendFile(first, 1, b);
    done(first);
    ASSERT_TRUE(resultOf(first) && resultOf(first)->succeeded);

    // The sender lost "received" and retries: the whole transfer is acknowledged as there.
    const QString retry = newId();
    ASSERT_TRUE(peer->sendControl(nodeId(), offer(retry, files, first)));
    const auto reply = answer(retry);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("t", ""), "accept");
    EXPECT_EQ((*reply)["at"], Json::parse(R"({"file":2,"chunk":0})"));
    done(retry);
    ASSERT_TRUE(waitUntil([&] { return controlsFor(*peer, "received", retry).size() == 1; }));
    settle();
    EXPECT_EQ(published.size(), 1u);
    EXPECT_FALSE(QFileInfo::exists(finalDir(retry)));
    EXPECT_FALSE(QFileInfo::exists(staging(retry)));
    EXPECT_EQ(readAll(finalDir(first) + "/a.bin"), a);

    // Other sizes, or another sender, are a new transfer.
    std::vector<TransferFile> changed = files;
    changed[1].size = 6;
    const QString fresh = accepted(changed, retry);
    EXPECT_EQ(transfer(fresh)->resumeOf(), std::nullopt);
    auto other = makePeer();
    ASSERT_TRUE(other);
    const QString foreign = newId();
    ASSERT_TRUE(other->sendControl(nodeId(), offer(foreign, files, first)));
    const auto foreignReply = answer(*other, foreign);
    ASSERT_TRUE(foreignReply);
    EXPECT_EQ(foreignReply->value("t", ""), "accept");
    EXPECT_FALSE(foreignReply->contains("at"));

    // After the sender's retry window and its wait for "received", it is forgotten.
    clock.advance(config->retryWindow + config->receivedWait + 1ms);
    const QString late = newId();
    ASSERT_TRUE(peer->sendControl(nodeId(), offer(late, files, first)));
    const auto lateReply = answer(late);
    ASSERT_TRUE(lateReply);
    EXPECT_FALSE(lateReply->contains("at"));
}

TEST_F(IncomingTest, AVersionOneSenderKeepsItsFoldersButNeverResumes) {
    const QByteArray content = pattern(600000, 3);
    const std::vector<TransferFile> files = {file("f.bin", content.size(), QStringLiteral("d"))};
    const QString first = accepted(files);
    sendChunks(first, 0, content, 0, 1);
    ASSERT_TRUE(waitAcks(first, 1));
    cancel(first, "timeout");
    ASSERT_TRUE(resultOf(first));

    const QString id = newId();
    Json o = offer(id, files, first);
    o.erase("v");
    ASSERT_TRUE(peer->sendControl(nodeId(), o));
    const auto reply = answer(id);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["v"], 2);
    EXPECT_FALSE(reply->contains("at"));
    ASSERT_TRUE(waitUntil([&] { return transfer(id) != nullptr; }));
    EXPECT_EQ(transfer(id)->peerVersion(), 1);
    sendFile(id, 0, content);
    done(id);
    ASSERT_TRUE(resultOf(id) && resultOf(id)->succeeded);
    EXPECT_EQ(readAll(finalDir(id) + "/d/f.bin"), content);
}
