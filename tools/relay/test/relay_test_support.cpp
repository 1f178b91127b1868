/*
 * Drives a relay from outside, as its clients and its operator would: raw HTTP requests, WebSocket
 * connections, the program run as a process, and a small disk that can be filled. The Qt-based
 * helpers record what arrives in fields, and their waits poll those fields through waitUntil,
 * giving up after a time limit. The blocking sockets use plain system calls and run no event loop,
 * so a relay they wait for has to run in another thread or process. The helpers for shares build
 * their requests on one call that sends and waits, in the order create, chunks, complete.
 */
#include "tools/relay/test/relay_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "zuvo_core/src/ws_frame.h"

namespace zuvo::relay::test {

// Returns an empty response when the connection fails. When the time limit passes first, it
// returns whatever had been parsed by then.
RawResponse rawExchange(quint16 port, const QByteArray& request, bool waitForBody) {
    QTcpSocket tcp;
    tcp.connectToHost(QHostAddress::LocalHost, port);
    RawResponse r;
    if (!waitUntil([&] { return tcp.state() == QAbstractSocket::ConnectedState; })) return r;
    tcp.write(request);

    QByteArray data;
    QObject::connect(&tcp, &QTcpSocket::disconnected, [&] { r.closed = true; });
    // Tried again as data arrives, and parses from the start each time, so the response is filled
    // in a little further with every attempt.
    auto complete = [&] {
        data += tcp.readAll();
        const qsizetype end = data.indexOf("\r\n\r\n");
        // Without a complete head the wait ends only once the connection is closed, as nothing
        // more can come then.
        if (end < 0) return r.closed;
        r.head = data.left(end + 4);
        // The status sits at a fixed place: "HTTP/1.1 " is nine characters, and the three after it
        // are the number.
        r.status = data.mid(9, 3).toInt();
        // After 101 the connection stays open for WebSocket frames, so waiting for it to close
        // would use up the whole time limit.
        if (r.status == 101 || !waitForBody) return true;
        qsizetype length = 0;
        for (const QByteArray& line : r.head.split('\n'))
            if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
        r.body = data.mid(end + 4);
        // Needs both the announced length and the close, so a test that reads "closed" sees the
        // final state. A head without Content-Length counts as length 0.
        return r.body.size() >= length && r.closed;
    };
    waitUntil(complete);
    return r;
}

RawResponse rawUpgrade(const RelayServer& relay, const QByteArray& target,
                       const QList<std::pair<QByteArray, QByteArray>>& extraHeaders, bool waitForBody) {
    return rawUpgrade(relay.port(), target, extraHeaders, waitForBody);
}

RawResponse rawUpgrade(quint16 port, const QByteArray& target,
                       const QList<std::pair<QByteArray, QByteArray>>& extraHeaders, bool waitForBody) {
    QList<std::pair<QByteArray, QByteArray>> headers = {
        {"Host", "127.0.0.1:" + QByteArray::number(port)},
        {"connection", "Upgrade"},
        {"upgrade", "websocket"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
        {"Sec-WebSocket-Version", "13"},
    };
    // An extra header replaces the default of its name (a null value only removes it); extras of one
    // name are all sent.
    for (const auto& [name, value] : extraHeaders)
        headers.removeIf([&](const auto& h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
    // Appending is a second pass on purpose: in a single one, the second extra of a name would
    // remove the first.
    for (const auto& [name, value] : extraHeaders)
        if (!value.isNull()) headers.append({name, value});
    QByteArray request = "GET " + target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers)
        request += name + ": " + value + "\r\n";
    return rawExchange(port, request + "\r\n", waitForBody);
}

// The handlers only record; tests look at the fields or wait on them later, so a message that
// arrives before anyone waits is not lost.
Client::Client() {
    ws.setMaxAllowedIncomingMessageSize(64 * 1024 * 1024);
    connect(&ws, &QWebSocket::connected, this, [this] { opened = true; });
    connect(&ws, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
        messages.push_back({false, text, {}});
    });
    connect(&ws, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& bytes) {
        messages.push_back({true, {}, bytes});
    });
    // Counts frames, not messages: a text sent in three frames adds three here and one to the
    // messages.
    connect(&ws, &QWebSocket::textFrameReceived, this, [this] { ++textFrames; });
    connect(&ws, &QWebSocket::aboutToClose, this, [this] { closeFrame = true; });
    connect(&ws, &QWebSocket::disconnected, this, [this] {
        ended = true;
        closeCode = int(ws.closeCode());
    });
}

bool Client::open(const QUrl& url, const QByteArray& token) {
    QNetworkRequest request(url);
    if (!token.isEmpty()) request.setRawHeader("Authorization", "Bearer " + token);
    ws.open(request);
    // Stops at either outcome, so a refused handshake need not wait for the time limit.
    waitUntil([this] { return opened || ended; });
    return opened;
}

bool Client::openGroup(const RelayServer& relay, const QString& group, const QString& device,
                       const QByteArray& token) {
    QUrl url = relay.url();
    url.setPath(relay.basePath() + "/g/" + group);
    url.setQuery("d=" + device + "&v=1");
    // Counts as open only after the relay's "hello", so a test may rely on the greeting having
    // arrived.
    return open(url, token) && waitForJson("hello");
}

bool Client::openRoom(const RelayServer& relay, const QString& room) {
    QUrl url = relay.url();
    url.setPath(relay.basePath() + "/j/" + room);
    return open(url);
}

std::vector<Json> Client::json(const std::string& t) const {
    std::vector<Json> out;
    for (const Message& m : messages) {
        if (m.binary) continue;
        // Parsing without exceptions turns a text that is not JSON into a discarded value, which
        // is no object and is skipped.
        const Json j = Json::parse(m.text.toStdString(), nullptr, false);
        // An empty type takes every object, otherwise the "t" member must match.
        if (j.is_object() && (t.empty() || j.value("t", "") == t)) out.push_back(j);
    }
    return out;
}

std::vector<QByteArray> Client::binaries() const {
    std::vector<QByteArray> out;
    for (const Message& m : messages)
        if (m.binary) out.push_back(m.bytes);
    return out;
}

QStringList Client::texts() const {
    QStringList out;
    for (const Message& m : messages)
        if (!m.binary) out << m.text;
    return out;
}

// Counts everything since the connection opened, not since this call. To wait for a second message
// of a type, ask for a count of 2; asking for 1 again returns at once.
bool Client::waitForJson(const std::string& t, size_t count) {
    return waitUntil([&] { return json(t).size() >= count; });
}

bool Client::waitForBinaries(size_t count) {
    return waitUntil([&] { return binaries().size() >= count; });
}

bool Client::waitForTexts(const QString& text, int count) {
    return waitUntil([&] { return texts().count(text) >= count; });
}

bool Client::waitForEnd() {
    return waitUntil([this] { return ended; });
}

// The same address as openGroup builds, but from a URL alone, for a relay that runs as a separate
// program and has no RelayServer object.
QUrl groupUrl(const QUrl& relay, const QString& group, const QString& device) {
    QUrl url = relay;
    url.setPath(relay.path() + "/g/" + group);
    url.setQuery("d=" + device + "&v=1");
    return url;
}

bool openAt(Client& c, const QUrl& relay, const QString& group, const QString& device,
            const QByteArray& token) {
    return c.open(groupUrl(relay, group, device), token) && c.waitForJson("hello");
}

// Describes a share of one file with one chunk. "own" is filler of a fixed length, while the
// caller chooses the fields that tests vary.
RelaySendOptions createBody(const QString& id, std::int64_t expires, const QByteArray& meta, qint64 size) {
    RelaySendOptions create;
    create.json = Json{{"expires", expires},
                       {"chunks", {1}},
                       {"size", size},
                       {"meta", meta.toBase64().toStdString()},
                       {"own", QByteArray(60, 'o').toBase64().toStdString()},
                       {"id", ss(id)}};
    return create;
}

RelaySendOptions bodyOf(const QByteArray& bytes) {
    RelaySendOptions put;
    put.body = bytes;
    return put;
}

SmallDisk::SmallDisk(const QString& size) {
    if (!m_dir.isValid()) return;
    m_holder.setProgram("unshare");
    // The new user and mount namespaces let an ordinary user mount a tmpfs that the rest of the
    // system does not see. The directory is passed as $0, so the script need not quote it.
    // "mounted" is printed only if the mount worked, and exec keeps the process id the same, so
    // that id goes on naming the namespaces.
    m_holder.setArguments(
        {"-rm", "--propagation", "private", "sh", "-c",
         "mount -t tmpfs -o size=" + size + " tmpfs \"$0\" && echo mounted && exec sleep 100000",
         m_dir.path()});
    m_holder.start();
    waitUntil([&] {
        m_out += m_holder.readAllStandardOutput();
        // Ends early when the holder exits, as it does where the system does not allow such
        // namespaces.
        return m_out.contains("mounted") || m_holder.state() == QProcess::NotRunning;
    });
    m_ok = m_out.contains("mounted") && QFileInfo(inside()).isDir();
}

SmallDisk::~SmallDisk() {
    // The mount lives as long as a process holds its namespace, so ending the holder also discards
    // the disk and its files.
    m_holder.kill();
    m_holder.waitForFinished();
}

QString SmallDisk::inside(const QString& relative) const {
    // From outside, the directory itself still looks empty, as the mount is private. The holder's
    // root under /proc shows it: for process 4242, "filler" is /proc/4242/root, the directory's
    // path, then /filler.
    return "/proc/" + QString::number(m_holder.processId()) + "/root" + m_dir.path() +
           (relative.isEmpty() ? QString() : "/" + relative);
}

QStringList SmallDisk::wrapper() const {
    // A command put after these words runs inside the holder's namespaces and sees the small disk
    // at the directory's ordinary path.
    return {"nsenter", "-t", QString::number(m_holder.processId()), "-U", "-m", "--preserve-credentials",
            "--"};
}

void SmallDisk::fill() {
    const int fd =
        ::open(QFile::encodeName(inside("filler")).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const QByteArray block(64 * 1024, 'f');
    // Writes 64 KiB blocks until one does not fit whole, then 32 KiB and so on down to single
    // bytes, so that space too small for a large block is used up too.
    for (qsizetype size = block.size(); size > 0; size /= 2)
        while (::write(fd, block.constData(), std::size_t(size)) == size) {
        }
    ::close(fd);
}

void SmallDisk::free() {
    ASSERT_TRUE(QFile::remove(inside("filler")));
}

qint64 SmallDisk::available() const {
    struct statvfs disk = {};
    if (::statvfs(QFile::encodeName(inside()).constData(), &disk) != 0) return -1;
    // Free blocks times their size, for an unprivileged user: 256 blocks of 4096 bytes are
    // 1048576. A failed query gives -1, which a full disk's 0 cannot be confused with.
    return qint64(disk.f_bavail) * qint64(disk.f_frsize);
}

bool SmallDisk::remount(const char* options) {
    QProcess p;
    // Has to run inside the namespaces, since the mount does not exist outside them. Options of
    // "ro" become "remount,ro".
    p.start("nsenter", wrapper() + QStringList{"mount", "-o", QString("remount,") + options, m_dir.path()});
    return p.waitForFinished() && p.exitCode() == 0;
}

QStringList SmallDisk::snapshot() const {
    QStringList files;
    for (const QString& f : filesUnder(inside())) {
        QFile in(inside(f));
        in.open(QIODevice::ReadOnly);
        // One line per file, its relative path and the hash of its content. filesUnder sorts the
        // paths, so two snapshots are equal when no file was added, removed or changed.
        files << f + " " + QCryptographicHash::hash(in.readAll(), QCryptographicHash::Sha256).toHex();
    }
    return files;
}

RelayProgram::RelayProgram(const QStringList& args, const QStringList& environment,
                           const QStringList& wrapper) {
    if (wrapper.isEmpty()) {
        m_process.setProgram(QStringLiteral(ZUVO_RELAY_PROGRAM));
        m_process.setArguments(args);
    } else {
        m_process.setProgram(wrapper.front());
        // The wrapper's first word is the program to start; its other words come before the relay
        // and the relay's own arguments, as in "nsenter ... -- relay --listen ...".
        m_process.setArguments(wrapper.mid(1) + QStringList{QStringLiteral(ZUVO_RELAY_PROGRAM)} + args);
    }
    // Added to the inherited variables, not put in their place, so the program still finds what it
    // needs from the system.
    if (!environment.isEmpty()) m_process.setEnvironment(QProcess::systemEnvironment() + environment);
    m_process.start();
}

RelayProgram::~RelayProgram() {
    // Keeps a relay from outliving its test when an assertion ends the test early.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

QUrl RelayProgram::waitForAddress() {
    waitUntil([&] {
        m_out += m_process.readAllStandardOutput();
        // Output may come in parts, so it is gathered until the first line is complete. A program
        // that exits instead ends the wait too.
        return m_out.contains('\n') || m_process.state() == QProcess::NotRunning;
    });
    const QByteArray line = m_out.left(m_out.indexOf('\n'));
    // Anything but the announcement gives an empty URL, and the port is then left as it was.
    if (!line.startsWith("listening ")) return {};
    const QUrl url(QString::fromLatin1(line.mid(10)));
    m_port = quint16(url.port());
    return url;
}

bool RelayProgram::stop() {
    m_process.terminate();
    waitUntil([&] { return m_process.state() == QProcess::NotRunning; });
    // True only for an ending the program chose itself with status 0; one killed by the signal
    // does not count.
    return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

int RelayProgram::waitForExit() {
    waitUntil([&] { return m_process.state() == QProcess::NotRunning; });
    return m_process.state() == QProcess::NotRunning && m_process.exitStatus() == QProcess::NormalExit
               ? m_process.exitCode()
               : -1;
}

void RelayProgram::kill() {
    // Unlike stop(), this gives the program no chance to finish its work, as in a sudden failure.
    m_process.kill();
    m_process.waitForFinished();
}

qint64 RelayProgram::memory(const char* field) const {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid()));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    const QByteArray name = QByteArray(field) + ':';
    // The colon is part of the name, so a field cannot match a longer one. "VmRSS:  1234 kB" gives
    // 1234 * 1024 = 1263616 bytes; an unknown field gives -1.
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(name)) return line.mid(name.size()).trimmed().split(' ')[0].toLongLong() * 1024;
    return -1;
}

BlockingSocket::~BlockingSocket() {
    if (m_fd >= 0) ::close(m_fd);
}

namespace {

// A blocking TCP connection to the relay on loopback (with a receive buffer of that size when it is
// not 0); -1 when it fails.
int connectLoopback(quint16 port, int receiveBuffer, const QHostAddress& source = {}) {
    // Close-on-exec keeps programs started later from inheriting the descriptor, which would hold
    // the connection open after the test has closed it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (!source.isNull()) {
        sockaddr_in from = {};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(source.toIPv4Address());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    // Set before connecting, because the window offered to the other side in the handshake depends
    // on it.
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// The small receive buffer fills quickly, so a long answer soon stalls in the relay. Connecting
// does not need the relay to accept first: the system completes it from the listening queue, so
// this works even with a relay in the same thread.
UnreadRequest::UnreadRequest(quint16 port, const QByteArray& path) : m_fd(connectLoopback(port, 4096)) {
    const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (m_fd >= 0) ::send(m_fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
}

UnreadRequest::~UnreadRequest() {
    if (m_fd >= 0) ::close(m_fd);
}

QByteArray UnreadRequest::peek(qsizetype n) const {
    QByteArray bytes(n, Qt::Uninitialized);
    // Looking without taking leaves the bytes in the buffer, so no room is made for more of the
    // answer and repeated calls see the same beginning. Without data it returns at once.
    const ssize_t got = m_fd < 0 ? -1 : ::recv(m_fd, bytes.data(), size_t(n), MSG_PEEK | MSG_DONTWAIT);
    return got > 0 ? bytes.left(got) : QByteArray();
}

int UnreadRequest::status() const {
    const QByteArray line = peek(12);
    // Twelve characters are "HTTP/1.1 " and three digits. Until they have arrived, or if the
    // connection failed, the status is 0.
    return line.size() == 12 && line.startsWith("HTTP/1.1 ") ? line.mid(9, 3).toInt() : 0;
}

// Returns the status of the upgrade, or 0 when connecting, sending or reading fails. Receive
// buffer, source address and timeout have to be set before this call to have an effect.
int BlockingSocket::open(quint16 port, const QByteArray& target, const QByteArray& token) {
    m_fd = connectLoopback(port, m_receiveBuffer, m_source);
    if (m_fd < 0) return 0;
    if (m_timeout.count() > 0) {
        // Split into seconds and microseconds: 1500 ms become 1 s and 500000 us. Without a timeout
        // the calls below may block for as long as the relay stays silent.
        const timeval limit = {time_t(m_timeout.count() / 1000),
                               suseconds_t(m_timeout.count() % 1000 * 1000)};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n" +
                         "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                         "Sec-WebSocket-Version: 13\r\n";
    if (!token.isEmpty()) request += "Authorization: Bearer " + token + "\r\n";
    request += "\r\n";
    if (::send(m_fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size()) return 0;
    QByteArray head;
    char buffer[4096];
    while (!head.contains("\r\n\r\n")) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0) return 0;
        head.append(buffer, n);
    }
    const qsizetype end = head.indexOf("\r\n\r\n") + 4;
    // The relay may send its first frames right behind the head, and one recv can return both.
    // What follows the head is kept for readExactly.
    m_pending = head.mid(end);
    return head.mid(9, 3).toInt();
}

bool BlockingSocket::send(quint8 opcode, const QByteArray& payload) {
    static const unsigned char kZeroKey[4] = {0, 0, 0, 0};
    unsigned char head[ws::kMaxHeaderSize];
    const qsizetype headLen = ws::writeHeader(head, true, opcode, quint64(payload.size()), kZeroKey);
    // Header and payload go out as two vectors in one call, so a large payload is not copied just
    // to put a header before it.
    iovec iov[2] = {{head, size_t(headLen)},
                    {const_cast<char*>(payload.constData()), size_t(payload.size())}};
    qsizetype left = headLen + payload.size();
    msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    while (left > 0) {
        const ssize_t n = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL);
        if (n <= 0) return false;
        left -= n;
        // Moves the vectors past what was written.
        qsizetype done = n;
        // With a header of 6 bytes, a payload of 100 and 50 written, the first vector is used up
        // and dropped, and the second moves on by 44 with 56 left for the next call.
        while (done > 0 && msg.msg_iovlen > 0) {
            iovec& v = msg.msg_iov[0];
            const qsizetype take = std::min<qsizetype>(done, qsizetype(v.iov_len));
            v.iov_base = static_cast<char*>(v.iov_base) + take;
            v.iov_len -= size_t(take);
            done -= take;
            if (v.iov_len == 0) {
                ++msg.msg_iov;
                --msg.msg_iovlen;
            }
        }
    }
    return true;
}

bool BlockingSocket::readExactly(char* dst, qsizetype n) {
    // Bytes left over from the handshake come before anything still in the socket, or the frames
    // would be read out of order.
    const qsizetype fromPending = std::min(n, m_pending.size());
    std::memcpy(dst, m_pending.constData(), size_t(fromPending));
    m_pending.remove(0, fromPending);
    for (qsizetype at = fromPending; at < n;) {
        const ssize_t got = ::recv(m_fd, dst + at, size_t(n - at), 0);
        // The end of the connection, an error and an expired timeout all give false, and the bytes
        // read so far are lost to the caller.
        if (got <= 0) return false;
        at += got;
    }
    return true;
}

// Gives one whole message, joined from its frames. An empty result means a close frame or a failed
// read; closeCode is set only by the former.
std::optional<QByteArray> BlockingSocket::receive(quint8* opcode) {
    QByteArray message;
    for (;;) {
        unsigned char head[2];
        if (!readExactly(reinterpret_cast<char*>(head), 2)) return std::nullopt;
        quint64 length = head[1] & 0x7f;
        // Up to 125 the seven bits are the length itself; 126 announces two more bytes and 127
        // eight, highest first. So 01 00 after 126 is 256.
        if (length >= 126) {
            unsigned char ext[8];
            const int n = length == 126 ? 2 : 8;
            if (!readExactly(reinterpret_cast<char*>(ext), n)) return std::nullopt;
            length = 0;
            for (int i = 0; i < n; ++i)
                length = (length << 8) | ext[i];
        }
        const quint8 op = head[0] & 0x0f;
        QByteArray payload(qsizetype(length), Qt::Uninitialized);
        if (!readExactly(payload.data(), payload.size())) return std::nullopt;
        if (op == ws::kClose) {
            // The first two bytes are the code, highest first: 03 E8 is 1000. A close without a
            // code is recorded as 1005, the protocol's number for "none given".
            closeCode = payload.size() >= 2 ? (quint8(payload[0]) << 8) | quint8(payload[1]) : 1005;
            return std::nullopt;
        }
        // Control frames may come between the parts of a message, so they are passed over without
        // touching what is gathered. Pings get no answer here.
        if (op == ws::kPing || op == ws::kPong) continue;
        // The first frame alone carries the message's type; its continuations have opcode 0 and
        // must not overwrite it.
        if (op != ws::kContinuation && opcode) *opcode = op;
        message += payload;
        // The top bit marks the last frame of a message.
        if (head[0] & 0x80) return message;
    }
}

void BlockingSocket::reset() {
    if (m_fd < 0) return;
    // Lingering for zero seconds makes close() drop the connection with a reset instead of the
    // usual orderly end, so the relay sees an error.
    const linger abortive = {1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(m_fd);
    // Marks the socket as gone, so the destructor does not close a number that may by then belong
    // to another file.
    m_fd = -1;
}

void BlockingSocket::shutdown() {
    // Ends both directions but keeps the descriptor, so a thread blocked on it wakes up and the
    // number cannot be reused under that thread.
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
}

int transferTenMegabytes(BlockingSocket& sender, BlockingSocket& receiver, const QString& to) {
    constexpr int kPieces = 40;
    constexpr qsizetype kPiece = 262'144 + 40;
    // Sending needs its own thread: once the buffers along the way are full, send() blocks until
    // the receiver reads.
    std::thread writer([&] {
        for (int i = 0; i < kPieces; ++i)
            if (!sender.send(ws::kBinary,
                             QByteArray::fromHex(to.toLatin1()) + QByteArray(kPiece, char('a' + i))))
                return;
    });
    int good = 0;
    for (int i = 0; i < kPieces; ++i) {
        const auto message = receiver.receive();
        if (!message) break;
        // Each piece is filled with its own byte, so one that is lost or out of order does not
        // count. The 16 bytes in front are the address, and 40 good pieces of 262184 bytes make
        // 10487360.
        good += message->size() == 16 + kPiece && message->at(16) == char('a' + i) ? 1 : 0;
    }
    // Comes before the join: if the receiver stopped early, the writer may be blocked in send()
    // and would never finish.
    sender.shutdown();
    writer.join();
    return good;
}

// --- share requests ----------------------------------------------------------------------------------

QByteArray randomBytes(qsizetype n, quint32 seed) {
    QRandomGenerator generator(seed);
    QByteArray bytes(n, Qt::Uninitialized);
    // Fills whole 32-bit words, and the loop below adds the rest: for 10 bytes, two words and then
    // bytes 8 and 9. The same seed gives the same bytes again.
    generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), n / 4);
    for (qsizetype i = n / 4 * 4; i < n; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

QString shareId(char seed, int n) {
    QByteArray bytes(16, seed);
    // The last byte tells identifiers of one seed apart, for n from 0 to 255. Sixteen bytes give
    // 22 characters once the padding is left off.
    bytes[15] = char(n);
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QStringList filesUnder(const QString& dir) {
    QStringList files;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(dir).relativeFilePath(it.next());
    // The iterator promises no order, and callers compare these lists.
    files.sort();
    return files;
}

RelayResponse request(const QString& base, QByteArray method, const QString& path, const QByteArray& token,
                      RelaySendOptions options) {
    const RelayHttp http = RelayHttp::share(QString::fromLatin1(token));
    auto client = http.client();
    return zuvo::test::run(http.send(*client, method, QUrl(base + path), std::move(options)));
}

int uploadShare(const QString& base, const QString& group, const QByteArray& token, const QString& id,
                std::int64_t expires, int count, const std::function<QByteArray(int)>& chunk, qint64 size) {
    RelaySendOptions create;
    create.json = Json{{"expires", expires},
                       {"chunks", {count}},
                       {"size", size},
                       {"meta", QByteArray(40, 'm').toBase64().toStdString()},
                       {"own", QByteArray(60, 'o').toBase64().toStdString()},
                       {"id", ss(id)}};
    const QString path = "/g/" + group + "/shares";
    // Only the creation's status is returned, so a test can provoke a refusal and look at it;
    // nothing is uploaded then. Failures after that are reported here as test failures.
    const int status = request(base, "POST", path, token, create).status;
    if (status != 201) return status;
    for (int c = 0; c < count; ++c) {
        RelaySendOptions put;
        put.body = chunk(c);
        // The share has a single file, so the file index is 0 and c counts its chunks.
        EXPECT_EQ(request(base, "PUT", path + "/" + id + "/0/" + QString::number(c), token, put).status, 200);
    }
    // Completion comes last, after every announced chunk is in place; until then the share is not
    // served to recipients.
    EXPECT_EQ(request(base, "POST", path + "/" + id + "/complete", token).status, 200);
    return status;
}

} // namespace zuvo::relay::test
