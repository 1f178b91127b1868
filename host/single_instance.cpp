#include "host/single_instance.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>

#include <nlohmann/json.hpp>

#include "host/host_log.h"
#include "zuvo_core/src/errors.h"

namespace zuvo::host {

namespace {

using Json = nlohmann::ordered_json;

// A request is one short line; anything longer is not one of ours.
constexpr qint64 kMaxRequest = 4 * 1024 * 1024;
// How long a later start keeps trying to reach an owner that is still setting up.
constexpr int kReachLimitMs = 5000;
// How long a later start waits for the owner to say it took the request.
constexpr int kAnswerLimitMs = 10000;
// The owner's answer once it has handled a request.
constexpr QByteArrayView kTaken = "taken\n";

QString reasonOf(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Makes `folder` and the folders above it; what went wrong, or none.
std::optional<FileSystemError> makeFolder(const QString& folder) {
    const QByteArray path = QFile::encodeName(QFileInfo(folder).absoluteFilePath());
    for (qsizetype i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        const QByteArray part = path.left(i);
        struct stat st {};
        if (::stat(part.constData(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return FileSystemError(QStringLiteral("not a folder"), QFile::decodeName(part));
            continue;
        }
        if (::mkdir(part.constData(), 0700) != 0 && errno != EEXIST)
            return FileSystemError(QStringLiteral("cannot create folder: ") + reasonOf(errno),
                                   QFile::decodeName(part));
    }
    return std::nullopt;
}

// A problem of the lock's folder as the log says it: the folder, then the reason.
QString logLine(const FileSystemError& problem) {
    if (problem.message() == QLatin1String("not a folder"))
        return problem.path() + QStringLiteral(" is not a folder");
    const QString reason = problem.message().section(QStringLiteral(": "), -1);
    return problem.path() + QStringLiteral(": ") + reason;
}

// What the folder of the lock and the socket is for, and which one it is, as a start failure says it.
QString neededFolder(const QString& folder) {
    QString said = QStringLiteral("zuvo needs the folder ") + folder;
    if (!qEnvironmentVariable("XDG_RUNTIME_DIR").isEmpty() &&
        folder == qEnvironmentVariable("XDG_RUNTIME_DIR"))
        said += QStringLiteral(" (XDG_RUNTIME_DIR)");
    return said +
           QStringLiteral(" for the lock file and the socket that keep one zuvo running for this user");
}

// A system reason in the words of a sentence ("Permission denied" -> "permission denied").
QString reasonWords(const QString& reason) {
    if (reason == QLatin1String("Is a directory")) return QStringLiteral("a folder is in its place");
    return reason.left(1).toLower() + reason.mid(1);
}

// A start that cannot keep its lock and socket in `folder`: which folder, what for, and what is wrong
// (`clause`), in one sentence.
StartupFailure runtimeFailure(const QString& folder, const QString& clause) {
    return {neededFolder(folder) + QStringLiteral(", but ") + clause + QLatin1Char('.'), false};
}

// A folder on the way to `folder` that is a file or cannot be made.
StartupFailure folderFailure(const QString& folder, const FileSystemError& problem) {
    if (problem.message() == QLatin1String("not a folder"))
        return runtimeFailure(folder, problem.path() + QStringLiteral(" is not a folder"));
    return runtimeFailure(folder, QStringLiteral("cannot create the folder ") + problem.path() +
                                      QStringLiteral(": ") +
                                      reasonWords(problem.message().section(QStringLiteral(": "), -1)));
}

// Another zuvo holds the lock but takes no request: only ending that one lets this start go on.
StartupFailure notAnswering() {
    return {QStringLiteral("Another zuvo is running but does not answer. Quit it (or end its process) "
                           "and open zuvo again."),
            false};
}

bool peerIsThisUser(const QLocalSocket& socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == getuid();
}

} // namespace

bool SingleInstance::applies() {
    return qEnvironmentVariable("ZUVO_STATE_DIR").trimmed().isEmpty();
}

QString SingleInstance::runtimeFolder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) return runtime;
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent), m_folder(std::move(folder)) {
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::accept);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &SingleInstance::keepSocketAndLock);
}

SingleInstance::~SingleInstance() {
    m_server.close();
    if (m_lockFd >= 0) ::close(m_lockFd);
}

QString SingleInstance::socketPath() const {
    return QDir(m_folder).filePath(QString::fromLatin1(kName));
}

QString SingleInstance::lockPath() const {
    return socketPath() + QStringLiteral(".lock");
}

SingleInstance::Outcome SingleInstance::claimOrHandOver(const InstanceRequest& request) {
    return reachOwner(request, true);
}

SingleInstance::Outcome SingleInstance::handOver(const InstanceRequest& request) {
    return reachOwner(request, false);
}

SingleInstance::Outcome SingleInstance::reachOwner(const InstanceRequest& request, bool mayClaim) {
    // A folder that cannot hold the lock file is told at once, with the reason: no other zuvo is
    // involved, so there is nothing to wait for.
    if (const auto problem = makeFolder(m_folder)) {
        m_error = QStringLiteral("cannot keep the lock file in ") + m_folder + QStringLiteral(": ") +
                  logLine(*problem);
        m_failure = folderFailure(m_folder, *problem);
        return Outcome::failed;
    }
    const QDeadlineTimer deadline(kReachLimitMs);
    for (;;) {
        switch (tryLock()) {
        case Lock::taken:
            if (mayClaim) {
                // A lock file removed while its owner runs (a cleaner of the runtime folder) is free for
                // anyone: the socket tells whether a zuvo still runs here, before this one listens.
                if (sendTo(request) == Delivery::taken) {
                    releaseLock();
                    return Outcome::handedOver;
                }
                return listen() ? Outcome::owner : Outcome::failed;
            }
            // Nobody holds it, though an owner whose lock file was removed may still listen.
            if (sendTo(request) == Delivery::taken) {
                releaseLock();
                return Outcome::handedOver;
            }
            // Let go at once, so that a host starting now is not kept waiting.
            releaseLock();
            return Outcome::noOwner;
        case Lock::impossible:
            return Outcome::failed;
        case Lock::held:
            break;
        }
        // The owner may still be setting up its socket: keep trying until it answers or lets go. A
        // request that reached it is never sent twice.
        switch (sendTo(request)) {
        case Delivery::taken:
            return Outcome::handedOver;
        case Delivery::unanswered:
            m_error = QStringLiteral("the zuvo listening on ") + socketPath() +
                      QStringLiteral(" did not answer the request");
            m_failure = notAnswering();
            return Outcome::failed;
        case Delivery::unreachable:
            break;
        }
        if (deadline.hasExpired()) {
            m_error = QStringLiteral("another zuvo holds ") + lockPath() +
                      QStringLiteral(" but does not answer on ") + socketPath();
            m_failure = notAnswering();
            return Outcome::failed;
        }
        QThread::msleep(50);
    }
}

void SingleInstance::releaseLock() {
    if (m_lockFd >= 0) ::close(m_lockFd);
    m_lockFd = -1;
}

SingleInstance::Lock SingleInstance::tryLock() {
    if (m_lockFd < 0) {
        m_lockFd = ::open(QFile::encodeName(lockPath()).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_lockFd < 0) {
            const QString reason = reasonOf(errno);
            m_error =
                QStringLiteral("cannot create the lock file ") + lockPath() + QStringLiteral(": ") + reason;
            m_failure = runtimeFailure(m_folder, QStringLiteral("cannot create the file ") + lockPath() +
                                                     QStringLiteral(": ") + reasonWords(reason));
            return Lock::impossible;
        }
    }
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) == 0) return Lock::taken;
    if (errno == EWOULDBLOCK) return Lock::held;
    const QString reason = reasonOf(errno);
    m_error = QStringLiteral("cannot lock ") + lockPath() + QStringLiteral(": ") + reason;
    m_failure = runtimeFailure(m_folder, QStringLiteral("cannot lock the file ") + lockPath() +
                                             QStringLiteral(": ") + reasonWords(reason));
    return Lock::impossible;
}

bool SingleInstance::listen() {
    // A socket file left by an owner that was killed would stop the listen.
    QLocalServer::removeServer(socketPath());
    if (m_server.listen(socketPath())) {
        // The socket file may be removed while this host runs (a cleaner of the runtime folder, a
        // person), and so may the lock file: later starts could no longer reach it, or would find the
        // lock free. Its folder is watched, and a socket or lock file that went away is made again.
        if (!m_watcher.directories().contains(m_folder) && !m_watcher.addPath(m_folder))
            hostLog(QStringLiteral("cannot watch ") + m_folder + QStringLiteral(" for the removal of ") +
                    socketPath());
        return true;
    }
    m_error =
        QStringLiteral("cannot listen on ") + socketPath() + QStringLiteral(": ") + m_server.errorString();
    m_failure = runtimeFailure(m_folder, QStringLiteral("cannot listen on ") + socketPath() +
                                             QStringLiteral(": ") + m_server.errorString());
    return false;
}

SingleInstance::Delivery SingleInstance::sendTo(const InstanceRequest& request) {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(1000)) return Delivery::unreachable;
    socket.write(encode(request));
    if (!socket.waitForBytesWritten(2000)) return Delivery::unreachable;
    // The owner answers once it has handled the request.
    const QDeadlineTimer deadline(kAnswerLimitMs);
    while (!socket.canReadLine() && socket.state() == QLocalSocket::ConnectedState && !deadline.hasExpired())
        socket.waitForReadyRead(int(deadline.remainingTime()));
    const bool taken = socket.canReadLine() && socket.readLine() == kTaken.toByteArray();
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(1000);
    return taken ? Delivery::taken : Delivery::unanswered;
}

void SingleInstance::keepSocketAndLock() {
    if (m_lockFd < 0 || !m_server.isListening()) return;
    retakeLockIfRemoved();
    struct stat st {};
    if (::lstat(QFile::encodeName(socketPath()).constData(), &st) == 0) return;
    m_server.close();
    if (listen())
        hostLog(socketPath() + QStringLiteral(" was removed; listening there again"));
    else
        hostLog(m_error);
}

void SingleInstance::retakeLockIfRemoved() {
    // The lock held is on the file this host opened; once that file is removed, a start would make a
    // new one and find it free. The lock file in place is taken again, so that it stays this host's.
    const QByteArray path = QFile::encodeName(lockPath());
    struct stat held {};
    struct stat there {};
    if (::fstat(m_lockFd, &held) != 0) return;
    if (::stat(path.constData(), &there) == 0 && there.st_dev == held.st_dev && there.st_ino == held.st_ino)
        return;
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        hostLog(lockPath() + QStringLiteral(" was removed and cannot be made again: ") + reasonOf(errno));
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // A start holds the new one: it finds this host on the socket and hands its request over.
        ::close(fd);
        return;
    }
    ::close(m_lockFd);
    m_lockFd = fd;
    hostLog(lockPath() + QStringLiteral(" was removed; locked again"));
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsThisUser(*socket)) {
            socket->abort();
            continue;
        }
        QPointer<SingleInstance> self(this);
        connect(socket, &QLocalSocket::readyRead, this, [self, socket] {
            if (!self) return;
            if (socket->bytesAvailable() > kMaxRequest && !socket->canReadLine()) {
                socket->abort();
                return;
            }
            while (socket->canReadLine()) {
                const auto request = decode(socket->readLine(kMaxRequest));
                if (request && self->m_onRequest) self->m_onRequest(*request);
                if (!self) return;
                if (request) socket->write(kTaken.data(), kTaken.size());
            }
        });
    }
}

QByteArray SingleInstance::encode(const InstanceRequest& request) {
    Json paths = Json::array();
    for (const auto& p : request.paths)
        paths.push_back(p.toStdString());
    const Json json = {{"kind", request.kind.toStdString()}, {"paths", paths}};
    // The JSON text escapes line feeds, so one request is one line whatever the paths hold.
    return QByteArray::fromStdString(json.dump()) + '\n';
}

std::optional<InstanceRequest> SingleInstance::decode(const QByteArray& line) {
    const Json json = Json::parse(line.toStdString(), nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("kind") || !json["kind"].is_string())
        return std::nullopt;
    InstanceRequest request;
    request.kind = QString::fromStdString(json["kind"].get<std::string>());
    if (json.contains("paths")) {
        if (!json["paths"].is_array()) return std::nullopt;
        for (const auto& p : json["paths"]) {
            if (!p.is_string()) return std::nullopt;
            request.paths << QString::fromStdString(p.get<std::string>());
        }
    }
    return request;
}

} // namespace zuvo::host
