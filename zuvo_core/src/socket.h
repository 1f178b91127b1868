#pragma once

// One group socket on the relay, from its upgrade to its end: the address and credential of the
// upgrade, what a refused upgrade or a close code means, the keep-alive pings, the silence limit, and the
// relay's messages read into typed events. The node decides what to do with them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/events.h"
#include "zuvo_core/src/model.h"
#include "zuvo_core/src/websocket.h"

namespace zuvo {

// Why a group socket could not be opened, or why it ended.
enum class RelayOutcome {
    lost,             // no connection, another refusal, or an end without a word: try again later
    silent,           // nothing heard within the silence limit; closed with 4000
    unauthorized,     // upgrade refused with 401
    enrollmentClosed, // upgrade refused with 403
    groupDeleted,     // upgrade refused with 410, close code 4003 or "bye" "group_deleted"
    replaced,         // close code 4001 or "bye" "replaced"
    tooManyDevices,   // close code 4008 or "bye" "too_many"
};

// The outcome of a refused upgrade's HTTP status.
RelayOutcome relayRefusal(int status);
// The outcome of the close code a group socket ended with.
RelayOutcome relayCloseOutcome(int code);

struct RelayTimings {
    Millis connectWait = std::chrono::seconds(15); // the whole upgrade
    Millis pingInterval = std::chrono::seconds(25);
    Millis silenceCheck = std::chrono::seconds(1);
    Millis silenceLimit = std::chrono::seconds(60);
};

// The relay's messages on a group socket. Each handler runs inside the event that received the
// message; an exception it throws is logged and the connection goes on.
struct RelayEvents {
    std::function<void(const Json& hello)> hello;
    std::function<void(const Json& online, const Json& push)> presence;
    std::function<void(const Json& ver, const Json& blob)> roster;
    // "error" with its code word ("offline", "roster_conflict", "too_large", ...) and the whole message.
    std::function<void(const QString& code, const Json& message)> error;
    // A binary message: the sender's 16-byte identifier and a view of the payload, valid during the call.
    std::function<void(const QByteArray& sender, const QByteArray& payload)> binary;
};

// Closes a socket with `code` and keeps it alive until the close handshake has finished, so the close
// frame really reaches the relay even when the caller drops its reference at once.
void closeSocket(const std::shared_ptr<WebSocket>& socket, int code);

class RelayConnection : public QObject {
public:
    // Either an open connection, or the outcome of the failed upgrade.
    struct Opened {
        std::shared_ptr<RelayConnection> connection;
        RelayOutcome refusal = RelayOutcome::lost;
    };

    // Opens the socket of `keys`' group for the device `deviceId` on the relay at `relay`. Never throws.
    static QCoro::Task<Opened> open(QUrl relay, std::shared_ptr<const GroupKeys> keys, QString deviceId,
                                    RelayTimings timings);
    // The same with the group's identifier and relay token (unpadded base64url) alone.
    static QCoro::Task<Opened> open(QUrl relay, QString groupId, QString relayToken, QString deviceId,
                                    RelayTimings timings);
    // Wraps an open socket (tests give their own).
    RelayConnection(std::shared_ptr<WebSocket> socket, RelayTimings timings);
    ~RelayConnection() override;

    // Starts the ping and silence timers and delivers messages to `events` until the connection ends.
    // Call it in the event the connection was opened in.
    void start(RelayEvents events);
    // Completes once, with how the connection ended.
    Completion<RelayOutcome> ended() const { return m_ended; }
    bool isEnded() const { return m_ended.isCompleted(); }

    // False when the socket is closing or closed.
    bool sendText(const QString& text);
    // Sends `recipient ‖ payload`.
    bool sendBinary(const QByteArray& recipient, const QByteArray& payload);
    // For `recipient ‖ payload` with a payload of `size` bytes framed where it is written: the envelope
    // to close it in (see WebSocket::binaryEnvelope), sent then with `sendFrame`. None once ended.
    std::optional<ws::Envelope> binaryEnvelope(const QByteArray& recipient, qsizetype size);
    bool sendFrame(const QByteArray& frame);
    // A barrier: sends a bare "ping" and completes when the relay's "pong" for it arrived (the relay has
    // forwarded everything sent before), the connection ended, or `limit` passed.
    QCoro::Task<void> drain(Millis limit);

    // Ends the connection from this side with a close frame carrying `code`; nothing is delivered after
    // this. `ended` completes with lost.
    void close(int code = 1000);
    // Waits until the socket itself has ended (close handshake done), at most `limit`.
    QCoro::Task<void> waitClosed(Millis limit);
    // Drops the connection without a close frame.
    void abort();

private:
    void finish(RelayOutcome outcome, int closeCode);
    void heard();
    void onText(const QString& text);
    void onBinary(const QByteArray& bytes);
    void releaseDrains(bool all);

    struct DrainWaiter {
        Completion<bool> completion;
        std::int64_t target;
    };

    std::shared_ptr<WebSocket> m_socket;
    RelayTimings m_timings;
    RelayEvents m_events;
    Completion<RelayOutcome> m_ended;
    QTimer m_ping;
    QTimer m_silence;
    // Silence is measured on a monotonic clock: a step of the wall clock neither closes a live socket
    // nor hides a dead one.
    QElapsedTimer m_lastHeard;
    std::int64_t m_pingsSent = 0;
    std::int64_t m_pongsReceived = 0;
    std::vector<DrainWaiter> m_drains;
    std::vector<QMetaObject::Connection> m_connections;
};

} // namespace zuvo
