/*
 * Tests the client WebSocket from its opening request to its final close code against two kinds of
 * local server. open() runs the opening coroutine to its end and returns either a socket with a
 * recorder attached or the caught exception. ScriptedServer hands each request head to the test's
 * script, which answers with raw bytes, and then decodes the frames the client sends; QtServer
 * puts Qt's own implementation at the other end. The servers run on the test's event loop, so a
 * test has to wait with waitUntil before it reads what the other side recorded.
 */
#include <memory>
#include <optional>
#include <vector>

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/websocket.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace zuvo;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------------------------------
// What a client socket delivered.
struct Received {
    QStringList texts;
    QList<QByteArray> binaries;
    // A list rather than a single value, so that an end reported twice shows up as two entries.
    std::vector<std::pair<int, QString>> ends;

    // The handlers capture this and have no context object that would disconnect them, so the
    // recorder must not move or go away while the socket can still emit.
    explicit Received(WebSocket* ws) {
        QObject::connect(ws, &WebSocket::textReceived, [this](const QString& t) { texts << t; });
        QObject::connect(ws, &WebSocket::binaryReceived, [this](const QByteArray& b) { binaries << b; });
        QObject::connect(ws, &WebSocket::ended,
                         [this](int code, const QString& reason) { ends.emplace_back(code, reason); });
    }
    bool waitEnded() {
        // Looks at the recorded list rather than at the signal, so an end that came before this
        // call counts too.
        return test::waitUntil([this] { return !ends.empty(); });
    }
};

// Opening, with the failure caught so tests can look at it. The receiver is connected right after
// the socket opened, before anything else runs, as a caller inside a coroutine does.
struct Opened {
    std::unique_ptr<WebSocket> ws;
    // Held by pointer so that an Opened can be moved out of the coroutine while the recorder keeps
    // the address its handlers captured.
    std::unique_ptr<Received> got;
    std::exception_ptr error;

    // Rethrowing the stored exception is the way to get its type back, and it can be done
    // repeatedly. The result is empty when the opening succeeded.
    QString errorText() const {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const RelayHttpException& e) {
            return e.toString();
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
        return {};
    }
    // True when the stored exception is an E or derives from it. Without an error nothing is
    // thrown and the answer is false, and other exceptions are swallowed on purpose so that they
    // count as false too.
    template <typename E> bool failedWith() const {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const E&) {
            return true;
        } catch (...) {
        }
        return false;
    }
};

QCoro::Task<Opened> tryOpen(QUrl url, HeaderList headers, WebSocketOptions options) {
    Opened r;
    try {
        r.ws = co_await openWebSocket(url, headers, options);
        r.got = std::make_unique<Received>(r.ws.get());
    } catch (...) {
        // Stores whatever was thrown, so that a failed opening reaches the test as a value instead
        // of ending it.
        r.error = std::current_exception();
    }
    co_return r;
}

// Blocks until the opening has finished, so tests can be written as plain sequential code. The
// references are copied into the coroutine's own parameters.
Opened open(const QUrl& url, const HeaderList& headers = {}, const WebSocketOptions& options = {}) {
    return test::run(tryOpen(url, headers, options));
}

// ---------------------------------------------------------------------------------------------------
// A raw HTTP/WebSocket server whose answers each test scripts byte by byte.

QByteArray acceptFor(const QByteArray& key) {
    // The WebSocket protocol has the server append this fixed GUID to the client's key and return
    // the Base64 of the SHA-1 hash as proof that it understood the upgrade.
    return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
        .toBase64();
}

QByteArray headerValue(const QByteArray& head, const QByteArray& name) {
    for (const auto& line : head.split('\n')) {
        const auto colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

// Without `accept` the right answer to the key in `head` is computed. A given value is sent as it
// is, even an empty one.
QByteArray upgradeAnswer(const QByteArray& head, std::optional<QByteArray> accept = std::nullopt) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           accept.value_or(acceptFor(headerValue(head, "Sec-WebSocket-Key"))) + "\r\n\r\n";
}

// An unmasked frame as a server sends it (`mask` only to test that a masked one is refused).
QByteArray serverFrame(int opcode, const QByteArray& payload, bool fin = true, bool mask = false) {
    QByteArray f;
    // The top bit marks the last frame of a message: a whole text message starts with 0x81, its
    // first fragment with 0x01.
    f += char((fin ? 0x80 : 0) | opcode);
    const quint8 m = mask ? 0x80 : 0;
    const qint64 n = payload.size();
    // Picks the shortest length form the protocol has. 125 fits in the second byte, 200 is sent as
    // 126 followed by 00 C8, and 70'000 as 127 followed by 00 00 00 00 00 01 11 70.
    if (n < 126) {
        f += char(m | n);
    } else if (n <= 0xFFFF) {
        f += char(m | 126);
        f += char(n >> 8);
        f += char(n & 0xFF);
    } else {
        f += char(m | 127);
        // Writes the eight length bytes from the highest to the lowest, as network order requires.
        for (int s = 56; s >= 0; s -= 8)
            f += char((n >> s) & 0xFF);
    }
    if (mask) f += QByteArray(4, '\0');
    return f + payload;
}

QByteArray closePayload(int code, const QByteArray& reason = {}) {
    // The code goes first, high byte before low byte: 4003 becomes 0F A3. The reason text follows
    // directly.
    return QByteArray(1, char(code >> 8)) + char(code & 0xFF) + reason;
}

struct ClientFrame {
    bool fin;
    int opcode;
    bool masked;
    // Kept besides the payload so that a test can tell whether the sender used the shortest length
    // form.
    int lengthBytes; // 0, 2 or 8 extra length bytes
    QByteArray payload;
};

// Takes the complete frames off the front of `buf`.
std::vector<ClientFrame> takeFrames(QByteArray& buf) {
    // Works through the buffer until what is left is not a complete frame. That rest stays in
    // `buf`, and the caller adds the next bytes behind it.
    std::vector<ClientFrame> out;
    for (;;) {
        if (buf.size() < 2) break;
        // Fetched again in each round, because removing the previous frame changes the buffer this
        // points into.
        const auto* p = reinterpret_cast<const unsigned char*>(buf.constData());
        const int len7 = p[1] & 0x7F;
        const int extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
        const bool masked = p[1] & 0x80;
        const qsizetype head = 2 + extra + (masked ? 4 : 0);
        // The length bytes and the mask key must have arrived before they are read below.
        if (buf.size() < head) break;
        quint64 n = quint64(len7);
        if (extra) {
            // Puts the extended length together from its high byte down: 01 2C gives 1 * 256 + 44
            // = 300.
            n = 0;
            for (int i = 0; i < extra; ++i)
                n = (n << 8) | p[2 + i];
        }
        if (buf.size() < head + qsizetype(n)) break;
        QByteArray payload = buf.mid(head, qsizetype(n));
        // The four key bytes sit right behind the length and are used in turn, so payload byte 5
        // is combined with key byte 1. Only the copy is changed, so `p` stays valid.
        if (masked)
            for (qsizetype i = 0; i < payload.size(); ++i)
                payload[i] = char(payload[i] ^ p[2 + extra + (i & 3)]);
        out.push_back({bool(p[0] & 0x80), p[0] & 0x0F, masked, extra, payload});
        // Has to come last, since `p` still points into the buffer up to here.
        buf.remove(0, head + qsizetype(n));
    }
    return out;
}

// Plays the server for one test. For each connection it collects bytes up to the blank line that
// ends the request, runs the script once with that head, and treats the bytes behind it as client
// frames. Handlers capture this, so the object has to stay where it was built.
class ScriptedServer {
public:
    struct Conn {
        // Owned by the server as its child, so it must not be deleted here.
        QTcpSocket* socket = nullptr;
        QByteArray head;
        QByteArray in; // bytes after the head
        std::vector<ClientFrame> frames;
    };
    using Script = std::function<void(Conn&)>;

    explicit ScriptedServer(Script script) : m_script(std::move(script)) {
        // Port 0 lets the system choose a free port, which url() and port() then report.
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            // One signal can stand for several waiting connections, so the queue is emptied each
            // time.
            while (auto* s = m_server.nextPendingConnection()) {
                // Turns off the delay that gathers small writes, which dribble needs to get single
                // bytes out as separate segments.
                s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                // Shared between the list and the read handler, so a reference from last() stays
                // good when a further connection makes the list grow.
                auto conn = std::make_shared<Conn>();
                conn->socket = s;
                conns.push_back(conn);
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, conn] {
                    conn->in += conn->socket->readAll();
                    if (conn->head.isEmpty()) {
                        const auto end = conn->in.indexOf("\r\n\r\n");
                        // The head may arrive in pieces; what came so far stays in `in` until the
                        // blank line is there.
                        if (end < 0) return;
                        // The 4 keeps the blank line itself in the head, so the upgrade test can
                        // compare the complete request.
                        conn->head = conn->in.left(end + 4);
                        conn->in.remove(0, end + 4);
                        // Runs once per connection, because the head is no longer empty when more
                        // data arrives.
                        m_script(*conn);
                    }
                    // Also reached in the same pass as the script, so frames that came in together
                    // with the head are not left lying.
                    for (auto& f : takeFrames(conn->in))
                        conn->frames.push_back(std::move(f));
                });
            }
        });
    }
    QUrl url(const QString& pathAndQuery = "/") const {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(m_server.serverPort()) + pathAndQuery);
    }
    quint16 port() const { return m_server.serverPort(); }
    // Needs at least one connection. It means the newest one, so a test with two clients reaches
    // the older one through `conns`.
    Conn& last() { return *conns.back(); }
    // Returns false on a timeout. It checks for a connection first, because last() may not be
    // called on an empty list.
    bool waitFrames(size_t n) {
        return test::waitUntil([&] { return !conns.empty() && last().frames.size() >= n; });
    }

    std::vector<std::shared_ptr<Conn>> conns;

private:
    Script m_script;
    // As the last member it is destroyed first, along with its child sockets, while the script and
    // the connections their handlers use still exist.
    QTcpServer m_server;
};

// Writes `bytes` one per timer tick, each as its own TCP segment, then runs `then`.
void dribble(QTcpSocket* s, const QByteArray& bytes, std::function<void()> then = {}) {
    // The lambda captures by copy, so the position lives on the heap to carry over from one tick
    // to the next.
    auto pos = std::make_shared<qsizetype>(0);
    // As a child of the socket the timer goes away with it and cannot write to a deleted one.
    auto* timer = new QTimer(s);
    timer->setInterval(1);
    QObject::connect(timer, &QTimer::timeout, s, [=] {
        // Tested before writing, so `then` runs one tick after the last byte, or on the first tick
        // when there is nothing to write.
        if (*pos >= bytes.size()) {
            timer->stop();
            // Deferred, because the timer is still emitting the signal that runs this lambda.
            timer->deleteLater();
            if (then) then();
            return;
        }
        s->write(bytes.mid((*pos)++, 1));
        // Pushes the byte out now; otherwise Qt could keep it and join it with the next one.
        s->flush();
    });
    timer->start();
}

// ---------------------------------------------------------------------------------------------------
// Qt's own WebSocket server, as an implementation of the other side we did not write.

class QtServer {
public:
    explicit QtServer(QWebSocketServer::SslMode mode = QWebSocketServer::NonSecureMode,
                      const QSslConfiguration* tls = nullptr)
        : m_server(QStringLiteral("test"), mode) {
        // Set before listening, so that the first handshake already finds the certificate.
        if (tls) m_server.setSslConfiguration(*tls);
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&m_server, &QWebSocketServer::newConnection, [this] {
            while (auto* ws = m_server.nextPendingConnection()) {
                // Qt leaves the ownership of an accepted socket to the caller; with a parent it is
                // deleted together with the server.
                ws->setParent(&m_server);
                // Read when a connection is accepted, so a test has to set the size before it
                // calls open().
                ws->setOutgoingFrameSize(outgoingFrameSize);
                peer = ws;
                QObject::connect(ws, &QWebSocket::textMessageReceived, [this, ws](const QString& t) {
                    texts << t;
                    if (echo) ws->sendTextMessage(t);
                });
                QObject::connect(ws, &QWebSocket::binaryMessageReceived, [this, ws](const QByteArray& b) {
                    binaries << b;
                    if (echo) ws->sendBinaryMessage(b);
                });
                // Counts frames, not messages, which is how a test sees that the client really
                // split its text.
                QObject::connect(ws, &QWebSocket::textFrameReceived, [this] { ++textFrames; });
                QObject::connect(ws, &QWebSocket::pong, [this](quint64, const QByteArray& p) { pongs << p; });
                // Recorded on disconnection, so an empty closeCode means the connection has not
                // ended yet.
                QObject::connect(ws, &QWebSocket::disconnected,
                                 [this, ws] { closeCode = int(ws->closeCode()); });
            }
        });
    }
    QUrl url(const QString& scheme = "ws") const {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2/").arg(scheme).arg(m_server.serverPort()));
    }
    bool waitPeer() {
        return test::waitUntil([this] { return peer != nullptr; });
    }

    bool echo = true;
    quint64 outgoingFrameSize = QWebSocket::maxOutgoingFrameSize();
    // Becomes null by itself when the socket is deleted, and otherwise points at the newest
    // connection.
    QPointer<QWebSocket> peer;
    QStringList texts;
    QList<QByteArray> binaries;
    QList<QByteArray> pongs;
    int textFrames = 0;
    std::optional<int> closeCode;

private:
    QWebSocketServer m_server;
};

// A self-signed certificate for 127.0.0.1, made with OpenSSL at test time.
struct TestCertificate {
    QSslCertificate certificate;
    QSslKey key;
};

// Builds the certificate in OpenSSL and passes it to Qt as PEM text. The OpenSSL calls are not
// checked one by one; the TLS test looks for a null certificate or key in the result.
TestCertificate makeCertificate() {
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 version 3, the one that allows the
    // extensions added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), long(QRandomGenerator::global()->bounded(1, 1 << 30)));
    // Valid from one hour ago until one day ahead, in seconds relative to now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    // A name of its own: certificates that share a name would stand in for each other as issuers.
    const QByteArray cn = "zuvo test " + QByteArray::number(QRandomGenerator::global()->generate64());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.constData()), -1, -1, 0);
    // Issuer and subject are the same name, which together with signing by its own key makes the
    // certificate self-signed.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        // The certificate takes a copy, so the extension is freed here; -1 appends it at the end.
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // The signature covers all fields and extensions, so it has to follow the last change to them.
    X509_sign(x, pkey, EVP_sha256());

    // Runs `write` on a memory buffer and returns what it wrote. The data belongs to the BIO, so
    // it is copied out before BIO_free.
    auto pem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        QByteArray out(data, n);
        BIO_free(bio);
        return out;
    };
    TestCertificate c;
    c.certificate = QSslCertificate(pem([&](BIO* b) { PEM_write_bio_X509(b, x); }));
    c.key = QSslKey(
        pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr); }),
        QSsl::Ec);
    // Qt has parsed its own copies from the PEM text by now, so both OpenSSL objects can go.
    X509_free(x);
    EVP_PKEY_free(pkey);
    return c;
}

QSslConfiguration serverTls(const TestCertificate& c) {
    auto conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificate(c.certificate);
    conf.setPrivateKey(c.key);
    // Applies to the server's side only: it does not check the client for a certificate. The
    // client's own check is what the TLS test is about.
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    return conf;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// The upgrade request

TEST(WebSocketUpgrade, SendsTheHeadersInOrderAndExtraHeadersReplaceSameNamedOnesInPlace) {
    ScriptedServer server([](auto& c) { c.socket->write(upgradeAnswer(c.head)); });
    // "user-agent" matches the default header in a different case, so it must take over that place
    // with its own spelling, while the other two go to the end.
    auto r = open(server.url("/base/g/0123?d=abcd&v=1"),
                  {{"Authorization", "Bearer tok"}, {"user-agent", "other/2"}, {"X-Extra", "1"}});
    ASSERT_TRUE(r.ws) << r.errorText().toStdString();
    const QByteArray head = server.last().head;
    const QByteArray key = headerValue(head, "Sec-WebSocket-Key");
    EXPECT_EQ(QByteArray::fromBase64(key).size(), 16);
    // The whole head is compared byte for byte. The key is random, so it is copied from the
    // request itself.
    const QByteArray expected = "GET /base/g/0123?d=abcd&v=1 HTTP/1.1\r\n"
                                "Host: 127.0.0.1:" +
                                QByteArray::number(server.port()) +
                                "\r\n"
                                "user-agent: other/2\r\n"
                                "connection: Upgrade\r\n"
                                "upgrade: websocket\r\n"
                                "Sec-WebSocket-Key: " +
                                key +
                                "\r\n"
                                "Sec-WebSocket-Version: 13\r\n"
                                "Authorization: Bearer tok\r\n"
                                "X-Extra: 1\r\n"
                                "\r\n";
    EXPECT_EQ(head.toStdString(), expected.toStdString());

    // Without extra headers the default User-Agent stands; an empty path is "/".
    auto plain = open(server.url(""));
    ASSERT_TRUE(plain.ws);
    // last() is the second connection by now, while `key` still holds the first one's value.
    EXPECT_TRUE(server.last().head.startsWith(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(server.port()) +
        "\r\nUser-Agent: zuvo-core/1\r\nconnection: Upgrade\r\n"));
    EXPECT_NE(headerValue(server.last().head, "Sec-WebSocket-Key"), key); // a fresh key each time
}

TEST(WebSocketUpgrade, HeadersThatWouldAddLinesAreRefusedBeforeAnythingIsSent) {
    ScriptedServer server([](auto& c) { c.socket->write(upgradeAnswer(c.head)); });
    // A line break within a value, a space in a name, an empty name, and a line break at the very
    // end of a value.
    const HeaderList bad[] = {
        {{"X-Evil", "a\r\nInjected: 1"}}, {{"Bad Name", "v"}}, {{"", "v"}}, {{"X-Nul", "a\n"}}};
    for (const auto& headers : bad) {
        auto r = open(server.url(), headers);
        EXPECT_TRUE(r.failedWith<ArgumentError>()) << r.errorText().toStdString();
    }
    EXPECT_TRUE(open(QUrl("ftp://127.0.0.1/")).failedWith<ArgumentError>());
    // Gives a connection that was started by mistake time to reach the server; without it the
    // check below could pass too early.
    test::drainEvents();
    EXPECT_TRUE(server.conns.empty());
}

TEST(WebSocketUpgrade, RefusalsGiveTheStatusAndTheCodeOfAJsonBody) {
    struct Case {
        QByteArray answer;
        int status;
        std::optional<QString> code;
        QString text;
    };
    // A refusal with a Content-Length, or without one and closed after the body.
    auto answer = [](const QByteArray& statusLine, const QByteArray& body, bool withLength = true) {
        // Without a length the client can only recognise the end of the body by the connection
        // closing.
        return statusLine + "\r\n" +
               (withLength ? "Content-Length: " + QByteArray::number(body.size())
                           : QByteArray("Connection: close")) +
               "\r\n\r\n" + body;
    };
    // A code counts only as a string in a JSON object. The number 5, an array and a body with
    // invalid UTF-8 keep the status but give no code.
    const Case cases[] = {
        {answer("HTTP/1.1 401 Unauthorized", R"({"code":"x"})"), 401, "x", "RelayHttpException(401, x)"},
        {answer("HTTP/1.1 503 Service Unavailable", "<html><body>busy</body></html>"), 503, std::nullopt,
         "RelayHttpException(503, null)"},
        {answer("HTTP/1.1 403 Forbidden", R"({"code":"enrollment_closed","n":1})", false), 403,
         "enrollment_closed", "RelayHttpException(403, enrollment_closed)"},
        {answer("HTTP/1.1 410 Gone", R"({"code":5})"), 410, std::nullopt, "RelayHttpException(410, null)"},
        {answer("HTTP/1.1 400 Bad Request", R"(["code","x"])"), 400, std::nullopt,
         "RelayHttpException(400, null)"},
        {answer("HTTP/1.1 401 Unauthorized", "{\"code\":\"\xff\"}"), 401, std::nullopt,
         "RelayHttpException(401, null)"},
        // A redirect is not followed.
        {answer("HTTP/1.1 302 Found\r\nLocation: /elsewhere", ""), 302, std::nullopt,
         "RelayHttpException(302, null)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.left(30).toStdString());
        ScriptedServer server([&](auto& conn) {
            conn.socket->write(c.answer);
            if (c.answer.contains("Connection: close")) conn.socket->disconnectFromHost();
        });
        auto r = open(server.url());
        ASSERT_TRUE(r.failedWith<RelayHttpException>()) << r.errorText().toStdString();
        // Thrown once more, because status() and code() can only be read from the typed exception.
        try {
            std::rethrow_exception(r.error);
        } catch (const RelayHttpException& e) {
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.toString(), c.text);
        }
        // One connection means that the redirect was not followed and no refusal was tried again.
        EXPECT_EQ(server.conns.size(), 1u);
    }
}

TEST(WebSocketUpgrade, ARefusalWhoseBodyNeverArrivesGivesNoCodeAfterTheReadLimit) {
    // Announces 40 body bytes but sends 4 and keeps the connection open, so the client can only
    // stop by its own limit.
    ScriptedServer server(
        [](auto& c) { c.socket->write("HTTP/1.1 401 Unauthorized\r\nContent-Length: 40\r\n\r\n{\"co"); });
    // The overall timeout is far longer, so it is the 300 ms body limit that ends the wait. The
    // status was already known, hence still a refusal and not a timeout.
    auto r = open(server.url(), {}, WebSocketOptions{.timeout = 60s, .bodyReadLimit = 300ms});
    EXPECT_EQ(r.errorText(), "RelayHttpException(401, null)");
}

TEST(WebSocketUpgrade, AWrongAcceptKeyIsRefused) {
    for (const QByteArray& accept : {QByteArray("AAAAAAAAAAAAAAAAAAAAAAAAAAA="), QByteArray()}) {
        ScriptedServer server([&](auto& c) { c.socket->write(upgradeAnswer(c.head, accept)); });
        auto r = open(server.url());
        EXPECT_TRUE(r.failedWith<WebSocketError>());
        EXPECT_EQ(r.errorText(), "bad Sec-WebSocket-Accept");
    }
}

TEST(WebSocketUpgrade, ConnectionFailuresAndTheTimeLimitAreWebSocketErrors) {
    // The temporary server gives up its port at the end of the block, which leaves an address
    // where nothing listens.
    quint16 freePort;
    {
        QTcpServer s;
        ASSERT_TRUE(s.listen(QHostAddress::LocalHost, 0));
        freePort = s.serverPort();
    }
    auto refused = open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(freePort)));
    EXPECT_TRUE(refused.failedWith<WebSocketError>()) << refused.errorText().toStdString();

    // Accepts and reads the request but writes nothing, so the time limit has to end the opening.
    ScriptedServer silent([](auto&) {});
    auto timedOut = open(silent.url(), {}, WebSocketOptions{.timeout = 200ms});
    EXPECT_EQ(timedOut.errorText(), "WebSocket upgrade timed out");

    ScriptedServer hangsUp([](auto& c) { c.socket->disconnectFromHost(); });
    auto closed = open(hangsUp.url());
    EXPECT_TRUE(closed.failedWith<WebSocketError>()) << closed.errorText().toStdString();

    // The blank line completes a head, but its first line is not an HTTP status line.
    ScriptedServer garbage([](auto& c) { c.socket->write("SSH-2.0-OpenSSH\r\n\r\n"); });
    EXPECT_TRUE(open(garbage.url()).failedWith<WebSocketError>());
}

// ---------------------------------------------------------------------------------------------------
// Framing against the scripted server

TEST(WebSocketFrames, FramesRightAfterTheHeadAndInOneByteSegmentsParse) {
    const QByteArray longText(200, 'a');        // 16-bit length
    const QByteArray big = randomBytes(70'000); // 64-bit length
    ScriptedServer server([&](auto& c) {
        // The first frame travels in the same segment as the answer head.
        c.socket->write(upgradeAnswer(c.head) + serverFrame(0x1, "first"));
        QTcpSocket* s = c.socket;
        // Pings may come between the fragments of a message, so "Hel" and "lo" must still join to
        // "Hello" around "p2". The last 40 bytes are the large frame's 10 header bytes and the
        // first 30 of its payload.
        const QByteArray dribbled = serverFrame(0x1, longText) + serverFrame(0x9, "p1") +
                                    serverFrame(0x1, "Hel", false) + serverFrame(0x9, "p2") +
                                    serverFrame(0x0, "lo", true) + serverFrame(0x2, big).left(40);
        // Both values are captured by copy, because this runs on a timer long after the script has
        // returned.
        dribble(s, dribbled, [s, big] { s->write(serverFrame(0x2, big).mid(40)); });
    });
    auto r = open(server.url());
    ASSERT_TRUE(r.ws) << r.errorText().toStdString();
    Received& got = *r.got;
    // The large message is sent last, so once it is there the texts before it must be there too.
    ASSERT_TRUE(test::waitUntil([&] { return got.binaries.size() == 1; }));
    EXPECT_EQ(got.texts, QStringList({"first", QString(longText), "Hello"}));
    EXPECT_TRUE(got.binaries[0] == big);

    // Both pings were answered with masked pongs carrying their payloads.
    ASSERT_TRUE(server.waitFrames(2));
    const auto& frames = server.last().frames;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(frames[i].opcode, 0xA);
        EXPECT_TRUE(frames[i].masked);
        EXPECT_EQ(frames[i].payload, QByteArray("p") + char('1' + i));
    }
    EXPECT_TRUE(r.ws->isOpen());
}

TEST(WebSocketFrames, OutgoingFramesAreMaskedWithTheShortestLengthAndSplitWhenAsked) {
    ScriptedServer server([](auto& c) { c.socket->write(upgradeAnswer(c.head)); });
    // This is the server's connection 0 and the only one that splits. The second client becomes
    // connection 1, which is the one waitFrames and last() look at.
    auto r = open(server.url(), {}, WebSocketOptions{.outgoingFrameSize = 1000});
    ASSERT_TRUE(r.ws);
    const QByteArray mid = randomBytes(300);
    const QByteArray big = randomBytes(70'000);
    const QString text = QString(2500, QChar(u'é')); // 5000 UTF-8 bytes, split inside characters too
    auto wholeFrames = open(server.url());
    ASSERT_TRUE(wholeFrames.ws);
    ASSERT_TRUE(wholeFrames.ws->sendText("hi"));
    ASSERT_TRUE(wholeFrames.ws->sendBinary(mid));
    ASSERT_TRUE(wholeFrames.ws->sendBinary(big));
    // An empty message still has to go out as a frame of its own with length 0.
    ASSERT_TRUE(wholeFrames.ws->sendBinary({}));
    ASSERT_TRUE(server.waitFrames(4));
    const auto& f = server.last().frames;
    struct Expect {
        int opcode;
        int lengthBytes;
        QByteArray payload;
    };
    // 2 bytes need no extra length bytes, 300 need two and 70'000 need eight.
    const Expect expected[] = {{0x1, 0, "hi"}, {0x2, 2, mid}, {0x2, 8, big}, {0x2, 0, {}}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(f[i].fin && f[i].masked);
        EXPECT_EQ(f[i].opcode, expected[i].opcode);
        EXPECT_EQ(f[i].lengthBytes, expected[i].lengthBytes);
        EXPECT_TRUE(f[i].payload == expected[i].payload) << i;
    }

    // The first socket splits messages into frames of 1000 payload bytes.
    ASSERT_TRUE(r.ws->sendText(text));
    // Taken by index, since last() is the other client.
    auto& first = *server.conns[0];
    ASSERT_TRUE(test::waitUntil([&] { return first.frames.size() >= 5; }));
    QByteArray joined;
    // 5000 bytes in frames of 1000 make five. The first carries the text opcode, the others the
    // continuation opcode 0, and only the fifth is marked as final.
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(first.frames[i].opcode, i == 0 ? 0x1 : 0x0);
        EXPECT_EQ(first.frames[i].fin, i == 4);
        EXPECT_TRUE(first.frames[i].masked);
        joined += first.frames[i].payload;
    }
    EXPECT_EQ(QString::fromUtf8(joined), text);
}

TEST(WebSocketClose, PeerClosesAndLostConnectionsGiveTheirCodesOnce) {
    struct Case {
        QByteArray serverSends;
        bool dropAfter;
        int code;
        QString reason;
        std::optional<QByteArray> echoed; // the close payload the client answers with
    };
    // The answer to a close repeats the code without the reason. A close without a payload counts
    // as 1005 and is answered with an empty one, and a connection lost without a close frame
    // counts as 1006 and gets no answer.
    const Case cases[] = {
        {serverFrame(0x8, closePayload(4003, "gone")), false, 4003, "gone", closePayload(4003)},
        {serverFrame(0x8, {}), false, 1005, {}, QByteArray()},
        {serverFrame(0x1, "last words"), true, 1006, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        ScriptedServer server([&](auto& conn) {
            conn.socket->write(upgradeAnswer(conn.head) + c.serverSends);
            if (c.dropAfter) conn.socket->disconnectFromHost();
        });
        auto r = open(server.url());
        ASSERT_TRUE(r.ws);
        Received& got = *r.got;
        ASSERT_TRUE(got.waitEnded());
        // Lets a second end that is still queued arrive before the entries are counted.
        test::drainEvents();
        ASSERT_EQ(got.ends.size(), 1u);
        EXPECT_EQ(got.ends[0].first, c.code);
        EXPECT_EQ(got.ends[0].second, c.reason);
        // Asked for only after the end, so whenEnded must also serve a late caller with the same
        // code.
        EXPECT_EQ(test::run(waitWithin(r.ws->whenEnded(), 1s)), c.code);
        EXPECT_FALSE(r.ws->isOpen());
        EXPECT_FALSE(r.ws->sendText("late"));
        if (c.code == 1006) {
            EXPECT_EQ(got.texts, QStringList{"last words"}); // data before the loss survives
        }
        if (c.echoed) {
            ASSERT_TRUE(server.waitFrames(1));
            EXPECT_EQ(server.last().frames[0].opcode, 0x8);
            EXPECT_EQ(server.last().frames[0].payload, *c.echoed);
        }
    }
}

TEST(WebSocketClose, OwnCloseWaitsForThePeersCloseOrGivesUpAfterTheLimit) {
    // A peer that never answers the close: the connection is dropped after the limit.
    ScriptedServer mute([](auto& c) { c.socket->write(upgradeAnswer(c.head)); });
    auto r = open(mute.url(), {}, WebSocketOptions{.closeTimeout = 100ms});
    ASSERT_TRUE(r.ws);
    Received& got = *r.got;
    r.ws->close(4000, "silent");
    // The socket counts as closed from the moment of the call, not from the peer's answer, and
    // sending fails from then on.
    EXPECT_FALSE(r.ws->isOpen());
    EXPECT_FALSE(r.ws->sendBinary("x"));
    ASSERT_TRUE(mute.waitFrames(1));
    EXPECT_EQ(mute.last().frames[0].payload, closePayload(4000, "silent"));
    ASSERT_TRUE(got.waitEnded());
    // 1006 and not 4000, since the peer's half of the close never came.
    EXPECT_EQ(got.ends[0].first, 1006);

    // abort ends at once, without a close frame, and still reports the end once.
    ScriptedServer other([](auto& c) { c.socket->write(upgradeAnswer(c.head)); });
    auto a = open(other.url());
    ASSERT_TRUE(a.ws);
    Received& aborted = *a.got;
    a.ws->abort();
    EXPECT_TRUE(aborted.ends.empty()); // not inside the call
    ASSERT_TRUE(aborted.waitEnded());
    test::drainEvents();
    EXPECT_EQ(aborted.ends, (std::vector<std::pair<int, QString>>{{1006, {}}}));
    EXPECT_TRUE(other.last().frames.empty());
}

TEST(WebSocketClose, ProtocolViolationsFailTheConnectionWithTheirCode) {
    // Each fragment of 600 bytes is below the limit of 1000, but together they are 1200, so the
    // sum has to be checked and not just the single frame.
    const QByteArray tooBig =
        serverFrame(0x2, QByteArray(600, 'x'), false) + serverFrame(0x0, QByteArray(600, 'x'));
    struct Case {
        const char* what;
        QByteArray frames;
        int code;
    };
    // 0xC1 is a final text frame, 0x81, with the reserved bit 0x40 added. A close payload needs
    // either no bytes or at least the two of the code. 0xC3 starts a two-byte character that 0x28
    // cannot continue.
    const Case cases[] = {
        {"masked server frame", serverFrame(0x1, "x", true, true), 1002},
        {"reserved bit", QByteArray("\xC1\x01x", 3), 1002},
        {"unknown opcode", serverFrame(0x3, "x"), 1002},
        {"fragmented ping", serverFrame(0x9, "x", false), 1002},
        {"continuation first", serverFrame(0x0, "x"), 1002},
        {"new message inside a fragmented one", serverFrame(0x1, "a", false) + serverFrame(0x1, "b"), 1002},
        {"one-byte close", serverFrame(0x8, "x"), 1002},
        {"invalid UTF-8", serverFrame(0x1, "\xC3\x28"), 1007},
        {"message over the limit", tooBig, 1009},
        {"frame over the limit", serverFrame(0x2, QByteArray(1001, 'x')), 1009},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server([&](auto& conn) { conn.socket->write(upgradeAnswer(conn.head) + c.frames); });
        auto r = open(server.url(), {}, WebSocketOptions{.maxMessageSize = 1000});
        ASSERT_TRUE(r.ws);
        Received& got = *r.got;
        ASSERT_TRUE(got.waitEnded());
        EXPECT_EQ(got.ends[0].first, c.code);
        // Nothing of a broken message may get through, not even the fragment that arrived before
        // the violation.
        EXPECT_TRUE(got.texts.isEmpty() && got.binaries.isEmpty());
        ASSERT_TRUE(server.waitFrames(1));
        EXPECT_EQ(server.last().frames[0].opcode, 0x8);
        // Only the two code bytes are compared, so the client is free to add a reason.
        EXPECT_EQ(server.last().frames[0].payload.left(2), closePayload(c.code));
    }
}

// ---------------------------------------------------------------------------------------------------
// Against Qt's WebSocket server

TEST(WebSocketInterop, LargeBinaryAndFragmentedTextArriveIntactBothWays) {
    QtServer server;
    server.outgoingFrameSize = 1000; // the server fragments its messages too
    // Both sides split into 1000-byte frames, so splitting and joining are tested in each
    // direction.
    auto r = open(server.url(), {}, WebSocketOptions{.outgoingFrameSize = 1000});
    ASSERT_TRUE(r.ws) << r.errorText().toStdString();
    Received& got = *r.got;

    const QByteArray chunk = randomBytes(262'200);
    const QByteArray huge = randomBytes(4 * 1024 * 1024);
    QString text;
    // The three characters take 2, 3 and 4 bytes in UTF-8, so frame borders can fall inside a
    // character.
    for (int i = 0; i < 3000; ++i)
        text += QString::number(i) + QStringLiteral("ü€😀");
    ASSERT_TRUE(r.ws->sendBinary(chunk));
    ASSERT_TRUE(r.ws->sendText(text));
    ASSERT_TRUE(r.ws->sendBinary(huge));
    // The server echoes each message, so waiting for the echoes covers both directions. The values
    // printed on a failure show how far it got.
    ASSERT_TRUE(test::waitUntil([&] { return got.binaries.size() == 2 && got.texts.size() == 1; }, 30s))
        << server.closeCode.value_or(-1) << " " << server.binaries.size() << " " << server.texts.size() << " "
        << got.binaries.size() << " " << got.texts.size();
    EXPECT_EQ(server.binaries.size(), 2);
    EXPECT_TRUE(server.binaries[0] == chunk && server.binaries[1] == huge);
    EXPECT_EQ(server.texts, QStringList{text});
    EXPECT_GT(server.textFrames, 1);
    EXPECT_TRUE(got.binaries[0] == chunk && got.binaries[1] == huge);
    EXPECT_EQ(got.texts, QStringList{text});
}

TEST(WebSocketInterop, ManyMessagesInARowKeepTheirOrderAndContent) {
    // Exercises buffer reuse: a receiver that keeps every message must still see each one intact.
    QtServer server;
    auto r = open(server.url());
    ASSERT_TRUE(r.ws);
    Received& got = *r.got;
    QList<QByteArray> sent;
    for (int i = 0; i < 40; ++i) {
        // Small and large messages alternate: 1 byte, 262'200, 1995, 262'200 and so on.
        sent << randomBytes(i % 2 ? 262'200 : 1 + i * 997);
        ASSERT_TRUE(r.ws->sendBinary(sent.back()));
    }
    ASSERT_TRUE(test::waitUntil([&] { return got.binaries.size() == sent.size(); }, 30s));
    EXPECT_TRUE(server.binaries == sent);
    EXPECT_TRUE(got.binaries == sent);
}

TEST(WebSocketInterop, CloseCodesAreSeenOnTheOtherSideBothWays) {
    for (int code : {1000, 4000, 4001, 4003, 4004, 4008}) {
        SCOPED_TRACE(code);
        {
            // Each direction gets its own server, because closeCode and peer would otherwise still
            // hold the previous connection's values.
            QtServer server;
            auto r = open(server.url());
            ASSERT_TRUE(r.ws);
            Received& got = *r.got;
            r.ws->close(code, "bye");
            ASSERT_TRUE(test::waitUntil([&] { return server.closeCode.has_value(); }));
            EXPECT_EQ(*server.closeCode, code);
            ASSERT_TRUE(got.waitEnded());
            EXPECT_EQ(got.ends[0].first, code); // the server's echo
        }
        {
            QtServer server;
            auto r = open(server.url());
            ASSERT_TRUE(r.ws);
            Received& got = *r.got;
            // The client can finish opening before the server's handler has set `peer`, which is
            // used on the next line.
            ASSERT_TRUE(server.waitPeer());
            server.peer->close(QWebSocketProtocol::CloseCode(code), "from server");
            ASSERT_TRUE(got.waitEnded());
            test::drainEvents();
            EXPECT_EQ(got.ends, (std::vector<std::pair<int, QString>>{{code, "from server"}}));
            ASSERT_TRUE(test::waitUntil([&] { return server.closeCode.has_value(); }));
        }
    }
}

TEST(WebSocketInterop, PingIsAnsweredAndTooBigMessagesFailWith1009) {
    QtServer server;
    auto r = open(server.url(), {}, WebSocketOptions{.maxMessageSize = 100'000});
    ASSERT_TRUE(r.ws);
    Received& got = *r.got;
    ASSERT_TRUE(server.waitPeer());
    server.peer->ping("are you there");
    ASSERT_TRUE(test::waitUntil([&] { return !server.pongs.isEmpty(); }));
    EXPECT_EQ(server.pongs[0], "are you there");

    // Exactly at the limit has to pass, and one byte more below has to fail, which pins the
    // comparison down.
    server.peer->sendBinaryMessage(QByteArray(100'000, 'x')); // at the limit: fine
    ASSERT_TRUE(test::waitUntil([&] { return got.binaries.size() == 1; }));
    server.peer->sendBinaryMessage(QByteArray(100'001, 'x'));
    ASSERT_TRUE(got.waitEnded());
    EXPECT_EQ(got.ends[0].first, 1009);
    ASSERT_TRUE(test::waitUntil([&] { return server.closeCode.has_value(); }));
    EXPECT_EQ(*server.closeCode, 1009);
}

TEST(WebSocketInterop, SecureSocketsCheckTheCertificateAndTrustAddedOnes) {
    const auto untrusted = makeCertificate();
    const auto trusted = makeCertificate();
    ASSERT_FALSE(untrusted.certificate.isNull());
    ASSERT_FALSE(trusted.key.isNull());

    const auto untrustedTls = serverTls(untrusted);
    QtServer rogue(QWebSocketServer::SecureMode, &untrustedTls);
    // Runs before any certificate is added, so the self-signed one has to fail here.
    auto refused = open(rogue.url("wss"));
    EXPECT_TRUE(refused.failedWith<WebSocketError>()) << refused.errorText().toStdString();

    // Takes no socket or options, so the trust has to reach later connections without being passed
    // to open().
    addTrustedCertificates({trusted.certificate});
    const auto trustedTls = serverTls(trusted);
    QtServer server(QWebSocketServer::SecureMode, &trustedTls);
    auto r = open(server.url("wss"));
    ASSERT_TRUE(r.ws) << r.errorText().toStdString();
    Received& got = *r.got;
    const QByteArray chunk = randomBytes(262'200);
    ASSERT_TRUE(r.ws->sendBinary(chunk));
    ASSERT_TRUE(r.ws->sendText("over tls"));
    // The text was sent after the binary message, so its echo also means that the binary one is
    // back.
    ASSERT_TRUE(test::waitUntil([&] { return got.texts.size() == 1; }));
    // value(0) gives an empty array when nothing arrived, so the check fails instead of reading
    // outside the list.
    EXPECT_TRUE(got.binaries.value(0) == chunk);
    r.ws->close(4000);
    ASSERT_TRUE(got.waitEnded());
    EXPECT_EQ(got.ends[0].first, 4000);
    ASSERT_TRUE(test::waitUntil([&] { return server.closeCode.has_value(); }));
    EXPECT_EQ(*server.closeCode, 4000);

    // Still refused: the other certificate was never trusted.
    EXPECT_TRUE(open(rogue.url("wss")).failedWith<WebSocketError>());
}

TEST(WebSocketClose, AReceiverMayDestroyTheSocketWhileMessagesAreStillBuffered) {
    ScriptedServer server([](auto& c) {
        // All three messages travel in one write with the answer head, so the later ones can
        // already be buffered in the client when the first is delivered.
        c.socket->write(upgradeAnswer(c.head) + serverFrame(0x1, "one") + serverFrame(0x2, "two") +
                        serverFrame(0x1, "three"));
    });
    auto r = open(server.url());
    ASSERT_TRUE(r.ws);
    // Fetched beforehand, because it has to report the end after the socket itself is gone.
    auto completion = r.ws->whenEnded();
    QStringList seen;
    QObject::connect(r.ws.get(), &WebSocket::textReceived, [&](const QString& t) {
        // Copied before the resets, since the text is only a reference passed in by the socket
        // that is about to be destroyed.
        seen << t;
        // The recorder's own handler was connected earlier and has already run for this message,
        // so it can go now. The socket is then destroyed in the middle of its own signal.
        r.got.reset();
        r.ws.reset();
    });
    ASSERT_TRUE(test::waitUntil([&] { return !r.ws; }));
    test::drainEvents();
    // Neither of the later messages may be delivered after the receiver has destroyed the socket.
    EXPECT_EQ(seen, QStringList{"one"});
    // Destroying an open socket completes the waiting result with 1006 instead of leaving it
    // pending.
    EXPECT_EQ(completion.peek(), 1006);
}
