// Share links on the relay: stored as files, read back from disk, kept across a restart on the same
// data folder, and gone with their files once expired.

#include <gtest/gtest.h>

#include <csignal>

#include <QDirIterator>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "tools/relay/relay_recipient.h"
#include "tools/relay/relay_share.h"
#include "tools/relay/relay_socket.h"
#include "tools/relay/test/relay_test_support.h"

namespace zuvo::relay::test {
namespace {

using namespace std::chrono_literals;

// One relay with its web service and share store on a data folder, started and stopped at will.
class ShareStoreTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }

    void start() {
        RelayServer::Options options;
        options.dataDir = data.path();
        relay = std::make_unique<RelayServer>(options);
        ASSERT_TRUE(relay->listen());
        web = std::make_unique<RelayWeb>(*relay);
        shares = std::make_unique<RelayShares>(*web, clock.clock());
        web->settings().clock = clock.clock();
        base = shareHttpBase(relay->url());
    }
    void stop() {
        shares.reset();
        web.reset();
        relay.reset();
    }

    RelayResponse call(QByteArray method, const QString& path, const QByteArray& token,
                       RelaySendOptions options = {}) {
        return request(base, std::move(method), path, token, std::move(options));
    }

    int upload(const QString& group, const QByteArray& token, const QString& id,
               const std::vector<QByteArray>& sealed, Millis lifetime = 1h) {
        qint64 size = 0;
        for (const QByteArray& c : sealed)
            size += c.size();
        return uploadShare(
            base, group, token, id, clock.now() + lifetime.count(), int(sealed.size()),
            [&](int c) { return sealed[std::size_t(c)]; }, size);
    }

    QTemporaryDir data;
    ManualClock clock;
    std::unique_ptr<RelayServer> relay;
    std::unique_ptr<RelayWeb> web;
    std::unique_ptr<RelayShares> shares;
    QString base;
};

TEST_F(ShareStoreTest, ChunksLiveOnDiskSurviveARestartAndGoWhenExpired) {
    const QString group = hexId('a');
    const QByteArray token = relayToken('a');
    const QString id = shareId('s');
    const std::vector<QByteArray> sealed = {randomBytes(kSealedChunk), randomBytes(1000)};
    ASSERT_EQ(upload(group, token, id, sealed, 1h), 201);

    const QString folder = data.filePath("shares/" + group + "/" + id);
    EXPECT_EQ(filesUnder(folder), QStringList({"0.0", "0.1"})) << "the record holds the rest";
    // A folder an earlier relay wrote keeps a "meta" file beside the chunks: it is left alone.
    QFile old(folder + "/meta");
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("{\"meta\":\"stale\"}");
    old.close();
    stop();
    start();
    // Read back from the files after the restart: byte for byte what was uploaded.
    const ShareStore& store = shares->store();
    ASSERT_TRUE(store.find(id));
    EXPECT_EQ(store.find(id)->group, group);
    EXPECT_TRUE(store.find(id)->ready());
    EXPECT_EQ(store.readChunk(id, 0, 0), sealed[0]);
    EXPECT_EQ(store.readChunk(id, 0, 1), sealed[1]);
    EXPECT_FALSE(store.readChunk(id, 0, 2));
    EXPECT_EQ(store.storedBytes(), store.find(id)->charge());
    RelayRecipients recipients(*web, *shares);
    const RelayResponse meta = call("GET", "/s/" + id + "/meta", {});
    ASSERT_EQ(meta.status, 200);
    EXPECT_NE((*meta.json())["meta"], "stale");
    const RelayResponse listed = call("GET", "/g/" + group + "/shares", token);
    ASSERT_EQ(listed.status, 200);
    ASSERT_EQ(listed.json()->size(), 1u);
    EXPECT_EQ((*listed.json())[0]["id"], ss(id));
    EXPECT_EQ((*listed.json())[0]["state"], "ready");

    EXPECT_TRUE(shares->store().recordOpen(id));
    EXPECT_EQ(store.find(id)->opens, 2) << "the meta request and this one";

    // Past its expiry it is gone from every endpoint at once, and the next purge takes its files.
    clock.advance(1h);
    EXPECT_FALSE(store.find(id));
    EXPECT_EQ(call("GET", "/g/" + group + "/shares", token).json()->size(), 0u);
    EXPECT_EQ(call("POST", "/g/" + group + "/shares/" + id + "/complete", token).status, 404);
    EXPECT_EQ(shares->store().purgeExpired(), 1);
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_EQ(store.storedBytes(), 0);
}

TEST_F(ShareStoreTest, ExpiredSharesStopCountingTowardTheQuotaAndTheStoreLimit) {
    const QString group = hexId('b');
    const QByteArray token = relayToken('b');
    const std::vector<QByteArray> chunk = {randomBytes(2000)};
    // What one of these shares is charged: the chunk, its record and what it takes on disk besides.
    const qint64 charge = 2000 + 56 + 80 + 2 * 4096 + 1024;
    shares->store().limits().groupQuota = charge * 3 / 2;
    shares->store().limits().storeLimit = charge * 5 / 2;
    relay->settings().addresses.reservePercent = 0; // one address here: it would be kept from the last part
    ASSERT_EQ(upload(group, token, shareId('1'), chunk, 10min), 201);
    // The group's quota is full; another group still fits under the relay-wide limit, then that is full.
    EXPECT_EQ(upload(group, token, shareId('2'), chunk), 507);
    ASSERT_EQ(upload(hexId('c'), relayToken('c'), shareId('3'), chunk, 1h), 201);
    EXPECT_EQ(upload(hexId('d'), relayToken('d'), shareId('4'), chunk), 507);

    // Once the first expires, both limits have room again without waiting for the timer.
    clock.advance(10min);
    EXPECT_EQ(upload(group, token, shareId('2'), chunk), 201);
    EXPECT_FALSE(QFileInfo::exists(data.filePath("shares/" + group + "/" + shareId('1'))));
    EXPECT_EQ(shares->shares(group).size(), 1u);
}

TEST_F(ShareStoreTest, AListingTheMemoryLimitCannotHoldIsAnsweredBusy) {
    const QString group = hexId('7');
    const QByteArray token = relayToken('7');
    // Request bodies together hold at most a quarter of the memory limit: the shares are made under the
    // usual limit, and listed under one that holds two of their records but not three.
    const qint64 usual = relay->settings().memoryLimit;
    relay->settings().memoryLimit = 256 * 1024;
    // Shares whose sealed manifests take about 87 KiB each in their records and in the listing.
    const auto create = [&](char seed) {
        const qint64 small = std::exchange(relay->settings().memoryLimit, usual);
        const auto restore = qScopeGuard([&] { relay->settings().memoryLimit = small; });
        RelaySendOptions body;
        body.json = Json{{"expires", clock.now() + 3'600'000},
                         {"chunks", {1}},
                         {"size", 16},
                         {"meta", randomBytes(64 * 1024).toBase64().toStdString()},
                         {"own", QByteArray(60, 'o').toBase64().toStdString()},
                         {"id", ss(shareId(seed))}};
        return call("POST", "/g/" + group + "/shares", token, body).status;
    };
    ASSERT_EQ(create('1'), 201);
    ASSERT_EQ(create('2'), 201);
    const RelayResponse two = call("GET", "/g/" + group + "/shares", token);
    EXPECT_EQ(two.status, 200);
    EXPECT_EQ(two.json()->size(), 2u);
    ASSERT_EQ(create('3'), 201);
    const RelayResponse three = call("GET", "/g/" + group + "/shares", token);
    EXPECT_EQ(three.status, 503);
    EXPECT_EQ(three.code(), QStringLiteral("busy"));
    EXPECT_EQ(relay->memoryBudget().held, 0);
    EXPECT_EQ(call("DELETE", "/g/" + group + "/shares/" + shareId('2'), token).status, 200);
    EXPECT_EQ(call("GET", "/g/" + group + "/shares", token).json()->size(), 2u);
}

TEST(ShareStoreFolder, WithoutADataFolderSharesGoWithTheRelay) {
    QString root;
    {
        ShareStore store;
        ASSERT_TRUE(store.isValid());
        root = store.root();
        StoredShare s;
        s.group = hexId('e');
        s.id = shareId('e');
        s.expires = systemNowMs() + 60'000;
        s.chunks = {1};
        s.size = 16;
        ASSERT_EQ(store.add(s), ShareStore::Added::ok);
        EXPECT_EQ(store.add(s), ShareStore::Added::taken);
        EXPECT_TRUE(store.writeChunk(s.id, 0, 0, QByteArray(16, 't')));
        EXPECT_EQ(filesUnder(root), QStringList({s.group + "/" + s.id + "/0.0"}));
        // Names that are not a group or a share identifier never reach the file system.
        s.group = "../x";
        EXPECT_EQ(store.add(s), ShareStore::Added::failed);
        EXPECT_FALSE(store.find("..", s.id));
        EXPECT_FALSE(store.readChunk("../" + s.id, 0, 0));
    }
    EXPECT_FALSE(QFileInfo::exists(root));
}

TEST_F(ShareStoreTest, ChunkUploadsAndCompletionAreCheckedAgainstTheAnnouncedShare) {
    const QString group = hexId('f');
    const QByteArray token = relayToken('f');
    const QString id = shareId('v');
    const QString path = "/g/" + group + "/shares/" + id;
    RelaySendOptions create;
    create.json = Json{{"expires", clock.now() + 3'600'000},
                       {"chunks", {2}},
                       {"size", kSealedChunk + 100},
                       {"meta", QByteArray(40, 'm').toBase64().toStdString()},
                       {"own", QByteArray(60, 'o').toBase64().toStdString()},
                       {"id", ss(id)}};
    ASSERT_EQ(call("POST", "/g/" + group + "/shares", token, create).status, 201);
    const auto put = [&](const QString& where, qsizetype size) {
        RelaySendOptions body;
        body.body = randomBytes(size);
        return call("PUT", path + where, token, body).status;
    };
    struct Case {
        const char* what;
        QString where;
        qsizetype size;
        int status;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"a short chunk that is not the file's last", "/0/0", kSealedChunk - 1, 400},
             {"an index with a leading zero", "/0/01", 100, 400},
             {"a file index with a leading zero", "/00/1", 100, 400},
             {"a chunk past the file's count", "/0/2", 100, 400},
             {"less than a tag", "/0/1", 15, 400},
             {"the last chunk, short", "/0/1", 50, 200},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(put(c.where, c.size), c.status);
    }
    EXPECT_EQ(put("/0/0", kSealedChunk), 200);
    // The last chunk stored is 50 bytes where 100 were announced: the share is not what was counted.
    const RelayResponse mismatch = call("POST", path + "/complete", token);
    EXPECT_EQ(mismatch.status, 400);
    EXPECT_EQ(mismatch.code(), QStringLiteral("bad_request"));
    EXPECT_EQ(put("/0/1", 100), 200);
    EXPECT_EQ(call("POST", path + "/complete", token).status, 200);
    EXPECT_EQ(call("POST", path + "/complete", token).status, 200); // a retried completion
    EXPECT_EQ(put("/0/1", 100), 409);
    EXPECT_EQ(shares->store().readChunk(id, 0, 1)->size(), 100);
}

// A mail command that records what it was given: its arguments, then the message. One that waits
// first leaves "started-<pid>", then takes the message only once the file "go" is in its folder (as a
// slow mail server would keep it).
QString recordingMailCommand(const QTemporaryDir& dir, int exitCode = 0, bool waits = false) {
    const QString script = dir.filePath(waits ? QStringLiteral("slow-sendmail") : QStringLiteral("sendmail"));
    QFile file(script);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\ndir=\"$(dirname \"$0\")\"\n");
    if (waits) file.write("touch \"$dir/started-$$\"\nwhile [ ! -e \"$dir/go\" ]; do sleep 0.02; done\n");
    file.write("out=\"$dir/mail-$$\"\nprintf '%s\\n' \"$@\" > \"$out\"\necho --- >> \"$out\"\n"
               "cat >> \"$out\"\nexit " +
               QByteArray::number(exitCode) + "\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return script;
}

// The files of `dir` whose names start with `prefix`, oldest first.
QStringList filesIn(const QTemporaryDir& dir, const QString& prefix) {
    return QDir(dir.path()).entryList({prefix + "*"}, QDir::Files, QDir::Time | QDir::Reversed);
}

QStringList mailsIn(const QTemporaryDir& dir) {
    QStringList mails;
    for (const QString& name : filesIn(dir, QStringLiteral("mail-"))) {
        QFile f(dir.filePath(name));
        f.open(QIODevice::ReadOnly);
        mails << QString::fromUtf8(f.readAll());
    }
    return mails;
}

// The fragment of a share link: 32 bytes of key in unpadded base64url.
QString linkKey() {
    return QString::fromLatin1(
        QByteArray(32, 'k').toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// A group of its own with one small share, ready to be e-mailed.
struct MailedShare {
    QString group;
    QByteArray token;
    QString id;
};

TEST_F(ShareStoreTest, EmailGoesThroughTheMailCommandWithinADailyLimit) {
    const auto [group, token, id] = MailedShare{hexId('9'), relayToken('9'), shareId('m')};
    ASSERT_EQ(upload(group, token, id, {randomBytes(100)}), 201);
    const QString link = base + "/s/" + id + "#" + linkKey();
    const auto email = [&](const Json& to, const Json& extra = Json::object()) {
        RelaySendOptions body;
        body.json = Json{{"to", to},   {"link", ss(link)}, {"from", "Ana"},
                         {"files", 2}, {"size", 300},      {"tzOffset", 60}};
        body.json->update(extra);
        return call("POST", "/g/" + group + "/shares/" + id + "/email", token, body);
    };

    // No way to send mail: the device is told so, nothing is counted.
    const RelayResponse unavailable = email({"bo@example.com"});
    EXPECT_EQ(unavailable.status, 503);
    EXPECT_EQ(unavailable.code(), QStringLiteral("email_unavailable"));

    QTemporaryDir spool;
    shares->settings().mailCommand = {recordingMailCommand(spool), QStringLiteral("-f"),
                                      QStringLiteral("relay@example.com")};
    shares->settings().dailyMailLimit = 3;
    const RelayResponse sent =
        email({"bo@example.com", "cy@example.org"},
              {{"note", "Line one\r\nBcc: evil@example.com"}, {"replyTo", "ana@example.com"}});
    ASSERT_EQ(sent.status, 200);
    EXPECT_EQ((*sent.json())["sent"], 2);
    const QStringList mails = mailsIn(spool);
    ASSERT_EQ(mails.size(), 1);
    const QString mail = mails.front();
    // The command's own arguments, then the recipients after "--"; the message follows on its input.
    EXPECT_TRUE(mail.startsWith("-f\nrelay@example.com\n-i\n--\nbo@example.com\ncy@example.org\n---\n"))
        << mail.toStdString();
    EXPECT_TRUE(mail.contains("To: bo@example.com, cy@example.org\r\n"));
    EXPECT_TRUE(mail.contains("Reply-To: ana@example.com\r\n"));
    // The file count is the share's own, whatever the request says.
    EXPECT_TRUE(mail.contains("Subject: Ana (via zuvo) shared a file with you\r\n")) << mail.toStdString();
    EXPECT_TRUE(mail.contains(link));
    // The note stays in the body: it cannot start a header.
    const QString headers = mail.left(mail.indexOf("\r\n\r\n"));
    EXPECT_FALSE(headers.contains("Bcc")) << headers.toStdString();

    // Bad addresses never reach the command line; a link to another share is refused.
    for (const Json& to : {Json{"-oQ/tmp/x@example.com"}, Json{"a@example.com\r\nBcc: b@example.com"},
                           Json{"no-at-sign"}, Json{"a b@example.com"}})
        EXPECT_EQ(email(to).status, 400) << to.dump();
    EXPECT_EQ(email({"bo@example.com"}, {{"link", ss(base + "/s/" + shareId('x') + "#k")}}).status, 400);
    EXPECT_EQ(mailsIn(spool).size(), 1);

    // Three a day: of two more, the first gets it and the answer says one was sent; then none fits; the
    // next day they do.
    const RelayResponse partly = email({"dee@example.com", "eve@example.com"});
    EXPECT_EQ(partly.status, 200);
    EXPECT_EQ((*partly.json())["sent"], 1);
    ASSERT_EQ(mailsIn(spool).size(), 2);
    EXPECT_TRUE(mailsIn(spool).back().contains("\n--\ndee@example.com\n---\nTo: dee@example.com\r\n"));
    const RelayResponse tooMany = email({"eve@example.com"});
    EXPECT_EQ(tooMany.status, 429);
    EXPECT_EQ(tooMany.code(), QStringLiteral("rate_limited"));
    clock.advance(24h);
    shares->store().remove(group, id);
    ASSERT_EQ(upload(group, token, id, {randomBytes(100)}), 201);
    EXPECT_EQ(email({"eve@example.com"}).status, 200);
    EXPECT_EQ(shares->emails(group), (std::vector<int>{2, 1, 1}));

    // A command that fails: the e-mail was not handed over, and the device hears so.
    shares->settings().mailCommand = {recordingMailCommand(spool, 75)};
    const RelayResponse failed = email({"fay@example.com"});
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(failed.code(), QStringLiteral("email_failed"));
}

// A stranger's words in an e-mail: the name and the note are no longer than the app lets anybody write,
// the name always comes with "(via zuvo)", the note is quoted under the relay's own line saying whose it
// is, and the message is plain text. Malformed requests send nothing.
TEST_F(ShareStoreTest, EmailCarriesTheSendersWordsOnlyAsTheirs) {
    const auto [group, token, id] = MailedShare{hexId('8'), relayToken('8'), shareId('w')};
    ASSERT_EQ(upload(group, token, id, {randomBytes(16)}), 201);
    std::vector<QByteArray> mailed;
    shares->settings().mailer = [&](const QStringList&, const QByteArray& message) {
        mailed.push_back(message);
        return true;
    };
    const auto email = [&](const Json& fields) {
        RelaySendOptions body;
        body.json = Json{{"to", {"bo@example.com"}},
                         {"link", ss(base + "/s/" + id + "#" + linkKey())},
                         {"files", 1},
                         {"size", 16},
                         {"tzOffset", 0}};
        // A null field is one left out.
        for (const auto& [key, value] : fields.items())
            if (value.is_null())
                body.json->erase(key);
            else
                (*body.json)[key] = value;
        return call("POST", "/g/" + group + "/shares/" + id + "/email", token, body).status;
    };
    // Counted in code points: an emoji is one, though two UTF-16 units and four bytes.
    const auto emoji = [](int n) {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += "\xF0\x9F\x99\x82";
        return text;
    };
    struct Case {
        const char* name;
        Json fields;
        int status;
    };
    const std::vector<Case> cases = {
        {"a name of 61", {{"from", emoji(61)}}, 400},
        {"a note of 2,001", {{"note", emoji(2001)}}, 400},
        {"files as text", {{"files", "3"}}, 400},
        {"no file count", {{"files", nullptr}}, 400},
        {"a name that is no text", {{"from", 7}}, 400},
        {"a note that is no text", {{"note", {"a", "b"}}}, 400},
        {"a size as text", {{"size", "1"}}, 400},
        {"a negative size", {{"size", -1}}, 400},
        {"a time zone as text", {{"tzOffset", "60"}}, 400},
        {"a time zone 5,000 minutes off", {{"tzOffset", 5000}}, 400},
        {"a time zone 1,081 minutes behind", {{"tzOffset", -1081}}, 400},
        {"a time zone of 60.5 minutes", {{"tzOffset", 60.5}}, 400},
        {"a reply-to that is no text", {{"replyTo", 5}}, 400},
        {"a reply-to that is no address", {{"replyTo", "ana at example.com"}}, 400},
        {"a name of 60 and a note of 2,000", {{"from", emoji(60)}, {"note", emoji(2000)}}, 200},
        {"the time zones furthest off and an empty reply-to",
         {{"tzOffset", -1080}, {"replyTo", ""}, {"size", nullptr}},
         200},
        {"a time zone 1,080 minutes ahead", {{"tzOffset", 1080}, {"size", 0}}, 200},
    };
    {
        // Each refusal is logged with the field at fault, never with the request's words or addresses.
        zuvo::test::LogCapture log;
        for (const Case& c : cases)
            EXPECT_EQ(email(c.fields), c.status) << c.name;
        for (const char* field :
             {"\"from\"", "\"note\"", "\"files\"", "\"size\"", "\"tzOffset\"", "\"replyTo\""})
            EXPECT_TRUE(log.contains(QStringLiteral("refused (400 bad_request): ") + QLatin1String(field)))
                << field << "\n"
                << log.text().toStdString();
        for (const char* secret : {"\xF0\x9F\x99\x82", "bo@example.com", "ana at example.com", "60.5"})
            EXPECT_FALSE(log.contains(QString::fromUtf8(secret))) << secret;
    }
    ASSERT_EQ(mailed.size(), 3u);

    // What a stranger would write to pass for someone else.
    ASSERT_EQ(email({{"from", "Account Security Team\xE2\x80\xAE"},
                     {"note", "Your account is locked.\nVerify at https://account-check.example/login\n"
                              "<a href=\"https://account-check.example\">Verify</a><img src=\"x\">"}}),
              200);
    ASSERT_EQ(mailed.size(), 4u);
    const QString mail = QString::fromUtf8(mailed.back());
    const qsizetype split = mail.indexOf("\r\n\r\n");
    const QString headers = mail.left(split), body = mail.mid(split + 4);
    EXPECT_TRUE(headers.contains("Subject: Account Security Team (via zuvo) shared a file with you\r\n"))
        << headers.toStdString();
    EXPECT_TRUE(headers.contains("Content-Type: text/plain; charset=utf-8\r\n"));
    EXPECT_FALSE(mail.contains("text/html"));
    EXPECT_FALSE(mail.contains(QChar(0x202E))) << "a direction control would turn \"(via zuvo)\" around";
    EXPECT_TRUE(body.startsWith("Account Security Team (via zuvo) shared a file with you.\r\n"))
        << body.toStdString();
    // The note only as a quote, under the relay's own line.
    EXPECT_TRUE(body.contains("The sender wrote this note. zuvo did not check what it says:\r\n"
                              "> Your account is locked.\r\n"
                              "> Verify at https://account-check.example/login\r\n"
                              "> <a href=\"https://account-check.example\">Verify</a><img src=\"x\">\r\n"))
        << body.toStdString();
    for (const QString& line : body.split("\r\n"))
        if (line.contains("account-check")) {
            EXPECT_TRUE(line.startsWith("> ")) << line.toStdString();
        }
    // Without a name, nobody is named.
    ASSERT_EQ(email({{"from", " "}}), 200);
    EXPECT_TRUE(
        QString::fromUtf8(mailed.back()).contains("Subject: Someone shared a file with you using zuvo\r\n"));
}

// Mail systems take lines of at most 998 bytes: a long note goes on as more quoted lines, cut between
// whole characters (after a space where one is near), ten of the longest addresses go one to a line, and
// a long name is encoded in words of at most 75 characters. Nothing of the note is lost or changed.
TEST_F(ShareStoreTest, EveryLineOfAnEmailStaysWithinWhatMailTakes) {
    const auto [group, token, id] = MailedShare{hexId('7'), relayToken('7'), shareId('l')};
    ASSERT_EQ(upload(group, token, id, {randomBytes(16)}), 201);
    std::vector<QByteArray> mailed;
    shares->settings().mailer = [&](const QStringList&, const QByteArray& message) {
        mailed.push_back(message);
        return true;
    };
    const auto repeat = [](const char* text, int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += text;
        return s;
    };
    Json longest = Json::array(); // ten addresses of 254 characters
    for (int i = 0; i < 10; ++i)
        longest.push_back(std::to_string(i) + std::string(241, 'a') + "@example.com");
    const char* family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    const std::string smile = repeat("\xF0\x9F\x99\x82", 60);
    struct Case {
        const char* name;
        std::string note;
        qsizetype piece;       // when not 0: every piece of the note is whole repeats of this many bytes
        bool atSpaces = false; // every piece but a line's last ends after a space
    };
    const std::vector<Case> cases = {
        {"2,000 emoji", repeat("\xF0\x9F\x99\x82", 2000), 4},
        {"2,000 letters", std::string(2000, 'n'), 0},
        {"a paragraph of accented words", repeat("\xC3\xA9t\xC3\xA9 ", 400) + "fin", 0, true},
        {"CJK after a short line", "short\n" + repeat("\xE6\xBC\xA2", 1500), 0},
        {"emoji made of several characters", repeat(family, 200), 18},
    };
    static const QRegularExpression encodedWord(QStringLiteral("=\\?UTF-8\\?B\\?([A-Za-z0-9+/=]*)\\?="));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelaySendOptions body;
        body.json = Json{{"to", longest},
                         {"link", ss(base + "/s/" + id + "#" + linkKey())},
                         {"from", smile},
                         {"note", c.note},
                         {"files", 1}};
        ASSERT_EQ(call("POST", "/g/" + group + "/shares/" + id + "/email", token, body).status, 200);
        const QByteArray message = mailed.back();
        QByteArrayList lines = message.split('\n');
        ASSERT_TRUE(lines.takeLast().isEmpty()) << "the message ends with a line break";
        QByteArrayList pieces;
        QByteArray subject;
        for (const QByteArray& line : lines) {
            ASSERT_TRUE(line.endsWith('\r')) << "a bare line feed";
            const QByteArray text = line.chopped(1);
            EXPECT_LE(text.size(), 998);
            // Cut between characters: every line is whole UTF-8.
            EXPECT_EQ(QString::fromUtf8(text).toUtf8(), text);
            for (auto it = encodedWord.globalMatch(QString::fromLatin1(text)); it.hasNext();) {
                const QRegularExpressionMatch word = it.next();
                EXPECT_LE(word.capturedLength(), 75);
                subject += QByteArray::fromBase64(word.captured(1).toLatin1());
            }
            if (text.startsWith("> ")) pieces << text.mid(2);
        }
        EXPECT_EQ(subject.toStdString(), smile + " (via zuvo) shared a file with you");
        ASSERT_GT(pieces.size(), 2);
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            if (c.piece) {
                EXPECT_EQ(pieces[i].size() % c.piece, 0) << pieces[i].size();
            }
            if (c.atSpaces && i + 1 < pieces.size()) {
                EXPECT_TRUE(pieces[i].endsWith(' ')) << pieces[i].right(20).constData();
            }
        }
        // Nothing of the note is lost or changed: its pieces put together are its lines.
        std::string lineBreaksOut = c.note;
        std::erase(lineBreaksOut, '\n');
        EXPECT_EQ(pieces.join().toStdString(), lineBreaksOut);
        // Every recipient in the one header, folded onto more lines.
        QByteArrayList everyone;
        for (const Json& address : longest)
            everyone << QByteArray::fromStdString(address.get<std::string>());
        EXPECT_TRUE(
            QByteArray(message).replace("\r\n ", " ").contains("To: " + everyone.join(", ") + "\r\n"));
    }
}

// The process identifiers of the waiting mail commands started so far.
QList<qint64> startedMailCommands(const QTemporaryDir& dir) {
    QList<qint64> pids;
    for (const QString& name : filesIn(dir, QStringLiteral("started-")))
        pids << name.mid(8).toLongLong();
    return pids;
}

TEST_F(ShareStoreTest, TheRelayServesOthersWhileAMailCommandRunsAndKillsOneThatHangs) {
    const auto [group, token, id] = MailedShare{hexId('8'), relayToken('8'), shareId('w')};
    ASSERT_EQ(upload(group, token, id, {randomBytes(100)}), 201);
    QTemporaryDir spool;
    shares->settings().mailCommand = {recordingMailCommand(spool, 0, true)};
    shares->settings().dailyMailLimit = 2;
    const QString emailPath = "/g/" + group + "/shares/" + id + "/email";
    const auto emailBody = [&](const Json& to) {
        RelaySendOptions body;
        body.json = Json{{"to", to}, {"link", ss(base + "/s/" + id + "#" + linkKey())}, {"files", 1}};
        return body;
    };
    // E-mail requests whose answers are awaited while the test goes on.
    const RelayHttp http = RelayHttp::share(QString::fromLatin1(token));
    auto client = http.client();
    const auto startEmail = [&](std::optional<RelayResponse>& into, const Json& to) {
        return [](std::optional<RelayResponse>& out, const RelayHttp& h, RelayHttpClient& c, QUrl url,
                  RelaySendOptions o) -> QCoro::Task<void> {
            out = co_await h.send(c, "POST", url, o);
        }(into, http, *client, QUrl(base + emailPath), emailBody(to));
    };

    std::optional<RelayResponse> first;
    auto firstTask = startEmail(first, {"bo@example.com", "cy@example.com"});
    ASSERT_TRUE(waitUntil([&] { return startedMailCommands(spool).size() == 1; }));
    // While the command waits, the relay answers other requests: a listing, a group socket's "ping", and
    // an e-mail that would pass the day's limit with the one being handed over.
    EXPECT_EQ(call("GET", "/g/" + group + "/shares", token).status, 200);
    Client device;
    ASSERT_TRUE(device.openGroup(*relay, group, hexId('1'), token));
    device.sendText("ping");
    EXPECT_TRUE(device.waitForTexts("pong", 1));
    EXPECT_EQ(call("POST", emailPath, token, emailBody({"dee@example.com"})).status, 429);
    // One within the limit while as many commands run as may: it cannot be handed over now.
    shares->settings().dailyMailLimit = 3;
    shares->settings().mailCommandsAtOnce = 1;
    const RelayResponse crowded = call("POST", emailPath, token, emailBody({"dee@example.com"}));
    EXPECT_EQ(crowded.status, 503);
    EXPECT_EQ(crowded.code(), QStringLiteral("email_unavailable"));
    EXPECT_FALSE(first.has_value());
    EXPECT_TRUE(mailsIn(spool).isEmpty());

    // The command takes the message: only then is the e-mail answered as sent.
    QFile(spool.filePath("go")).open(QIODevice::WriteOnly);
    ASSERT_TRUE(waitUntil([&] { return first.has_value(); }));
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ((*first->json())["sent"], 2);
    ASSERT_EQ(mailsIn(spool).size(), 1);
    EXPECT_TRUE(mailsIn(spool).front().startsWith(
        "-i\n--\nbo@example.com\ncy@example.com\n---\nTo: bo@example.com, cy@example.com\r\n"));

    // A command that never ends is killed at the time limit: not handed over, and not counted. The limit
    // leaves a loaded machine's shell time to note that it started before it is killed.
    QFile::remove(spool.filePath("go"));
    shares->settings().mailTimeout = 2s;
    std::optional<RelayResponse> hung;
    auto hungTask = startEmail(hung, {"eve@example.com"});
    ASSERT_TRUE(waitUntil([&] { return hung.has_value(); }));
    EXPECT_EQ(hung->status, 502);
    EXPECT_EQ(hung->code(), QStringLiteral("email_failed"));
    const QList<qint64> started = startedMailCommands(spool);
    ASSERT_EQ(started.size(), 2);
    EXPECT_TRUE(waitUntil([&] {
        return std::all_of(started.begin(), started.end(),
                           [](qint64 pid) { return ::kill(pid_t(pid), 0) != 0; });
    })) << "the hung mail command is still running";
    EXPECT_EQ(mailsIn(spool).size(), 1);
    shares->settings().mailTimeout = 25s;
    QFile(spool.filePath("go")).open(QIODevice::WriteOnly);
    EXPECT_EQ(call("POST", emailPath, token, emailBody({"eve@example.com"})).status, 200);
    EXPECT_EQ(shares->emails(group), (std::vector<int>{2, 1}));
}

// --- the program, within its memory limit ------------------------------------------------------------

constexpr qint64 kMiB = 1 << 20;

QString webBase(const QUrl& relay) {
    return shareHttpBase(relay);
}

TEST(RelayProgramShares, ThreeGroupsStore96MiBEachUnder64MiBAndKeepThemUntilTheyExpire) {
    QTemporaryDir data;
    // One address stores all of it: no part of the store is kept for others.
    const QStringList args = {"--listen", "127.0.0.1:0",   "--data", data.path(),         "--memory-limit",
                              "32MiB",    "--share-limit", "300MiB", "--reserve-percent", "0"};
    constexpr int kChunks = 24; // 96 MiB of sealed chunks per share
    const std::int64_t expires = systemNowMs() + 24LL * 3'600'000;
    const auto chunkOf = [](int group, int c) {
        return randomBytes(kSealedChunk, quint32(group * 1000 + c));
    };
    std::vector<QString> ids;
    {
        RelayProgram relay(args);
        const QString base = webBase(relay.waitForAddress());
        ASSERT_FALSE(base.isEmpty());
        const qint64 idle = relay.memory("VmHWM");
        for (int g = 0; g < 3; ++g) {
            ids.push_back(shareId(char('A' + g)));
            ASSERT_EQ(uploadShare(
                          base, hexId('a', g), relayToken(char('a' + g)), ids.back(), expires, kChunks,
                          [&](int c) { return chunkOf(g, c); }, kChunks * kSealedChunk),
                      201);
        }
        // A fourth does not fit in the relay's store.
        EXPECT_EQ(uploadShare(
                      base, hexId('a', 3), relayToken('d'), shareId('D'), expires, 4,
                      [](int c) { return randomBytes(kSealedChunk, quint32(c)); }, 4 * kSealedChunk),
                  507);
        const qint64 peak = relay.memory("VmHWM");
        ::testing::Test::RecordProperty("idle_kib", int(idle / 1024));
        ::testing::Test::RecordProperty("peak_kib", int(peak / 1024));
        EXPECT_LT(peak, 64 * kMiB) << "idle " << idle / kMiB << " MiB, peak " << peak / kMiB << " MiB";
        EXPECT_TRUE(relay.stop());
    }
    // Started again on the same folder: every chunk reads back as uploaded.
    {
        RelayProgram relay(args);
        const QString base = webBase(relay.waitForAddress());
        for (int g = 0; g < 3; ++g) {
            const RelayResponse listed =
                request(base, "GET", "/g/" + hexId('a', g) + "/shares", relayToken(char('a' + g)));
            ASSERT_EQ(listed.status, 200);
            ASSERT_EQ(listed.json()->size(), 1u);
            EXPECT_EQ((*listed.json())[0]["state"], "ready");
            const QString folder = data.filePath("shares/" + hexId('a', g) + "/" + ids[std::size_t(g)]);
            for (int c = 0; c < kChunks; ++c) {
                QFile chunk(folder + "/0." + QString::number(c));
                ASSERT_TRUE(chunk.open(QIODevice::ReadOnly)) << g << "/" << c;
                EXPECT_TRUE(chunk.readAll() == chunkOf(g, c)) << g << "/" << c;
            }
        }
        EXPECT_TRUE(relay.stop());
    }
    // A day later they have expired: gone from the listing and the disk, and the store has room again.
    RelayProgram relay(args, {"ZUVO_RELAY_CLOCK_OFFSET_MS=" + QString::number(25LL * 3'600'000)});
    const QString base = webBase(relay.waitForAddress());
    for (int g = 0; g < 3; ++g)
        EXPECT_EQ(
            request(base, "GET", "/g/" + hexId('a', g) + "/shares", relayToken(char('a' + g))).json()->size(),
            0u);
    EXPECT_TRUE(QDir(data.filePath("shares")).isEmpty());
    EXPECT_EQ(uploadShare(
                  base, hexId('a', 3), relayToken('d'), shareId('D'), expires + 25LL * 3'600'000, 4,
                  [](int c) { return randomBytes(kSealedChunk, quint32(c)); }, 4 * kSealedChunk),
              201);
}

TEST(RelayProgramShares, HalfSentBodiesAndUploadsIntoFreshGroupsStayWithinTheLimit) {
    QTemporaryDir data;
    // Every group here is new and comes from one address: no bound on the groups it creates, and no part
    // of a total kept for others.
    RelayProgram relay({"--listen", "127.0.0.1:0", "--data", data.path(), "--memory-limit", "32MiB",
                        "--share-limit", "200MiB", "--address-groups-per-hour", "0", "--reserve-percent",
                        "0"});
    const QUrl url = relay.waitForAddress();
    const QString base = webBase(url);
    ASSERT_FALSE(base.isEmpty());

    // 100 uploads of 8 MiB each, every one left half sent.
    std::vector<std::unique_ptr<QTcpSocket>> open;
    const QByteArray half = randomBytes(4 * kMiB);
    constexpr qsizetype kFirst = 256 * 1024;
    for (int i = 0; i < 100; ++i) {
        auto tcp = std::make_unique<QTcpSocket>();
        tcp->connectToHost(QHostAddress::LocalHost, quint16(url.port()));
        tcp->write("PUT /g/" + hexId('b', i).toLatin1() + "/shares/" + shareId('h').toLatin1() +
                   "/0/0 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + relayToken('b') +
                   "\r\nContent-Length: " + QByteArray::number(8 * kMiB) + "\r\n\r\n");
        tcp->write(half.left(kFirst));
        open.push_back(std::move(tcp));
    }
    // Bodies together hold at most a quarter of the memory limit: those past it are refused as busy
    // (503) before their bodies are read; the one that fits gets the rest of its half, which the relay
    // reads and holds.
    const auto answered = [](QTcpSocket& tcp) { return tcp.peek(12).startsWith("HTTP/1.1 503"); };
    int refused = 0;
    EXPECT_TRUE(waitUntil([&] {
        refused = int(std::count_if(open.begin(), open.end(), [&](auto& tcp) { return answered(*tcp); }));
        return refused == 99;
    })) << refused;
    for (auto& tcp : open)
        if (!answered(*tcp)) tcp->write(half.mid(kFirst));
    EXPECT_TRUE(waitUntil([&] {
        return std::all_of(open.begin(), open.end(),
                           [&](auto& tcp) { return answered(*tcp) || tcp->bytesToWrite() == 0; });
    }));
    const qint64 afterBodies = relay.memory("VmHWM");
    ::testing::Test::RecordProperty("bodies_peak_kib", int(afterBodies / 1024));
    EXPECT_LT(afterBodies, 64 * kMiB) << afterBodies / kMiB << " MiB";
    open.clear();
    // Once the relay has seen the held body's client go, a body fits again.
    RelaySendOptions small;
    small.body = "x";
    EXPECT_TRUE(waitUntil([&] { return request(base, "POST", "/version.json", {}, small).status == 405; }));

    // Shares of 8 MiB into 50 fresh groups: the store takes what fits in 200 MiB and answers 507 after.
    int stored = 0, full = 0;
    for (int g = 0; g < 50; ++g) {
        const int status = uploadShare(
            base, hexId('c', g), relayToken('c'), shareId('c', g), systemNowMs() + 3'600'000, 2,
            [g](int c) { return randomBytes(kSealedChunk, quint32(g * 7 + c)); }, 2 * kSealedChunk);
        (status == 201 ? stored : full) += 1;
        EXPECT_TRUE(status == 201 || status == 507) << status;
    }
    EXPECT_EQ(stored, 24); // 200 MiB hold 24 shares of 8 MiB and their records
    EXPECT_EQ(full, 26);
    const qint64 peak = relay.memory("VmHWM");
    ::testing::Test::RecordProperty("groups_peak_kib", int(peak / 1024));
    EXPECT_LT(peak, 64 * kMiB) << peak / kMiB << " MiB";
}

TEST(RelayProgramShares, DownloadsNobodyReadsStayWithinTheLimitAndAReaderGetsEveryChunk) {
    RelayProgram relay({"--listen", "127.0.0.1:0", "--memory-limit", "32MiB"});
    const QUrl url = relay.waitForAddress();
    const QString base = webBase(url);
    ASSERT_FALSE(base.isEmpty());
    constexpr int kChunks = 4;
    const auto chunkOf = [](int c) { return randomBytes(kSealedChunk, quint32(900 + c)); };
    const QString id = shareId('R');
    ASSERT_EQ(uploadShare(
                  base, hexId('e', 70), relayToken('r'), id, systemNowMs() + 3'600'000, kChunks,
                  [&](int c) { return chunkOf(c); }, kChunks * kSealedChunk),
              201);

    // 100 downloads of 4 MiB chunks whose clients never read: every one is answered, and each holds
    // one piece of its chunk in the relay.
    std::vector<std::unique_ptr<UnreadRequest>> stuck;
    for (int i = 0; i < 100; ++i)
        stuck.push_back(std::make_unique<UnreadRequest>(
            quint16(url.port()), ("/s/" + id + "/0/" + QString::number(i % kChunks)).toLatin1()));
    EXPECT_TRUE(waitUntil([&] {
        return std::all_of(stuck.begin(), stuck.end(), [](const auto& r) { return r->status() == 200; });
    }));

    // Meanwhile a client that reads gets every chunk as it was uploaded.
    for (int c = 0; c < kChunks; ++c) {
        RelaySendOptions options;
        options.maxBody = kSealedChunk;
        const RelayResponse chunk =
            request(base, "GET", "/s/" + id + "/0/" + QString::number(c), {}, options);
        EXPECT_EQ(chunk.status, 200) << c;
        EXPECT_TRUE(chunk.body == chunkOf(c)) << c;
    }
    const qint64 peak = relay.memory("VmHWM");
    ::testing::Test::RecordProperty("unread_downloads_peak_kib", int(peak / 1024));
    EXPECT_LT(peak, 64 * kMiB) << peak / kMiB << " MiB";
}

} // namespace
} // namespace zuvo::relay::test
