/*
 * Plays one group device against a relay. `connect` opens the socket and installs handlers that
 * decode whatever arrives into `texts` and `frames`; the query and wait methods only search those
 * lists. The sending methods seal their content with the group's keys and all end in `sendRaw`,
 * which puts the recipient's id in front. Nothing is received unless the event loop runs.
 */
#include "zuvo_core/testsupport/scripted_peer.h"

#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {

// Without a deviceId the peer gets 16 random bytes, written as 32 hex digits. m_idBytes is decoded
// from m_id, so m_id must stay declared before it.
ScriptedPeer::ScriptedPeer(QUrl relay, QByteArray groupSecret, QString deviceId)
    : m_relay(std::move(relay)), m_keys(GroupKeys::derive(groupSecret)),
      m_id(deviceId.isEmpty() ? hexEncode(randomBytes(16)) : deviceId), m_idBytes(hexDecode(m_id)) {}

ScriptedPeer::~ScriptedPeer() {
    close();
}

bool ScriptedPeer::connect() {
    auto task = openWebSocket(relayGroupUrl(m_relay, m_keys.groupId(), m_id),
                              relayGroupHeaders(m_keys.relayTokenText()));
    try {
        m_socket = run(std::move(task));
    } catch (...) {
        return false;
    }
    QObject::connect(m_socket.get(), &WebSocket::textReceived, [this](const QString& text) {
        Json j;
        try {
            j = Json::parse(text.toStdString());
        } catch (...) {
            // Text that does not parse is kept as a JSON string, so `texts` still shows it in its
            // place.
            j = Json(text.toStdString());
        }
        if (j.is_object() && j.value("t", "") == "hello") m_hello = true;
        texts.push_back(j);
    });
    QObject::connect(m_socket.get(), &WebSocket::binaryReceived, [this](const QByteArray& bytes) {
        // The first 16 bytes are the sender's id. A frame of 17 bytes is the shortest one kept: it
        // has one payload byte, which the type check below reads.
        if (bytes.size() <= 16) return;
        Frame f;
        f.from = hexEncode(bytes.left(16));
        f.payload = bytes.mid(16);
        // Type 1 is control and type 2 is data. A frame of another type is still recorded, with
        // neither field set.
        if (f.payload[0] == 1)
            f.control = openControl(m_keys.controlKey(), bytes.left(16), m_idBytes, f.payload);
        else if (f.payload[0] == 2)
            f.data = parseDataHeader(f.payload);
        frames.push_back(std::move(f));
    });
    return waitUntil([this] { return m_hello; });
}

void ScriptedPeer::close() {
    if (m_socket) {
        m_socket->close(1000);
        // Lets the closing handshake run before the socket is destroyed, but goes on without it
        // once the limit passes. The reset makes a second `close` do nothing and later sends
        // return false.
        waitUntil([this] { return m_socket->whenEnded().isCompleted(); }, std::chrono::seconds(3));
        m_socket.reset();
    }
}

bool ScriptedPeer::sendText(const QString& text) {
    return m_socket && m_socket->sendText(text);
}

bool ScriptedPeer::sendRaw(const QString& to, const QByteArray& payload) {
    // On the way out the leading id names the recipient, whereas on the way in it names the
    // sender.
    return m_socket && m_socket->sendBinary(hexDecode(to) + payload);
}

bool ScriptedPeer::sendControl(const QString& to, const Json& message) {
    return sendRaw(to, sealControl(m_keys.controlKey(), m_idBytes, hexDecode(to), message));
}

bool ScriptedPeer::sendControlText(const QString& to, const QByteArray& text) {
    // The control frame's layout: type 1, the nonce, then the text sealed under type, sender and
    // recipient.
    const QByteArray nonce = randomBytes(12);
    // The receiver must rebuild these same bytes to open the frame, so a changed type, sender or
    // recipient makes it fail.
    const QByteArray ad = QByteArray(1, '\x01') + m_idBytes + hexDecode(to);
    return sendRaw(to, QByteArray(1, '\x01') + nonce + aeadSeal(m_keys.controlKey(), nonce, ad, text));
}

bool ScriptedPeer::sendChunk(const QString& to, const QString& transferId, int file, quint32 chunk, bool last,
                             const QByteArray& bytes) {
    const QByteArray tid = hexDecode(transferId);
    return sendRaw(to,
                   sealChunk(m_keys.xferKey(tid), m_idBytes, hexDecode(to), tid, file, chunk, last, bytes));
}

std::optional<QByteArray> ScriptedPeer::openData(const Frame& frame, const QString& transferId) const {
    if (!frame.data) return std::nullopt;
    // Mirrors `sendChunk`: the same transfer key, with the frame's sender first and this peer as
    // the recipient.
    return openChunk(m_keys.xferKey(hexDecode(transferId)), hexDecode(frame.from), m_idBytes, *frame.data,
                     frame.payload);
}

std::vector<Json> ScriptedPeer::controls(const std::string& t) const {
    std::vector<Json> out;
    for (const auto& f : frames)
        if (f.control && f.control->value("t", "") == t) out.push_back(*f.control);
    return out;
}

std::optional<Json> ScriptedPeer::waitControl(const std::string& t, size_t skip,
                                              std::chrono::milliseconds limit) {
    // Messages that came before the call count too. With `skip` 1 it waits for two messages of
    // type `t` and returns the second, at index 1.
    if (!waitUntil([&] { return controls(t).size() > skip; }, limit)) return std::nullopt;
    return controls(t)[skip];
}

std::vector<ScriptedPeer::Frame> ScriptedPeer::dataFrames() const {
    std::vector<Frame> out;
    for (const auto& f : frames)
        if (f.data) out.push_back(f);
    return out;
}

} // namespace zuvo::test
