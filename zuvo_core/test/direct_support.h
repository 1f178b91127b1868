#pragma once

// Shared pieces of the tests of transfers over direct links: a node configuration with direct-link
// switches, peer-to-peer providers without WebRTC, a file whose reading the test holds at a point, and
// two nodes on one in-process relay that record what the relay carries for them.

#include <map>
#include <memory>

#include <QFile>

#include <gtest/gtest.h>

#include "tools/relay/relay_server.h"
#include "zuvo_core/src/control.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/link.h"
#include "zuvo_core/src/node.h"
#include "zuvo_core/src/node_core.h"
#include "zuvo_core/src/outgoing_file.h"
#include "zuvo_core/testsupport/fake_pipe.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {

inline const QByteArray kDirectSecret = QByteArray(32, '\x44');

// Direct links on, local-network links as the test says; `onLanRead` runs whenever the switch is read.
struct SwitchConfig : ZuvoConfig {
    using ZuvoConfig::ZuvoConfig;
    bool directOn = true;
    bool lanOn = false;
    std::function<void()> onLanRead;
    bool directLinks() const override { return directOn; }
    bool lan() const override {
        if (onLanRead) onLanRead();
        return lanOn;
    }
};

// Keeps every request; the test answers each with a pipe (or none) when it wants. Like a real provider,
// it gives none once the request is cancelled, unless `endOnCancel` is off.
class RecordingProvider : public DirectLinkProvider {
public:
    struct Call {
        DirectLinkRequest request;
        Completion<std::shared_ptr<DirectPipe>> result;
    };
    bool endOnCancel = true;
    QCoro::Task<std::shared_ptr<DirectPipe>> connect(DirectLinkRequest request) override {
        auto call = std::make_shared<Call>();
        call->request = request;
        calls.push_back(call);
        if (endOnCancel) {
            std::weak_ptr<Call> weak = call;
            call->request.cancelled.then([weak](const bool&) {
                if (auto c = weak.lock()) c->result.complete(std::shared_ptr<DirectPipe>());
            });
        }
        auto pipe = co_await call->result;
        co_return pipe;
    }
    std::vector<std::shared_ptr<Call>> calls;
};

// Peer-to-peer links without WebRTC: the two sides of a transfer meet here and get the two ends of an
// in-memory connection, at once or when the test releases them. As a real provider does, a side's pipe
// closes when its request is cancelled.
class PipeHub : public std::enable_shared_from_this<PipeHub> {
public:
    struct Side {
        DirectLinkRequest request;
        Completion<std::shared_ptr<DirectPipe>> result;
        std::shared_ptr<FakePipe> pipe;
    };
    bool hold = false;
    int calls = 0;
    std::map<QString, std::pair<std::shared_ptr<Side>, std::shared_ptr<Side>>> sides; // initiator, responder

    void arrive(const std::shared_ptr<Side>& side) {
        ++calls;
        auto& pair = sides[side->request.id];
        (side->request.initiator ? pair.first : pair.second) = side;
        if (!hold) open(side->request.id);
    }
    void release() {
        hold = false;
        for (const auto& [id, pair] : sides)
            open(id);
    }
    std::shared_ptr<FakePipe> pipe(const QString& id, bool initiator) const {
        const auto it = sides.find(id);
        if (it == sides.end()) return nullptr;
        const auto& side = initiator ? it->second.first : it->second.second;
        return side ? side->pipe : nullptr;
    }

private:
    void open(const QString& id) {
        auto& [a, b] = sides[id];
        if (!a || !b || a->pipe) return;
        auto [pa, pb] = FakePipe::connected();
        pa->recordWrites = pb->recordWrites = true;
        a->pipe = pa;
        b->pipe = pb;
        for (const auto& side : {a, b}) {
            std::weak_ptr<FakePipe> weak = side->pipe;
            side->request.cancelled.then([weak](const bool&) {
                if (auto p = weak.lock()) spawn(p->close(), "closing a cancelled pipe");
            });
            side->result.complete(side->pipe);
        }
    }
};

class HubProvider : public DirectLinkProvider {
public:
    explicit HubProvider(std::shared_ptr<PipeHub> hub) : m_hub(std::move(hub)) {}
    QCoro::Task<std::shared_ptr<DirectPipe>> connect(DirectLinkRequest request) override {
        auto side = std::make_shared<PipeHub::Side>();
        side->request = std::move(request);
        m_hub->arrive(side);
        auto pipe = co_await side->result;
        co_return pipe;
    }

private:
    std::shared_ptr<PipeHub> m_hub;
};

// Where the reading of a file stops until the test opens it: at `at` bytes (-1: nowhere).
struct Gate {
    std::int64_t at = -1;
    Completion<bool> opened;
    void stopAt(std::int64_t bytes) {
        at = bytes;
        opened = Completion<bool>();
    }
    void open() {
        at = -1;
        opened.complete(true);
    }
};

class GatedStream : public ByteStream {
public:
    GatedStream(std::shared_ptr<QByteArray> data, std::int64_t pos, std::shared_ptr<Gate> gate)
        : m_data(std::move(data)), m_pos(pos), m_gate(std::move(gate)) {}
    QCoro::Task<std::optional<QByteArray>> next() override {
        while (!m_cancelled && m_gate->at >= 0 && m_pos >= m_gate->at) {
            const Completion<bool> opened = m_gate->opened;
            co_await opened;
        }
        if (m_cancelled || m_pos >= m_data->size()) co_return std::nullopt;
        const std::int64_t end =
            m_gate->at > m_pos ? std::min<std::int64_t>(m_gate->at, m_data->size()) : m_data->size();
        const QByteArray block = m_data->mid(m_pos, std::min<std::int64_t>(kChunkSize, end - m_pos));
        m_pos += block.size();
        co_return block;
    }
    void cancel() override { m_cancelled = true; }

private:
    std::shared_ptr<QByteArray> m_data;
    std::int64_t m_pos;
    std::shared_ptr<Gate> m_gate;
    bool m_cancelled = false;
};

inline OutgoingFile gatedFile(const QString& name, std::shared_ptr<QByteArray> data,
                              std::shared_ptr<Gate> gate) {
    const auto size = data->size();
    return OutgoingFile(
        {.name = name,
         .size = size,
         .mime = QStringLiteral("application/octet-stream"),
         .open = [data, gate] { return ByteStreamPtr(new GatedStream(data, 0, gate)); },
         .openAt = [data, gate](std::int64_t at) { return ByteStreamPtr(new GatedStream(data, at, gate)); }});
}

inline QByteArray patternBytes(qsizetype size, int seed) {
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (qsizetype i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = char(x >> 24);
    }
    return out;
}

inline QByteArray readWhole(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// One node of the group with its own folders and switches.
struct DirectNode {
    std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
    std::shared_ptr<SwitchConfig> config;
    std::unique_ptr<ZuvoNode> node;
    std::vector<TransferPtr> published;
    Subscription sub;

    DirectNode(const QUrl& relay, const QString& name, const QString& incoming,
               std::shared_ptr<DirectLinkProvider> provider) {
        config = std::make_shared<SwitchConfig>(relay, incoming);
        config->p2p = std::move(provider);
        config->backoffUnit = std::chrono::milliseconds(20);
        config->connectWait = scaled(std::chrono::seconds(5));
        config->retryDelays = {std::chrono::milliseconds(50)};
        config->receivedWait = scaled(std::chrono::seconds(5));
        config->linkCloseWait = std::chrono::seconds(1);
        config->linkHandshake = std::chrono::seconds(3);
        storage->values[QStringLiteral("zuvo.group")] = base64Encode(kDirectSecret);
        node = std::make_unique<ZuvoNode>(config, storage);
        run(node->init(DeviceKind::mac, name));
        sub = node->incoming().listen([this](const TransferPtr& t) { published.push_back(t); });
    }
    ~DirectNode() {
        sub.cancel();
        if (node) run(node->dispose());
    }
    QString id() const { return node->self().id; }
    NodeCore& core() { return nodeCore(*node); }
};

// What the relay carried between the two nodes.
struct RelayRecord {
    int dataFrames = 0;
    int dataWhileDirect = 0; // data frames forwarded while the sender's transfer showed a direct path
    std::vector<Json> fromSender, fromReceiver; // opened control messages
    std::vector<std::string> typesFromSender() const {
        std::vector<std::string> out;
        for (const auto& m : fromSender)
            out.push_back(m.value("t", ""));
        return out;
    }
    std::optional<Json> first(const std::vector<Json>& list, const std::string& type) const {
        for (const auto& m : list)
            if (m.value("t", "") == type) return m;
        return std::nullopt;
    }
};

// A relay and two nodes, sender and receiver, started by `start` (after a test has set its switches).
struct TwoDirectNodes {
    relay::RelayServer relay;
    std::shared_ptr<PipeHub> hub = std::make_shared<PipeHub>();
    std::unique_ptr<DirectNode> sender, receiver;
    QString group = GroupKeys::derive(kDirectSecret).groupId();
    RelayRecord record;
    TransferPtr watched; // the sender's transfer, once sent

    bool start(const TestHome& home, bool withHub) {
        if (!relay.listen()) return false;
        std::shared_ptr<DirectLinkProvider> a, b;
        if (withHub) {
            a = std::make_shared<HubProvider>(hub);
            b = std::make_shared<HubProvider>(hub);
        }
        sender =
            std::make_unique<DirectNode>(relay.url(), QStringLiteral("Sender"), home.sub("sender-in"), a);
        receiver =
            std::make_unique<DirectNode>(relay.url(), QStringLiteral("Receiver"), home.sub("receiver-in"), b);
        const QString s = sender->id(), r = receiver->id();
        const QByteArray control = GroupKeys::derive(kDirectSecret).controlKey();
        relay.setBinaryFilter([this, s, r, control](const QString&, const QString& from, const QString& to,
                                                    const QByteArray& payload) {
            if (payload.isEmpty()) return true;
            if (payload[0] == 2 && from == s) {
                ++record.dataFrames;
                if (watched && watched->path() != TransferPath::relay) ++record.dataWhileDirect;
            } else if (payload[0] == 1) {
                if (auto m = openControl(control, hexDecode(from), hexDecode(to), payload))
                    (from == s ? record.fromSender : record.fromReceiver).push_back(*m);
            }
            return true;
        });
        sender->node->connect();
        receiver->node->connect();
        return waitUntil([&] {
            return sender->node->onlineDevices().contains(r) && receiver->node->onlineDevices().contains(s);
        });
    }
    void stop() {
        relay.setBinaryFilter({});
        sender.reset();
        receiver.reset();
    }
    TransferPtr send(OutgoingFile file) {
        std::vector<OutgoingFile> files;
        files.push_back(std::move(file));
        watched = sender->node->send(receiver->id(), std::move(files));
        return watched;
    }
    TransferPtr incoming() const {
        return receiver->published.empty() ? nullptr : receiver->published.front();
    }
    static std::optional<TransferResult>
    resultOf(const TransferPtr& t, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        if (!t || !waitUntil([&] { return t->isFinished(); }, limit)) return std::nullopt;
        return t->result().value();
    }
};

} // namespace zuvo::test
