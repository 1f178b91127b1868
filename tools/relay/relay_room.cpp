// Pairing rooms: two sockets meet once, get "ready", and exchange binary messages verbatim until one
// leaves or the room's lifetime ends.

#include "tools/relay/relay_internal.h"

namespace zuvo::relay {

int RelayServer::Impl::roomDecision(const QString& roomId, QByteArray* body) {
    Room& room = rooms[roomId];
    if (room.finished || room.joined >= 2) {
        *body = codeBody("room_full");
        return 409;
    }
    if (room.joined++ == 0) {
        room.expiry = std::make_unique<QTimer>();
        room.expiry->setSingleShot(true);
        QObject::connect(room.expiry.get(), &QTimer::timeout, q, [this, roomId] { expireRoomNow(roomId); });
        room.expiry->start(options.settings.roomLifetime);
    }
    return 101;
}

Conn* RelayServer::Impl::roomConn(const QString& roomId, int side) const {
    const auto it = rooms.find(roomId);
    if (it == rooms.end() || side < 0 || side > 1) return nullptr;
    Conn* c = conn(it->second.sides[side]);
    return c && c->active ? c : nullptr;
}

void RelayServer::Impl::roomOpened(Conn* c) {
    Room& room = rooms[c->key];
    if (room.finished) {
        closeConn(c, 1000);
        return;
    }
    c->side = room.sides[0] == 0 ? 0 : 1;
    room.sides[c->side] = c->id;
    if (room.sides[0] == 0 || room.sides[1] == 0) return;

    room.ready = true;
    Conn* sides[2] = {conn(room.sides[0]), conn(room.sides[1])};
    for (Conn* s : sides)
        sendJson(s, Json{{"t", "ready"}});
    // What each side sent while alone goes to the other after "ready", in order.
    for (int from = 0; from < 2; ++from) {
        auto early = std::move(room.early[from]);
        room.early[from].clear();
        for (auto& [message, kept] : early) {
            logBinary(sides[1 - from], LogEntry::Dir::Out, {}, message);
            sendBinary(sides[1 - from], std::move(message));
        }
    }
}

void RelayServer::Impl::roomBinary(Conn* c, QByteArray& message) {
    logBinary(c, LogEntry::Dir::In, {}, message);
    Room& room = rooms[c->key];
    if (!room.ready) {
        const qint64 size = message.size();
        room.early[c->side].emplace_back(std::move(message), KeptBytes(budget, size));
        return;
    }
    if (Conn* other = roomConn(c->key, 1 - c->side)) {
        logBinary(other, LogEntry::Dir::Out, {}, message);
        sendBinary(other, std::move(message));
        checkBacklog(c, other);
    }
}

void RelayServer::Impl::roomClosed(Conn* c) {
    const auto it = rooms.find(c->key);
    if (it == rooms.end() || c->side < 0 || it->second.sides[c->side] != c->id) return;
    Room& room = it->second;
    room.sides[c->side] = 0;
    room.finished = true;
    if (room.expiry) room.expiry.release()->deleteLater();
    room.early[0].clear();
    room.early[1].clear();
    // Everything this side sent was forwarded as it arrived, so the other side can be closed now.
    if (Conn* other = roomConn(c->key, 1 - c->side)) closeConn(other, 1000);
}

void RelayServer::Impl::expireRoomNow(const QString& roomId) {
    const auto it = rooms.find(roomId);
    if (it == rooms.end()) return;
    Room& room = it->second;
    // Both sides are taken out of the room first, so that one side's end does not close the other
    // with 1000 before it got its own "bye".
    Conn* sides[2] = {roomConn(roomId, 0), roomConn(roomId, 1)};
    room.sides[0] = room.sides[1] = 0;
    room.finished = true;
    room.early[0].clear();
    room.early[1].clear();
    if (room.expiry) room.expiry.release()->deleteLater(); // may be running its own timeout
    for (Conn* c : sides)
        if (c) closeConn(c, 4004, "expired");
}

// --- hooks ------------------------------------------------------------------------------------------

bool RelayServer::expireRoom(const QString& room) {
    if (!d->rooms.count(room)) return false;
    d->expireRoomNow(room);
    return true;
}

bool RelayServer::abortRoomSide(const QString& room, int side) {
    Conn* c = d->roomConn(room, side);
    if (!c) return false;
    d->abortConn(c);
    return true;
}

bool RelayServer::closeRoomSide(const QString& room, int side, int code) {
    Conn* c = d->roomConn(room, side);
    if (!c) return false;
    d->closeConn(c, code);
    return true;
}

bool RelayServer::sendTextToRoom(const QString& room, int side, const QString& text) {
    Conn* c = d->roomConn(room, side);
    return c && d->sendText(c, text);
}

bool RelayServer::sendBinaryToRoom(const QString& room, int side, const QByteArray& message) {
    Conn* c = d->roomConn(room, side);
    if (!c) return false;
    d->logBinary(c, LogEntry::Dir::Out, {}, message);
    return d->sendBinary(c, message);
}

int RelayServer::roomSockets(const QString& room) const {
    return (d->roomConn(room, 0) ? 1 : 0) + (d->roomConn(room, 1) ? 1 : 0);
}

} // namespace zuvo::relay
