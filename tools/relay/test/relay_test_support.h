#pragma once

// Clients for relay tests: Qt's own WebSocket client for accepted sockets, and a raw TCP request for
// refusals (whose status and body Qt's client cannot report).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QNetworkRequest>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>

#include "tools/relay/relay_server.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/relay_http.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::relay::test {

using zuvo::ss;
using zuvo::test::waitUntil;

// A 32-character lower-case hex identifier made of one repeated digit, plus a distinguishing tail.
inline QString hexId(char fill, int tail = 0) {
    QString id(32, QLatin1Char(fill));
    const QString t = QString::number(tail, 16);
    return id.left(32 - t.size()) + t;
}

// The group and the two devices most tests use.
inline const QString kGroup = hexId('a');
inline const QString kDevA = hexId('1'), kDevB = hexId('2');

// 43 characters of unpadded base64url, as a relay token is written.
inline QByteArray relayToken(char seed) {
    return QByteArray(32, seed).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

inline QByteArray groupTarget(const QString& base, const QString& group, const QString& device) {
    return (base + "/g/" + group + "?d=" + device + "&v=1").toLatin1();
}

struct RawResponse {
    int status = 0;
    QByteArray head;
    QByteArray body;
    bool closed = false;
};

// Sends a request written by hand (head and body as they go on the wire) to the relay on `port` and
// reads the answer: for a refusal or any answer but 101 the head and Content-Length body (waiting for
// the close), for 101 the head only.
RawResponse rawExchange(quint16 port, const QByteArray& request, bool waitForBody = true);

// Sends an upgrade request by hand and reads the answer: for a refusal the head and Content-Length
// body (waiting for the close), for 101 the head only.
RawResponse rawUpgrade(const RelayServer& relay, const QByteArray& target,
                       const QList<std::pair<QByteArray, QByteArray>>& extraHeaders = {},
                       bool waitForBody = true);
// The same on the relay listening on `port` (a zuvo-relay program's).
RawResponse rawUpgrade(quint16 port, const QByteArray& target,
                       const QList<std::pair<QByteArray, QByteArray>>& extraHeaders = {},
                       bool waitForBody = true);

// Qt's WebSocket client with everything it received, in order.
class Client : public QObject {
    Q_OBJECT
public:
    struct Message {
        bool binary = false;
        QString text;
        QByteArray bytes;
    };

    Client();
    // Opens and waits until the socket is open or has ended; true when open.
    bool open(const QUrl& url, const QByteArray& token = {});
    bool openGroup(const RelayServer& relay, const QString& group, const QString& device,
                   const QByteArray& token);
    bool openRoom(const RelayServer& relay, const QString& room);

    void sendText(const QString& text) { ws.sendTextMessage(text); }
    void sendJson(const Json& j) { ws.sendTextMessage(QString::fromStdString(j.dump())); }
    void sendBinary(const QByteArray& bytes) { ws.sendBinaryMessage(bytes); }
    void sendTo(const QString& recipient, const QByteArray& payload) {
        ws.sendBinaryMessage(QByteArray::fromHex(recipient.toLatin1()) + payload);
    }

    // Texts received that parse as JSON objects with this "t" (every one when `t` is empty).
    std::vector<Json> json(const std::string& t = {}) const;
    std::vector<QByteArray> binaries() const;
    QStringList texts() const;
    bool waitForJson(const std::string& t, size_t count = 1);
    bool waitForBinaries(size_t count);
    bool waitForTexts(const QString& text, int count);
    bool waitForEnd();
    void clear() { messages.clear(); }

    QWebSocket ws;
    std::vector<Message> messages;
    bool opened = false;
    bool ended = false;
    int closeCode = -1;
    bool closeFrame = false; // the relay sent a close frame
    int textFrames = 0;
};

// The zuvo-relay program, started with `args` (and `environment` added to the test's own); killed when
// it goes. With a `wrapper` (a command that ends by executing its arguments, as nsenter does) the
// program is started through it.
class RelayProgram {
public:
    explicit RelayProgram(const QStringList& args, const QStringList& environment = {},
                          const QStringList& wrapper = {});
    ~RelayProgram();
    // The address from the "listening" line, or empty.
    QUrl waitForAddress();
    // SIGTERM; true when the program ended cleanly.
    bool stop();
    // SIGKILL, as a crash would end it.
    void kill();
    qint64 pid() const { return m_process.processId(); }
    // Waits for the program to end by itself: its exit status (-1 when it did not end or crashed), and
    // what it wrote on standard error.
    int waitForExit();
    QByteArray standardError() { return m_process.readAllStandardError(); }
    quint16 port() const { return m_port; }
    // A field of the program's /proc/<pid>/status in bytes ("VmRSS", "VmHWM").
    qint64 memory(const char* field) const;

private:
    QProcess m_process;
    QByteArray m_out;
    quint16 m_port = 0;
};

// A group socket's address on the relay at `relay`.
QUrl groupUrl(const QUrl& relay, const QString& group, const QString& device);
// Opens a group socket on the relay at `relay`; true once its hello arrived.
bool openAt(Client& c, const QUrl& relay, const QString& group, const QString& device,
            const QByteArray& token);
// A share create request's body: one file of one chunk of `size` bytes.
RelaySendOptions createBody(const QString& id, std::int64_t expires,
                            const QByteArray& meta = QByteArray(40, 'm'), qint64 size = 1016);
// A request whose body is `bytes`.
RelaySendOptions bodyOf(const QByteArray& bytes);

// A tmpfs of a given size at a temporary path, in a mount namespace of its own that a holder process
// keeps (unshare); the relay runs inside it (nsenter) and the test reaches its files through
// /proc/<holder>/root. Not ok() where the system lets nobody make one.
class SmallDisk {
public:
    explicit SmallDisk(const QString& size);
    ~SmallDisk();
    bool ok() const { return m_ok; }
    // The folder as the relay sees it.
    QString path() const { return m_dir.path(); }
    // The same folder from the test, inside the namespace.
    QString inside(const QString& relative = {}) const;
    // The command that runs a program inside the namespace (RelayProgram's wrapper).
    QStringList wrapper() const;
    // Writes a file until the disk takes no more.
    void fill();
    void free();
    // Bytes free on the disk.
    qint64 available() const;
    bool remount(const char* options);
    // Every file with its size and a digest of its content.
    QStringList snapshot() const;

private:
    QTemporaryDir m_dir;
    QProcess m_holder;
    QByteArray m_out;
    bool m_ok = false;
};

// A plain GET on a connection of its own whose answer the client never reads: its receive buffer is
// small, so that the relay's sends to it stall soon. The connection closes when it goes.
class UnreadRequest {
public:
    UnreadRequest(quint16 port, const QByteArray& path);
    ~UnreadRequest();
    UnreadRequest(const UnreadRequest&) = delete;
    UnreadRequest& operator=(const UnreadRequest&) = delete;
    // The answer's status once its first line has arrived, else 0.
    int status() const;
    // Up to `n` bytes of the answer that have arrived, left unread.
    QByteArray peek(qsizetype n) const;

private:
    int m_fd = -1;
};

// A WebSocket client on a blocking socket, for a thread of its own: floods, hoards and transfers at
// full speed without the test's event loop in the way. Frames go out masked with a zero key.
class BlockingSocket {
public:
    BlockingSocket() = default;
    BlockingSocket(const BlockingSocket&) = delete;
    BlockingSocket& operator=(const BlockingSocket&) = delete;
    ~BlockingSocket();
    // The upgrade's status (101 when open), 0 when the connection failed.
    int open(quint16 port, const QByteArray& target, const QByteArray& token = {});
    // Shrinks the socket's receive buffer (before open), so a reader that never reads stops soon.
    void setReceiveBuffer(int bytes) { m_receiveBuffer = bytes; }
    // Connects from this loopback address (before open), as another machine would.
    void setSource(const QHostAddress& source) { m_source = source; }
    // A send or receive that waits longer than this (set before open) fails as if the connection ended.
    void setTimeout(std::chrono::milliseconds limit) { m_timeout = limit; }
    bool send(quint8 opcode, const QByteArray& payload);
    // The next message (text or binary); nullopt when the connection ended or closed.
    std::optional<QByteArray> receive(quint8* opcode = nullptr);
    // Ends the connection from any thread; a send or receive blocked in it returns.
    void shutdown();
    // Drops the connection with a reset (no close handshake, nothing left waiting on either side).
    void reset();
    int closeCode = -1;

private:
    bool readExactly(char* dst, qsizetype n);
    int m_fd = -1;
    int m_receiveBuffer = 0;
    std::chrono::milliseconds m_timeout{0};
    QHostAddress m_source;
    QByteArray m_pending; // read past the HTTP head
};

// Sends 10 MB from `sender` to the device `to` in 40 messages of a data message's size (envelope, clear
// header, chunk, tag), on a thread of its own, while `receiver` takes them: how many arrived whole, in order.
int transferTenMegabytes(BlockingSocket& sender, BlockingSocket& receiver, const QString& to);

// --- share requests ----------------------------------------------------------------------------------

inline constexpr qsizetype kSealedChunk = 4'194'304 + 16;

// Bytes that stand for sealed data; the same seed gives the same bytes.
QByteArray randomBytes(qsizetype n, quint32 seed = QRandomGenerator::global()->generate());
// A share identifier (22 characters of base64url) made of `seed` and `n`.
QString shareId(char seed, int n = 0);
// Every file under `dir`, relative to it, sorted.
QStringList filesUnder(const QString& dir);
// One request of the web service with a group's bearer token (empty: none), as the share client sends it.
RelayResponse request(const QString& base, QByteArray method, const QString& path, const QByteArray& token,
                      RelaySendOptions options = {});
// Creates a share of one file whose sealed chunks are `chunk(0)`, `chunk(1)`... (`count` of them), uploads
// every chunk and completes it; the create status (the rest must answer 200).
int uploadShare(const QString& base, const QString& group, const QByteArray& token, const QString& id,
                std::int64_t expires, int count, const std::function<QByteArray(int)>& chunk, qint64 size);

// Hex of the 16-byte sender/recipient field of an envelope.
inline QString envelopeId(const QByteArray& message) {
    return QString::fromLatin1(message.left(16).toHex());
}

} // namespace zuvo::relay::test
