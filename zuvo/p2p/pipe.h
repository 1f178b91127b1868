#pragma once

// The byte pipe of a link over an open peer-to-peer data channel.
//
// A data channel's send returns long before the bytes have left and the channel reports its buffered
// amount only now and then. The pipe therefore queues what the link writes, cuts it into slices of
// 65,536 bytes and hands slices to the channel only while its own estimate of the bytes still
// outstanding (last known buffered amount + sends not yet completed + sends completed since the channel
// last reported) stays under the high-water mark. Closing drains the queue first, for a bounded time.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include "zuvo/p2p/rtc.h"
#include "zuvo_core/src/link.h"
#include "zuvo_core/src/timers.h"

namespace zuvo {

struct PipeTuning {
    qint64 highWater = 2'097'152;  // sending pauses when the estimate reaches it
    qint64 lowWater = 524'288;     // a paused pipe resumes when the estimate has fallen to it
    qint64 maxQueued = 33'554'432; // more queued than this fails the pipe
    Millis pollInterval = std::chrono::milliseconds(100); // buffered-amount queries while paused or draining
    Millis closeDrain = std::chrono::seconds(2);          // longest wait for the queue to drain on close
    Millis linger = std::chrono::milliseconds(100);       // after closing an open channel, before release
};

class ChannelPipe : public DirectPipe, public std::enable_shared_from_this<ChannelPipe> {
public:
    static constexpr qsizetype kSlice = 65'536;

    // Called once when the pipe has torn down; its error is ignored.
    using OnClosed = std::function<QCoro::Task<void>()>;

    // Takes over the channel's callbacks.
    static std::shared_ptr<ChannelPipe> create(std::shared_ptr<RtcChannel> channel, OnClosed onClosed,
                                               PipeTuning tuning = {},
                                               std::shared_ptr<TimerSource> timers = qtTimers());
    ~ChannelPipe() override;

    // Ends without error after `close` or when the channel closes; with the error "p2p: " + reason
    // after `fail`.
    PipeInput& input() override { return m_input; }
    // Throws StateError "pipe closed" once closing or torn down, and "pipe overflow" (after failing the
    // pipe) when the queue passes the limit.
    void add(const QByteArray& bytes) override;
    // Starts an orderly close and returns at once; safe to call more than once.
    QCoro::Task<void> close() override;
    // Ends the pipe at once with an error on its input.
    void fail(const QString& reason);

    // Completes at the end of tear-down.
    Completion<bool> done() const { return m_done; }
    bool isClosing() const { return m_closing; }
    bool isTornDown() const { return m_tornDown; }
    bool isPaused() const { return m_paused; }
    qint64 queued() const { return m_queued; }
    qint64 inFlight() const { return m_inFlight; }
    qint64 unreported() const { return m_unreported; }
    // The estimate of bytes still outstanding in the channel.
    qint64 estimate() const;

private:
    ChannelPipe(std::shared_ptr<RtcChannel> channel, OnClosed onClosed, PipeTuning tuning,
                std::shared_ptr<TimerSource> timers);
    void attach();
    void pump();
    void pumpOnce();
    void checkDrain();
    void ensurePoll();
    void stopPoll();
    void pollTick();
    void onState(RtcChannelState state);
    void startTearDown(bool linger);

    static QCoro::Task<void> sendSlice(std::weak_ptr<ChannelPipe> weak, std::shared_ptr<RtcChannel> channel,
                                       QByteArray slice);
    static QCoro::Task<void> refresh(std::weak_ptr<ChannelPipe> weak, std::shared_ptr<RtcChannel> channel);
    static QCoro::Task<void> shutdown(std::shared_ptr<ChannelPipe> self);
    static QCoro::Task<void> tearDown(std::shared_ptr<ChannelPipe> self, bool linger);

    std::shared_ptr<RtcChannel> m_channel;
    OnClosed m_onClosed;
    PipeTuning m_tuning;
    std::shared_ptr<TimerSource> m_timers;
    PipeInput m_input;
    std::deque<QByteArray> m_queue;
    Completion<bool> m_done;
    std::optional<Completion<bool>> m_drain;
    Subscription m_poll;
    bool m_refreshing = false;
    qint64 m_queued = 0;
    qint64 m_inFlight = 0;
    qint64 m_unreported = 0;
    bool m_paused = false;
    bool m_closing = false;
    bool m_tornDown = false;
    // A send that completes inside the channel's send call asks for another pump while one runs; the
    // running pump goes round again instead of nesting.
    bool m_pumping = false;
    bool m_pumpAgain = false;
};

} // namespace zuvo
