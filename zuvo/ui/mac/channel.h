#pragma once

// The named method channel between the desktop host program and the application library. Both live
// in one process here, so the channel is a pair of ends that hand each other copies of plain values:
// null, booleans, integers, floating-point numbers, strings, lists and string-keyed maps, with
// integers kept apart from floating-point numbers. A call names a method and carries one value; its
// answer (a value, an error or "not implemented") always arrives after the current event, and calls
// may be in flight in both directions at once. The methods' names are in channel_methods.h.

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include <QString>
#include <QVariant>

#include <qcoro/qcorotask.h>

#include "zuvo_core/src/events.h"

class QQmlEngine;

namespace zuvo {

// The channel's name, as both sides know it.
inline constexpr const char* kMacChannelName = "ex.zuvo.app/mac";

// An error answer of the other end: a code word, a message and optional details.
class ChannelError : public std::runtime_error {
public:
    ChannelError(QString code, QString message, QVariant details = {})
        : std::runtime_error((code + QStringLiteral(": ") + message).toStdString()), m_code(std::move(code)),
          m_message(std::move(message)), m_details(std::move(details)) {}
    const QString& code() const { return m_code; }
    const QString& message() const { return m_message; }
    const QVariant& details() const { return m_details; }

private:
    QString m_code;
    QString m_message;
    QVariant m_details;
};

// The other end has no handler for the method (or none at all).
class ChannelNotImplemented : public std::runtime_error {
public:
    explicit ChannelNotImplemented(const QString& method)
        : std::runtime_error((QStringLiteral("not implemented: ") + method).toStdString()), m_method(method) {
    }
    const QString& method() const { return m_method; }

private:
    QString m_method;
};

// One answer as it travels back.
struct ChannelReply {
    enum class Kind { value, error, notImplemented };
    Kind kind = Kind::value;
    QVariant value;     // the answer of a value reply; null by default
    QString code;       // of an error reply
    QString message;    // of an error reply
    QVariant details{}; // of an error reply

    static ChannelReply ofValue(QVariant v) { return {Kind::value, std::move(v), {}, {}, {}}; }
    static ChannelReply ofError(QString code, QString message, QVariant details = {}) {
        return {Kind::error, {}, std::move(code), std::move(message), std::move(details)};
    }
    static ChannelReply notImplemented() { return {Kind::notImplemented, {}, {}, {}, {}}; }
};

class MacChannelEnd;
using MacChannelEndPtr = std::shared_ptr<MacChannelEnd>;

// The host hands the application's end of the channel to the engine it starts the application in; the
// application finds it there (none when no host made one).
void setMacChannel(QQmlEngine& engine, MacChannelEndPtr appEnd);
MacChannelEndPtr macChannelOf(const QQmlEngine& engine);

// One end of the channel. Each end installs the handler that answers the other end's calls.
class MacChannelEnd {
public:
    // Answers one call: returns the answer's value, or throws ChannelError for an error answer and
    // ChannelNotImplemented for a method it does not know. Any other exception is answered as the
    // error "error" with its text.
    using Handler = std::function<QCoro::Task<QVariant>(QString method, QVariant arguments)>;

    // Two connected ends: the host's and the application's.
    static std::pair<MacChannelEndPtr, MacChannelEndPtr> createPair();

    // Replaces the handler of calls arriving at this end; an empty one answers every call
    // "not implemented".
    void setHandler(Handler handler) { m_handler = std::move(handler); }
    bool hasHandler() const { return bool(m_handler); }

    // Calls `method` at the other end with a copy of `arguments`. The reply completes after the
    // current event, exactly once; a gone other end answers "not implemented". Throws ArgumentError
    // at once when `arguments` holds a value the codec cannot carry.
    Completion<ChannelReply> send(const QString& method, const QVariant& arguments = {});

    // The same call, awaited: the answer's value, ChannelError or ChannelNotImplemented.
    QCoro::Task<QVariant> invoke(QString method, QVariant arguments = {});

private:
    // Runs this end's handler for a call from the other end and completes `reply`.
    void receive(const QString& method, const QVariant& arguments, Completion<ChannelReply> reply);

    std::weak_ptr<MacChannelEnd> m_other;
    Handler m_handler;
};

} // namespace zuvo
