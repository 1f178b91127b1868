#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QString>
#include <QUrl>

#include "zuvo_core/src/events.h"

namespace zuvo {

class TimerSource;

class DirectLinkProvider;

// Waits of the relay's web service (release checks, install codes, share links), kept in one place so
// tests can scale them down; production uses these values.
struct WebTiming {
    std::vector<Millis> updateRetryDelays = {std::chrono::seconds(1), std::chrono::seconds(3)};
    Millis updateTimeout = std::chrono::seconds(20);
    std::vector<Millis> shareRetryDelays = {std::chrono::seconds(1), std::chrono::seconds(2),
                                            std::chrono::seconds(4), std::chrono::seconds(8)};
    Millis shareTimeout = std::chrono::seconds(120);
    // The one try at deleting what a failed share upload left on the service.
    Millis shareQuietDeleteTimeout = std::chrono::seconds(5);
    // A kept-alive connection of an HTTP client that no request uses is closed after this long; it
    // never limits how long a reply may take (each request has its own time-out above).
    Millis clientIdle = std::chrono::seconds(15);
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
    Millis pingInterval = std::chrono::seconds(25);
    Millis silenceLimit = std::chrono::seconds(60);
    Millis silenceCheck = std::chrono::seconds(1);
    Millis rosterRetry = std::chrono::seconds(10);
    Millis connectWait = std::chrono::seconds(15);
    Millis wakeWait = std::chrono::seconds(30);
    Millis answerWait = std::chrono::seconds(15);
    Millis pendingWait = std::chrono::seconds(130);
    Millis stallTimeout = std::chrono::seconds(30);
    Millis receivedWait = std::chrono::seconds(30);
    Millis idleTimeout = std::chrono::seconds(30);
    Millis askTimeout = std::chrono::seconds(120);
    std::function<bool()> askEnabled = [] { return true; };
    std::vector<Millis> retryDelays = {std::chrono::seconds(2), std::chrono::seconds(5),
                                       std::chrono::seconds(10), std::chrono::seconds(30)};
    Millis retryWindow = std::chrono::seconds(600);
    Millis partialMaxAge = std::chrono::seconds(604800);
    Millis resumeScanLimit = std::chrono::seconds(10);
    Millis resumeHashLimit = std::chrono::seconds(20);
    std::shared_ptr<DirectLinkProvider> p2p;
    // Direct links allowed at all, and local-network links allowed; read at each use. The
    // application's configuration replaces both with live switches.
    virtual bool directLinks() const { return false; }
    virtual bool lan() const { return false; }
    Millis lanWait = std::chrono::seconds(1);
    Millis linkFlushLimit = std::chrono::seconds(2);
    Millis linkHandshake = std::chrono::seconds(3);
    Millis listenerLinger = std::chrono::seconds(10);
    Millis switchWait = std::chrono::seconds(10);
    Millis linkCloseWait = std::chrono::seconds(3);
    Millis pairingWait = std::chrono::seconds(600);
    Millis pairingStep = std::chrono::seconds(30);
    Millis leaveWait = std::chrono::seconds(10);
    Millis maxClockSkew = std::chrono::seconds(86400);
    Millis seenTtl = std::chrono::seconds(172800);
    int maxOffers = 8;
    // Worker threads that seal and open data chunks, shared by every node of the program that asks for
    // the same number; 0 keeps that on the event loop. Received chunks are written on threads of their
    // own whatever the number (as many, and at least two).
    int cipherThreads = defaultCipherThreads();
    // Asked on the loop before a data chunk goes to the workers: whether handing it over pays now (the
    // application asks whether the loop is busy). None: it always does.
    std::function<bool()> offloadCipher;
    // Tests only: called on the thread that writes a received chunk right before its bytes go into its
    // file, with the transfer's identifier, the file's index and the chunk's. None outside tests.
    std::function<void(const QString& transfer, int file, std::int64_t chunk)> beforeChunkWrite;
    Clock clock = systemClock();

    // Fixed waits of the connection loop and the transfer bookkeeping, kept here so tests can scale
    // them down; production uses these values.
    Millis backoffUnit = std::chrono::seconds(1); // backoff 1, 2, 4, 8, then 10 units, plus up to 20 % jitter
    Millis lateDoneWindow =
        std::chrono::seconds(120); // a repeated "done" of a finished transfer is answered this long
    Millis drainLimit =
        std::chrono::seconds(2); // `disconnect` waits at most this long for the relay to flush
    // `disconnect` (and so a node's end) waits at most this long for the chunks already handed to the
    // workers to be written and the transfers they belong to to end.
    Millis writeWait = std::chrono::seconds(5);
    WebTiming web; // the web-service clients made for this node's group

    std::int64_t now() const { return clock(); }
};

} // namespace zuvo
