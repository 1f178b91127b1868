#pragma once

// A device of a group driven by hand from a test: it holds the group keys, connects to the relay's
// group socket with the real client, and sends and records sealed control and data frames, so a test
// can play one side of the wire protocol exactly and force every path of the other.

#include <memory>
#include <optional>
#include <vector>

#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/events.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/model.h"
#include "zuvo_core/src/websocket.h"

namespace zuvo::test {

class ScriptedPeer {
public:
    struct Frame {
        QString from;
        std::optional<Json> control;    // an opened control frame
        std::optional<DataHeader> data; // a data frame's header
        QByteArray payload;             // the frame as it arrived (without the envelope)
    };

    ScriptedPeer(QUrl relay, QByteArray groupSecret, QString deviceId = {});
    ~ScriptedPeer();

    // Opens the group socket and waits for the relay's "hello". True when online.
    bool connect();
    void close();

    const QString& id() const { return m_id; }
    const QByteArray& idBytes() const { return m_idBytes; }
    const GroupKeys& keys() const { return m_keys; }

    bool sendText(const QString& text);
    bool sendControl(const QString& to, const Json& message);
    // Seals any text as a control frame, also one that is not JSON or that no JSON value could write.
    bool sendControlText(const QString& to, const QByteArray& text);
    // Seals one chunk of `transferId` for `to` and sends it.
    bool sendChunk(const QString& to, const QString& transferId, int file, quint32 chunk, bool last,
                   const QByteArray& bytes);
    bool sendRaw(const QString& to, const QByteArray& payload);
    // Opens a data frame received from `from` with the key of `transferId`.
    std::optional<QByteArray> openData(const Frame& frame, const QString& transferId) const;

    // Everything received so far, in order.
    std::vector<Frame> frames;
    std::vector<Json> texts;
    // Control messages of type `t` received so far.
    std::vector<Json> controls(const std::string& t) const;
    // Waits (running the event loop) until a control message of type `t` beyond the first `skip` arrives.
    std::optional<Json> waitControl(const std::string& t, size_t skip = 0,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Data frames received so far.
    std::vector<Frame> dataFrames() const;

private:
    QUrl m_relay;
    GroupKeys m_keys;
    QString m_id;
    QByteArray m_idBytes;
    std::unique_ptr<WebSocket> m_socket;
    bool m_hello = false;
};

} // namespace zuvo::test
