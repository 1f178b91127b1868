// Share links on the relay: stored as files, read back from disk, kept across a restart on the same
// data folder, and gone with their files once expired.

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "tools/relay/relay_share.h"
#include "tools/relay/test/relay_test_support.h"
#include "zuvo_core/src/relay_http.h"

namespace zuvo::relay::test {
namespace {

using namespace std::chrono_literals;

constexpr qsizetype kSealedChunk = 4'194'304 + 16;

QByteArray randomBytes(qsizetype n) {
    QByteArray bytes(n, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), n / 4);
    for (qsizetype i = n / 4 * 4; i < n; ++i)
        bytes[i] = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

QString shareId(char seed) {
    return QString::fromLatin1(
        QByteArray(16, seed).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Every file under `dir`, relative to it.
QStringList filesUnder(const QString& dir) {
    QStringList files;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(dir).relativeFilePath(it.next());
    files.sort();
    return files;
}

// One relay with its web service and share store on a data folder, started and stopped at will.
class ShareStoreTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }

    void start() {
        relay = std::make_unique<RelayServer>();
        ASSERT_TRUE(relay->listen());
        web = std::make_unique<RelayWeb>(*relay);
        shares = std::make_unique<RelayShares>(*web, data.path(), clock.clock());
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
        const RelayHttp http = RelayHttp::share(QString::fromLatin1(token));
        auto client = http.client();
        return zuvo::test::run(http.send(*client, method, QUrl(base + path), std::move(options)));
    }

    // Creates a share of one file made of `sealed` chunks and uploads every chunk; the create status.
    int upload(const QString& group, const QByteArray& token, const QString& id,
               const std::vector<QByteArray>& sealed, Millis lifetime = 1h) {
        qint64 size = 0;
        for (const QByteArray& c : sealed)
            size += c.size();
        RelaySendOptions create;
        create.json = Json{{"expires", clock.now() + lifetime.count()},
                           {"chunks", {std::int64_t(sealed.size())}},
                           {"size", size},
                           {"meta", QByteArray(40, 'm').toBase64().toStdString()},
                           {"own", QByteArray(60, 'o').toBase64().toStdString()},
                           {"id", ss(id)}};
        const QString path = "/g/" + group + "/shares";
        const int status = call("POST", path, token, create).status;
        if (status != 201) return status;
        for (std::size_t c = 0; c < sealed.size(); ++c) {
            RelaySendOptions put;
            put.body = sealed[c];
            EXPECT_EQ(call("PUT", path + "/" + id + "/0/" + QString::number(c), token, put).status, 200);
        }
        EXPECT_EQ(call("POST", path + "/" + id + "/complete", token).status, 200);
        return status;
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
    EXPECT_EQ(filesUnder(folder), QStringList({"0.0", "0.1", "share.json"}));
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
    const RelayResponse listed = call("GET", "/g/" + group + "/shares", token);
    ASSERT_EQ(listed.status, 200);
    ASSERT_EQ(listed.json()->size(), 1u);
    EXPECT_EQ((*listed.json())[0]["id"], ss(id));
    EXPECT_EQ((*listed.json())[0]["state"], "ready");

    EXPECT_TRUE(shares->store().recordOpen(id));
    EXPECT_EQ(store.find(id)->opens, 1);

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
    shares->store().limits().groupQuota = 3000;
    shares->store().limits().storeLimit = 5000;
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
        EXPECT_EQ(filesUnder(root).size(), 2);
        // Names that are not a group or a share identifier never reach the file system.
        s.group = "../x";
        EXPECT_EQ(store.add(s), ShareStore::Added::failed);
        EXPECT_FALSE(store.find("..", s.id));
        EXPECT_FALSE(store.readChunk("../" + s.id, 0, 0));
    }
    EXPECT_FALSE(QFileInfo::exists(root));
}

} // namespace
} // namespace zuvo::relay::test
