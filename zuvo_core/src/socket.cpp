/*
 * Opens a websocket to a group on the relay, checks that it stays alive and hands its messages to
 * the caller's handlers until an outcome is settled. A connection leaves open idle; start hooks up
 * the signals, the socket's end and the two timers. Incoming text and binary messages refresh the
 * silence clock before they are read. A local close, a bye, silence and the socket's own end meet
 * in finish, where the first to arrive decides. Pings and pongs are counted, and drain builds its
 * barrier on the counts.
 */
#include "zuvo_core/src/socket.h"

#include <cstring>

#include <QDebug>
#include <QPointer>

#include "zuvo_core/src/heap.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/log.h"

namespace zuvo {

RelayOutcome relayRefusal(int status) {
    switch (status) {
    case 401:
        return RelayOutcome::unauthorized;
    case 403:
        return RelayOutcome::enrollmentClosed;
    case 410:
        return RelayOutcome::groupDeleted;
    default:
        return RelayOutcome::lost;
    }
}

RelayOutcome relayCloseOutcome(int code) {
    switch (code) {
    case 4001:
        return RelayOutcome::replaced;
    case 4003:
        return RelayOutcome::groupDeleted;
    case 4008:
        return RelayOutcome::tooManyDevices;
    default:
        return RelayOutcome::lost;
    }
}

void closeSocket(const std::shared_ptr<WebSocket>& socket, int code) {
    if (!socket) return;
    socket->close(code);
    // The continuation is stored with the socket and holds it, a cycle that keeps it alive through
    // the handshake. The extra shared_ptr level lets the reset break that cycle, and posting the
    // reset delays the release until the socket is out of its own end notification.
    auto keep = std::make_shared<std::shared_ptr<WebSocket>>(socket);
    socket->whenEnded().then([keep](const int&) { postToLoop([keep] { keep->reset(); }); });
}

QCoro::Task<RelayConnection::Opened> RelayConnection::open(QUrl relay, std::shared_ptr<const GroupKeys> keys,
                                                           QString deviceId, RelayTimings timings) {
    // Not a coroutine itself: both strings are read from keys before the task is made, so the task
    // does not depend on keys, which must not be null.
    return open(std::move(relay), keys->groupId(), keys->relayTokenText(), std::move(deviceId), timings);
}

QCoro::Task<RelayConnection::Opened> RelayConnection::open(QUrl relay, QString groupId, QString relayToken,
                                                           QString deviceId, RelayTimings timings) {
    // On success refusal keeps its default lost, so callers must look at connection first. A 403
    // leaves connection null and refusal enrollmentClosed.
    Opened opened;
    try {
        WebSocketOptions options;
        options.timeout = timings.connectWait;
        auto task =
            openWebSocket(relayGroupUrl(relay, groupId, deviceId), relayGroupHeaders(relayToken), options);
        std::shared_ptr<WebSocket> socket(co_await std::move(task));
        opened.connection = std::make_shared<RelayConnection>(std::move(socket), timings);
    } catch (const RelayHttpException& e) {
        opened.refusal = relayRefusal(e.status());
    } catch (const std::exception&) {
        opened.refusal = RelayOutcome::lost;
    }
    co_return opened;
}

RelayConnection::RelayConnection(std::shared_ptr<WebSocket> socket, RelayTimings timings)
    : m_socket(std::move(socket)), m_timings(timings) {
    m_ping.setInterval(m_timings.pingInterval);
    m_silence.setInterval(m_timings.silenceCheck);
    QObject::connect(&m_ping, &QTimer::timeout, this, [this] {
        // Counts a ping only if the socket took it. Pongs are matched to pings by number alone, so
        // counting an unsent one would leave later drains waiting for a pong that cannot come.
        if (m_socket->sendText(QStringLiteral("ping"))) m_pingsSent++;
    });
    QObject::connect(&m_silence, &QTimer::timeout, this, [this] {
        // Checked once per silenceCheck, so with the defaults a dead socket is closed up to about
        // a second after the 60 second limit. Two pings 25 seconds apart fit into that limit, so
        // one unanswered ping does not end the connection.
        if (m_lastHeard.elapsed() > m_timings.silenceLimit.count()) finish(RelayOutcome::silent, 4000);
    });
}

RelayConnection::~RelayConnection() {
    for (const auto& c : m_connections)
        QObject::disconnect(c);
    // Wakes coroutines still waiting in drain. They touch no member after the wait, so they can
    // finish while this object goes away.
    releaseDrains(true);
}

void RelayConnection::start(RelayEvents events) {
    m_events = std::move(events);
    m_lastHeard.start();
    m_connections.push_back(QObject::connect(m_socket.get(), &WebSocket::textReceived, this,
                                             [this](const QString& t) { onText(t); }));
    m_connections.push_back(QObject::connect(m_socket.get(), &WebSocket::binaryReceived, this,
                                             [this](const QByteArray& b) { onBinary(b); }));
    // The socket can end after this object is destroyed, hence the guarded pointer. The
    // continuation passes close code 0 because there is nothing left to close.
    QPointer<RelayConnection> guard(this);
    m_socket->whenEnded().then([guard](const int& code) {
        if (guard) guard->finish(relayCloseOutcome(code), 0);
    });
    m_ping.start();
    m_silence.start();
}

void RelayConnection::finish(RelayOutcome outcome, int closeCode) {
    // The first outcome stands: after a bye with "replaced", the socket's later end comes here
    // again and changes nothing.
    if (m_ended.isCompleted()) return;
    m_ping.stop();
    m_silence.stop();
    for (const auto& c : m_connections)
        QObject::disconnect(c);
    m_connections.clear();
    m_events = RelayEvents();
    releaseDrains(true);
    if (closeCode) closeSocket(m_socket, closeCode);
    // Last, so that whoever waits on ended finds the timers stopped, the handlers dropped and the
    // drains released.
    m_ended.complete(outcome);
}

void RelayConnection::heard() {
    m_lastHeard.restart();
}

void RelayConnection::onText(const QString& text) {
    heard();
    if (text == QLatin1String("pong")) {
        m_pongsReceived++;
        releaseDrains(false);
        return;
    }
    const auto parsed = parseJsonText(text);
    if (!parsed) return;
    const Json& msg = *parsed;
    if (!msg.is_object() || !msg.contains("t") || !msg["t"].is_string()) return;
    const std::string t = msg["t"].get<std::string>();
    // Passed for an absent member, since reading a missing key of a const Json is undefined.
    // Handlers get references into msg or to this null, which are gone once onText returns.
    const Json none;
    auto member = [&](const char* name) -> const Json& { return msg.contains(name) ? msg[name] : none; };
    try {
        if (t == "hello") {
            if (m_events.hello) m_events.hello(msg);
        } else if (t == "presence") {
            if (m_events.presence) m_events.presence(member("online"), member("push"));
        } else if (t == "roster") {
            if (m_events.roster) m_events.roster(member("ver"), member("blob"));
        } else if (t == "bye") {
            // The outcome is settled here without waiting for the relay's close code. A bye with
            // another code word is ignored and the connection runs on.
            const Json& code = member("code");
            if (code == "replaced")
                finish(RelayOutcome::replaced, 1000);
            else if (code == "group_deleted")
                finish(RelayOutcome::groupDeleted, 1000);
            else if (code == "too_many")
                finish(RelayOutcome::tooManyDevices, 1000);
        } else if (t == "error") {
            const Json& code = member("code");
            if (m_events.error && code.is_string()) m_events.error(qs(code.get<std::string>()), msg);
        }
    } catch (const std::exception& e) {
        qCWarning(lcCore).noquote() << "relay text handler:" << e.what();
    }
}

void RelayConnection::onBinary(const QByteArray& bytes) {
    heard();
    // A message needs at least 17 bytes, 16 of sender and one of payload; a shorter one still
    // counts as heard.
    if (bytes.size() <= 16 || !m_events.binary) return;
    // No copy of the payload: a data frame is a slice sharing the message's buffer (a worker opens it
    // where it lies), anything smaller a view valid during this call, which whoever keeps it copies.
    const QByteArray sender = bytes.left(16);
    const qsizetype size = bytes.size() - 16;
    const QByteArray payload = size >= kShareFrom ? sharedSlice(bytes, 16, size)
                                                  : QByteArray::fromRawData(bytes.constData() + 16, size);
    try {
        m_events.binary(sender, payload);
    } catch (const std::exception& e) {
        qCWarning(lcCore).noquote() << "relay binary handler:" << e.what();
    }
}

bool RelayConnection::sendText(const QString& text) {
    if (m_ended.isCompleted()) return false;
    try {
        return m_socket->sendText(text);
    } catch (...) {
        return false;
    }
}

bool RelayConnection::sendBinary(const QByteArray& recipient, const QByteArray& payload) {
    if (m_ended.isCompleted()) return false;
    try {
        return m_socket->sendBinary(recipient, payload);
    } catch (...) {
        return false;
    }
}

std::optional<ws::Envelope> RelayConnection::binaryEnvelope(const QByteArray& recipient, qsizetype size) {
    if (m_ended.isCompleted()) return std::nullopt;
    return m_socket->binaryEnvelope(recipient, size);
}

bool RelayConnection::sendFrame(const QByteArray& frame) {
    if (m_ended.isCompleted()) return false;
    return m_socket->sendFrame(frame);
}

void RelayConnection::releaseDrains(bool all) {
    // Taken out first because a completed waiter may resume at once and call drain again, which
    // would add to the list being walked.
    auto waiters = std::move(m_drains);
    m_drains.clear();
    for (auto& w : waiters) {
        if (all || w.target <= m_pongsReceived)
            w.completion.complete(true);
        else
            m_drains.push_back(w);
    }
}

QCoro::Task<void> RelayConnection::drain(Millis limit) {
    if (m_ended.isCompleted() || !m_socket->sendText(QStringLiteral("ping"))) co_return;
    m_pingsSent++;
    // Say 3 pings are out and 2 pongs back: this ping is number 4, so the third pong leaves the
    // waiter in place and the fourth releases it. A waiter that hits its limit stays listed until
    // its pong or the end.
    DrainWaiter waiter{Completion<bool>(), m_pingsSent};
    m_drains.push_back(waiter);
    co_await waitWithin(waiter.completion, limit);
}

void RelayConnection::close(int code) {
    finish(RelayOutcome::lost, code);
}

QCoro::Task<void> RelayConnection::waitClosed(Millis limit) {
    // Held locally so that the socket outlives the wait even if this connection is destroyed
    // meanwhile.
    auto socket = m_socket;
    co_await waitWithin(socket->whenEnded(), limit);
}

void RelayConnection::abort() {
    m_socket->abort();
}

} // namespace zuvo
