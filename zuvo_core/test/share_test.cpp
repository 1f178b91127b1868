// The share client and its upload against the in-process relay's share endpoints: what the service
// stores opens with nothing but the link, completion and its missing chunks, cancelling, failures and
// what they leave on the service, listing and the e-mail request.

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include "tools/relay/relay_server.h"
#include "tools/relay/relay_share.h"
#include "tools/relay/relay_web.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/node.h"
#include "zuvo_core/src/share.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace zuvo;
using namespace std::chrono_literals;
using relay::RelayServer;
using relay::RelayShares;
using relay::RelayWeb;
using relay::StoredShare;
using relay::WebResponse;
using Json = nlohmann::ordered_json;

namespace {

// Runs ShareClient against a relay in the same process and judges each upload by its result and
// progress, the requests the relay logged and what its share store kept. create() returns an
// upload with its identifier before anything is sent, so a test can cancel it or force a reply for
// its path first; the work advances once finish() or a wait runs the event loop. Request counts
// build up until clearRequests(), which is why tests with several uploads clear the log between
// them. LinkOpener decrypts the stored data without ShareKeys, so a change of format on the client
// side shows up here.
constexpr std::int64_t kChunk = 4'194'304;

// A reply with a status and no body; `silent`: never answered.
WebResponse bare(int status, bool silent = false) {
    WebResponse r;
    r.status = status;
    r.silent = silent;
    return r;
}

// Opens what the service stored with only the link text, the way a browser page would: the identifier
// and the secret come from the link; keys, nonces and associated data are built here from their
// definitions.
struct LinkOpener {
    QByteArray id, secret, manifestKey, dataKey;

    explicit LinkOpener(const QString& link) {
        // For ".../s/ID#SECRET" the identifier lies between "/s/" and "#", and the secret is all
        // that follows. Browsers do not send the part after "#" to a server.
        const qsizetype s = link.indexOf(QStringLiteral("/s/"));
        const qsizetype hash = link.indexOf(QLatin1Char('#'));
        // QByteArray::fromBase64 skips invalid characters by default, so a malformed link shows up
        // later as data that does not open.
        const auto decode = [](const QString& text) {
            return QByteArray::fromBase64(text.toLatin1(),
                                          QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        };
        id = decode(link.mid(s + 3, hash - s - 3));
        secret = decode(link.mid(hash + 1));
        // Both keys come from the secret alone; the identifier enters only through the associated
        // data.
        manifestKey = hkdfSha256(secret, "tamz/pelko/r9", "meta", 32);
        dataKey = hkdfSha256(secret, "tamz/pelko/r9", "data", 32);
    }

    // The stored text is ordinary base64, not the URL alphabet of the link. Once decoded, the
    // first 12 bytes are the nonce and the rest is ciphertext with its tag. Data that does not
    // authenticate gives nullopt, whereas authenticated text that is not JSON throws.
    std::optional<Json> manifest(const QString& metaBase64) const {
        const QByteArray sealed = QByteArray::fromBase64(metaBase64.toLatin1());
        const auto plain =
            aesGcmOpen(manifestKey, sealed.left(12), QByteArray("zuvo/share/meta") + id, sealed.mid(12));
        if (!plain) return std::nullopt;
        return Json::parse(plain->toStdString());
    }

    // Nothing but the ciphertext and tag is stored for a chunk, so the caller must supply the
    // position and last flag it was sealed with.
    std::optional<QByteArray> chunk(const QByteArray& sealed, quint32 file, quint32 chunk, bool last) const {
        QByteArray nonce(12, '\0'), aad = QByteArray("zuvo/share/data") + id;
        // For file 2, chunk 1 the nonce is 00000002 00000001 00000000. Its first eight bytes are
        // repeated in the associated data, followed by the flag byte.
        qToBigEndian(file, nonce.data());
        qToBigEndian(chunk, nonce.data() + 4);
        aad.append(nonce.left(8));
        aad.append(char(last ? 1 : 0));
        return aesGcmOpen(dataKey, nonce, aad, sealed);
    }
};

class ShareTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(relay.listen());
        // Four delays allow five attempts in all, a number the busy-service test counts. They are
        // kept at 5 ms so that retries cost almost no time.
        timing.shareRetryDelays = {5ms, 5ms, 5ms, 5ms};
        timing.shareTimeout = 10s;
        timing.shareQuietDeleteTimeout = 5s;
        // Built after the timing is filled in; a test that changes the timing afterwards builds
        // its client again.
        client = ShareClient::forKeys(keys, relay.url(), timing);
    }

    // Writes a real file into the temporary directory and describes it for upload. Using a name
    // again truncates the file and writes it anew, so tests may call this repeatedly.
    OutgoingFile file(const QString& name, std::int64_t size, std::optional<QString> folder = std::nullopt) {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        QByteArray bytes(size, Qt::Uninitialized);
        // The content is reproducible and depends on the length of the name: "one.bin" has 7
        // characters, so its bytes start 7, 14, 21 and wrap at 256.
        for (qsizetype i = 0; i < size; ++i)
            bytes[i] = char((i * 7 + name.size()) & 0xff);
        f.write(bytes);
        f.close();
        return OutgoingFile::fromPath(path, {.folder = folder});
    }

    // Sizes on both sides of the chunk limit. The empty file still takes one chunk, a file of
    // exactly kChunk takes one, and one byte more takes two, the second holding a single byte.
    // That makes 4 chunks and 2 * kChunk + 1 plain bytes, the totals used by the tests below.
    std::vector<OutgoingFile> threeFiles() {
        return {file(QStringLiteral("empty.txt"), 0),
                file(QStringLiteral("one.bin"), kChunk, QStringLiteral("a/b")),
                file(QStringLiteral("two.bin"), kChunk + 1)};
    }

    // Runs the event loop until the upload ends and fills exactly one half of the pair. Only
    // ShareError is caught; any other exception fails the calling test.
    std::pair<std::optional<Share>, std::optional<ShareError>>
    finish(const std::shared_ptr<ShareUpload>& upload) {
        try {
            return {test::run(upload->result()), std::nullopt};
        } catch (const ShareError& e) {
            return {std::nullopt, e};
        }
    }

    // The same idea for a plain task: the result is dropped and nullopt means that it succeeded.
    template <typename T> std::optional<ShareError> failure(QCoro::Task<T> task) {
        try {
            test::run(std::move(task));
        } catch (const ShareError& e) {
            return e;
        }
        return std::nullopt;
    }

    // Counts logged requests by method and end of path, retries included. The default pathEnd is
    // empty, which each path ends with, so only the method then decides.
    int count(const QByteArray& method, const QString& pathEnd = QString()) const {
        int n = 0;
        for (const auto& e : web.requests())
            n += e.method == method && e.path.endsWith(pathEnd) ? 1 : 0;
        return n;
    }

    // Creating and listing both use this path, so a reply forced on it answers whichever of the
    // two comes next.
    QString sharesPath() const { return QStringLiteral("/g/") + keys.groupId() + QStringLiteral("/shares"); }

    QTemporaryDir dir;
    // The order of these members matters: web is built on relay and stored on web, and destruction
    // runs in reverse, so the client goes before the relay it talks to.
    RelayServer relay;
    RelayWeb web{relay};
    RelayShares stored{web};
    GroupKeys keys = GroupKeys::derive(QByteArray(32, 'k'));
    WebTiming timing;
    std::shared_ptr<ShareClient> client;
};

TEST_F(ShareTest, WhatTheServiceStoresOpensWithTheLinkAlone) {
    web.delayAnswers("PUT", 150ms); // keeps chunk uploads open long enough to overlap
    auto upload = client->create(threeFiles(), std::chrono::hours(24), QStringLiteral("Ana"),
                                 QStringLiteral("for you"));
    EXPECT_EQ(upload->id().size(), 22);
    // Progress counts plain bytes, without the tags, and the total is known before the first
    // request.
    EXPECT_EQ(upload->progress(), (ShareProgress{0, 2 * kChunk + 1, ShareUploadState::creating}));
    std::vector<ShareProgress> seen;
    // Subscribed before the event loop runs, so the first event seen is the move to uploading;
    // creating was only the starting value.
    auto sub = upload->progressStream().listen([&](const ShareProgress& p) { seen.push_back(p); });

    auto [share, error] = finish(upload);
    ASSERT_TRUE(share) << error->what();
    // The closing progress events may arrive after the result, so wait for the stream to close
    // before looking at the last one.
    ASSERT_TRUE(test::waitUntil([&] {
        return upload->progressStream().isClosed() && !seen.empty() &&
               seen.back().state == ShareUploadState::done;
    }));
    EXPECT_EQ(seen.back(), (ShareProgress{2 * kChunk + 1, 2 * kChunk + 1, ShareUploadState::done}));
    EXPECT_EQ(seen.front().state, ShareUploadState::uploading);
    // At most three chunks are in flight at once. The lower bound shows that the relay did
    // register open uploads.
    EXPECT_LE(web.peakOpen("PUT"), 3);
    EXPECT_GE(web.peakOpen("PUT"), 1);
    // One for the empty file, one for one.bin and two for two.bin, with no retries.
    EXPECT_EQ(count("PUT"), 4);
    EXPECT_EQ(count("DELETE"), 0);

    EXPECT_EQ(share->id, upload->id());
    EXPECT_EQ(share->state, ShareState::ready);
    EXPECT_EQ(share->totalBytes(), 2 * kChunk + 1);
    EXPECT_TRUE(share->url.startsWith(shareHttpBase(relay.url()) + QStringLiteral("/s/") + share->id +
                                      QLatin1Char('#')));

    const std::optional<StoredShare> s = stored.share(keys.groupId(), share->id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->chunks, (std::vector<std::int64_t>{1, 1, 2}));
    // The store counts sealed bytes: four chunks with a 16-byte tag each add 64.
    EXPECT_EQ(s->size, 2 * kChunk + 1 + 64);
    EXPECT_EQ(s->state, QStringLiteral("ready"));

    const LinkOpener opener(share->url);
    const auto manifest = opener.manifest(s->meta);
    ASSERT_TRUE(manifest);
    EXPECT_EQ((*manifest)["v"], 1);
    EXPECT_EQ((*manifest)["from"], "Ana");
    EXPECT_EQ((*manifest)["note"], "for you");
    EXPECT_EQ((*manifest)["chunk"], kChunk);
    // ordered_json keeps insertion order, so this comparison fixes the order of the fields too. A
    // path appears only for the file that was given a folder.
    EXPECT_EQ((*manifest)["files"].dump(),
              R"([{"name":"empty.txt","size":0,"mime":"text/plain"},)"
              R"({"name":"one.bin","size":4194304,"mime":"application/octet-stream","path":"a/b"},)"
              R"({"name":"two.bin","size":4194305,"mime":"application/octet-stream"}])");
    // The owner blob lets the group recover the secret without the link, which is how list() can
    // rebuild the same URL further down.
    const auto ownSecret = openOwnerBlob(deriveShareOwnerKey(keys.secret()), opener.id,
                                         QByteArray::fromBase64(s->own.toLatin1()));
    EXPECT_EQ(ownSecret, opener.secret);

    const char* names[] = {"empty.txt", "one.bin", "two.bin"};
    for (int f = 0; f < 3; ++f) {
        QFile original(dir.filePath(QString::fromLatin1(names[f])));
        ASSERT_TRUE(original.open(QIODevice::ReadOnly));
        QByteArray joined;
        const int chunks = int(s->chunks[std::size_t(f)]);
        for (int c = 0; c < chunks; ++c) {
            // A chunk missing from the store becomes an empty array, which does not open, so the
            // assertion below names its file and chunk.
            const QByteArray sealed = stored.store().readChunk(s->id, f, c).value_or(QByteArray());
            const auto plain = opener.chunk(sealed, quint32(f), quint32(c), c == chunks - 1);
            ASSERT_TRUE(plain) << f << "/" << c;
            // Opening with the flag inverted must fail, or a shortened file could pass as
            // complete.
            EXPECT_FALSE(opener.chunk(sealed, quint32(f), quint32(c), c != chunks - 1))
                << "wrong last flag opens";
            joined += *plain;
        }
        EXPECT_EQ(joined, original.readAll()) << names[f];
    }
    EXPECT_EQ(stored.store().chunkSize(s->id, 0, 0), 16); // the empty file: its tag alone

    // The group lists it back; deleting it twice gives true, then false.
    const auto listed = test::run(client->list());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].url, share->url);
    EXPECT_EQ(listed[0].files, share->files);
    EXPECT_EQ(listed[0].created.toMSecsSinceEpoch(), s->created); // the service's own time wins
    EXPECT_TRUE(test::run(client->deleteShare(share->id)));
    EXPECT_FALSE(test::run(client->deleteShare(share->id)));
    // A malformed identifier is an argument error, unlike a well-formed one that is already gone,
    // which gives false.
    EXPECT_THROW(test::run(client->deleteShare(QStringLiteral("not-an-id"))), ArgumentError);
}

TEST_F(ShareTest, MissingChunksAreSentOnceMore) {
    // One missing chunk: only it is sent again, and the share completes.
    auto upload = client->create(threeFiles(), std::chrono::hours(1), QString(), QString());
    // Each entry is a pair of file and chunk, so [2,1] is the last byte of two.bin. It is listed
    // twice to show that a repeated entry is sent once. The forced reply is used up by the first
    // completion, and the second reaches the relay itself.
    web.forceResponse(sharesPath() + QLatin1Char('/') + upload->id() + QStringLiteral("/complete"),
                      WebResponse::json(409, Json{{"missing", Json::parse("[[2,1],[2,1]]")}}));
    auto [share, error] = finish(upload);
    ASSERT_TRUE(share) << error->what();
    // Once in the full pass and once more after the 409, which makes 4 + 1 = 5 uploads in total.
    EXPECT_EQ(count("PUT", QStringLiteral("/2/1")), 2);
    EXPECT_EQ(count("PUT"), 5);
    EXPECT_EQ(count("POST", QStringLiteral("/complete")), 2);
    // The chunk sent again is not counted twice.
    EXPECT_EQ(upload->progress().sent, 2 * kChunk + 1);

    // Still missing after the second completion: "incomplete", and the share is deleted.
    web.clearRequests();
    upload = client->create(threeFiles(), std::chrono::hours(1), QString(), QString());
    // The trailing 2 makes both completions answer 409. There is one round of sending again, so
    // the second 409 ends the upload.
    web.forceResponse(sharesPath() + QLatin1Char('/') + upload->id() + QStringLiteral("/complete"),
                      WebResponse::json(409, Json{{"missing", Json::parse("[[2,1]]")}}), 2);
    auto [none, incomplete] = finish(upload);
    ASSERT_TRUE(incomplete);
    EXPECT_STREQ(incomplete->what(), "ShareError(incomplete, HTTP 409: 1 chunk(s) still missing)");
    EXPECT_EQ(upload->progress().state, ShareUploadState::failed);
    EXPECT_EQ(count("DELETE"), 1);
    EXPECT_FALSE(stored.share(keys.groupId(), upload->id()));

    // Replies that do not name missing chunks properly.
    const struct {
        const char* body;
        const char* error;
    } cases[] = {
        {R"({"missing":[[2]]})", "ShareError(bad_response, HTTP 409: bad missing entry [2])"},
        {R"({"missing":[[3,0]]})", "ShareError(bad_response, HTTP 409: bad missing entry [3,0])"},
        {R"({"missing":[[2,2]]})", "ShareError(bad_response, HTTP 409: bad missing entry [2,2])"},
        {R"({"missing":[[0,"0"]]})", "ShareError(bad_response, HTTP 409: bad missing entry [0,\"0\"])"},
        {R"({"missing":[]})", "ShareError(conflict, HTTP 409)"},
    };
    for (const auto& c : cases) {
        web.clearRequests();
        upload = client->create(threeFiles(), std::chrono::hours(1), QString(), QString());
        WebResponse reply;
        reply.status = 409;
        reply.body = c.body;
        web.forceResponse(sharesPath() + QLatin1Char('/') + upload->id() + QStringLiteral("/complete"),
                          reply);
        auto [x, bad] = finish(upload);
        ASSERT_TRUE(bad) << c.body;
        EXPECT_STREQ(bad->what(), c.error);
        // The share was already created when the reply turned out unusable, so it still has to be
        // removed.
        EXPECT_EQ(count("DELETE"), 1) << c.body;
    }
}

TEST_F(ShareTest, CancelBeforeTheCreateSendsNothingAndMidUploadDeletes) {
    auto upload = client->create(threeFiles(), std::chrono::hours(1), QString(), QString());
    // The event loop has not run since create(), so the create request is still unsent and there
    // is nothing to delete.
    upload->cancel();
    EXPECT_TRUE(upload->cancelled());
    auto [none, cancelled] = finish(upload);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->code(), QStringLiteral("cancelled"));
    EXPECT_EQ(upload->progress().state, ShareUploadState::cancelled);
    // Lets any request still queued go out, so that an empty log really means nothing was sent.
    test::drainEvents();
    EXPECT_TRUE(web.requests().empty());

    // Holds the answers back long enough for cancel() to arrive while a chunk is open. By then the
    // share exists on the relay, so cancelling must also delete it.
    web.delayAnswers("PUT", 2s);
    upload = client->create(threeFiles(), std::chrono::hours(1), QString(), QString());
    ASSERT_TRUE(test::waitUntil([&] { return web.openRequests("PUT") > 0; }));
    upload->cancel();
    auto [none2, midway] = finish(upload);
    ASSERT_TRUE(midway);
    EXPECT_EQ(midway->code(), QStringLiteral("cancelled"));
    EXPECT_EQ(count("DELETE"), 1);
    EXPECT_FALSE(stored.share(keys.groupId(), upload->id()));
    upload->cancel(); // after the end: nothing changes
    EXPECT_EQ(upload->progress().state, ShareUploadState::cancelled);
}

TEST_F(ShareTest, AChunkThatChangedIsNeverSealedAgain) {
    auto files = threeFiles();
    auto upload = client->create(files, std::chrono::hours(1), QString(), QString());
    // Reports the single chunk of one.bin as missing. Its nonce depends only on its position, and
    // sealing different bytes under the same key and nonce would break AES-GCM, so a changed chunk
    // must end the upload instead of being sent.
    web.forceResponse(sharesPath() + QLatin1Char('/') + upload->id() + QStringLiteral("/complete"),
                      WebResponse::json(409, Json{{"missing", Json::parse("[[1,0]]")}}));
    // The file changes (same size) after the full pass, before the missing chunk is read again.
    auto changed = QObject::connect(&web, &RelayWeb::requested, [&](const relay::WebLogEntry& e) {
        if (!e.path.endsWith(QStringLiteral("/complete"))) return;
        QFile f(dir.filePath(QStringLiteral("one.bin")));
        // ReadWrite does not truncate, so the text replaces only the first seven bytes and the
        // size stays the same. A check of the size alone would not notice the change.
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.write("changed");
    });
    auto [none, io] = finish(upload);
    // The handler would otherwise stay active for the second upload of this test.
    QObject::disconnect(changed);
    ASSERT_TRUE(io);
    EXPECT_EQ(io->code(), QStringLiteral("io"));
    EXPECT_TRUE(io->message()->startsWith(QStringLiteral("file one.bin: "))) << io->what();
    // Only the upload of the first pass; the changed content did not leave the client.
    EXPECT_EQ(count("PUT", QStringLiteral("/1/0")), 1);
    EXPECT_EQ(count("DELETE"), 1);

    // A file shorter than its size.
    web.clearRequests();
    const QString path = dir.filePath(QStringLiteral("short.bin"));
    file(QStringLiteral("short.bin"), 5);
    // Declares 10 bytes for a file that holds 5, so the stream ends early while the first chunk is
    // being read.
    OutgoingFile shorter(
        {.name = QStringLiteral("short.bin"), .size = 10, .mime = QStringLiteral("a/b"), .open = [path] {
             return openFileStream(path);
         }});
    upload = client->create({shorter}, std::chrono::hours(1), QString(), QString());
    auto [none2, io2] = finish(upload);
    ASSERT_TRUE(io2);
    EXPECT_STREQ(io2->what(), "ShareError(io: file short.bin: stream ended at 5 of 10 bytes)");
    EXPECT_EQ(count("DELETE"), 1);
}

TEST_F(ShareTest, CreateRepliesDecideWhatIsDeleted) {
    // After 507, 413 or 400 the relay has refused the share and there is nothing to remove. After
    // a 5xx reply such as 503 or 500, or after silence, the share may exist all the same, so one
    // DELETE is sent to be sure. 507 is the exception among the 5xx codes because it is a clear
    // refusal.
    const struct {
        WebResponse reply;
        const char* code;
        int deletes;
    } cases[] = {
        {WebResponse::json(507, Json::object()), "quota", 0},
        {WebResponse::json(413, Json::object()), "too_large", 0},
        {WebResponse::json(400, Json::object()), "bad_request", 0},
        {WebResponse::json(503, Json::object()), "server", 1},
        {WebResponse::code(500, "group_deleted"), "group_deleted", 1},
        {bare(200, true), "network", 1},
    };
    // The silent case has to wait out the whole timeout, so the 10 s from SetUp are cut to half a
    // second.
    timing.shareTimeout = 500ms;
    client = ShareClient::forKeys(keys, relay.url(), timing);
    for (const auto& c : cases) {
        web.clearRequests();
        // A single forced reply is enough because create is not repeated: a second attempt would
        // reach the relay and succeed.
        web.forceResponse(sharesPath(), c.reply);
        auto upload = client->create(threeFiles(), std::chrono::hours(1), QString(), QString());
        auto [none, error] = finish(upload);
        ASSERT_TRUE(error) << c.code;
        EXPECT_EQ(error->code(), QLatin1String(c.code));
        EXPECT_EQ(count("DELETE"), c.deletes) << c.code;
        EXPECT_EQ(count("PUT"), 0) << c.code;
    }

    // A 200 without a body keeps the requested expiry.
    web.forceResponse(sharesPath(), bare(200));
    ManualClock clock;
    client = ShareClient::forKeys(keys, relay.url(), timing, clock.clock());
    auto upload = client->create(threeFiles(), std::chrono::hours(5), QString(), QString());
    auto [none, error] = finish(upload); // the relay never heard of the share: chunks answer 404
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), QStringLiteral("not_found"));
}

TEST_F(ShareTest, CreateChecksItsArguments) {
    // Returns "accepted" or the text of the ArgumentError. An accepted upload is cancelled at once
    // and run to its end, so it sends nothing and the check for an empty log at the end of the
    // test holds.
    const auto message = [&](std::vector<OutgoingFile> files, const QString& note,
                             Millis expires = std::chrono::hours(1)) -> QString {
        try {
            auto upload = client->create(std::move(files), expires, QString(), note);
            upload->cancel();
            finish(upload);
            return QStringLiteral("accepted");
        } catch (const ArgumentError& e) {
            return e.message();
        }
    };
    const OutgoingFile one = file(QStringLiteral("x.txt"), 3);
    // The opener returns a null stream, which does no harm because the upload is cancelled before
    // a file is read.
    const auto inFolder = [&](const QString& folder) {
        return OutgoingFile({.name = QStringLiteral("x.txt"),
                             .size = 3,
                             .open = [] { return ByteStreamPtr(); },
                             .folder = folder});
    };
    // This character takes two UTF-16 units, so 2000 of them make a QString of size 4000. That it
    // is accepted shows the limit counts code points, not QString::size().
    const QString emoji = QStringLiteral("\U0001F600");
    QStringList sixteen, seventeen;
    for (int i = 0; i < 16; ++i)
        sixteen << QStringLiteral("d");
    seventeen = sixteen;
    seventeen << QStringLiteral("d");

    EXPECT_EQ(message({}, QString()), QStringLiteral("1 to 500 files"));
    EXPECT_EQ(message(std::vector<OutgoingFile>(501, one), QString()), QStringLiteral("1 to 500 files"));
    EXPECT_EQ(message({one}, emoji.repeated(2000)), QStringLiteral("accepted"));
    EXPECT_EQ(message({one}, emoji.repeated(2001)), QStringLiteral("note is longer than 2000 characters"));
    EXPECT_EQ(message({one}, QString(), Millis(0)),
              QStringLiteral("Invalid argument (expires): must be longer than zero: 0 ms"));
    EXPECT_EQ(message({inFolder(sixteen.join(QLatin1Char('/')))}, QString()), QStringLiteral("accepted"));
    // A 17-part folder is already refused by OutgoingFile itself.
    EXPECT_THROW(inFolder(seventeen.join(QLatin1Char('/'))), ArgumentError);
    test::drainEvents();
    EXPECT_TRUE(web.requests().empty());
}

// A list item made by hand: `change` edits the manifest before sealing and the item afterwards.
Json listItem(const GroupKeys& group, std::int64_t created,
              const std::function<void(Json&)>& manifestChange = {},
              const std::function<void(Json&)>& itemChange = {}) {
    // Fresh values for each item, so no two items in a list share an identifier.
    const QByteArray id = randomBytes(16), secret = randomBytes(32);
    const ShareKeys keys = ShareKeys::derive(secret, id);
    // The file entry carries no mime type, and a share like this is still listed.
    Json manifest = Json{{"v", 1},          {"from", "Bo"},
                         {"note", ""},      {"created", created},
                         {"chunk", kChunk}, {"files", Json::array({Json{{"name", "a.txt"}, {"size", 3}}})}};
    // Must run before sealing: the edited manifest then authenticates properly, and the refusal
    // tests the reading of its fields rather than the decryption.
    if (manifestChange) manifestChange(manifest);
    Json item =
        Json{{"id", ss(keys.id())},
             {"own", ss(base64Encode(sealOwnerBlob(deriveShareOwnerKey(group.secret()), id, secret)))},
             {"meta", ss(base64Encode(keys.sealManifest(manifest)))},
             {"expires", created + 1000},
             {"created", created},
             {"state", "ready"},
             {"opens", 2}};
    if (itemChange) itemChange(item);
    return item;
}

TEST_F(ShareTest, ListLeavesOutWhatDoesNotOpenOrRead) {
    // Items of this group have a valid owner blob, but sealed under another owner key, so the
    // listing group cannot recover their secret.
    const GroupKeys other = GroupKeys::derive(QByteArray(32, 'o'));
    // Made with created 5000, later than the newest valid item at 4000. A bad item that slipped
    // through would sort to the front and upset the checks by index as well as the count.
    const auto manifest = [&](std::function<void(Json&)> change) {
        return listItem(keys, 5000, std::move(change));
    };
    const auto item = [&](std::int64_t created, std::function<void(Json&)> change) {
        return listItem(keys, created, {}, std::move(change));
    };
    // Four items are valid, given in the order 1000, 3000, 2000, 4000, and must come back newest
    // first. One bad item does not spoil the others.
    Json list = Json::array({
        listItem(other, 9000),
        manifest([](Json& m) { m["v"] = 2; }),
        manifest([](Json& m) { m["chunk"] = 0; }),
        manifest([](Json& m) { m["chunk"] = kChunk + 1; }),
        manifest([](Json& m) { m["files"] = Json::array(); }),
        manifest([](Json& m) { m["files"] = Json(std::vector<Json>(501, m["files"][0])); }),
        manifest([](Json& m) { m["files"][0]["size"] = -1; }),
        manifest([](Json& m) { m["files"][0]["size"] = "3"; }),
        item(5000, [](Json& i) { i["id"] = ss(b64urlEncode(randomBytes(16))); }), // owner blob of another id
        item(5000, [](Json& i) { i["expires"] = "soon"; }),
        item(1000, [](Json& i) { i.erase("created"); }), // takes the manifest's
        item(3000,
             [](Json& i) {
                 i.erase("opens");
                 i["state"] = "uploading";
             }),
        item(2000, [](Json& i) { i["state"] = "other"; }),
        item(4000, {}),
        Json("not an object"),
    });
    web.forceResponse(sharesPath(), WebResponse::json(200, list));
    const auto shares = test::run(client->list());
    ASSERT_EQ(shares.size(), 4u);
    EXPECT_EQ(shares[0].created.toMSecsSinceEpoch(), 4000);
    EXPECT_EQ(shares[0].state, ShareState::ready);
    EXPECT_EQ(shares[0].opens, 2);
    EXPECT_EQ(shares[1].created.toMSecsSinceEpoch(), 3000);
    EXPECT_EQ(shares[1].state, ShareState::uploading);
    // A missing count of opens reads as zero.
    EXPECT_EQ(shares[1].opens, 0);
    // The item from 2000 has a state the client does not know, which reads as uploading rather
    // than ready.
    EXPECT_EQ(shares[2].state, ShareState::uploading);
    EXPECT_EQ(shares[3].created.toMSecsSinceEpoch(), 1000);
    EXPECT_EQ(shares[3].from, QStringLiteral("Bo"));
    EXPECT_EQ(shares[3].toString(),
              QStringLiteral("Share(") + shares[3].id + QStringLiteral(", 1 file(s), ready)"));

    // Here the whole reply has the wrong shape, so the call fails instead of returning an empty
    // list.
    web.forceResponse(sharesPath(), WebResponse::json(200, Json::object()));
    EXPECT_STREQ(failure(client->list())->what(), "ShareError(bad_response, HTTP 200: not a list)");
}

TEST_F(ShareTest, BusyServiceAndEmail) {
    // A busy service is a server error while listing; only the e-mail endpoint reads 503 as "no e-mail".
    web.forceResponse(sharesPath(), bare(503), 5);
    const auto busy = failure(client->list());
    ASSERT_TRUE(busy);
    EXPECT_STREQ(busy->what(), "ShareError(server, HTTP 503)");
    // The first attempt and one after each of the four delays. This also uses up the five forced
    // replies, so the create below, on the same path, reaches the relay.
    EXPECT_EQ(count("GET"), 5);

    auto upload = client->create({file(QStringLiteral("m.txt"), 10)}, std::chrono::days(2),
                                 QStringLiteral("Ana"), QString());
    auto [share, error] = finish(upload);
    ASSERT_TRUE(share) << error->what();

    web.clearRequests();
    QStringList eleven;
    for (int i = 0; i < 11; ++i)
        eleven << QStringLiteral("p%1@example.com").arg(i);
    EXPECT_THROW(test::run(client->email(*share, eleven)), ArgumentError);
    // Blank entries do not count as addresses, so this is the same as naming nobody.
    EXPECT_THROW(test::run(client->email(*share, {QStringLiteral(" "), QString()})), ArgumentError);
    EXPECT_TRUE(web.requests().empty());

    // Stands in for sending mail and reports success for each message.
    stored.settings().mailer = [](const QStringList&, const QByteArray&) { return true; };
    // Three entries, one of them blank, give two recipients; the relay records the same number.
    EXPECT_EQ(test::run(client->email(
                  *share, {QStringLiteral(" a@example.com "), QString(), QStringLiteral("b@example.com")})),
              2);
    EXPECT_EQ(stored.emails(keys.groupId()), std::vector<int>{2});

    web.forceResponse(sharesPath() + QLatin1Char('/') + share->id + QStringLiteral("/email"), bare(503));
    const auto noMail = failure(client->email(*share, {QStringLiteral("a@example.com")}));
    ASSERT_TRUE(noMail);
    EXPECT_STREQ(noMail->what(), "ShareError(email_unavailable, HTTP 503)");
    // The successful request and the refused one. Unlike listing, the 503 is not tried again.
    EXPECT_EQ(count("POST", QStringLiteral("/email")), 2); // one attempt each
}

TEST(ShareClientCache, OnePerKeysObjectAndTheNodesGetter) {
    auto keys = std::make_shared<const GroupKeys>(GroupKeys::derive(QByteArray(32, 'c')));
    ZuvoConfig config(QUrl(QStringLiteral("wss://relay.example/r/")), QString());
    const auto first = ShareClient::forGroup(keys, config);
    // The web address follows from the relay address: wss becomes https and the trailing slash
    // goes.
    EXPECT_EQ(first->base(), QStringLiteral("https://relay.example/r"));
    EXPECT_EQ(first->http().bearerToken(), keys->relayTokenText());
    EXPECT_EQ(ShareClient::forGroup(keys, config), first);
    // The keys object is the same, but the relay is part of what identifies a cached client, so a
    // new address gives a new one.
    config.relay = QUrl(QStringLiteral("wss://other.example"));
    EXPECT_NE(ShareClient::forGroup(keys, config), first);

    auto nodeConfig = std::make_shared<ZuvoConfig>(QUrl(QStringLiteral("ws://127.0.0.1:9/")), QString());
    ZuvoNode unpaired(nodeConfig, std::make_shared<MemoryStorage>());
    test::run(unpaired.init(DeviceKind::mac, QStringLiteral("Desk")));
    // Without a stored group key there is no group to share from, so the getter gives null.
    EXPECT_EQ(unpaired.shares(), nullptr);
    auto storage = std::make_shared<MemoryStorage>();
    // Set before init(), which reads the key from storage and starts the node as already paired.
    storage->values[kGroupKey] = QString::fromLatin1(QByteArray(32, 'p').toBase64());
    ZuvoNode paired(nodeConfig, storage);
    test::run(paired.init(DeviceKind::mac, QStringLiteral("Desk")));
    ASSERT_TRUE(paired.shares());
    EXPECT_EQ(paired.shares(), paired.shares());
    EXPECT_EQ(paired.shares()->groupHex(), paired.groupId());
}

} // namespace
