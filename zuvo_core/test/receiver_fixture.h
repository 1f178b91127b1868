#pragma once

// A receiving node on the in-process relay, with a scripted sender that plays the other side of the
// wire by hand. Time checks of the node read a manual clock; its timers are short.

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "tools/relay/relay_server.h"
#include "zuvo_core/src/control.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/node.h"
#include "zuvo_core/src/node_core.h"
#include "zuvo_core/src/node_offers.h"
#include "zuvo_core/src/outgoing_file.h"
#include "zuvo_core/src/partial.h"
#include "zuvo_core/testsupport/scripted_peer.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {

inline const QByteArray kReceiverSecret = QByteArray(32, '\x33');

// A storage whose writes of one key can be held back until the test lets them go.
class GatedStorage : public MemoryStorage {
public:
    QCoro::Task<void> write(const QString& key, std::optional<QString> value) override {
        if (key == heldKey && held) {
            Completion<bool> gate = release;
            co_await gate;
        }
        auto w = MemoryStorage::write(key, std::move(value));
        co_await std::move(w);
    }
    QString heldKey;
    bool held = false;
    Completion<bool> release;
};

struct ReceiverFixture : ::testing::Test {
    relay::RelayServer relay;
    TestHome home;
    ManualClock clock;
    std::shared_ptr<GatedStorage> storage = std::make_shared<GatedStorage>();
    std::shared_ptr<ZuvoConfig> config;
    std::unique_ptr<ZuvoNode> node;
    std::unique_ptr<ScriptedPeer> peer;
    QString incomingDir;
    std::vector<TransferPtr> published;
    std::vector<std::shared_ptr<IncomingOffer>> asked;
    Subscription incomingSub;
    Subscription offersSub;

    void SetUp() override {
        ASSERT_TRUE(relay.listen());
        incomingDir = home.sub(QStringLiteral("incoming"));
        config = std::make_shared<ZuvoConfig>(relay.url(), incomingDir);
        config->clock = clock.clock();
        config->backoffUnit = std::chrono::milliseconds(20);
        config->idleTimeout = std::chrono::seconds(10);
        config->askTimeout = std::chrono::seconds(10);
        storage->values[QStringLiteral("zuvo.group")] = base64Encode(kReceiverSecret);
        configure(*config);
        node = std::make_unique<ZuvoNode>(config, storage);
        run(node->init(DeviceKind::mac, QStringLiteral("Receiver")));
        incomingSub = node->incoming().listen([this](const TransferPtr& t) { published.push_back(t); });
        offersSub =
            node->offers().listen([this](const std::shared_ptr<IncomingOffer>& o) { asked.push_back(o); });
        node->connect();
        ASSERT_TRUE(waitUntil([&] { return node->status() == ConnectionStatus::online; }));
        peer = makePeer();
        ASSERT_TRUE(peer);
    }
    void TearDown() override {
        incomingSub.cancel();
        offersSub.cancel();
        if (node) run(node->dispose());
        peer.reset();
    }
    // Tests change settings here before the node is made.
    virtual void configure(ZuvoConfig&) {}

    std::unique_ptr<ScriptedPeer> makePeer() {
        auto p = std::make_unique<ScriptedPeer>(relay.url(), kReceiverSecret);
        if (!p->connect()) return nullptr;
        return p;
    }

    QString nodeId() const { return node->self().id; }
    static QString newId() { return hexEncode(randomBytes(16)); }

    // An offer of the files as the sender writes it, stamped with the node's clock.
    Json offer(const QString& id, const std::vector<TransferFile>& files,
               std::optional<QString> resume = {}) const {
        return offerMessage(id, clock.now(), files, resume);
    }
    static TransferFile file(const QString& name, std::int64_t size, std::optional<QString> path = {},
                             std::optional<std::int64_t> mtime = {}) {
        return TransferFile{name, size, QStringLiteral("application/octet-stream"), std::move(path), mtime};
    }

    // The node's first answer (pending, accept or reject) to `id` that `from` received after `skip` answers.
    std::optional<Json> answer(ScriptedPeer& from, const QString& id, int skip = 0,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::optional<Json> found;
        waitUntil(
            [&] {
                int seen = 0;
                for (const auto& f : from.frames) {
                    if (!f.control || f.control->value("id", "") != ss(id)) continue;
                    const auto t = f.control->value("t", "");
                    if (t != "accept" && t != "reject" && t != "pending") continue;
                    if (seen++ == skip) {
                        found = *f.control;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }
    std::optional<Json> answer(const QString& id, int skip = 0) { return answer(*peer, id, skip); }

    // Every control message of type `t` for `id` that `from` has received so far.
    static std::vector<Json> controlsFor(const ScriptedPeer& from, const std::string& t, const QString& id) {
        std::vector<Json> out;
        for (const auto& c : from.controls(t))
            if (c.value("id", "") == ss(id)) out.push_back(c);
        return out;
    }

    // Lets the node finish what is queued and confirms that the relay has passed on what it sent.
    void settle() {
        run(nodeCore(*node).drain(std::chrono::seconds(5)));
        drainEvents();
    }

    QString staging(const QString& id) const { return stagingFolder(incomingDir, id); }
    QString finalDir(const QString& id) const { return finalFolder(incomingDir, id); }
    QStringList partialEntries() const {
        return QDir(partialRoot(incomingDir))
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
    static QByteArray readAll(const QString& path) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) return QByteArray("<missing>");
        return f.readAll();
    }
    static void writeFile(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    static QByteArray pattern(std::int64_t size, char seed = 1) {
        QByteArray b(qsizetype(size), Qt::Uninitialized);
        for (qsizetype i = 0; i < b.size(); ++i)
            b[i] = char((i * 31 + seed) & 0xff);
        return b;
    }
};

} // namespace zuvo::test
