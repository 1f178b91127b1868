/*
 * Plays one side of a channel by passing each arriving call through handle, which records it, runs
 * the optional callback and then looks the method up in the script. A held call parks a completion
 * in m_held and stays suspended until release or the destructor completes it. Outgoing calls skip
 * the script and go straight to the end.
 */
#include "zuvo/test/mac/scripted_end.h"

#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {

ScriptedEnd::ScriptedEnd(MacChannelEndPtr end) : m_end(std::move(end)) {
    m_end->setHandler([this](QString method, QVariant arguments) { return handle(method, arguments); });
}

ScriptedEnd::~ScriptedEnd() {
    // The handler captures `this`, so it is detached before the held calls are answered; a call
    // made in response can no longer reach this object.
    m_end->setHandler({});
    // Calls still held are answered so that nobody waits on an end that is gone.
    for (auto& [method, held] : m_held)
        for (auto& reply : held)
            reply.complete(ChannelReply::notImplemented());
}

QStringList ScriptedEnd::methods() const {
    QStringList names;
    for (const auto& c : m_calls)
        names << c.method;
    return names;
}

std::vector<ChannelCall> ScriptedEnd::callsOf(const QString& method) const {
    std::vector<ChannelCall> out;
    for (const auto& c : m_calls)
        if (c.method == method) out.push_back(c);
    return out;
}

void ScriptedEnd::answer(const QString& method, QVariant value) {
    m_script[method] = Script{Script::Kind::value, std::move(value), {}, {}};
}

void ScriptedEnd::fail(const QString& method, QString code, QString message) {
    m_script[method] = Script{Script::Kind::error, {}, std::move(code), std::move(message)};
}

void ScriptedEnd::notImplemented(const QString& method) {
    m_script[method] = Script{Script::Kind::notImplemented, {}, {}, {}};
}

void ScriptedEnd::hold(const QString& method) {
    m_script[method] = Script{Script::Kind::hold, {}, {}, {}};
}

void ScriptedEnd::release(const QString& method, QVariant value) {
    // The script entry goes and the held list is moved out before any reply completes, so a caller
    // that calls again at once is neither held nor changes the list being walked. Later calls get
    // null.
    m_script.erase(method);
    auto held = std::move(m_held[method]);
    m_held.erase(method);
    for (auto& reply : held)
        reply.complete(ChannelReply::ofValue(value));
}

int ScriptedEnd::heldCount(const QString& method) const {
    auto it = m_held.find(method);
    return it == m_held.end() ? 0 : int(it->second.size());
}

QCoro::Task<QVariant> ScriptedEnd::handle(QString method, QVariant arguments) {
    m_calls.push_back({method, arguments});
    // The callback runs before the script is looked up, so a script it sets already applies to
    // this call.
    if (m_onCall) m_onCall(m_calls.back());
    const auto it = m_script.find(method);
    if (it == m_script.end()) co_return QVariant();
    const Script script = it->second;
    switch (script.kind) {
    case Script::Kind::value: {
        QVariant value = script.value;
        co_return value;
    }
    case Script::Kind::error:
        throw ChannelError(script.code, script.message);
    case Script::Kind::notImplemented:
        throw ChannelNotImplemented(method);
    case Script::Kind::hold:
        break;
    }
    Completion<ChannelReply> reply;
    m_held[method].push_back(reply);
    const ChannelReply answered = co_await reply;
    // After the wait only the coroutine's own parameters and locals are used, so it may resume
    // once the object is gone.
    if (answered.kind == ChannelReply::Kind::notImplemented) throw ChannelNotImplemented(method);
    QVariant value = answered.value;
    co_return value;
}

Completion<ChannelReply> ScriptedEnd::send(const QString& method, QVariant arguments) {
    return m_end->send(method, arguments);
}

ChannelReply ScriptedEnd::call(const QString& method, QVariant arguments) {
    auto reply = send(method, std::move(arguments));
    EXPECT_TRUE(waitUntil([&] { return reply.isCompleted(); }, std::chrono::seconds(20)))
        << "no answer to " << method.toStdString();
    // A reply has no value until it completes, so a timeout returns an error in its place.
    return reply.isCompleted() ? reply.value() : ChannelReply::ofError("test", "no answer");
}

} // namespace zuvo::test
