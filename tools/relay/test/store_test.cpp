// The relay's lasting state: what a full disk, a read-only folder and a kill do to it (nothing answered
// is lost, nothing unanswered is claimed, nothing stored is damaged), a deleted group's links, and the
// earlier files imported at the first start.

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <map>
#include <set>

#include "tools/relay/relay_recipient.h"
#include "tools/relay/relay_share.h"
#include "tools/relay/relay_store.h"
#include "tools/relay/test/relay_test_support.h"

namespace zuvo::relay::test {
namespace {

using namespace std::chrono_literals;

// The relay runs as a program of its own here, so it can be killed and started again on the same
// folder. The three shares stand for three states: one complete before the disk fills, one created
// but without its chunk, and one first asked for when no space is left.
TEST(RelayOnAFullDisk, AnswersOnlyWhatItStoredAndDamagesNothing) {
    SmallDisk disk("16m");
    if (!disk.ok()) GTEST_SKIP() << "no tmpfs in a private mount namespace here (unshare)";
    const QStringList args = {"--listen", "127.0.0.1:0", "--data", disk.path()};
    const QString groupA = hexId('a'), groupB = hexId('b');
    const QByteArray tokenA = relayToken('a'), tokenB = relayToken('b');
    const std::int64_t expires = systemNowMs() + 3'600'000;
    // The bytes are kept in a variable so that the share can be compared byte for byte after each
    // restart.
    const QByteArray sealed = randomBytes(1016, 7);
    const QString ready = shareId('r'), uploading = shareId('u'), later = shareId('l');

    // Held by pointer because the test replaces the program twice while the folder stays.
    auto relay = std::make_unique<RelayProgram>(args, QStringList{}, disk.wrapper());
    QUrl url = relay->waitForAddress();
    ASSERT_TRUE(url.isValid());
    QString base = shareHttpBase(url);
    Client a;
    ASSERT_TRUE(openAt(a, url, groupA, kDevA, tokenA));
    // Version 1 is the stored state to fall back to. Its reply must be in before the disk fills,
    // since replies are counted below.
    a.sendJson({{"t", "roster.put"}, {"ver", 1}, {"blob", "AAAA"}});
    ASSERT_TRUE(a.waitForJson("roster"));
    ASSERT_EQ(uploadShare(
                  base, groupA, tokenA, ready, expires, 1, [&](int) { return sealed; }, 1016),
              201);
    // This share gets no chunk yet, so the upload on the full disk has a target and the refusal
    // can only concern the chunk.
    ASSERT_EQ(
        request(base, "POST", "/g/" + groupA + "/shares", tokenA, createBody(uploading, expires)).status,
        201);
    // Taken once both shares exist and before the disk fills. Only its entries under shares/ are
    // compared later.
    const QStringList before = disk.snapshot();

    disk.fill();
    // A chunk upload: refused, never 2xx.
    EXPECT_EQ(
        request(base, "PUT", "/g/" + groupA + "/shares/" + uploading + "/0/0", tokenA, bodyOf(sealed)).status,
        507);
    // A recipient's visit is served from what is stored.
    const RelayResponse meta = request(base, "GET", "/s/" + ready + "/meta", {});
    // Fatal, because the next line reads the JSON body without checking that there is one.
    ASSERT_EQ(meta.status, 200);
    EXPECT_EQ((*meta.json())["meta"], QByteArray(40, 'm').toBase64().toStdString());
    // A roster put: either stored and answered, or not answered and the socket closed.
    a.sendJson({{"t", "roster.put"}, {"ver", 2}, {"blob", "BBBB"}});
    // The client keeps every reply it got, so the answer to version 1 is still counted: a size of
    // 2 means version 2 was answered. A close ends the wait as well, since then no reply can come.
    ASSERT_TRUE(waitUntil([&] { return a.json("roster").size() == 2 || a.ended; }));
    // (A roster of the same size needs no new space when the log starts over in pages it has.)
    const bool rosterAnswered = a.json("roster").size() == 2;
    if (!rosterAnswered) {
        // 1011 is the WebSocket code for an internal server error.
        EXPECT_EQ(a.closeCode, 1011);
    }
    // A new group: let in only when its binding is stored.
    Client b;
    // A first connection binds the group to its token, which needs a write. The result is kept
    // because the check after the last restart depends on it.
    const bool groupAnswered = openAt(b, url, groupB, kDevB, tokenB);
    const int created =
        request(base, "POST", "/g/" + groupA + "/shares", tokenA, createBody(later, expires)).status;
    // These two checks are not fatal. If one fails, the test goes on and the later checks still
    // compare the stored state with what was really answered.
    EXPECT_FALSE(groupAnswered);
    EXPECT_EQ(created, 507);

    // Killed, and started again while the disk is still full: it serves what is there.
    relay->kill();
    // The new program is constructed before the assignment destroys the old one, so the kill has
    // to come first or two relays would use one folder.
    relay = std::make_unique<RelayProgram>(args, QStringList{}, disk.wrapper());
    // Port 0 lets the system choose a free port at each start, so the address and the base must be
    // read again after each restart.
    url = relay->waitForAddress();
    ASSERT_TRUE(url.isValid()) << "no start on a full disk";
    base = shareHttpBase(url);
    EXPECT_EQ(request(base, "GET", "/s/" + ready + "/meta", {}).status, 200);
    EXPECT_EQ(request(base, "GET", "/s/" + ready + "/0/0", {}).body, sealed);

    // Space again, a kill, a start: every answered change is there, nothing else, nothing damaged.
    disk.free();
    relay->kill();
    relay = std::make_unique<RelayProgram>(args, QStringList{}, disk.wrapper());
    url = relay->waitForAddress();
    ASSERT_TRUE(url.isValid());
    base = shareHttpBase(url);
    Client again;
    ASSERT_TRUE(openAt(again, url, groupA, kDevA, tokenA));
    // The hello message carries the stored roster. Version 2 may appear only if it was answered,
    // otherwise version 1 must still be there.
    EXPECT_EQ(again.json("hello").front()["roster"]["ver"], rosterAnswered ? 2 : 1);
    Client stranger;
    // This uses a token other than the one group B was first tried with. It gets in only if no
    // binding was stored, so success here proves that the refused group left nothing behind. The
    // success then binds the group to this token.
    EXPECT_EQ(openAt(stranger, url, groupB, kDevB, relayToken('x')), !groupAnswered);
    const RelayResponse listed = request(base, "GET", "/g/" + groupA + "/shares", tokenA);
    ASSERT_EQ(listed.status, 200);
    // Two shares are the complete one and the one without its chunk. A third may be listed only if
    // its creation was answered with 201.
    EXPECT_EQ(listed.json()->size(), created == 201 ? 3u : 2u);
    EXPECT_EQ(request(base, "GET", "/s/" + ready + "/0/0", {}).body, sealed);
    // Completing must fail because the only chunk was refused. A 200 would mean that the relay
    // counted a chunk it never acknowledged.
    EXPECT_EQ(request(base, "POST", "/g/" + groupA + "/shares/" + uploading + "/complete", tokenA).status,
              409);
    // The stored share's files are as they were before the disk filled (the database changes).
    for (const QString& file : before)
        if (file.startsWith("shares/")) {
            EXPECT_TRUE(disk.snapshot().contains(file)) << file.toStdString();
        }
    // And it takes changes again.
    EXPECT_EQ(
        request(base, "PUT", "/g/" + groupA + "/shares/" + uploading + "/0/0", tokenA, bodyOf(sealed)).status,
        200);
}

// A first relay fills the folder while it can still be written, then a second one starts on it
// read-only. Unlike on the full disk, no write at all can succeed, so each outcome is fixed and
// the files must stay identical.
TEST(RelayOnAFullDisk, ReadOnlyFolderIsServedAndEveryChangeRefused) {
    SmallDisk disk("16m");
    if (!disk.ok()) GTEST_SKIP() << "no tmpfs in a private mount namespace here (unshare)";
    const QStringList args = {"--listen", "127.0.0.1:0", "--data", disk.path()};
    const QString id = shareId('r');
    const QByteArray sealed = randomBytes(1016, 9);
    {
        RelayProgram relay(args, {}, disk.wrapper());
        const QUrl url = relay.waitForAddress();
        Client a;
        ASSERT_TRUE(openAt(a, url, kGroup, kDevA, relayToken('a')));
        a.sendJson({{"t", "roster.put"}, {"ver", 1}, {"blob", "AAAA"}});
        ASSERT_TRUE(a.waitForJson("roster"));
        ASSERT_EQ(uploadShare(
                      shareHttpBase(url), kGroup, relayToken('a'), id, systemNowMs() + 3'600'000, 1,
                      [&](int) { return sealed; }, 1016),
                  201);
        // Killed rather than shut down, so the next start has to cope with the files just as a
        // kill leaves them, without being able to repair them on disk.
        relay.kill();
    }
    // Taken after the kill and before the remount, when nothing writes any more, so it can be
    // compared as a whole at the end, database included.
    const QStringList before = disk.snapshot();
    ASSERT_TRUE(disk.remount("ro"));
    RelayProgram relay(args, {}, disk.wrapper());
    const QUrl url = relay.waitForAddress();
    ASSERT_TRUE(url.isValid()) << "no start on a read-only folder";
    const QString base = shareHttpBase(url);
    EXPECT_EQ(request(base, "GET", "/s/" + id + "/0/0", {}).body, sealed);
    // In the import test below, a visit with these same two requests raises the share's count of
    // opens by one. Here that count cannot be written, and the visitor must be served all the
    // same.
    EXPECT_EQ(request(base, "GET", "/s/" + id + "/meta", {}).status, 200);
    Client a;
    // A known device of a known group gets in, because its connection brings nothing new that must
    // be stored.
    ASSERT_TRUE(openAt(a, url, kGroup, kDevA, relayToken('a')));
    EXPECT_EQ(a.json("hello").front()["roster"]["ver"], 1);
    a.sendJson({{"t", "roster.put"}, {"ver", 2}, {"blob", "BBBB"}});
    EXPECT_TRUE(a.waitForEnd());
    EXPECT_EQ(a.closeCode, 1011);
    // The close must not follow a success reply: a sender that saw one would take version 2 as
    // stored.
    EXPECT_EQ(a.json("roster").size(), 0u);
    Client b;
    EXPECT_FALSE(openAt(b, url, hexId('b'), kDevB, relayToken('b')));
    EXPECT_EQ(request(base, "POST", "/g/" + kGroup + "/shares", relayToken('a'),
                      createBody(shareId('n'), systemNowMs() + 3'600'000))
                  .status,
              507);
    EXPECT_EQ(request(base, "DELETE", "/g/" + kGroup + "/shares/" + id, relayToken('a')).status, 507);
    // The refused deletion must not have taken effect in memory either, so the link still works.
    EXPECT_EQ(request(base, "GET", "/s/" + id + "/meta", {}).status, 200);
    EXPECT_EQ(disk.snapshot(), before);
    // The log gives the reason of each refusal.
    const QByteArray log = relay.standardError();
    EXPECT_TRUE(log.contains("cannot store a new group: cannot write " + disk.path().toUtf8() +
                             "/relay.db: attempt to write a readonly database"))
        << log.toStdString();
    // "not an error" is SQLite's text for a success code. It would show up in the log if the
    // reason were read after the failed call's error had already been replaced.
    EXPECT_FALSE(log.contains("not an error")) << log.toStdString();
}

// What clients were told was done, across kills of the relay.
struct Answered {
    std::map<QString, QByteArray> groups; // bound, with their token
    std::map<QString, qint64> rosters;    // the last version answered
    std::set<QString> deleted;
    std::set<QString> deleting;        // deletions asked for and not answered: either outcome is right
    std::map<QString, QString> shares; // id -> group: created and not deleted
    std::set<QString> removed;         // share deletions answered
    std::set<QString> removing;        // share deletions not answered: either outcome is right
    std::set<QString> chunks;          // shares whose one chunk was answered stored
};

// A request's status, 0 when it got no answer (the relay was killed).
int statusOf(const QString& base, QByteArray method, const QString& path, const QByteArray& token,
             RelaySendOptions options = {}) {
    // A request without an answer throws. As 0 is no HTTP status, it equals none of the codes that
    // callers compare with, so a cut request is never recorded as done.
    try {
        return request(base, std::move(method), path, token, std::move(options)).status;
    } catch (const std::exception&) {
        return 0;
    }
}

// Checks the relay at `url` against what was answered about `groups` (all when empty).
void expectKept(const QUrl& url, const Answered& answered, const std::set<QString>& groups = {}) {
    // Failures by ASSERT only leave this function, not the test that called it, so callers that
    // must stop have to look for failures themselves.
    const QString base = shareHttpBase(url);
    for (const auto& [group, token] : answered.groups) {
        if (!groups.empty() && !groups.count(group)) continue;
        const std::string name = group.toStdString();
        const int status = request(base, "GET", "/g/" + group + "/shares", token).status;
        // An answered deletion must give 410. An unanswered one may, but if the group is still
        // there it falls through and must be complete, not half deleted.
        if (answered.deleted.count(group) || (answered.deleting.count(group) && status == 410)) {
            EXPECT_EQ(status, 410) << name;
            continue;
        }
        // Groups in the kill test get tokens made from capital letters, so this one is wrong for
        // each of them. A 401 shows that the binding to the token survived as well as the group's
        // name.
        EXPECT_EQ(request(base, "GET", "/g/" + group + "/shares", relayToken('z')).status, 401) << name;
        const RelayResponse listed = request(base, "GET", "/g/" + group + "/shares", token);
        ASSERT_EQ(listed.status, 200) << name;
        std::set<QString> ids;
        const Json items = listed.json().value_or(Json::array());
        for (const Json& item : items)
            ids.insert(QString::fromStdString(item["id"].get<std::string>()));
        // Only missing shares are an error here. An extra id in the list can be a share whose
        // creation was stored but cut off before its answer.
        for (const auto& [id, owner] : answered.shares)
            if (owner == group && !answered.removing.count(id)) {
                EXPECT_TRUE(ids.count(id)) << name << " " << id.toStdString();
            }
        for (const QString& id : answered.removed)
            EXPECT_FALSE(ids.count(id)) << id.toStdString();
        // Completing succeeds only if the chunk is really stored, so it serves as the check. The
        // same share can be asked again in later cycles and must then answer 200 once more.
        for (const QString& id : answered.chunks)
            if (answered.shares.count(id) && answered.shares.at(id) == group &&
                !answered.removing.count(id)) {
                EXPECT_EQ(request(base, "POST", "/g/" + group + "/shares/" + id + "/complete", token).status,
                          200)
                    << id.toStdString();
            }
        // An entry can be 0, since looking up a group's next version creates it. A hello without a
        // roster counts as 0 too, so that case passes.
        if (const auto roster = answered.rosters.find(group); roster != answered.rosters.end()) {
            Client c;
            ASSERT_TRUE(openAt(c, url, group, kDevA, token)) << name;
            const Json hello = c.json("hello").front();
            // At least, not equal: a put that was stored just before the kill leaves a higher
            // version than the last one answered.
            EXPECT_GE(hello.contains("roster") ? hello["roster"]["ver"].get<qint64>() : 0, roster->second)
                << name;
        }
    }
}

TEST(RelayKilled, TwentyKillsLoseNoAnsweredChangeAndBringNoDeletedGroupBack) {
    QTemporaryDir dir;
    const QStringList args = {"--listen", "127.0.0.1:0", "--data", dir.path()};
    // The fixed seed repeats the sequence of draws, but not the whole run, as the number of
    // changes made before each kill depends on timing.
    QRandomGenerator random(83);
    Answered answered;
    // Numbers both groups and shares, and only grows, so a group whose creation was cut off is not
    // tried again under the same id.
    int made = 0;
    // Must run after expectKept, which accepts either outcome of an unanswered deletion. This
    // finds out which one happened and records it, so that later cycles insist on it.
    const auto settle = [&](const QUrl& url) {
        // A deletion that was not answered but done is a deletion from now on.
        for (const QString& group : answered.deleting)
            if (statusOf(shareHttpBase(url), "GET", "/g/" + group + "/shares", answered.groups[group]) == 410)
                answered.deleted.insert(group);
        // Groups that did not answer 410 are still alive. Once out of this set they must be kept
        // like the others.
        answered.deleting.clear();
        for (const QString& id : answered.removing) {
            const QString& group = answered.shares[id];
            // Completing is used as a probe: 404 means that the share is gone. With any other
            // status it stays in shares and is expected again.
            if (statusOf(shareHttpBase(url), "POST", "/g/" + group + "/shares/" + id + "/complete",
                         answered.groups[group]) == 404) {
                // The group name above is a reference into this map, so it must not be used once
                // the entry is erased.
                answered.shares.erase(id);
                answered.chunks.erase(id);
                answered.removed.insert(id);
            }
        }
        answered.removing.clear();
    };
    std::set<QString> touched; // groups changed in the cycle that a kill ended
    for (int cycle = 0; cycle < 20; ++cycle) {
        RelayProgram relay(args);
        const QUrl url = relay.waitForAddress();
        ASSERT_TRUE(url.isValid()) << "no start after kill " << cycle;
        const QString base = shareHttpBase(url);
        // Only the groups touched in the last cycle are checked, which keeps each cycle short. The
        // check after the loop covers all of them.
        expectKept(url, answered, touched);
        settle(url);
        touched.clear();
        // Stops at the first cycle with a loss, since the model and the relay no longer agree and
        // further failures would say nothing new.
        if (::testing::Test::HasFailure()) return;

        // Changes go on until the kill, which comes at a random moment among them.
        bool killed = false;
        // The delay is 30 to 299 ms. The timer fires while a request or a wait runs the event
        // loop, so the kill can land in the middle of a change. Its references stay valid because
        // the loop below ends only after it has fired.
        QTimer::singleShot(int(random.bounded(30, 300)), [&] {
            relay.kill();
            killed = true;
        });
        // One socket per group, kept for further roster puts. The map lives for one cycle, as the
        // kill ends the connections.
        std::map<QString, std::unique_ptr<Client>> sockets;
        while (!killed) {
            std::vector<QString> live;
            for (const auto& [group, token] : answered.groups)
                if (!answered.deleted.count(group)) live.push_back(group);
            // 2 in 20 a new group, 5 a roster, 1 a group's deletion, 4 a new share, 5 a chunk, 3 a share's
            // deletion.
            const int op = live.empty() ? 0 : int(random.bounded(20));
            const QString group = live.empty() ? QString() : live[random.bounded(quint32(live.size()))];
            const QByteArray token = group.isEmpty() ? QByteArray() : answered.groups[group];
            // Noted before anything is sent, so that a group whose change is cut off by the kill
            // is checked after the restart too.
            if (!group.isEmpty()) touched.insert(group);
            if (op <= 1) {
                const QString fresh = hexId('e', made++);
                // The counter has already moved on here: the first group has number 0 and a token
                // made from 'B'. Letters repeat after 26 groups, which does no harm as each token
                // is tied to its own group.
                const QByteArray freshToken = relayToken(char('A' + made % 26));
                touched.insert(fresh);
                auto c = std::make_unique<Client>();
                // A group that got no answer is left out of the model, so neither its presence nor
                // its absence is checked.
                if (openAt(*c, url, fresh, kDevA, freshToken)) answered.groups[fresh] = freshToken;
                sockets[fresh] = std::move(c);
            } else if (op <= 6) {
                auto& c = sockets[group];
                if (!c) {
                    c = std::make_unique<Client>();
                    if (!openAt(*c, url, group, kDevA, token)) continue;
                }
                // A group without a roster reads as 0, so its first put is version 1.
                const qint64 ver = answered.rosters[group] + 1;
                // Replies of earlier puts stay in the client, so the wait is for a higher total.
                // With two rosters and no error so far, it waits for a third message or the end of
                // the socket.
                const std::size_t seen = c->json("roster").size() + c->json("error").size();
                c->sendJson({{"t", "roster.put"}, {"ver", ver}, {"blob", "AAAA"}});
                waitUntil(
                    [&] { return c->json("roster").size() + c->json("error").size() > seen || c->ended; });
                for (const Json& j : c->json("roster"))
                    answered.rosters[group] = std::max(answered.rosters[group], j["ver"].get<qint64>());
                // An error that names a version counts as well. If version 4 was stored but its
                // answer was lost, the model still says 3 and sends 4 again. An error naming 4
                // brings the model up to date, and the next put is 5.
                for (const Json& j : c->json("error"))
                    if (j.contains("ver"))
                        answered.rosters[group] = std::max(answered.rosters[group], j["ver"].get<qint64>());
                // The reference c is invalid after this. The next put for the group opens a new
                // socket.
                if (c->ended) sockets.erase(group);
            } else if (op == 7) {
                Client c;
                if (!openAt(c, url, group, kDevB, token)) continue;
                c.sendJson({{"t", "group.delete"}});
                c.waitForEnd();
                // Either the bye message or close code 4003 tells the client that the group is
                // deleted. If the socket ended without both, the kill may have come before or
                // after the write, so the outcome stays open.
                if (!c.json("bye").empty() || c.closeCode == 4003)
                    answered.deleted.insert(group);
                else
                    answered.deleting.insert(group);
                sockets.erase(group);
            } else if (op <= 11) {
                const int n = made++;
                // Each letter covers 250 numbers: 7 gives 'a' with 7, and 260 gives 'b' with 10.
                // The ids repeat after 6500, which is why known ones are skipped next.
                const QString fresh = shareId(char('a' + n / 250 % 26), n % 250);
                if (answered.shares.count(fresh) || answered.removed.count(fresh)) continue;
                const int status = statusOf(base, "POST", "/g/" + group + "/shares", token,
                                            createBody(fresh, systemNowMs() + 3'600'000));
                // Without a 201 the share is not recorded, and expectKept tolerates it if it was
                // stored after all.
                if (status == 201) answered.shares[fresh] = group;
            } else {
                std::vector<QString> ids;
                for (const auto& [id, owner] : answered.shares)
                    if (owner == group && !answered.removing.count(id)) ids.push_back(id);
                if (ids.empty()) continue;
                const QString id = ids[random.bounded(quint32(ids.size()))];
                if (op <= 16) {
                    // Each share has a single chunk, so one answered upload is all there is to
                    // record for it.
                    if (answered.chunks.count(id)) continue;
                    // A chunk that was stored but not answered is not recorded, so nothing is
                    // demanded of it later.
                    if (statusOf(base, "PUT", "/g/" + group + "/shares/" + id + "/0/0", token,
                                 bodyOf(randomBytes(1016))) == 200)
                        answered.chunks.insert(id);
                } else if (statusOf(base, "DELETE", "/g/" + group + "/shares/" + id, token) == 200) {
                    answered.shares.erase(id);
                    answered.chunks.erase(id);
                    answered.removed.insert(id);
                } else {
                    // Any status but 200 lands here, including the 0 of a cut request. The share
                    // keeps its entry in shares until settle has asked the relay about it.
                    answered.removing.insert(id);
                }
            }
        }
    }
    RelayProgram relay(args);
    const QUrl url = relay.waitForAddress();
    ASSERT_TRUE(url.isValid());
    // Without a list of groups this goes through all of them, including those that no later cycle
    // touched. Deletions cut off by the last kill are not settled yet, so either outcome still
    // passes.
    expectKept(url, answered);
    ::testing::Test::RecordProperty("groups", int(answered.groups.size()));
    ::testing::Test::RecordProperty("deleted", int(answered.deleted.size()));
    ::testing::Test::RecordProperty("shares", int(answered.shares.size() + answered.removed.size()));
    // Guards against a run that proves nothing: at least one group deletion and one chunk must
    // have been answered for the checks above to have had something to check.
    EXPECT_GT(answered.deleted.size(), 0u);
    EXPECT_GT(answered.chunks.size(), 0u);
}

// --- in-process ----------------------------------------------------------------------------------------

// A relay on a data folder with its web service, shares and the page's endpoints.
struct StoredRelay {
    // Listening starts in the body, when all members exist, so no request can arrive before the
    // web service and the share endpoints are in place. The check is an EXPECT because ASSERT
    // cannot be used in a constructor.
    explicit StoredRelay(const QString& dir) : relay(options(dir)) {
        EXPECT_TRUE(relay.listen()) << relay.errorString().toStdString();
        base = shareHttpBase(relay.url());
    }
    static RelayServer::Options options(const QString& dir) {
        RelayServer::Options o;
        o.dataDir = dir;
        return o;
    }
    // The order of these members matters: each is built from those above it, and destruction runs
    // the other way, so nothing outlives what it refers to.
    RelayServer relay;
    RelayWeb web{relay};
    RelayShares shares{web};
    RelayRecipients recipients{web, shares};
    QString base;
};

TEST(RelayStore, ADeletedGroupsLinksAnswer404AtOnceAndItsChunksGo) {
    QTemporaryDir dir;
    StoredRelay r(dir.path());
    const QByteArray token = relayToken('a');
    const QByteArray sealed = randomBytes(1016, 3);
    const std::int64_t expires = systemNowMs() + 3'600'000;
    for (char seed : {'1', '2'})
        ASSERT_EQ(uploadShare(
                      r.base, kGroup, token, shareId(seed), expires, 1, [&](int) { return sealed; }, 1016),
                  201);
    // Another group's share stays.
    ASSERT_EQ(
        uploadShare(
            r.base, hexId('b'), relayToken('b'), shareId('3'), expires, 1, [&](int) { return sealed; }, 1016),
        201);
    // Shows that the link works before the deletion, so the 404 afterwards can only come from it.
    EXPECT_EQ(request(r.base, "GET", "/s/" + shareId('1') + "/meta", {}).status, 200);
    Client a, b;
    ASSERT_TRUE(a.openGroup(r.relay, kGroup, kDevA, token));
    ASSERT_TRUE(b.openGroup(r.relay, kGroup, kDevB, token));
    a.sendJson({{"t", "group.delete"}});
    // The second device is waited for, not the sender: once it is told with 4003, the relay has
    // acted on the deletion, and the links must fail from that moment without further waiting.
    ASSERT_TRUE(b.waitForEnd());
    EXPECT_EQ(b.closeCode, 4003);
    for (char seed : {'1', '2'}) {
        EXPECT_EQ(request(r.base, "GET", "/s/" + shareId(seed) + "/meta", {}).status, 404);
        EXPECT_EQ(request(r.base, "GET", "/s/" + shareId(seed) + "/0/0", {}).status, 404);
    }
    // Members of the group get 410, while visitors of its links get 404 as for a share that never
    // was.
    EXPECT_EQ(request(r.base, "GET", "/g/" + kGroup + "/shares", token).status, 410);
    // The files may go a little later than the links, so the folder is polled.
    EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(dir.filePath("shares/" + kGroup)); }));
    EXPECT_EQ(request(r.base, "GET", "/s/" + shareId('3') + "/0/0", {}).body, sealed);
    // The total must equal the charge of the one share left. If the deleted shares were still
    // counted, the sum would be too high and would use up room for new ones.
    EXPECT_EQ(r.shares.store().storedBytes(), r.shares.store().find(shareId('3'))->charge());
}

TEST(RelayStore, AChangeThatCannotBeStoredIsNotAnsweredAndChangesNothing) {
    QTemporaryDir dir;
    StoredRelay r(dir.path());
    const QByteArray token = relayToken('a');
    const std::int64_t expires = systemNowMs() + 3'600'000;
    const QString path = "/g/" + kGroup + "/shares";
    Client a;
    ASSERT_TRUE(a.openGroup(r.relay, kGroup, kDevA, token));
    a.sendJson({{"t", "roster.put"}, {"ver", 1}, {"blob", "AAAA"}});
    ASSERT_TRUE(a.waitForJson("roster"));
    ASSERT_EQ(request(r.base, "POST", path, token, createBody(shareId('1'), expires)).status, 201);
    // Any existing file will do as the installer, here the test program itself. With it in place,
    // the 507 for the install code below comes from the failed write.
    r.web.settings().installerFile = QCoreApplication::applicationFilePath();
    // From here each write to the store fails while reads go on, which gives the effect of a full
    // disk without needing a mount.
    r.relay.store().setFailWrites(true);

    // The web service: 507 for every change, nothing kept.
    EXPECT_EQ(request(r.base, "POST", path, token, createBody(shareId('2'), expires)).status, 507);
    EXPECT_EQ(
        request(r.base, "PUT", path + "/" + shareId('1') + "/0/0", token, bodyOf(randomBytes(1016))).status,
        507);
    // The refused chunk must not be known to the share store, or the share could be completed
    // without it.
    EXPECT_FALSE(r.shares.store().chunkSize(shareId('1'), 0, 0));
    EXPECT_EQ(request(r.base, "DELETE", path + "/" + shareId('1'), token).status, 507);
    EXPECT_EQ(request(r.base, "POST", "/g/" + kGroup + "/install-code", token).status, 507);
    // The code must not stay in memory either, since nobody was told of it.
    EXPECT_TRUE(r.web.installCodes(kGroup).empty());
    // A request for an unknown group would bind it to the token first, so this tests the binding
    // through the web service as the sockets below do.
    EXPECT_EQ(request(r.base, "POST", "/g/" + hexId('c') + "/shares", relayToken('c'),
                      createBody(shareId('3'), expires))
                  .status,
              507);
    // The group socket: a new group or device is refused, and a change closes the sender's socket
    // unanswered (each case on a socket of its own).
    Client newGroup, newDevice;
    EXPECT_FALSE(newGroup.openGroup(r.relay, hexId('d'), kDevA, relayToken('d')));
    EXPECT_FALSE(newDevice.openGroup(r.relay, kGroup, kDevB, token));
    const Json changes[] = {{{"t", "roster.put"}, {"ver", 2}, {"blob", "BBBB"}},
                            {{"t", "push.register"}, {"token", "push"}},
                            {{"t", "group.delete"}}};
    for (const Json& change : changes) {
        Client c;
        // The device is already known, so opening needs no write and succeeds. What then closes
        // the socket is the change alone.
        ASSERT_TRUE(c.openGroup(r.relay, kGroup, kDevA, token)) << change.dump();
        c.sendJson(change);
        EXPECT_TRUE(c.waitForEnd()) << change.dump();
        EXPECT_EQ(c.closeCode, 1011) << change.dump();
        EXPECT_TRUE(c.json("roster").empty() && c.json("bye").empty()) << change.dump();
    }

    // With writes working again, the state in memory is compared with what was stored before the
    // failures. A change applied before its write failed would show here.
    r.relay.store().setFailWrites(false);
    EXPECT_EQ(r.relay.roster(kGroup), std::optional(std::pair<qint64, QString>(1, "AAAA")));
    EXPECT_FALSE(r.relay.isDeleted(kGroup));
    EXPECT_TRUE(r.relay.pushDevices(kGroup).isEmpty());
    EXPECT_EQ(r.relay.knownDevices(kGroup), QStringList({kDevA}));
    EXPECT_TRUE(r.relay.knownDevices(hexId('c')).isEmpty());
    ASSERT_EQ(r.shares.shares(kGroup).size(), 1u);
    // No chunk bytes may be charged: what is stored for the share is just its fixed overhead.
    EXPECT_EQ(r.shares.shares(kGroup)[0].stored, r.shares.shares(kGroup)[0].diskOverhead());
    // The id refused before is free: a leftover of the first attempt would make this creation
    // fail.
    EXPECT_EQ(request(r.base, "POST", path, token, createBody(shareId('2'), expires)).status, 201);
}

TEST(RelayStore, TheFirstStartImportsTheEarlierFilesOnceAndKeepsThemAside) {
    QTemporaryDir dir;
    // The earlier files hold the SHA-256 of a token in hex, not the token, so the test has to
    // write the same form.
    const QByteArray hashA = QCryptographicHash::hash(relayToken('a'), QCryptographicHash::Sha256).toHex();
    const QByteArray hashB = QCryptographicHash::hash(relayToken('b'), QCryptographicHash::Sha256).toHex();
    {
        // The block closes both files before the relay starts, so their contents have left the
        // buffers.
        QFile groups(dir.filePath("groups.json"));
        ASSERT_TRUE(groups.open(QIODevice::WriteOnly));
        groups.write(R"({"groups":{")" + kGroup.toLatin1() + R"(":{"token":")" + hashA +
                     R"(","deleted":false,"roster":{"ver":4,"blob":"Um9zdGVy"},"push":{")" +
                     kDevA.toLatin1() + R"(":"push-a"},"devices":[")" + kDevA.toLatin1() + R"("]}}})");
        // The journal has one JSON record per line. The second one breaks off inside a key and has
        // no line end.
        QFile journal(dir.filePath("groups.journal"));
        ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
        // A deleted group, then a change cut short by a kill (never answered).
        journal.write(R"({"g":")" + hexId('b').toLatin1() + R"(","s":{"token":")" + hashB +
                      R"(","deleted":true,"push":{},"devices":[]}})" + "\n" + R"({"g":")" +
                      hexId('c').toLatin1() + R"(","s":{"tok)");
    }
    const QString id = shareId('s');
    const QString folder = dir.filePath("shares/" + kGroup + "/" + id);
    const QByteArray sealed = randomBytes(1016, 5);
    const std::int64_t expires = systemNowMs() + 3'600'000;
    {
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile record(folder + "/share.json");
        ASSERT_TRUE(record.open(QIODevice::WriteOnly));
        record.write(QByteArray::fromStdString(Json{
            {"group", ss(kGroup)},
            {"id", ss(id)},
            {"created", 5},
            {"expires", expires},
            {"chunks", {1}},
            {"size", 1016},
            {"meta", "bWV0YQ=="},
            {"own", QByteArray(60, 'o').toBase64().toStdString()},
            {"state", "ready"},
            {"opens", 3},
            {"seq", 0}}.dump()));
        QFile chunk(folder + "/0.0");
        ASSERT_TRUE(chunk.open(QIODevice::WriteOnly));
        chunk.write(sealed);
    }
    // The first round imports the files, the second finds only the database. Both must show the
    // same state, apart from the count of opens.
    for (int start = 0; start < 2; ++start) {
        StoredRelay r(dir.path());
        EXPECT_EQ(r.relay.roster(kGroup), std::optional(std::pair<qint64, QString>(4, "Um9zdGVy")));
        EXPECT_EQ(r.relay.pushToken(kGroup, kDevA), std::optional<QString>("push-a"));
        EXPECT_EQ(r.relay.knownDevices(kGroup), QStringList({kDevA}));
        EXPECT_TRUE(r.relay.isDeleted(hexId('b')));
        // The broken last line is dropped without stopping the import of the records before it.
        EXPECT_TRUE(r.relay.knownDevices(hexId('c')).isEmpty());
        // A wrong token must be refused. If the imported group had lost its hash, this connection
        // could bind it anew.
        EXPECT_EQ(rawUpgrade(r.relay, groupTarget("", kGroup, kDevA),
                             {{"Authorization", "Bearer " + relayToken('x')}})
                      .status,
                  401);
        const RelayResponse meta = request(r.base, "GET", "/s/" + id + "/meta", {});
        ASSERT_EQ(meta.status, 200);
        EXPECT_EQ((*meta.json())["meta"], "bWV0YQ==");
        EXPECT_EQ(request(r.base, "GET", "/s/" + id + "/0/0", {}).body, sealed);
        const RelayResponse listed = request(r.base, "GET", "/g/" + kGroup + "/shares", relayToken('a'));
        ASSERT_EQ(listed.status, 200);
        // The record starts at 3 and each round adds one visit, so the list shows 4 and then 5. A
        // second import would set the count back to 3 and show 4 again.
        EXPECT_EQ((*listed.json())[0]["opens"], 4 + start);
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).filter(".imported"),
              QStringList({"groups.journal.imported", "groups.json.imported"}));
    // Only the record is renamed. The chunk stays where it was and is served from there, so the
    // import copies no share data.
    EXPECT_EQ(filesUnder(folder), QStringList({"0.0", "share.json.imported"}));
}

// A database of the relay before push tokens had their own table keeps every token: moved once, at
// the first start, and charged to nobody.
TEST(RelayStore, PushTokensOfAnEarlierDatabaseAreKept) {
    QTemporaryDir dir;
    {
        // The current store creates the database, which is then turned back to the older form: the
        // token goes into the device's row and the schema version is set to 1, so the next open
        // has to migrate it.
        RelayStore store(dir.path());
        ASSERT_TRUE(store.isOpen());
        ASSERT_TRUE(store.createGroup(kGroup, "hash", kDevA));
        ASSERT_TRUE(store.addDevice(kGroup, kDevB));
        // As the earlier relay kept them: in the device's row.
        ASSERT_TRUE(store.write([&] {
            // Both statements run within one write and the result is true only if both succeed, so
            // the test cannot go on with a half-converted database.
            return store.query("UPDATE group_devices SET push_token = 'earlier' WHERE grp = ? AND device = ?")
                       .bind(kGroup)
                       .bind(kDevB)
                       .run() &&
                   store.query("PRAGMA user_version=1").run();
        }));
    }
    // The first open moves the token, the second must leave it as it is and not lose or double it.
    for (int start = 0; start < 2; ++start) {
        RelayStore store(dir.path());
        ASSERT_TRUE(store.isOpen()) << store.errorString().toStdString();
        EXPECT_EQ(store.pushDevices(kGroup), QStringList({kDevB}));
        EXPECT_EQ(store.pushToken(kGroup, kDevB), QStringLiteral("earlier"));
        EXPECT_EQ(store.devices(kGroup), QStringList({kDevA, kDevB}));
        ASSERT_TRUE(store.setPushToken(kGroup, kDevA, QStringLiteral("new"), QStringLiteral("192.0.2.1")));
        // Only the new token is charged to the address it came from: "new" has 3 bytes. The moved
        // token, 7 bytes long, has no known origin and must not appear here.
        EXPECT_EQ(store.storedBytes(QStringLiteral("192.0.2.1")), 3);
        // Removing the token gives its bytes back. It also restores the state that the second
        // round expects at its start, where only the other device has a token.
        ASSERT_TRUE(store.setPushToken(kGroup, kDevA, std::nullopt));
        EXPECT_EQ(store.storedBytes(QStringLiteral("192.0.2.1")), 0);
    }
}

} // namespace
} // namespace zuvo::relay::test
