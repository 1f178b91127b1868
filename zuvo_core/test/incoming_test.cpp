// Incoming transfers against a scripted sender: chunk order and size rules, acknowledgements, the final
// move into place, resume and restart, every way a transfer ends, and retries of a finished transfer.

#include "zuvo_core/test/receiver_fixture.h"

using namespace zuvo;
using namespace zuvo::test;
using namespace std::chrono_literals;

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
    // A first attempt that takes two chunks of file 0 and breaks off with the sender's cancel "timeout",
    // which keeps its folder; its identifier.
    QString brokenOff(const std::vector<TransferFile>& files, const QByteArray& content) {
        const QString id = accepted(files);
        sendChunks(id, 0, content, 0, 2);
        EXPECT_TRUE(waitAcks(id, 2));
        cancel(id, "timeout");
        EXPECT_TRUE(resultOf(id));
        return id;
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
    for (const auto& a : acks(id))
        got.push_back(ackOf(a));
    EXPECT_EQ(got,
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {1, 1}, {2, 1}, {2, 2}, {3, 1}}));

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
        const QString first = brokenOff(files, content);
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
        if (restart) {
            EXPECT_EQ(ackOf(acks(second)[0]), std::make_pair(std::int64_t(0), std::int64_t(1)));
        }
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
        {"timeout", TransferFailureReason::timeout, true},
        {"offline", TransferFailureReason::offline, true},
        {"user", TransferFailureReason::user, false},
        {"io", TransferFailureReason::io, false},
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

TEST_F(IncomingTest, SilenceEndsTheTransferAndKeepsTheFolder) {
    // The fixture's long idle limit covers the accept and the first chunk, however slow the machine;
    // the short one starts with the second chunk, whose ack goes out before any timer can run.
    const QString id = accepted({file("f.bin", 600000)});
    chunk(id, 0, 0, false, pattern(kChunkSize));
    ASSERT_TRUE(waitAcks(id, 1));
    config->idleTimeout = 300ms;
    chunk(id, 0, 1, false, pattern(kChunkSize));
    ASSERT_TRUE(waitAcks(id, 2));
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

TEST_F(IncomingTest, AResumeTakesOnlyWhatIsMissing) {
    const QByteArray a = pattern(5, 1), b = pattern(3 * kChunkSize + 7, 2),
                     b2 = pattern(3 * kChunkSize + 7, 3);
    const std::vector<TransferFile> files = {file("a.txt", a.size()),
                                             file("b.bin", b.size(), QStringLiteral("d"))};
    // Every file arrived, but "done" never came.
    const QString first = accepted(files);
    sendFile(first, 0, a);
    sendFile(first, 1, b);
    ASSERT_TRUE(waitAcks(first, 5));
    cancel(first, "timeout");
    ASSERT_TRUE(resultOf(first));
    Json acceptMsg;
    const QString second = accepted(files, first, &acceptMsg);
    EXPECT_EQ(acceptMsg["at"], Json::parse(R"({"file":2,"chunk":0})"));
    EXPECT_EQ(transfer(second)->progress().bytesDone, a.size() + b.size());
    done(second);
    ASSERT_TRUE(resultOf(second) && resultOf(second)->succeeded);
    EXPECT_EQ(readAll(finalDir(second) + "/a.txt"), a);
    EXPECT_EQ(readAll(finalDir(second) + "/d/b.bin"), b);

    // The second file is half there and the sender starts it again: the first file stays as it is.
    const QString third = accepted(files);
    sendFile(third, 0, a);
    sendChunks(third, 1, b, 0, 2);
    ASSERT_TRUE(waitAcks(third, 3));
    cancel(third, "offline");
    ASSERT_TRUE(resultOf(third));
    const QString fourth = accepted(files, third, &acceptMsg);
    EXPECT_EQ(acceptMsg["at"]["file"], 1);
    EXPECT_EQ(acceptMsg["at"]["chunk"], 2);
    sendFile(fourth, 1, b2);
    ASSERT_TRUE(waitAcks(fourth, 4));
    done(fourth);
    ASSERT_TRUE(resultOf(fourth) && resultOf(fourth)->succeeded);
    EXPECT_EQ(readAll(finalDir(fourth) + "/a.txt"), a);
    EXPECT_EQ(readAll(finalDir(fourth) + "/d/b.bin"), b2);
}

// A staging folder left without its record of whole files (as an older version leaves it, or with the
// record lost) resumes after the last whole file: only the file that was cut off is received again.
TEST_F(IncomingTest, AFolderWithoutItsRecordResumesAfterEveryWholeFile) {
    std::vector<TransferFile> files;
    std::vector<QByteArray> contents;
    for (int i = 0; i < 40; ++i) {
        contents.push_back(pattern(300 * 1024, char(i + 1)));
        files.push_back(file(QStringLiteral("f%1.bin").arg(i), contents.back().size()));
    }
    const QString first = accepted(files);
    for (int i = 0; i < 30; ++i)
        sendFile(first, i, contents[std::size_t(i)]);
    sendChunks(first, 30, contents[30], 0, 1);
    ASSERT_TRUE(waitAcks(first, 61));
    cancel(first, "timeout");
    ASSERT_TRUE(resultOf(first));
    ASSERT_TRUE(QFile::remove(staging(first) + "/" + kCompleteName));

    Json acceptMsg;
    const QString second = accepted(files, first, &acceptMsg);
    std::int64_t total = 0, whole = 0;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        total += contents[i].size();
        if (i < 30) whole += contents[i].size();
    }
    EXPECT_EQ(acceptMsg["at"]["file"], 30);
    EXPECT_EQ(acceptMsg["at"]["chunk"], 1);
    const std::int64_t kept = transfer(second)->progress().bytesDone;
    EXPECT_EQ(kept, whole + kChunkSize);
    std::printf("[ resume without its record ] %lld of %lld bytes on disk kept, %lld received again\n",
                static_cast<long long>(kept), static_cast<long long>(whole + kChunkSize),
                static_cast<long long>(total - kept));
    sendChunks(second, 30, contents[30], 1, 2);
    for (int i = 31; i < 40; ++i)
        sendFile(second, i, contents[std::size_t(i)]);
    done(second);
    ASSERT_TRUE(resultOf(second) && resultOf(second)->succeeded);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(readAll(finalDir(second) + QStringLiteral("/f%1.bin").arg(i)), contents[std::size_t(i)])
            << i;
}

TEST_F(IncomingTest, AFolderThatCannotBeTakenOverLeavesAFreshStart) {
    const QByteArray content = pattern(3 * kChunkSize + 5, 6);
    const std::vector<TransferFile> files = {file("f.bin", content.size())};
    const QString first = brokenOff(files, content);
    // Something already lies where the new transfer's folder goes, so the kept folder cannot move there.
    const QString id = newId();
    writeFile(staging(id) + "/junk/x.txt", "junk");
    ASSERT_TRUE(peer->sendControl(nodeId(), offer(id, files, first)));
    const auto reply = answer(id);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("t", ""), "accept");
    EXPECT_FALSE(reply->contains("at"));
    ASSERT_TRUE(waitUntil([&] { return transfer(id) != nullptr; }));
    EXPECT_EQ(transfer(id)->resumeOf(), std::nullopt);
    EXPECT_EQ(transfer(id)->progress().bytesDone, 0);
    // What lay in the way is gone, and so is the kept folder: the sender goes on with the fresh start,
    // which holds the same files, so nothing would ever resume the old one.
    EXPECT_FALSE(QFileInfo::exists(staging(first)));
    EXPECT_FALSE(QFileInfo::exists(staging(id) + "/junk"));
    sendFile(id, 0, content);
    done(id);
    ASSERT_TRUE(resultOf(id) && resultOf(id)->succeeded);
    EXPECT_EQ(readAll(finalDir(id) + "/f.bin"), content);
}

// The same files come again from the same sender while an earlier transfer of them still runs: that
// one keeps its folder for as long as it runs, and loses it when it breaks off, unless an offer that
// names it takes the folder over.
TEST_F(IncomingTest, ATransferReplacedWhileRunningLeavesNoFolderWhenItBreaksOff) {
    const QByteArray content = pattern(3 * kChunkSize + 5, 6);
    const std::vector<TransferFile> files = {file("f.bin", content.size())};
    const QString first = accepted(files);
    const QString unrelated = accepted({file("g.bin", content.size())});
    sendChunks(first, 0, content, 0, 2);
    ASSERT_TRUE(waitAcks(first, 2));
    const QString second = accepted(files);
    EXPECT_TRUE(QFileInfo(staging(first)).isDir());
    cancel(first, "timeout");
    ASSERT_TRUE(resultOf(first));
    EXPECT_EQ(*resultOf(first), TransferResult::failure(TransferFailureReason::timeout, true));
    EXPECT_FALSE(QFileInfo::exists(staging(first)));
    cancel(unrelated, "timeout");
    ASSERT_TRUE(resultOf(unrelated));
    EXPECT_TRUE(QFileInfo(staging(unrelated)).isDir());

    // The second is replaced by a third, then taken over by an offer that names it.
    sendChunks(second, 0, content, 0, 2);
    ASSERT_TRUE(waitAcks(second, 2));
    const QString third = accepted(files);
    Json acceptMsg;
    const QString fourth = accepted(files, second, &acceptMsg);
    EXPECT_EQ(acceptMsg["at"]["chunk"], 2);
    ASSERT_TRUE(resultOf(second));
    EXPECT_EQ(*resultOf(second), TransferResult::failure(TransferFailureReason::disconnected, true));
    sendChunks(fourth, 0, content, 2, 4);
    done(fourth);
    ASSERT_TRUE(resultOf(fourth) && resultOf(fourth)->succeeded);
    EXPECT_EQ(readAll(finalDir(fourth) + "/f.bin"), content);
    // The fourth replaced the third in its turn.
    cancel(third, "offline");
    ASSERT_TRUE(resultOf(third));
    EXPECT_EQ(QDir(partialRoot(incomingDir)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{unrelated});
}

// ---- Two nodes through the relay ----

namespace {

// A file held in memory whose content the test may change between attempts.
class SharedStream : public ByteStream {
public:
    SharedStream(std::shared_ptr<QByteArray> data, qsizetype offset)
        : m_data(std::move(data)), m_pos(offset) {}
    QCoro::Task<std::optional<QByteArray>> next() override {
        if (m_cancelled || m_pos >= m_data->size()) co_return std::nullopt;
        const QByteArray block = m_data->mid(m_pos, 100'000);
        m_pos += block.size();
        co_return block;
    }
    void cancel() override { m_cancelled = true; }

private:
    std::shared_ptr<QByteArray> m_data;
    qsizetype m_pos;
    bool m_cancelled = false;
};

OutgoingFile sharedFile(const QString& name, std::shared_ptr<QByteArray> content,
                        std::optional<QString> folder = {}) {
    const auto size = content->size();
    return OutgoingFile(
        {.name = name,
         .size = size,
         .mime = guessMime(name),
         .open = [content] { return ByteStreamPtr(new SharedStream(content, 0)); },
         .openAt = [content](std::int64_t at) { return ByteStreamPtr(new SharedStream(content, at)); },
         .folder = std::move(folder)});
}
OutgoingFile memoryFile(const QString& name, const QByteArray& content, std::optional<QString> folder = {}) {
    return sharedFile(name, std::make_shared<QByteArray>(content), std::move(folder));
}

struct Device {
    std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
    std::shared_ptr<ZuvoConfig> config;
    std::unique_ptr<ZuvoNode> node;
    QString incomingDir;
    std::vector<TransferPtr> published;
    // Per published transfer: its progress when it was published and the lowest progress it reported.
    std::vector<std::pair<std::int64_t, std::int64_t>> lowest;
    std::vector<Subscription> progress;
    Subscription sub;

    Device(const QUrl& relay, const QString& name, QString incoming) : incomingDir(std::move(incoming)) {
        config = std::make_shared<ZuvoConfig>(relay, incomingDir);
        config->backoffUnit = 20ms;
        config->connectWait = scaled(5s);
        config->retryDelays = {50ms};
        // Short, for the tests that lose "received", and stretched like the waits: a receiver still
        // checking a file on a slow machine is not one that lost it.
        config->receivedWait = scaled(1s);
        storage->values["zuvo.group"] = base64Encode(kReceiverSecret);
        node = std::make_unique<ZuvoNode>(config, storage);
        run(node->init(DeviceKind::mac, name));
        sub = node->incoming().listen([this](const TransferPtr& t) {
            const size_t index = published.size();
            published.push_back(t);
            lowest.emplace_back(t->progress().bytesDone, t->progress().bytesDone);
            progress.push_back(t->progressStream().listen([this, index](const TransferProgress& p) {
                lowest[index].second = std::min(lowest[index].second, p.bytesDone);
            }));
        });
    }
    ~Device() {
        progress.clear();
        sub.cancel();
        if (node) run(node->dispose());
    }
    QString id() const { return node->self().id; }
    bool online() const { return node->status() == ConnectionStatus::online; }
};

struct TwoNodes : ::testing::Test {
    relay::RelayServer relay;
    TestHome home;
    std::unique_ptr<Device> sender, receiver;
    QString group;

    void SetUp() override {
        ASSERT_TRUE(relay.listen());
        sender = std::make_unique<Device>(relay.url(), "Sender", home.sub("sender-in"));
        receiver = std::make_unique<Device>(relay.url(), "Receiver", home.sub("receiver-in"));
        group = GroupKeys::derive(kReceiverSecret).groupId();
        sender->node->connect();
        receiver->node->connect();
        ASSERT_TRUE(bothOnline());
    }
    void TearDown() override {
        relay.setBinaryFilter({});
        sender.reset();
        receiver.reset();
    }
    bool bothOnline() {
        return waitUntil([&] {
            return sender->online() && receiver->online() &&
                   sender->node->onlineDevices().contains(receiver->id()) &&
                   receiver->node->onlineDevices().contains(sender->id());
        });
    }
    static std::optional<TransferResult> resultOf(const TransferPtr& t,
                                                  std::chrono::milliseconds limit = 20s) {
        if (!t || !waitUntil([&] { return t->isFinished(); }, limit)) return std::nullopt;
        return t->result().value();
    }
    // A sealed frame from the receiver to the sender, opened as the group can.
    std::optional<Json> controlFromReceiver(const QString& from, const QString& to,
                                            const QByteArray& payload) {
        if (from != receiver->id() || to != sender->id() || payload.isEmpty() || payload[0] != 1)
            return std::nullopt;
        const auto keys = GroupKeys::derive(kReceiverSecret);
        return openControl(keys.controlKey(), hexDecode(from), hexDecode(to), payload);
    }
    QStringList partialEntries() const {
        return QDir(partialRoot(receiver->incomingDir))
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
};

} // namespace

TEST_F(TwoNodes, FilesAndFoldersArriveByteForByte) {
    const QByteArray empty, one = ReceiverFixture::pattern(262144, 1),
                            two = ReceiverFixture::pattern(262145, 2),
                            deep = ReceiverFixture::pattern(1000, 3);
    std::vector<OutgoingFile> files;
    files.push_back(memoryFile("empty.txt", empty));
    files.push_back(memoryFile("one.bin", one));
    files.push_back(memoryFile("two.bin", two, QStringLiteral("a/b")));
    files.push_back(memoryFile("deep.txt", deep, QStringLiteral("a/b/c")));
    auto out = sender->node->send(receiver->id(), std::move(files));
    const auto sent = resultOf(out);
    ASSERT_TRUE(sent && sent->succeeded);
    ASSERT_EQ(receiver->published.size(), 1u);
    const auto received = resultOf(receiver->published[0]);
    ASSERT_TRUE(received && received->succeeded);

    const QString dir = finalFolder(receiver->incomingDir, out->id());
    EXPECT_EQ(received->paths, (QStringList{dir + "/empty.txt", dir + "/one.bin", dir + "/a/b/two.bin",
                                            dir + "/a/b/c/deep.txt"}));
    EXPECT_EQ(ReceiverFixture::readAll(dir + "/empty.txt"), empty);
    EXPECT_EQ(ReceiverFixture::readAll(dir + "/one.bin"), one);
    EXPECT_EQ(ReceiverFixture::readAll(dir + "/a/b/two.bin"), two);
    EXPECT_EQ(ReceiverFixture::readAll(dir + "/a/b/c/deep.txt"), deep);
    EXPECT_FALSE(QFileInfo::exists(dir + "/" + kManifestName));
    EXPECT_TRUE(partialEntries().isEmpty());
}

TEST_F(TwoNodes, ARelayDropResumesWhereTheReceiverStands) {
    constexpr int kChunks = 40;
    constexpr int kDropAt = 20; // the data frame at which the relay drops both sockets
    enum class Change { none, sameSize, otherSize };
    // The fixture's 1 s wait for "received" serves the tests that lose it. Here it would end a resumed
    // attempt whose receiver is still checking the file on a loaded machine, and count a third attempt.
    sender->config->receivedWait = 30s;
    for (const Change change : {Change::none, Change::sameSize, Change::otherSize}) {
        SCOPED_TRACE(int(change));
        receiver->progress.clear();
        receiver->published.clear();
        receiver->lowest.clear();
        auto content = std::make_shared<QByteArray>(ReceiverFixture::pattern(kChunks * kChunkSize - 1000, 7));
        const QByteArray replaced = change == Change::otherSize
                                        ? ReceiverFixture::pattern(kChunks * kChunkSize, 8)
                                        : ReceiverFixture::pattern(content->size(), 8);
        int passed = 0;
        bool dropping = false, dropped = false;
        relay.setBinaryFilter(
            [&](const QString&, const QString& from, const QString&, const QByteArray& payload) {
                if (from != sender->id() || payload.isEmpty() || payload[0] != 2) return true;
                if (dropping) return false;
                if (!dropped && passed + 1 == kDropAt) {
                    dropping = dropped = true;
                    postToLoop([&] {
                        if (change != Change::none) *content = replaced;
                        relay.dropGroupSockets(group);
                        dropping = false;
                    });
                    return false;
                }
                ++passed;
                return true;
            });

        auto out = sender->node->send(receiver->id(), {sharedFile("big.bin", content)});
        const auto sent = resultOf(out);
        ASSERT_TRUE(sent) << out->toString().toStdString() << " " << out->progress().toString().toStdString()
                          << " published " << receiver->published.size() << " passed " << passed;
        ASSERT_EQ(out->attempt(), 2);
        ASSERT_EQ(receiver->published.size(), 2u);
        const auto first = receiver->published[0], second = receiver->published[1];
        EXPECT_EQ(resultOf(first), TransferResult::failure(TransferFailureReason::disconnected));
        if (change == Change::otherSize) {
            EXPECT_EQ(sent, TransferResult::failure(TransferFailureReason::io));
            continue;
        }
        ASSERT_TRUE(sent->succeeded);
        const auto received = resultOf(second);
        ASSERT_TRUE(received && received->succeeded);
        EXPECT_EQ(second->resumeOf(), first->id());
        EXPECT_EQ(ReceiverFixture::readAll(received->paths[0]), *content);
        EXPECT_TRUE(partialEntries().isEmpty());

        const int sentAgain = passed - kChunks;
        if (change == Change::none) {
            // Only what was not yet held is sent again, and the receiver never counts back below
            // what it kept.
            const std::int64_t kept = receiver->lowest[1].first;
            EXPECT_GT(kept, 0);
            EXPECT_EQ(kept % kChunkSize, 0);
            EXPECT_EQ(receiver->lowest[1].second, kept);
            EXPECT_LE(sentAgain, 16 + 1);
        } else {
            // The file changed under the same size: it starts again from its first chunk.
            EXPECT_EQ(sentAgain, kDropAt - 1);
        }
    }
}

TEST_F(TwoNodes, ALostReceivedIsRetriedWithoutReceivingTwice) {
    int dropped = 0;
    relay.setBinaryFilter(
        [&](const QString&, const QString& from, const QString& to, const QByteArray& payload) {
            const auto control = controlFromReceiver(from, to, payload);
            if (control && control->value("t", "") == "received" && dropped == 0) {
                ++dropped;
                return false;
            }
            return true;
        });
    const QByteArray a = ReceiverFixture::pattern(300000, 1), b = ReceiverFixture::pattern(10, 2);
    std::vector<OutgoingFile> files;
    files.push_back(memoryFile("a.bin", a));
    files.push_back(memoryFile("b.txt", b, QStringLiteral("x")));
    auto out = sender->node->send(receiver->id(), std::move(files));
    const auto sent = resultOf(out);
    ASSERT_TRUE(sent && sent->succeeded) << out->progress().toString().toStdString();
    EXPECT_EQ(dropped, 1);
    EXPECT_EQ(out->attempt(), 2);
    EXPECT_EQ(out->acceptedAttempt(), out->attemptId());

    ASSERT_EQ(receiver->published.size(), 1u);
    const auto received = resultOf(receiver->published[0]);
    ASSERT_TRUE(received && received->succeeded);
    const QStringList entries =
        QDir(receiver->incomingDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    EXPECT_EQ(entries, (QStringList{".partial", out->id()}));
    EXPECT_EQ(ReceiverFixture::readAll(received->paths[0]), a);
    EXPECT_EQ(ReceiverFixture::readAll(received->paths[1]), b);
    EXPECT_TRUE(partialEntries().isEmpty());
}

TEST_F(TwoNodes, TheReceiverDisconnectsMidTransferAndTheSenderResumesLater) {
    const QByteArray content = ReceiverFixture::pattern(30 * kChunkSize, 3);
    // The relay does not tell the sender that its peer left: the stall timer ends the attempt.
    sender->config->stallTimeout = scaled(2s);
    bool gone = false;
    int seen = 0;
    relay.setBinaryFilter(
        [&](const QString&, const QString& from, const QString&, const QByteArray& payload) {
            // Data stops after ten chunks, so the disconnect comes mid-file.
            if (from != sender->id() || payload.isEmpty() || gone) return true;
            if (payload[0] == 2) return ++seen <= 10;
            // Nothing else of the sender's reaches the receiver until it has left, so the receiver's
            // transfer ends by the disconnect alone: should the stall timer give up while the receiver
            // is still leaving (a loaded machine), its cancel and the next attempt's offer stay away.
            return !(payload[0] == 1 && seen >= 10);
        });
    auto out = sender->node->send(receiver->id(), {memoryFile("big.bin", content)});
    ASSERT_TRUE(waitUntil([&] {
        return !receiver->published.empty() &&
               receiver->published[0]->progress().bytesDone == 10 * kChunkSize;
    }));
    const auto first = receiver->published[0];
    run(receiver->node->disconnect());
    EXPECT_EQ(resultOf(first), TransferResult::failure(TransferFailureReason::disconnected));
    EXPECT_TRUE(QFileInfo(stagingFolder(receiver->incomingDir, first->id())).isDir());

    // The first attempt has stalled: the send waits for its peer to try again or, had it stalled before
    // the receiver was gone, its second attempt waits for an answer to the offer held back above (and
    // the third, after the answer time, finds the receiver back).
    ASSERT_TRUE(
        waitUntil([&] { return out->progress().state == TransferState::retrying || out->attempt() >= 2; }));
    gone = true;
    receiver->node->connect();
    const auto sent = resultOf(out, 60s);
    ASSERT_TRUE(sent && sent->succeeded);
    ASSERT_EQ(receiver->published.size(), 2u);
    EXPECT_EQ(receiver->published[1]->resumeOf(), first->id());
    EXPECT_EQ(receiver->lowest[1].first, 10 * kChunkSize);
    const auto received = resultOf(receiver->published[1]);
    ASSERT_TRUE(received && received->succeeded);
    EXPECT_EQ(ReceiverFixture::readAll(received->paths[0]), content);
}

TEST_F(TwoNodes, TheSenderDisconnectsMidTransferAndTheReceiverKeepsWhatItHas) {
    // The relay does not tell the receiver that the sender left: the idle timer ends the transfer. Long
    // enough that a loaded machine does not end it between two of its first chunks.
    receiver->config->idleTimeout = scaled(5s);
    const QByteArray content = ReceiverFixture::pattern(30 * kChunkSize, 4);
    int seen = 0;
    relay.setBinaryFilter(
        [&](const QString&, const QString& from, const QString&, const QByteArray& payload) {
            if (from == sender->id() && !payload.isEmpty() && payload[0] == 2) return ++seen <= 10;
            return true;
        });
    auto out = sender->node->send(receiver->id(), {memoryFile("big.bin", content)});
    ASSERT_TRUE(waitUntil([&] {
        return !receiver->published.empty() &&
               receiver->published[0]->progress().bytesDone == 10 * kChunkSize;
    }));
    run(sender->node->disconnect());
    EXPECT_EQ(resultOf(out), TransferResult::failure(TransferFailureReason::disconnected));

    const auto result = resultOf(receiver->published[0]);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->succeeded);
    EXPECT_TRUE(result->reason == TransferFailureReason::offline ||
                result->reason == TransferFailureReason::timeout)
        << result->toString().toStdString();
    const QString staging = stagingFolder(receiver->incomingDir, receiver->published[0]->id());
    EXPECT_TRUE(QFileInfo(staging).isDir());
    EXPECT_EQ(QFileInfo(staging + "/big.bin").size(), 10 * kChunkSize);
}

TEST_F(IncomingTest, HostileControlMessagesAreRefusedAndAFolderStillArrivesWhole) {
    // About 600 KB: a value nested 100,000 levels deep.
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += R"({"a":)";
    deep += "1" + std::string(100000, '}');
    // A valid offer's text with one more member.
    auto offerWith = [&](const QString& id, const std::string& member) {
        std::string text = offer(id, {file("a.txt", 5)}).dump();
        text.insert(text.size() - 1, "," + member);
        return QByteArray::fromStdString(text);
    };
    const QString unknownId = newId(), directId = newId(), ackId = newId(), hugeId = newId();
    struct Row {
        const char* what;
        QByteArray text;
    };
    const Row rows[] = {
        {"offer with an unknown member 100,000 deep", offerWith(unknownId, R"("x":)" + deep)},
        {"offer with \"direct\" 100,000 deep", offerWith(directId, R"("direct":)" + deep)},
        {"ack with a member 100,000 deep",
         QByteArray::fromStdString(R"({"t":"ack","id":")" + ss(ackId) + R"(","file":0,"next":1,"x":)" + deep +
                                   "}")},
    };
    for (const auto& row : rows)
        ASSERT_TRUE(peer->sendControlText(nodeId(), row.text)) << row.what;
    // One file of 2^63 - 1 bytes: more chunks than a transfer may have.
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    ASSERT_TRUE(peer->sendControl(nodeId(), offer(hugeId, {file("huge.bin", huge)})));

    // Frames are handled in order, so once the last one is answered the others have been dealt with.
    const auto reply = answer(hugeId);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("t", ""), "reject");
    EXPECT_EQ(reply->value("reason", ""), "invalid");
    for (const QString& id : {unknownId, directId, ackId})
        for (const char* t : {"accept", "reject", "pending", "cancel"})
            EXPECT_TRUE(controlsFor(*peer, t, id).empty()) << t;
    EXPECT_EQ(node->status(), ConnectionStatus::online);
    EXPECT_TRUE(published.empty());

    // The node still receives a folder, byte for byte.
    const QByteArray top = pattern(300000, 7), inner = pattern(1000, 8), empty;
    const std::vector<TransferFile> files = {file("top.bin", top.size(), QStringLiteral("album")),
                                             file("inner.txt", inner.size(), QStringLiteral("album/inner")),
                                             file("empty", 0, QStringLiteral("album"))};
    const QString id = accepted(files);
    sendFile(id, 0, top);
    sendFile(id, 1, inner);
    sendFile(id, 2, empty);
    ASSERT_TRUE(waitAcks(id, 4));
    done(id);
    ASSERT_TRUE(peer->waitControl("received"));
    const auto result = resultOf(id);
    ASSERT_TRUE(result && result->succeeded);
    const QString dir = finalDir(id);
    EXPECT_EQ(readAll(dir + "/album/top.bin"), top);
    EXPECT_EQ(readAll(dir + "/album/inner/inner.txt"), inner);
    EXPECT_EQ(readAll(dir + "/album/empty"), empty);
}
