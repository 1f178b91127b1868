#pragma once

// One scripted end of the Mac channel, for tests of the other end. It records every call it receives, in
// order; answers each method from a script (null unless told otherwise: a value, an error, "not
// implemented", or held until the test releases it); and makes this end's own calls, giving back their
// answers. The host's tests script the application's end with it, the application's tests the host's.

#include <map>
#include <vector>

#include <QString>
#include <QStringList>
#include <QVariant>

#include "zuvo/ui/mac/channel.h"
#include "zuvo/ui/mac/channel_methods.h"

namespace zuvo::test {

struct ChannelCall {
    QString method;
    QVariant arguments;
};

class ScriptedEnd {
public:
    // Answers the calls arriving at `end`, replacing its handler.
    explicit ScriptedEnd(MacChannelEndPtr end);
    virtual ~ScriptedEnd();
    ScriptedEnd(const ScriptedEnd&) = delete;
    ScriptedEnd& operator=(const ScriptedEnd&) = delete;

    // ---- What the other end sent ----
    const std::vector<ChannelCall>& calls() const { return m_calls; }
    // The method names in order.
    QStringList methods() const;
    // The calls of one method, in order.
    std::vector<ChannelCall> callsOf(const QString& method) const;
    int count(const QString& method) const { return int(callsOf(method).size()); }
    void clearCalls() { m_calls.clear(); }

    // ---- The script: every later call of `method` is answered so ----
    void answer(const QString& method, QVariant value);
    void fail(const QString& method, QString code = QStringLiteral("failed"),
              QString message = QStringLiteral("the other end failed"));
    void notImplemented(const QString& method);
    // Calls of `method` wait until `release` answers them.
    void hold(const QString& method);
    // Answers every held call of `method` with `value` (null by default) and stops holding it.
    void release(const QString& method, QVariant value = {});
    int heldCount(const QString& method) const;

    // ---- This end's own calls ----
    Completion<ChannelReply> send(const QString& method, QVariant arguments = {});
    // Sends and waits (running the event loop) for the answer.
    ChannelReply call(const QString& method, QVariant arguments = {});

    // Called with every recorded call, after it was recorded.
    void setOnCall(std::function<void(const ChannelCall&)> onCall) { m_onCall = std::move(onCall); }

private:
    struct Script {
        enum class Kind { value, error, notImplemented, hold } kind = Kind::value;
        QVariant value;
        QString code;
        QString message;
    };
    QCoro::Task<QVariant> handle(QString method, QVariant arguments);

    MacChannelEndPtr m_end;
    std::vector<ChannelCall> m_calls;
    std::map<QString, Script> m_script;
    std::map<QString, std::vector<Completion<ChannelReply>>> m_held;
    std::function<void(const ChannelCall&)> m_onCall;
};

} // namespace zuvo::test
