/*
 * Moves written bytes into a data channel through one loop, `pump`, and ends the pipe through one
 * coroutine, `tearDown`. `add` fills the queue; finished sends, channel reports and poll ticks
 * call `pump` again, so sending goes on without further writes. An orderly `close` waits in
 * `shutdown` until `checkDrain` finds nothing outstanding or time runs out, while `fail` and a
 * closing channel go straight to tear-down. Sends and polls hold the pipe weakly, so they do not
 * prolong its life; the closing coroutines hold it strongly until they finish.
 */
#include "zuvo/p2p/pipe.h"

#include "zuvo_core/src/errors.h"

namespace zuvo {

std::shared_ptr<ChannelPipe> ChannelPipe::create(std::shared_ptr<RtcChannel> channel, OnClosed onClosed,
                                                 PipeTuning tuning, std::shared_ptr<TimerSource> timers) {
    std::shared_ptr<ChannelPipe> pipe(
        new ChannelPipe(std::move(channel), std::move(onClosed), tuning, std::move(timers)));
    // Must follow construction: `weak_from_this` yields an empty pointer until a `shared_ptr` owns
    // the pipe, and the callbacks would then never reach it.
    pipe->attach();
    return pipe;
}

ChannelPipe::ChannelPipe(std::shared_ptr<RtcChannel> channel, OnClosed onClosed, PipeTuning tuning,
                         std::shared_ptr<TimerSource> timers)
    : m_channel(std::move(channel)), m_onClosed(std::move(onClosed)), m_tuning(tuning),
      m_timers(std::move(timers)) {}

ChannelPipe::~ChannelPipe() {
    if (!m_tornDown) m_channel->clearCallbacks();
}

void ChannelPipe::attach() {
    std::weak_ptr<ChannelPipe> weak = weak_from_this();
    m_channel->setOnBinary([weak](const QByteArray& bytes) {
        auto self = weak.lock();
        if (self && !self->m_tornDown) self->m_input.add(bytes);
    });
    m_channel->setOnText([weak] {
        if (auto self = weak.lock()) self->fail(QStringLiteral("text message on the channel"));
    });
    m_channel->setOnState([weak](RtcChannelState state) {
        if (auto self = weak.lock()) self->onState(state);
    });
    m_channel->setOnBufferedAmount([weak] {
        if (auto self = weak.lock()) {
            // The reported amount now covers the completed sends; keeping them here as well would
            // count them twice.
            self->m_unreported = 0;
            self->pump();
        }
    });
}

qint64 ChannelPipe::estimate() const {
    return m_channel->bufferedAmount() + m_inFlight + m_unreported;
}

void ChannelPipe::add(const QByteArray& bytes) {
    if (m_closing || m_tornDown) throw StateError(QStringLiteral("pipe closed"));
    // 150,000 bytes become slices of 65,536, 65,536 and 18,928; an empty array queues nothing.
    for (qsizetype at = 0; at < bytes.size(); at += kSlice) {
        QByteArray slice = bytes.mid(at, kSlice); // a copy: the caller may reuse its buffer
        m_queued += slice.size();
        m_queue.push_back(std::move(slice));
    }
    if (m_queued > m_tuning.maxQueued) {
        fail(QStringLiteral("write queue passed %1 bytes").arg(m_tuning.maxQueued));
        throw StateError(QStringLiteral("pipe overflow"));
    }
    pump();
}

void ChannelPipe::pump() {
    if (m_pumping) {
        m_pumpAgain = true;
        return;
    }
    m_pumping = true;
    do {
        m_pumpAgain = false;
        pumpOnce();
    } while (m_pumpAgain && !m_tornDown);
    m_pumping = false;
}

void ChannelPipe::pumpOnce() {
    if (m_tornDown || m_channel->state() != RtcChannelState::open) return;
    while (!m_queue.empty()) {
        const qint64 outstanding = estimate();
        // Two marks keep sending from flickering on and off. With the default tuning and no
        // reports, 32 full slices reach 2,097,152 and pause the pipe; it resumes at 524,288, the
        // size of 8 slices.
        if (m_paused) {
            if (outstanding > m_tuning.lowWater) {
                ensurePoll();
                return;
            }
            m_paused = false;
        }
        if (outstanding >= m_tuning.highWater) {
            m_paused = true;
            ensurePoll();
            return;
        }
        QByteArray slice = std::move(m_queue.front());
        m_queue.pop_front();
        // The slice changes counters before the send starts, because a send may complete inside
        // the call and subtract its length at once.
        m_queued -= slice.size();
        m_inFlight += slice.size();
        spawn(sendSlice(weak_from_this(), m_channel, std::move(slice)), "p2p send");
        // A send that failed inside the call has torn the pipe down.
        if (m_tornDown) return;
    }
    // With a drain pending the poll keeps running, since the channel may still hold bytes after
    // the queue is empty.
    if (!m_drain || m_drain->isCompleted()) stopPoll();
    checkDrain();
}

QCoro::Task<void> ChannelPipe::sendSlice(std::weak_ptr<ChannelPipe> weak, std::shared_ptr<RtcChannel> channel,
                                         QByteArray slice) {
    const qint64 length = slice.size();
    bool sent = true;
    try {
        auto sending = channel->send(std::move(slice));
        co_await std::move(sending);
    } catch (...) {
        sent = false;
    }
    auto self = weak.lock();
    if (!self) co_return;
    self->m_inFlight -= length;
    if (!sent) {
        self->fail(QStringLiteral("send failed"));
        co_return;
    }
    // The bytes move from in flight to unreported, so the estimate stays level until the channel
    // reports or a refresh succeeds.
    self->m_unreported += length;
    self->pump();
}

void ChannelPipe::checkDrain() {
    if (!m_drain || m_drain->isCompleted()) return;
    // An empty queue is not enough: one slice still in flight, or a non-zero buffered amount,
    // keeps the drain open and the poll running.
    if (!m_queue.empty() || m_inFlight != 0 || m_unreported != 0 || m_channel->bufferedAmount() != 0) {
        ensurePoll();
        return;
    }
    stopPoll();
    m_drain->complete(true);
}

void ChannelPipe::ensurePoll() {
    if (m_poll.active() || m_tornDown) return;
    std::weak_ptr<ChannelPipe> weak = weak_from_this();
    m_poll = m_timers->start(m_tuning.pollInterval, [weak] {
        if (auto self = weak.lock()) self->pollTick();
    });
}

void ChannelPipe::stopPoll() {
    m_poll.cancel();
}

// The old subscription is replaced first because `ensurePoll` does nothing while one is active.
// `m_refreshing` then limits the pipe to one query at a time, even when an answer takes longer
// than the interval.
void ChannelPipe::pollTick() {
    // Periodic: the next tick is armed before this one does its work.
    m_poll = Subscription();
    ensurePoll();
    if (m_refreshing || m_tornDown) return;
    m_refreshing = true;
    spawn(refresh(weak_from_this(), m_channel), "p2p buffered amount");
}

QCoro::Task<void> ChannelPipe::refresh(std::weak_ptr<ChannelPipe> weak, std::shared_ptr<RtcChannel> channel) {
    bool refreshed = true;
    try {
        co_await channel->refreshBufferedAmount();
    } catch (...) {
        refreshed = false; // the next tick tries again
    }
    auto self = weak.lock();
    if (!self) co_return;
    // After a failed query the old count stays, so the estimate errs on the high side.
    if (refreshed) self->m_unreported = 0;
    self->m_refreshing = false;
    self->pump();
}

void ChannelPipe::onState(RtcChannelState state) {
    switch (state) {
    case RtcChannelState::open:
        pump();
        break;
    case RtcChannelState::closing:
    case RtcChannelState::closed:
        startTearDown(false);
        break;
    case RtcChannelState::connecting:
        break;
    }
}

QCoro::Task<void> ChannelPipe::close() {
    if (!m_closing && !m_tornDown) {
        m_closing = true;
        m_input.end();
        // Must exist before `shutdown` starts, which dereferences it.
        m_drain = Completion<bool>();
        spawn(shutdown(shared_from_this()), "p2p pipe close");
    }
    co_return;
}

QCoro::Task<void> ChannelPipe::shutdown(std::shared_ptr<ChannelPipe> self) {
    // Pumping first lets a pipe with nothing outstanding complete its drain at once, without
    // waiting for a tick.
    self->pump();
    auto drained = waitWithin(self->m_timers, *self->m_drain, self->m_tuning.closeDrain);
    co_await std::move(drained); // a drain that runs out of time is not an error: what is left is dropped
    auto tearing = tearDown(self, true);
    co_await std::move(tearing);
}

void ChannelPipe::fail(const QString& reason) {
    if (m_tornDown) return;
    m_closing = true;
    // The reason has to reach the input before tear-down, which ends the input without an error.
    m_input.end(QStringLiteral("p2p: ") + reason);
    startTearDown(false);
}

void ChannelPipe::startTearDown(bool linger) {
    spawn(tearDown(shared_from_this(), linger), "p2p pipe tear-down");
}

QCoro::Task<void> ChannelPipe::tearDown(std::shared_ptr<ChannelPipe> self, bool linger) {
    // The flag is set before the first suspension, so a second caller lands here and waits for the
    // first tear-down instead of repeating it.
    if (self->m_tornDown) {
        co_await self->m_done;
        co_return;
    }
    self->m_tornDown = true;
    self->m_closing = true;
    self->stopPoll();
    self->m_queue.clear();
    self->m_queued = 0;
    // Wakes a `shutdown` still waiting for its drain when a failure or a closed channel overtakes
    // it.
    if (self->m_drain) self->m_drain->complete(true);
    self->m_input.end();
    self->m_channel->clearCallbacks();

    // Read before `close`, which changes the state; only a channel that was still open gets the
    // linger time.
    const bool wasOpen = self->m_channel->state() == RtcChannelState::open;
    try {
        co_await self->m_channel->close();
    } catch (...) {
    }
    if (linger && wasOpen) {
        const auto lingered = completionAfter(*self->m_timers, self->m_tuning.linger);
        co_await lingered;
    }
    // Emptying the member first makes the action run once and releases whatever it captured when
    // this block ends.
    if (auto onClosed = std::exchange(self->m_onClosed, nullptr)) {
        try {
            co_await onClosed();
        } catch (...) {
        }
    }
    // Comes last, so waiters resume after the closed action has finished, even if that action or
    // the channel's close threw.
    self->m_done.complete(true);
}

} // namespace zuvo
