#pragma once

// A WebRTC implementation that tests script: peers and channels record what they are asked to do, can
// hold any operation until the test lets it go, and report candidates, states, channels, messages and
// buffered amounts when the test says so.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "zuvo/p2p/rtc.h"
#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/events.h"

namespace zuvo::test {

class FakeChannel : public RtcChannel {
public:
    explicit FakeChannel(QString label = QStringLiteral("zuvo")) : m_label(std::move(label)) {}

    // Sends complete inside `send` unless held; held sends wait for `finishSend`.
    bool holdSends = false;
    bool failSends = false;
    // What a refresh sets the buffered amount to (unchanged when none); a refresh fails when asked.
    std::optional<qint64> refreshTo;
    bool failRefresh = false;

    std::vector<qint64> sent; // slice sizes, in send order
    QByteArray sentBytes;
    int refreshes = 0;
    int closes = 0;

    QString label() const override { return m_label; }
    RtcChannelState state() const override { return m_closed ? RtcChannelState::closed : m_state; }
    qint64 bufferedAmount() const override { return m_buffered; }

    QCoro::Task<void> refreshBufferedAmount() override {
        ++refreshes;
        if (failRefresh) throw StateError(QStringLiteral("refresh failed"));
        if (refreshTo) m_buffered = *refreshTo;
        co_return;
    }

    QCoro::Task<void> send(QByteArray bytes) override {
        sent.push_back(bytes.size());
        sentBytes += bytes;
        if (failSends) throw StateError(QStringLiteral("channel cannot send"));
        if (holdSends) {
            Completion<bool> done;
            m_heldSends.push_back(done);
            const bool ok = co_await done;
            if (!ok) throw StateError(QStringLiteral("channel cannot send"));
        }
    }

    QCoro::Task<void> close() override {
        ++closes;
        m_closed = true;
        co_return;
    }

    // The test's side.
    void setState(RtcChannelState state) {
        m_state = state;
        reportState(state);
    }
    void open() { setState(RtcChannelState::open); }
    void setBuffered(qint64 amount) { m_buffered = amount; } // without a report
    void report(qint64 amount) {
        m_buffered = amount;
        reportBufferedAmount();
    }
    void receive(const QByteArray& bytes) { reportBinary(bytes); }
    void receiveText() { reportText(); }
    std::size_t heldSends() const { return m_heldSends.size(); }
    void finishSend(bool ok = true) {
        auto done = m_heldSends.front();
        m_heldSends.pop_front();
        done.complete(ok);
    }
    bool isClosed() const { return m_closed; }

private:
    QString m_label;
    RtcChannelState m_state = RtcChannelState::connecting;
    qint64 m_buffered = 0;
    bool m_closed = false;
    std::deque<Completion<bool>> m_heldSends;
};

class FakePeer : public RtcPeer {
public:
    // Every call in order: "createChannel", "createOffer", "createAnswer", "setLocal:<type>",
    // "setRemote:<type>:<sdp>", "addCandidate:<line>", "close".
    std::vector<QString> log;
    // What `createChannel` gives.
    std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
    // Candidate lines that `addCandidate` refuses.
    std::set<QString> refused;
    bool closed = false;

    // Makes the next call of `op` ("createChannel", "createOffer", ...) wait until the returned gate
    // completes; true lets it go on, false makes it fail.
    Completion<bool> hold(const QString& op) {
        Completion<bool> gate;
        m_gates[op] = gate;
        return gate;
    }

    QCoro::Task<std::shared_ptr<RtcChannel>> createChannel() override {
        log.push_back(QStringLiteral("createChannel"));
        co_await gate("createChannel");
        std::shared_ptr<RtcChannel> made = channel;
        co_return made;
    }
    QCoro::Task<RtcDescription> createOffer() override {
        log.push_back(QStringLiteral("createOffer"));
        co_await gate("createOffer");
        co_return RtcDescription{QStringLiteral("offer"), QStringLiteral("v=0 offer")};
    }
    QCoro::Task<RtcDescription> createAnswer() override {
        log.push_back(QStringLiteral("createAnswer"));
        co_await gate("createAnswer");
        co_return RtcDescription{QStringLiteral("answer"), QStringLiteral("v=0 answer")};
    }
    QCoro::Task<void> setLocalDescription(RtcDescription d) override {
        log.push_back(QStringLiteral("setLocal:") + d.type);
        co_await gate("setLocalDescription");
    }
    QCoro::Task<void> setRemoteDescription(RtcDescription d) override {
        log.push_back(QStringLiteral("setRemote:") + d.type + QLatin1Char(':') + d.sdp);
        co_await gate("setRemoteDescription");
    }
    QCoro::Task<void> addCandidate(RtcCandidate c) override {
        log.push_back(QStringLiteral("addCandidate:") + c.candidate);
        co_await gate("addCandidate");
        if (refused.count(c.candidate)) throw StateError(QStringLiteral("candidate refused"));
    }
    QCoro::Task<void> close() override {
        if (!closed) log.push_back(QStringLiteral("close"));
        closed = true;
        co_return;
    }

    // The test's side.
    void localCandidate(const QString& line) {
        reportLocalCandidate(RtcCandidate{line, QStringLiteral("0"), 0});
    }
    void state(RtcPeerState s) { reportState(s); }
    void remoteChannel(const std::shared_ptr<RtcChannel>& c) { reportRemoteChannel(c); }

    // Log entries that start with `prefix`.
    std::vector<QString> calls(const QString& prefix) const {
        std::vector<QString> out;
        for (const auto& entry : log)
            if (entry.startsWith(prefix)) out.push_back(entry);
        return out;
    }

private:
    // Takes a plain C string: a by-value argument with a destructor inside a `co_await` expression is
    // destroyed twice by this compiler when the coroutine suspends.
    QCoro::Task<void> gate(const char* name) {
        const QString op = QString::fromLatin1(name);
        auto it = m_gates.find(op);
        if (it == m_gates.end()) co_return;
        auto gate = it->second;
        m_gates.erase(it);
        const bool ok = co_await gate;
        if (!ok) throw StateError(op + QStringLiteral(" failed"));
    }
    std::map<QString, Completion<bool>> m_gates;
};

class FakeFactory : public RtcFactory {
public:
    // When set, `createPeer` throws RtcUnavailableException with this message.
    std::optional<QString> unavailable;
    // When set, `createPeer` waits for it before it hands over the peer it made.
    std::optional<Completion<bool>> hold;
    std::vector<std::shared_ptr<FakePeer>> peers;
    std::vector<RtcPeerConfig> configs;
    int calls = 0;

    QCoro::Task<std::shared_ptr<RtcPeer>> createPeer(RtcPeerConfig config) override {
        ++calls;
        configs.push_back(config);
        if (unavailable) throw RtcUnavailableException(*unavailable);
        // The peer exists (and can be scripted) while the call is held.
        auto peer = std::make_shared<FakePeer>();
        peers.push_back(peer);
        if (hold) co_await *hold;
        std::shared_ptr<RtcPeer> made = peer;
        co_return made;
    }
};

} // namespace zuvo::test
