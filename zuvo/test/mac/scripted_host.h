#pragma once

// A stand-in for the desktop host at the far end of the Mac channel, for tests of the application
// side. It records every call it receives, in order; answers each method from a script (null unless
// told otherwise: a value, an error, "not implemented", or held until the test releases it); and
// makes the host's own calls (windowShown, dragUpdate, drop, quitRequested, ...), giving back their
// answers.

#include <map>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>
#include <QVariant>

#include "zuvo/ui/mac/channel.h"

namespace zuvo::test {

struct HostCall {
    QString method;
    QVariant arguments;
};

class ScriptedHost {
public:
    // Makes a connected pair of ends and answers on the host's one.
    ScriptedHost();
    ~ScriptedHost();

    MacChannelEndPtr appEnd() const { return m_app; }
    MacChannelEndPtr hostEnd() const { return m_host; }

    // ---- What the application side sent ----
    const std::vector<HostCall>& calls() const { return m_calls; }
    // The method names in order.
    QStringList methods() const;
    // The calls of one method, in order.
    std::vector<HostCall> callsOf(const QString& method) const;
    int count(const QString& method) const { return int(callsOf(method).size()); }
    void clearCalls() { m_calls.clear(); }

    // ---- The script: every later call of `method` is answered so ----
    void answer(const QString& method, QVariant value);
    void fail(const QString& method, QString code = QStringLiteral("failed"),
              QString message = QStringLiteral("the host failed"));
    void notImplemented(const QString& method);
    // Calls of `method` wait until `release` answers them.
    void hold(const QString& method);
    // Answers every held call of `method` with `value` (null by default) and stops holding it.
    void release(const QString& method, QVariant value = {});
    int heldCount(const QString& method) const;

    // ---- The host's own calls ----
    Completion<ChannelReply> send(const QString& method, QVariant arguments = {});
    // Sends and waits (running the event loop) for the answer.
    ChannelReply call(const QString& method, QVariant arguments = {});

private:
    struct Script {
        enum class Kind { value, error, notImplemented, hold } kind = Kind::value;
        QVariant value;
        QString code;
        QString message;
    };
    QCoro::Task<QVariant> handle(QString method, QVariant arguments);

    MacChannelEndPtr m_host;
    MacChannelEndPtr m_app;
    std::vector<HostCall> m_calls;
    std::map<QString, Script> m_script;
    std::map<QString, std::vector<Completion<ChannelReply>>> m_held;
};

} // namespace zuvo::test
