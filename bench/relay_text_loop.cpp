// The relay's event loop per text message: how long the loop is busy with one text a device sends on
// its group socket, and the longest single turn of the loop it takes, for texts of 1 KiB to 8 MiB. Two
// kinds: a text of a kind the relay ignores ({"t":"other",...}) and a roster put whose blob is far
// over the roster limit. While the loop is busy no other socket of the relay is served, so the longest
// turn is what an honest device's ping waits at worst.
//
// The relay runs in this process on the main thread; every event it handles goes through the
// application's notify(), which is timed. A client on a thread of its own (a blocking socket) opens a
// fresh group socket per message, sends the text and then "ping", and waits for the "pong" (or for the
// relay to close the socket).
//
//   bench_relay_text_loop [--rounds R]     R messages per size and kind (default 5); medians are shown

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include "tools/relay/relay_server.h"
#include "zuvo_core/src/ws_frame.h"

using namespace zuvo;

namespace {

// Times every event the loop delivers (outermost deliveries only: a nested one is inside its parent's).
class TimedApp : public QCoreApplication {
public:
    using QCoreApplication::QCoreApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        if (m_depth++ > 0 || !m_recording) {
            const bool handled = QCoreApplication::notify(receiver, event);
            --m_depth;
            return handled;
        }
        QElapsedTimer timer;
        timer.start();
        const bool handled = QCoreApplication::notify(receiver, event);
        const qint64 ns = timer.nsecsElapsed();
        --m_depth;
        m_busy += ns;
        m_longest = std::max(m_longest, ns);
        return handled;
    }

    void startRecording() {
        m_busy = 0;
        m_longest = 0;
        m_recording = true;
    }
    void stopRecording() { m_recording = false; }
    qint64 busyNs() const { return m_busy; }
    qint64 longestNs() const { return m_longest; }

private:
    int m_depth = 0;
    bool m_recording = false;
    qint64 m_busy = 0;
    qint64 m_longest = 0;
};

// A group socket on a blocking descriptor. Frames go out masked with a zero key (the payload as is).
class BlockingClient {
public:
    ~BlockingClient() {
        if (m_fd >= 0) ::close(m_fd);
    }

    bool open(quint16 port, const QByteArray& group, const QByteArray& device, const QByteArray& token) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
        const QByteArray request = "GET /g/" + group + "?d=" + device +
                                   "&v=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                                   "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                   "Authorization: Bearer " +
                                   token + "\r\n\r\n";
        if (!writeAll(request.constData(), request.size())) return false;
        QByteArray head;
        char c;
        while (!head.endsWith("\r\n\r\n")) {
            if (::recv(m_fd, &c, 1, 0) != 1) return false;
            head += c;
        }
        return head.startsWith("HTTP/1.1 101");
    }

    bool send(quint8 opcode, const QByteArray& payload) {
        static const unsigned char kZeroKey[4] = {0, 0, 0, 0};
        unsigned char header[ws::kMaxHeaderSize];
        const qsizetype n = ws::writeHeader(header, true, opcode, quint64(payload.size()), kZeroKey);
        return writeAll(reinterpret_cast<const char*>(header), n) &&
               writeAll(payload.constData(), payload.size());
    }

    // The next text message; none when the connection ended or the relay closed it.
    std::optional<QByteArray> receiveText() {
        for (;;) {
            unsigned char h[2];
            if (!readAll(reinterpret_cast<char*>(h), 2)) return std::nullopt;
            quint64 length = h[1] & 0x7F;
            if (length >= 126) {
                unsigned char ext[8];
                const int bytes = length == 126 ? 2 : 8;
                if (!readAll(reinterpret_cast<char*>(ext), bytes)) return std::nullopt;
                length = 0;
                for (int i = 0; i < bytes; ++i)
                    length = (length << 8) | ext[i];
            }
            QByteArray payload(qsizetype(length), Qt::Uninitialized);
            if (!readAll(payload.data(), payload.size())) return std::nullopt;
            const quint8 opcode = h[0] & 0x0F;
            if (opcode == ws::kClose) return std::nullopt;
            if (opcode == ws::kText) return payload;
        }
    }

private:
    bool writeAll(const char* data, qsizetype n) {
        while (n > 0) {
            const ssize_t w = ::send(m_fd, data, size_t(n), MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            data += w;
            n -= w;
        }
        return true;
    }
    bool readAll(char* data, qsizetype n) {
        while (n > 0) {
            const ssize_t r = ::recv(m_fd, data, size_t(n), 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            data += r;
            n -= r;
        }
        return true;
    }

    int m_fd = -1;
};

QByteArray hex32(int n) {
    return QByteArray::number(n, 16).rightJustified(32, '0');
}

// A text of exactly `size` bytes: {"t":"<kind>",...,"<member>":"xxx..."}.
QByteArray textOf(const QByteArray& prefix, qsizetype size) {
    const QByteArray tail = "\"}";
    return prefix + QByteArray(std::max<qsizetype>(size - prefix.size() - tail.size(), 0), 'x') + tail;
}

struct Figures {
    double busyMs = 0;
    double longestMs = 0;
    bool closed = false;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    TimedApp app(argc, argv);
    int rounds = 5;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2)
        if (args[i] == QLatin1String("--rounds")) rounds = std::max(1, args[i + 1].toInt());

    relay::RelayServer::Options options;
    options.keepLog = false;
    options.settings.addresses.groupsPerHour = 0; // a fresh group per message
    relay::RelayServer relay(options);
    if (!relay.listen()) {
        std::fprintf(stderr, "relay: %s\n", qPrintable(relay.errorString()));
        return 1;
    }
    const QByteArray token(43, 'A');
    int groups = 0;

    // One message: a fresh socket, the text, a ping; the loop's time from the first byte to the pong.
    const auto once = [&](const QByteArray& text) -> std::optional<Figures> {
        const QByteArray group = hex32(++groups), device = hex32(1);
        BlockingClient client;
        std::atomic<bool> opened{false};
        {
            QEventLoop wait;
            std::thread t([&] {
                opened = client.open(relay.port(), group, device, token) && client.receiveText().has_value();
                QMetaObject::invokeMethod(
                    &wait, [&wait] { wait.quit(); }, Qt::QueuedConnection);
            });
            wait.exec();
            t.join();
        }
        if (!opened) return std::nullopt;
        Figures f;
        QEventLoop wait;
        app.startRecording();
        std::thread t([&] {
            bool pong = false;
            if (client.send(ws::kText, text) && client.send(ws::kText, "ping"))
                while (const std::optional<QByteArray> answer = client.receiveText())
                    if (*answer == "pong") {
                        pong = true;
                        break;
                    }
            f.closed = !pong;
            QMetaObject::invokeMethod(
                &wait, [&wait] { wait.quit(); }, Qt::QueuedConnection);
        });
        wait.exec();
        t.join();
        app.stopRecording();
        f.busyMs = double(app.busyNs()) / 1e6;
        f.longestMs = double(app.longestNs()) / 1e6;
        return f;
    };

    struct Kind {
        const char* name;
        QByteArray prefix;
    };
    const std::vector<Kind> kinds = {
        {"ignored", "{\"t\":\"other\",\"pad\":\""},
        {"roster.put", "{\"t\":\"roster.put\",\"ver\":1,\"blob\":\""},
    };
    const std::vector<qsizetype> sizes = {1 << 10, 16 << 10, 64 << 10, 256 << 10, 1 << 20, 4 << 20, 8 << 20};
    std::printf("loop time per text message, median of %d (busy: all turns from first byte to pong; "
                "longest: one turn)\n",
                rounds);
    std::printf("%-11s %10s %12s %12s  %s\n", "kind", "bytes", "busy ms", "longest ms", "answer");
    for (const Kind& kind : kinds)
        for (const qsizetype size : sizes) {
            const QByteArray text = textOf(kind.prefix, size);
            std::vector<double> busy, longest;
            int closed = 0;
            for (int r = 0; r < rounds; ++r) {
                const std::optional<Figures> f = once(text);
                if (!f) {
                    std::fprintf(stderr, "cannot open a group socket\n");
                    return 1;
                }
                busy.push_back(f->busyMs);
                longest.push_back(f->longestMs);
                closed += f->closed ? 1 : 0;
            }
            std::printf("%-11s %10lld %12.2f %12.2f  %s\n", kind.name, qlonglong(size), median(busy),
                        median(longest),
                        closed == rounds ? "closed"
                        : closed == 0    ? "pong"
                                         : "mixed");
            std::fflush(stdout);
        }
    return 0;
}
