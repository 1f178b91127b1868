#include "zuvo_core/src/node_join.h"

#include <deque>
#include <variant>

#include <QDeadlineTimer>

#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/log.h"
#include "zuvo_core/src/node.h"
#include "zuvo_core/src/node_core.h"
#include "zuvo_core/src/websocket.h"
#include "zuvo_core/src/ws_frame.h"

namespace zuvo {

namespace {

// The pause between the result and the closing of the room socket, so that a last message ("ok",
// "fail") written just before the end still leaves before the close frame.
constexpr Millis kShutdownPause{50};
// How long a closing room socket is kept for the peer's close frame before it is dropped.
constexpr Millis kCloseLinger{2000};
constexpr int kExpiredCloseCode = 4004;
// The relay going away (shutting down) closes with this code.
constexpr int kGoingAwayCloseCode = 1001;

// Ends a run early with an outcome and a detail word.
struct JoinFail {
    JoinOutcome outcome;
    QString detail;
};

JoinFail failedWith(const QString& detail) {
    return {JoinOutcome::failed, detail};
}

std::optional<QString> textMember(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return qs(it->get<std::string>());
}

bool hasType(const Json& object, const char* type) {
    return textMember(object, "t") == QString::fromLatin1(type);
}

std::optional<Json> parseObject(const QString& text) {
    auto j = parseJsonText(text);
    if (j && j->is_object()) return j;
    return std::nullopt;
}

Json message(const char* type) {
    Json m = Json::object();
    m["t"] = type;
    return m;
}

// "peer:" and the peer's fail reason, or the type of the message it sent instead of the expected one.
QString peerDetail(const Json& msg) {
    return QStringLiteral("peer:") +
           textMember(msg, "reason").value_or(textMember(msg, "t").value_or(QString()));
}

// The connection status word as the relay detail shows it ("connecting", "waitingToRetry", ...).
QString statusWord(ConnectionStatus status) {
    return toString(status).section(QLatin1Char('.'), 1);
}

struct PeerHello {
    DeviceInfo device;
    std::optional<QString> group;
};

// A valid hello: a device with a hex id, a text name (trimmed) and a known kind, and a group that is
// null or a hex id. An absent group counts as null.
std::optional<PeerHello> readHello(const Json& msg) {
    if (!hasType(msg, "hello")) return std::nullopt;
    auto device = msg.find("device");
    if (device == msg.end() || !device->is_object()) return std::nullopt;
    const Json& d = *device;
    if (!d.contains("id") || !isHex32(d["id"])) return std::nullopt;
    auto name = textMember(d, "name");
    auto kind = d.contains("kind") ? deviceKindTryParse(d["kind"]) : std::nullopt;
    if (!name || !kind) return std::nullopt;
    PeerHello hello{DeviceInfo{qs(d["id"].get<std::string>()), name->trimmed(), *kind}, std::nullopt};
    if (auto group = msg.find("group"); group != msg.end() && !group->is_null()) {
        if (!isHex32(*group)) return std::nullopt;
        hello.group = qs(group->get<std::string>());
    }
    return hello;
}

// One pairing run: a single sequence that waits on a one-shot waker; socket events only queue frames
// and wake it, and every wait checks again whether the run has ended (cancelled, closed, timed out).
class JoinRun : public std::enable_shared_from_this<JoinRun> {
public:
    JoinRun(NodeCore& node, int role, QByteArray secret)
        : m_node(&node), m_config(node.configPtr()), m_role(role), m_secret(std::move(secret)) {}

    static std::shared_ptr<JoinRun> start(NodeCore& node, int role, QByteArray secret) {
        auto run = std::make_shared<JoinRun>(node, role, std::move(secret));
        // The wrapper's parameter keeps the run alive until its sequence has ended.
        spawn([](std::shared_ptr<JoinRun> self) -> QCoro::Task<void> { co_await self->run(); }(run),
              "pairing run");
        return run;
    }

    Completion<JoinResult> result() const { return m_result; }

    void cancel() {
        if (!m_result.complete(JoinResult{JoinOutcome::cancelled, std::nullopt, std::nullopt, false})) return;
        shutdown();
    }

private:
    using Frame = std::variant<QString, QByteArray>;

    int peerRole() const { return m_role == kShowingRole ? kScanningRole : kShowingRole; }

    NodeCore& node() const {
        if (!m_node) throw StateError("node gone");
        return *m_node;
    }

    QCoro::Task<void> run() {
        JoinResult result;
        try {
            result = co_await body();
        } catch (const JoinFail& f) {
            result = JoinResult{f.outcome, std::nullopt, f.detail, m_created};
        } catch (const std::exception& e) {
            qCWarning(lcCore).noquote() << "pairing run failed:" << e.what();
            result = JoinResult{JoinOutcome::failed, std::nullopt, QStringLiteral("error"), m_created};
        }
        m_result.complete(result); // a cancel that came first keeps its result
        co_await sleepFor(kShutdownPause);
        shutdown();
        if (m_socket) co_await waitWithin(m_socket->whenEnded(), kCloseLinger);
    }

    QCoro::Task<JoinResult> body() {
        m_keys = JoinKeys::derive(m_secret);
        co_await openRoom();

        // Wait until both devices are in the room. Sealed frames that come first are kept for later.
        std::deque<Frame> early;
        while (true) {
            Frame frame = co_await takeFrame(m_config->pairingWait);
            if (auto* text = std::get_if<QString>(&frame)) {
                if (auto j = parseObject(*text); j && hasType(*j, "ready")) break;
                continue;
            }
            early.push_back(std::move(frame));
        }
        m_inbox.insert(m_inbox.begin(), early.begin(), early.end());

        const DeviceInfo self = node().self();
        const std::optional<QString> ownGroup = node().groupId();
        Json hello = message("hello");
        hello["device"] = self.toJson();
        hello["group"] = ownGroup ? Json(ss(*ownGroup)) : Json(nullptr);
        send(hello);

        auto peerHello = readHello(co_await takeMessage(m_config->pairingStep));
        if (!peerHello) {
            sendFail("bad_hello");
            throw failedWith(QStringLiteral("bad_hello"));
        }
        const DeviceInfo peer = peerHello->device;
        const std::optional<QString> peerGroup = peerHello->group;
        if (peer.id == self.id) {
            sendFail("same_device");
            co_return JoinResult{JoinOutcome::failed, peer, QStringLiteral("same_device"), false};
        }

        if (ownGroup && !peerGroup) co_return co_await grant(peer, false);
        if (!ownGroup && !peerGroup) {
            // Neither has a group: the scanning device makes one and hands it over.
            if (m_role == kScanningRole) co_return co_await grant(peer, true);
            co_return co_await receive(peer, std::nullopt);
        }
        if (!ownGroup) co_return co_await receive(peer, peerGroup);
        if (*ownGroup == *peerGroup) {
            send(message("already"));
            co_return JoinResult{JoinOutcome::alreadyPaired, peer, std::nullopt, false};
        }
        send(message("conflict"));
        co_return JoinResult{JoinOutcome::conflict, peer, std::nullopt, false};
    }

    QCoro::Task<void> openRoom() {
        const QUrl url = relayRoomUrl(m_config->relay, m_keys->room());
        WebSocketOptions options;
        options.timeout = m_config->connectWait;
        std::unique_ptr<WebSocket> socket;
        try {
            socket = co_await openWebSocket(url, {}, options);
        } catch (const RelayHttpException& e) {
            throw failedWith(e.status() == 409 ? QStringLiteral("room_full")
                                               : QStringLiteral("relay_") + QString::number(e.status()));
        } catch (const std::exception&) {
            throw failedWith(QStringLiteral("relay"));
        }
        m_socket = std::move(socket);
        if (m_result.isCompleted()) {
            // Cancelled while the socket was opening.
            shutdown();
            throw JoinFail{JoinOutcome::cancelled, QStringLiteral("cancelled")};
        }

        std::weak_ptr<JoinRun> weak = weak_from_this();
        WebSocket* s = m_socket.get();
        QObject::connect(s, &WebSocket::textReceived, s, [weak](const QString& text) {
            if (auto run = weak.lock()) run->onText(text);
        });
        QObject::connect(s, &WebSocket::binaryReceived, s, [weak](const QByteArray& bytes) {
            if (auto run = weak.lock()) run->onFrame(bytes);
        });
        QObject::connect(s, &WebSocket::ended, s, [weak](int code, const QString&) {
            if (auto run = weak.lock()) run->onEnded(code);
        });
        // A node that goes away ends the run at its next check instead of leaving it waiting.
        QObject::connect(m_node.data(), &QObject::destroyed, s, [weak] {
            if (auto run = weak.lock()) run->m_waker.wake();
        });
    }

    void onText(const QString& text) {
        if (auto j = parseObject(text);
            j && hasType(*j, "bye") && textMember(*j, "code") == QStringLiteral("expired"))
            m_closeCode = kExpiredCloseCode;
        m_inbox.push_back(text);
        m_waker.wake();
    }

    void onFrame(const QByteArray& bytes) {
        m_inbox.push_back(bytes);
        m_waker.wake();
    }

    void onEnded(int code) {
        if (!m_closeCode) m_closeCode = code;
        m_closed = true;
        m_waker.wake();
    }

    // The oldest received frame; ends the run when it was cancelled, the socket closed or `limit` passed.
    QCoro::Task<Frame> takeFrame(Millis limit) {
        const QDeadlineTimer deadline(limit);
        while (true) {
            if (!m_inbox.empty()) {
                Frame frame = std::move(m_inbox.front());
                m_inbox.pop_front();
                co_return frame;
            }
            checkEnded();
            if (m_closed) {
                if (m_closeCode == kExpiredCloseCode)
                    throw JoinFail{JoinOutcome::expired, QStringLiteral("expired")};
                // The relay ends a room with a close frame (its other side left, or it expired); a
                // connection that broke off, or a relay going away, is the connection's failure.
                if (m_closeCode == ws::kAbnormal || m_closeCode == kGoingAwayCloseCode)
                    throw failedWith(QStringLiteral("relay"));
                throw failedWith(QStringLiteral("closed"));
            }
            if (deadline.hasExpired()) throw failedWith(QStringLiteral("timeout"));
            m_waker = Waker();
            std::vector<Completion<bool>> wake; // no braced list here: g++ 12 miscompiles it in coroutines
            wake.push_back(m_waker.completion());
            co_await waitAny(std::move(wake), Millis(deadline.remainingTime()));
        }
    }

    // The next pairing message of the peer; relay texts are skipped.
    QCoro::Task<Json> takeMessage(Millis limit) {
        while (true) {
            Frame frame = co_await takeFrame(limit);
            auto* bytes = std::get_if<QByteArray>(&frame);
            if (!bytes) continue;
            auto msg = openJoin(m_keys->key(), peerRole(), *bytes);
            if (!msg) {
                sendFail("bad_message");
                throw failedWith(QStringLiteral("bad_message"));
            }
            co_return *msg;
        }
    }

    // After every wait outside `takeFrame`: a cancelled run or a vanished node goes no further.
    void checkEnded() const {
        if (m_result.isCompleted()) throw JoinFail{JoinOutcome::cancelled, QStringLiteral("cancelled")};
        if (!m_node) throw StateError("node gone");
    }

    QCoro::Task<JoinResult> grant(DeviceInfo peer, bool created) {
        auto failed = [&](const QString& detail) {
            return JoinResult{JoinOutcome::failed, peer, detail, created};
        };
        if (created) {
            co_await node().adoptGroup(randomBytes(32));
            m_created = true;
            checkEnded();
        }
        const bool online = co_await node().ensureOnline(m_config->pairingStep);
        checkEnded();
        if (!online) {
            sendFail("relay");
            co_return failed(QStringLiteral("relay_") + statusWord(node().status()));
        }
        // The peer enters the roster before it gets the secret, so that the group knows it at once.
        auto added = co_await waitWithin(node().addDevice(peer), m_config->pairingStep);
        checkEnded();
        auto keys = node().keys();
        if (!added || !*added || !keys) {
            sendFail("roster");
            co_return failed(QStringLiteral("roster"));
        }
        Json grant = message("grant");
        grant["g"] = ss(base64Encode(keys->secret()));
        send(grant);
        const Json answer = co_await takeMessage(m_config->pairingStep);
        if (hasType(answer, "ok")) co_return JoinResult{JoinOutcome::granted, peer, std::nullopt, created};
        co_return failed(peerDetail(answer));
    }

    QCoro::Task<JoinResult> receive(DeviceInfo peer, std::optional<QString> expectedGroup) {
        auto failed = [&](const QString& detail) {
            return JoinResult{JoinOutcome::failed, peer, detail, false};
        };
        const Json msg = co_await takeMessage(2 * m_config->pairingStep);
        if (!hasType(msg, "grant")) co_return failed(peerDetail(msg));
        std::optional<QByteArray> secret;
        if (auto g = textMember(msg, "g")) secret = base64Decode(*g);
        if (!secret || secret->size() != 32) {
            sendFail("bad_grant");
            co_return failed(QStringLiteral("bad_grant"));
        }
        if (expectedGroup && GroupKeys::derive(*secret).groupId() != *expectedGroup) {
            sendFail("bad_grant");
            co_return failed(QStringLiteral("bad_grant"));
        }
        if (node().paired()) {
            sendFail("already_in_group");
            co_return failed(QStringLiteral("already_in_group"));
        }
        co_await node().adoptGroup(*secret);
        // Once adopted the group stays, whatever happened to the run meanwhile: say so and connect.
        send(message("ok"));
        node().connectRelay();
        co_return JoinResult{JoinOutcome::joined, peer, std::nullopt, false};
    }

    // Seals and sends a pairing message while the room socket is open; failures are ignored.
    void send(const Json& msg) {
        if (!m_socket || m_closed) return;
        try {
            m_socket->sendBinary(sealJoin(m_keys->key(), m_role, msg));
        } catch (const std::exception& e) {
            qCWarning(lcCore).noquote() << "pairing message not sent:" << e.what();
        }
    }

    void sendFail(const char* reason) {
        Json fail = message("fail");
        fail["reason"] = reason;
        send(fail);
    }

    void shutdown() {
        m_closed = true;
        m_waker.wake();
        if (m_socket && !m_closeSent) {
            m_closeSent = true;
            m_socket->close(1000);
        }
    }

    QPointer<NodeCore> m_node;
    std::shared_ptr<ZuvoConfig> m_config;
    int m_role;
    QByteArray m_secret;
    Completion<JoinResult> m_result;
    std::deque<Frame> m_inbox;
    Waker m_waker;
    std::shared_ptr<WebSocket> m_socket;
    bool m_closed = false;
    bool m_closeSent = false;
    std::optional<int> m_closeCode;
    std::optional<JoinKeys> m_keys;
    bool m_created = false;
};

} // namespace

QString joinLinkText(const QString& joinBase, const QByteArray& joinSecret) {
    return joinBase + QStringLiteral("#v1.") + base64UrlEncode(joinSecret);
}

std::optional<QByteArray> parseJoinText(const QString& text) {
    QString t = text.trimmed();
    if (const auto hash = t.indexOf(QLatin1Char('#')); hash >= 0) t = t.mid(hash + 1);
    if (!t.startsWith(QLatin1String("v1."))) return std::nullopt;
    QString rest = t.mid(3);
    for (const QChar c : rest)
        if (c.unicode() > 127) return std::nullopt;
    while (rest.size() % 4 != 0)
        rest.append(QLatin1Char('='));
    auto decoded = QByteArray::fromBase64Encoding(
        rest.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 16) return std::nullopt;
    return decoded.decoded;
}

bool ZuvoNode::isJoinPayload(const QString& text) {
    return parseJoinText(text).has_value();
}

JoinSession NodeCore::beginJoinDisplay() {
    checkInit();
    const QByteArray secret = randomBytes(16);
    auto run = JoinRun::start(*this, kShowingRole, secret);
    return JoinSession{joinLinkText(m_config->joinBase, secret), run->result(), [run] { run->cancel(); }};
}

QCoro::Task<JoinResult> NodeCore::joinFromScan(QString text) {
    checkInit();
    auto secret = parseJoinText(text);
    if (!secret) throw FormatError(kNotAJoinCode);
    auto run = JoinRun::start(*this, kScanningRole, *secret);
    co_return co_await run->result();
}

} // namespace zuvo
