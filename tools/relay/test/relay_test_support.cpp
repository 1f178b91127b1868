#include "tools/relay/test/relay_test_support.h"

namespace zuvo::relay::test {

RawResponse rawUpgrade(const RelayServer& relay, const QByteArray& target,
                       const QList<std::pair<QByteArray, QByteArray>>& extraHeaders, bool waitForBody) {
    QTcpSocket tcp;
    tcp.connectToHost(QHostAddress::LocalHost, relay.port());
    RawResponse r;
    if (!waitUntil([&] { return tcp.state() == QAbstractSocket::ConnectedState; })) return r;
    QList<std::pair<QByteArray, QByteArray>> headers = {
        {"Host", "127.0.0.1:" + QByteArray::number(relay.port())},
        {"connection", "Upgrade"},
        {"upgrade", "websocket"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
        {"Sec-WebSocket-Version", "13"},
    };
    for (const auto& [name, value] : extraHeaders) {
        headers.removeIf([&](const auto& h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
        if (!value.isNull()) headers.append({name, value});
    }
    QByteArray request = "GET " + target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers)
        request += name + ": " + value + "\r\n";
    tcp.write(request + "\r\n");

    QByteArray data;
    QObject::connect(&tcp, &QTcpSocket::disconnected, [&] { r.closed = true; });
    auto complete = [&] {
        data += tcp.readAll();
        const qsizetype end = data.indexOf("\r\n\r\n");
        if (end < 0) return r.closed;
        r.head = data.left(end + 4);
        r.status = data.mid(9, 3).toInt();
        if (r.status == 101 || !waitForBody) return true;
        qsizetype length = 0;
        for (const QByteArray& line : r.head.split('\n'))
            if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
        r.body = data.mid(end + 4);
        return r.body.size() >= length && r.closed;
    };
    waitUntil(complete);
    return r;
}

Client::Client() {
    ws.setMaxAllowedIncomingMessageSize(64 * 1024 * 1024);
    connect(&ws, &QWebSocket::connected, this, [this] { opened = true; });
    connect(&ws, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
        messages.push_back({false, text, {}});
    });
    connect(&ws, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& bytes) {
        messages.push_back({true, {}, bytes});
    });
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
    waitUntil([this] { return opened || ended; });
    return opened;
}

bool Client::openGroup(const RelayServer& relay, const QString& group, const QString& device,
                       const QByteArray& token) {
    QUrl url = relay.url();
    url.setPath(relay.basePath() + "/g/" + group);
    url.setQuery("d=" + device + "&v=1");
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
        const Json j = Json::parse(m.text.toStdString(), nullptr, false);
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

} // namespace zuvo::relay::test
