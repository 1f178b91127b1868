/*
 * Moves calls and replies between two channel ends through the event loop. `send` copies the
 * arguments and posts the call; the other end's `receive` starts its handler as a coroutine, and
 * `answer` turns the outcome into the one reply that completes the caller's `Completion`. `invoke`
 * wraps this and turns the reply back into a value or an exception. The ends refer to each other
 * weakly, so their owners must keep them alive.
 */
#include "zuvo/ui/mac/channel.h"

#include <QQmlEngine>
#include <QVariantMap>

#include "zuvo/ui/mac/channel_value.h"

namespace zuvo {

namespace {

// Answers one call through `handler`; every outcome becomes a reply, nothing escapes.
QCoro::Task<void> answer(MacChannelEnd::Handler handler, QString method, QVariant arguments,
                         Completion<ChannelReply> reply) {
    try {
        auto task = handler(method, std::move(arguments));
        QVariant value = co_await std::move(task);
        QVariant copied;
        try {
            // A value the channel cannot carry is reported to the caller as an error reply.
            copied = channelValue(value);
        } catch (const std::exception& e) {
            reply.complete(ChannelReply::ofError(QStringLiteral("error"), QString::fromUtf8(e.what())));
            co_return;
        }
        reply.complete(ChannelReply::ofValue(copied));
    } catch (const ChannelError& e) {
        // The two channel exceptions derive from runtime_error, so they are caught before
        // std::exception; otherwise the code word and details would be lost.
        reply.complete(ChannelReply::ofError(e.code(), e.message(), e.details()));
    } catch (const ChannelNotImplemented&) {
        reply.complete(ChannelReply::notImplemented());
    } catch (const std::exception& e) {
        reply.complete(ChannelReply::ofError(QStringLiteral("error"), QString::fromUtf8(e.what())));
    } catch (...) {
        reply.complete(ChannelReply::ofError(QStringLiteral("error"), QStringLiteral("unknown failure")));
    }
}

} // namespace

namespace {
const char* const kChannelProperty = "zuvoMacChannel";
} // namespace

void setMacChannel(QQmlEngine& engine, MacChannelEndPtr appEnd) {
    // The property's shared pointer keeps the application's end alive as long as the engine holds
    // it.
    engine.setProperty(kChannelProperty, QVariant::fromValue(appEnd));
}

MacChannelEndPtr macChannelOf(const QQmlEngine& engine) {
    return engine.property(kChannelProperty).value<MacChannelEndPtr>();
}

std::pair<MacChannelEndPtr, MacChannelEndPtr> MacChannelEnd::createPair() {
    auto host = std::make_shared<MacChannelEnd>();
    auto app = std::make_shared<MacChannelEnd>();
    host->m_other = app;
    app->m_other = host;
    return {host, app};
}

Completion<ChannelReply> MacChannelEnd::send(const QString& method, const QVariant& arguments) {
    Completion<ChannelReply> reply;
    // Copied before posting: a bad value throws here with nothing queued, and later changes by the
    // caller do not reach the other end.
    const QVariant copied = channelValue(arguments);
    std::weak_ptr<MacChannelEnd> weakOther = m_other;
    // The other end sees the call after the current event, as a message between the two sides would.
    postToLoop([weakOther, method, copied, reply]() mutable {
        // Locked only when the call is delivered, since the other end may go away while the call
        // waits in the loop.
        auto other = weakOther.lock();
        if (!other) {
            reply.complete(ChannelReply::notImplemented());
            return;
        }
        other->receive(method, copied, reply);
    });
    return reply;
}

void MacChannelEnd::receive(const QString& method, const QVariant& arguments,
                            Completion<ChannelReply> reply) {
    if (!m_handler) {
        reply.complete(ChannelReply::notImplemented());
        return;
    }
    // The handler may replace itself while it runs: the call keeps its own copy.
    auto handler = m_handler;
    spawn(answer(std::move(handler), method, arguments, reply), "channel call");
}

QCoro::Task<QVariant> MacChannelEnd::invoke(QString method, QVariant arguments) {
    auto reply = send(method, arguments);
    const ChannelReply answer = co_await reply;
    switch (answer.kind) {
    case ChannelReply::Kind::value: {
        QVariant value = answer.value;
        co_return value;
    }
    case ChannelReply::Kind::error:
        throw ChannelError(answer.code, answer.message, answer.details);
    case ChannelReply::Kind::notImplemented:
        throw ChannelNotImplemented(method);
    }
    co_return QVariant();
}

} // namespace zuvo
