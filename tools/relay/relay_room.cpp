// Pairing rooms: two sockets meet once, get "ready", and exchange binary messages verbatim until one
// leaves or the room's lifetime ends.

#include <climits>

#include "tools/relay/relay_internal.h"

namespace zuvo::relay {

namespace {

// What one side of a room may have kept before "ready" (pairing messages are a few hundred bytes):
// past the first bound the relay stops reading from it until "ready"; a message that would pass the
// second closes it with 1008.
constexpr qint64 kRoomEarlyPause = 64 * 1024;
constexpr qint64 kRoomEarlyLimit = 1024 * 1024;
// Used rooms remembered at most; past it the oldest are forgotten before their time (nobody can reach
// anyone through a used room: both sides have left it).
constexpr int kUsedRoomsKept = 100'000;
// Forgotten rooms after which the freed memory is handed back to the system.
constexpr int kRoomsPerTrim = 1024;

} // namespace

RoomId roomIdOf(const QString& hex) {
    RoomId id{};
    const QByteArray bytes = QByteArray::fromHex(hex.toLatin1());
    std::copy_n(bytes.constData(), std::min<qsizetype>(bytes.size(), qsizetype(id.size())), id.begin());
    return id;
}

Room* RelayServer::Impl::findRoom(const RoomId& roomId) {
    const auto it = rooms.find(roomId);
    return it == rooms.end() ? nullptr : &it->second;
}

int RelayServer::Impl::roomDecision(const QString& roomHex, const QString& address, QByteArray* body) {
    const RoomId roomId = roomIdOf(roomHex);
    if (Room* room = findRoom(roomId)) {
        if (room->finished || room->joined >= 2) {
            *body = codeBody("room_full");
            return 409;
        }
        ++room->joined;
        return 101;
    }
    // The address that opens a room holds it until it is used up; one address (and its wider networks)
    // holds only so many, and the relay's last rooms are for addresses that hold few. When no room is
    // left for it, rooms of an address holding more than its fair share give way.
    const AddressLimits& limits = options.settings.addresses;
    const auto roomsOf = [this](const QString& key) { return roomsByAddress.of(key); };
    const auto fits = [&] {
        return openRooms < options.settings.maxRooms &&
               fairTake(limits, options.settings.maxRooms, openRooms, address, roomsOf, 1) >= 1;
    };
    // A room that gives way is the newcomer's to take, reserve or not.
    const bool refused =
        addressRoom(limits.rooms, address, roomsOf) < 1 || (!fits() && !shedRoomFor(address));
    if (refused) {
        *body = codeBody("busy");
        return 503;
    }
    Room& room = rooms[roomId];
    room.joined = 1;
    room.address = address;
    roomsByAddress.add(address, 1);
    room.deadline = clock.elapsed() + options.settings.roomLifetime.count();
    room.early = std::make_unique<Room::Early>();
    roomDeadlines.insert({room.deadline, roomId});
    ++openRooms;
    armRoomTimer();
    return 101;
}

bool RelayServer::Impl::shedRoomFor(const QString& address) {
    // Rooms of pairs that have both joined and gone quiet go first: nobody waits in them. A room a device
    // waits in goes only while there is no such room, and a room in use never.
    const qint64 now = clock.elapsed();
    const qint64 idleAfter = options.settings.roomIdle.count();
    const auto idle = [&](const Room& room) {
        return room.ready && !room.finished && now - room.active >= idleAfter;
    };
    const auto waiting = [](const Room& room) { return !room.finished && !room.ready && room.joined == 1; };
    std::map<QString, std::pair<const RoomId*, qint64>> idleOf, waitingOf; // address -> its oldest
    for (const auto& [roomId, room] : rooms) {
        auto* of = idle(room) ? &idleOf : waiting(room) ? &waitingOf : nullptr;
        if (!of) continue;
        const qint64 since = idle(room) ? room.active : room.deadline;
        auto [it, added] = of->try_emplace(room.address, &roomId, since);
        if (!added && since < it->second.second) it->second = {&roomId, since};
    }
    auto& candidates = idleOf.empty() ? waitingOf : idleOf;
    const QString holder =
        roomsByAddress.giver(address, 1, true, [&](const QString& a) { return candidates.count(a) > 0; });
    if (holder.isEmpty()) return false;
    qCInfo(lcRelay, "the relay's rooms are all taken: one of an address holding more than its share goes");
    expireRoomNow(*candidates.at(holder).first);
    return true;
}

void RelayServer::Impl::armRoomTimer() {
    if (roomDeadlines.empty()) {
        roomTimer.stop();
        return;
    }
    const qint64 wait = std::max<qint64>(roomDeadlines.begin()->first - clock.elapsed(), 0);
    if (!roomTimer.isActive() || roomTimer.remainingTime() > wait)
        roomTimer.start(int(std::min<qint64>(wait, INT_MAX)));
}

void RelayServer::Impl::sweepRooms() {
    const qint64 now = clock.elapsed();
    while (!roomDeadlines.empty() && roomDeadlines.begin()->first <= now) {
        const RoomId roomId = roomDeadlines.begin()->second;
        roomDeadlines.erase(roomDeadlines.begin());
        const auto it = rooms.find(roomId);
        if (it == rooms.end()) continue;
        if (!it->second.finished) expireRoomNow(roomId);
        --usedRooms;
        rooms.erase(it);
        ++roomsForgotten;
    }
    if (roomsForgotten >= kRoomsPerTrim || (rooms.empty() && roomsForgotten > 0)) {
        roomsForgotten = 0;
        giveBackMemory();
    }
    armRoomTimer();
}

void RelayServer::Impl::finishRoom(Room& room) {
    if (room.finished) return;
    room.finished = true;
    room.early.reset();
    --openRooms;
    roomsByAddress.add(room.address, -1);
    ++usedRooms;
    // Too many remembered: the oldest used rooms go first.
    for (auto it = roomDeadlines.begin(); usedRooms > kUsedRoomsKept && it != roomDeadlines.end();) {
        const auto r = rooms.find(it->second);
        if (r == rooms.end() || !r->second.finished || &r->second == &room) {
            ++it;
            continue;
        }
        rooms.erase(r);
        it = roomDeadlines.erase(it);
        --usedRooms;
        ++roomsForgotten;
    }
}

Conn* RelayServer::Impl::roomConn(const RoomId& roomId, int side) const {
    const auto it = rooms.find(roomId);
    if (it == rooms.end() || side < 0 || side > 1) return nullptr;
    Conn* c = conn(it->second.sides[side]);
    return c && c->active ? c : nullptr;
}

qint64 RelayServer::Impl::roomEarlyBytes(const Conn* c) const {
    const auto it = rooms.find(c->room);
    if (it == rooms.end() || !it->second.early || c->side < 0) return 0;
    return it->second.early->bytes[c->side];
}

bool RelayServer::Impl::roomMayKeep(Conn* c, qint64 bytes) {
    const Room* room = findRoom(c->room);
    return !room || room->ready || roomEarlyBytes(c) + c->socket->admitted() + bytes <= kRoomEarlyLimit;
}

void RelayServer::Impl::roomOpened(Conn* c) {
    c->room = roomIdOf(c->key);
    Room* found = findRoom(c->room);
    if (!found || found->finished) {
        closeConn(c, 1000);
        return;
    }
    Room& room = *found;
    c->side = room.sides[0] == 0 ? 0 : 1;
    room.sides[c->side] = c->id;
    if (room.sides[0] == 0 || room.sides[1] == 0) return;

    room.ready = true;
    room.active = clock.elapsed();
    Conn* sides[2] = {conn(room.sides[0]), conn(room.sides[1])};
    for (Conn* s : sides)
        sendJson(s, Json{{"t", "ready"}});
    // What each side sent while alone goes to the other after "ready", in order.
    const std::unique_ptr<Room::Early> early = std::move(room.early);
    for (int from = 0; from < 2; ++from) {
        for (auto& [message, kept] : early->messages[from]) {
            logBinary(sides[1 - from], LogEntry::Dir::Out, {}, message);
            sendBinary(sides[1 - from], std::move(message));
        }
        if (!early->messages[from].empty()) checkBacklog(sides[from], sides[1 - from]);
    }
    // A side that was stopped for sending too much while alone reads again (unless it waits for a
    // slow reader now).
    for (Conn* s : sides)
        if (s->waitingFor.empty() && s->socket) s->socket->setReadPaused(false);
}

void RelayServer::Impl::roomBinary(Conn* c, QByteArray& message) {
    logBinary(c, LogEntry::Dir::In, {}, message);
    Room* room = findRoom(c->room);
    if (!room) return;
    if (!room->ready) {
        if (!room->early || c->side < 0) return;
        const qint64 size = message.size();
        room->early->messages[c->side].emplace_back(std::move(message), KeptBytes(budget, size));
        room->early->bytes[c->side] += size;
        if (room->early->bytes[c->side] >= kRoomEarlyPause) c->socket->setReadPaused(true);
        return;
    }
    room->active = clock.elapsed();
    if (Conn* other = roomConn(c->room, 1 - c->side)) {
        logBinary(other, LogEntry::Dir::Out, {}, message);
        sendBinary(other, std::move(message));
        checkBacklog(c, other);
    }
}

void RelayServer::Impl::roomClosed(Conn* c) {
    const auto it = rooms.find(c->room);
    if (it == rooms.end() || c->side < 0 || it->second.sides[c->side] != c->id) return;
    Room& room = it->second;
    room.sides[c->side] = 0;
    finishRoom(room);
    // Everything this side sent was forwarded as it arrived, so the other side can be closed now.
    if (Conn* other = roomConn(c->room, 1 - c->side)) closeConn(other, 1000);
}

void RelayServer::Impl::expireRoomNow(const RoomId& roomId) {
    Room* room = findRoom(roomId);
    if (!room) return;
    // Both sides are taken out of the room first, so that one side's end does not close the other
    // with 1000 before it got its own "bye".
    Conn* sides[2] = {roomConn(roomId, 0), roomConn(roomId, 1)};
    room->sides[0] = room->sides[1] = 0;
    finishRoom(*room);
    for (Conn* c : sides)
        if (c) closeConn(c, 4004, "expired");
}

// --- hooks ------------------------------------------------------------------------------------------

bool RelayServer::expireRoom(const QString& room) {
    const RoomId roomId = roomIdOf(room);
    if (!d->rooms.count(roomId)) return false;
    d->expireRoomNow(roomId);
    return true;
}

bool RelayServer::abortRoomSide(const QString& room, int side) {
    Conn* c = d->roomConn(roomIdOf(room), side);
    if (!c) return false;
    d->abortConn(c);
    return true;
}

bool RelayServer::closeRoomSide(const QString& room, int side, int code) {
    Conn* c = d->roomConn(roomIdOf(room), side);
    if (!c) return false;
    d->closeConn(c, code);
    return true;
}

bool RelayServer::sendTextToRoom(const QString& room, int side, const QString& text) {
    Conn* c = d->roomConn(roomIdOf(room), side);
    return c && d->sendText(c, text);
}

bool RelayServer::sendBinaryToRoom(const QString& room, int side, const QByteArray& message) {
    Conn* c = d->roomConn(roomIdOf(room), side);
    if (!c) return false;
    d->logBinary(c, LogEntry::Dir::Out, {}, message);
    return d->sendBinary(c, message);
}

int RelayServer::roomSockets(const QString& room) const {
    const RoomId roomId = roomIdOf(room);
    return (d->roomConn(roomId, 0) ? 1 : 0) + (d->roomConn(roomId, 1) ? 1 : 0);
}

} // namespace zuvo::relay
