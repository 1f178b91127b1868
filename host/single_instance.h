#pragma once

// One running host per user. The first start takes a lock file in the user's runtime folder and listens
// on a local socket beside it; a later start finds the lock taken and hands its request (show the
// window, or files to send) to the running one over the socket and ends once the running one answers
// that it took the request. The socket is a file
// that only this user may open, never an abstract name, and the running host reads a request only from
// a peer of its own user. The lock decides ownership, so simultaneous starts leave one owner, and the
// owner removes the socket file a killed owner left behind, and makes its socket and its lock file
// again when either is removed. A start that takes the lock still asks on the socket first: an owner
// whose lock file was removed before it noticed answers there.

#include <functional>
#include <optional>

#include <QFileSystemWatcher>
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>

#include "zuvo/main/main.h"

namespace zuvo::host {

struct InstanceRequest {
    // "show" asks the running host to show its window; "send" hands it files to send.
    QString kind;
    // Files handed over with the request; any character, line feeds included.
    QStringList paths;
    bool operator==(const InstanceRequest&) const = default;
};

class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kName = "ex.zuvo.app";
    static constexpr const char* kShow = "show";
    // Files from the desktop's "Send with" entry, for the running host to send.
    static constexpr const char* kSend = "send";

    // Whether the rule applies to this process: not when ZUVO_STATE_DIR names a state folder of its own
    // (trimmed; a blank value counts as unset, as the launch environment reads it).
    static bool applies();
    // The folder of the socket and the lock: XDG_RUNTIME_DIR, else Qt's runtime folder for this user.
    static QString runtimeFolder();

    // `folder` holds the socket and the lock file.
    explicit SingleInstance(QString folder = runtimeFolder(), QObject* parent = nullptr);
    ~SingleInstance() override;

    enum class Outcome {
        // This process owns the lock and listens for requests.
        owner,
        // Another host runs and got the request.
        handedOver,
        // Another host holds the lock but did not take the request (see `error`).
        failed,
        // No host runs, and this process was not to become one (`handOver`).
        noOwner,
    };
    // Becomes the owner, or hands `request` to the owner.
    Outcome claimOrHandOver(const InstanceRequest& request);
    // Hands `request` to a running host without ever becoming the owner: a process that cannot show a
    // window (no display) can still hand files over.
    Outcome handOver(const InstanceRequest& request);
    // What went wrong, as a line of the log, and as the start-failure dialog tells it.
    const QString& error() const { return m_error; }
    const StartupFailure& failure() const { return m_failure; }

    // Called with each request a later start sends.
    void setOnRequest(std::function<void(const InstanceRequest&)> onRequest) {
        m_onRequest = std::move(onRequest);
    }

    QString socketPath() const;
    QString lockPath() const;

    // The wire form of a request: one line of JSON.
    static QByteArray encode(const InstanceRequest& request);
    static std::optional<InstanceRequest> decode(const QByteArray& line);

private:
    Outcome reachOwner(const InstanceRequest& request, bool mayClaim);
    // Takes the lock: taken, held by another zuvo, or impossible here (the reason is in `m_error`).
    enum class Lock { taken, held, impossible };
    Lock tryLock();
    bool listen();
    enum class Delivery { unreachable, taken, unanswered };
    Delivery sendTo(const InstanceRequest& request);
    void accept();
    // Takes the lock file again and listens again when either was removed while this host owns them.
    void keepSocketAndLock();
    void retakeLockIfRemoved();
    void releaseLock();

    QString m_folder;
    int m_lockFd = -1;
    QLocalServer m_server;
    QFileSystemWatcher m_watcher;
    QString m_error;
    StartupFailure m_failure;
    std::function<void(const InstanceRequest&)> m_onRequest;
};

} // namespace zuvo::host
