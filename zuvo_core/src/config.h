#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <QString>
#include <QUrl>

#include "zuvo_core/src/events.h"

namespace zuvo {

class TimerSource;

class DirectLinkProvider;

using namespace std::chrono_literals;

// Waits of the relay's web service (release checks, install codes, share links), kept in one place so
// tests can scale them down; production uses these values.
struct WebTiming {
    std::vector<Millis> updateRetryDelays = {1s, 3s};
    Millis updateTimeout = 20s;
    std::vector<Millis> shareRetryDelays = {1s, 2s, 4s, 8s};
    Millis shareTimeout = 120s;
    // The one try at deleting what a failed share upload left on the service.
    Millis shareQuietDeleteTimeout = 5s;
    // A kept-alive connection of an HTTP client that no request uses is closed after this long; it
    // never limits how long a reply may take (each request has its own time-out above).
    Millis clientIdle = 15s;
    // Where the time-outs, idle limit and retry waits run; none: the event loop's timers. Tests pass
    // manual timers to go through the real durations without waiting for them.
    std::shared_ptr<TimerSource> timers;
};

// The node's settings, fixed for the node's life. The application builds it with the relay address,
// the incoming folder, the ask callback and the peer-to-peer provider; every other slot keeps its
// default outside tests.
// The machine's cores minus one, at most 4 (0 on one core).
int defaultCipherThreads();

struct ZuvoConfig {
    ZuvoConfig() = default;
    ZuvoConfig(
        QUrl relayUrl, QString incoming, std::function<bool()> ask = [] { return true; },
        std::shared_ptr<DirectLinkProvider> provider = nullptr)
        : relay(std::move(relayUrl)), incomingDir(std::move(incoming)), askEnabled(std::move(ask)),
          p2p(std::move(provider)) {
        joinBase = defaultJoinBase(relay);
    }
    virtual ~ZuvoConfig() = default;

    // "https://" + the relay's host and port + "/j".
    static QString defaultJoinBase(const QUrl& relay);

    QUrl relay;
    QString incomingDir;
    QString joinBase;
    Millis pingInterval = 25s;
    Millis silenceLimit = 60s;
    Millis silenceCheck = 1s;
    Millis rosterRetry = 10s;
    Millis connectWait = 15s;
    Millis wakeWait = 30s;
    Millis answerWait = 15s;
    Millis pendingWait = 130s;
    Millis stallTimeout = 30s;
    Millis receivedWait = 30s;
    Millis idleTimeout = 30s;
    Millis askTimeout = 120s;
    std::function<bool()> askEnabled = [] { return true; };
    std::vector<Millis> retryDelays = {2s, 5s, 10s, 30s};
    Millis retryWindow = 600s;
    Millis partialMaxAge = 604800s;
    Millis resumeScanLimit = 10s;
    Millis resumeHashLimit = 20s;
    std::shared_ptr<DirectLinkProvider> p2p;
    // Direct links allowed at all, and local-network links allowed; read at each use. The
    // application's configuration replaces both with live switches.
    virtual bool directLinks() const { return false; }
    virtual bool lan() const { return false; }
    Millis lanWait = 1s;
    Millis linkFlushLimit = 2s;
    Millis linkHandshake = 3s;
    Millis listenerLinger = 10s;
    Millis switchWait = 10s;
    Millis linkCloseWait = 3s;
    Millis pairingWait = 600s;
    Millis pairingStep = 30s;
    Millis leaveWait = 10s;
    Millis maxClockSkew = 86400s;
    Millis seenTtl = 172800s;
    int maxOffers = 8;
    // Worker threads that seal and open data chunks, shared by every node of the program that asks for
    // the same number; 0 keeps all of it on the event loop.
    int cipherThreads = defaultCipherThreads();
    Clock clock = systemClock();

    // Fixed waits of the connection loop and the transfer bookkeeping, kept here so tests can scale
    // them down; production uses these values.
    Millis backoffUnit = 1s;      // backoff 1, 2, 4, 8, then 10 units, plus up to 20 % jitter
    Millis lateDoneWindow = 120s; // a repeated "done" of a finished transfer is answered this long
    Millis drainLimit = 2s;       // `disconnect` waits at most this long for the relay to flush
    WebTiming web;                // the web-service clients made for this node's group

    std::int64_t now() const { return clock(); }
};

} // namespace zuvo
