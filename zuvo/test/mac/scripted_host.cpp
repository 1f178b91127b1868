/*
 * Stands in for the host by creating both ends of a channel and answering on one of them, leaving
 * the other for the application under test. Each arriving call is recorded first and then answered
 * by the script entry for its method, or with null if there is none. Held calls wait as
 * completions in m_held, which release or the destructor completes.
 */
#include "zuvo/test/mac/scripted_host.h"

#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {

ScriptedHost::ScriptedHost() {
    std::tie(m_host, m_app) = MacChannelEnd::createPair();
    m_host->setHandler([this](QString method, QVariant arguments) { return handle(method, arguments); });
}

ScriptedHost::~ScriptedHost() {
    // Detaching comes first because the handler captures `this`; answering the held calls may set
    // off new ones, which must not arrive here.
    m_host->setHandler({});
    // Calls still held are answered so that nobody waits on a host that is gone.
    for (auto& [method, held] : m_held)
        for (auto& reply : held)
            reply.complete(ChannelReply::notImplemented());
}

QStringList ScriptedHost::methods() const {
    QStringList names;
    for (const auto& c : m_calls)
        names << c.method;
    return names;
}

std::vector<HostCall> ScriptedHost::callsOf(const QString& method) const {
    std::vector<HostCall> out;
    for (const auto& c : m_calls)
        if (c.method == method) out.push_back(c);
    return out;
}

void ScriptedHost::answer(const QString& method, QVariant value) {
    m_script[method] = Script{Script::Kind::value, std::move(value), {}, {}};
}

void ScriptedHost::fail(const QString& method, QString code, QString message) {
    m_script[method] = Script{Script::Kind::error, {}, std::move(code), std::move(message)};
}

void ScriptedHost::notImplemented(const QString& method) {
    m_script[method] = Script{Script::Kind::notImplemented, {}, {}, {}};
}

void ScriptedHost::hold(const QString& method) {
    m_script[method] = Script{Script::Kind::hold, {}, {}, {}};
}

void ScriptedHost::release(const QString& method, QVariant value) {
    // Removes whatever script the method had, not just a hold, so later calls get null until it is
    // scripted again. With nothing held, that is the only effect.
    m_script.erase(method);
    auto held = std::move(m_held[method]);
    m_held.erase(method);
    for (auto& reply : held)
        reply.complete(ChannelReply::ofValue(value));
}

int ScriptedHost::heldCount(const QString& method) const {
    auto it = m_held.find(method);
    return it == m_held.end() ? 0 : int(it->second.size());
}

QCoro::Task<QVariant> ScriptedHost::handle(QString method, QVariant arguments) {
    // Recording comes before the script, so calls that fail or are held count as well.
    m_calls.push_back({method, arguments});
    const auto it = m_script.find(method);
    if (it == m_script.end()) co_return QVariant();
    // A copy is taken so that the answer does not depend on the map entry, which a later answer or
    // release may replace or erase.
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
    // The destructor ends held calls with this kind, and the caller then sees the method as not
    // implemented.
    if (answered.kind == ChannelReply::Kind::notImplemented) throw ChannelNotImplemented(method);
    QVariant value = answered.value;
    co_return value;
}

Completion<ChannelReply> ScriptedHost::send(const QString& method, QVariant arguments) {
    return m_host->send(method, arguments);
}

ChannelReply ScriptedHost::call(const QString& method, QVariant arguments) {
    auto reply = send(method, std::move(arguments));
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // the test goes on with the error reply below.
    EXPECT_TRUE(waitUntil([&] { return reply.isCompleted(); }, std::chrono::seconds(20)))
        << "no answer to " << method.toStdString();
    return reply.isCompleted() ? reply.value() : ChannelReply::ofError("test", "no answer");
}

} // namespace zuvo::test
