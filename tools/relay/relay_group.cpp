// The group endpoint: one socket per device of a group, presence, rosters, push tokens, wake requests,
// group deletion, and binary routing between the devices.

#include <cstring>

#include <QCryptographicHash>
#include <QUrlQuery>

#include "tools/relay/relay_internal.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/model.h"

namespace zuvo::relay {

namespace {

// Push tokens of the platforms' push services are far shorter; a longer one is refused, not stored.
constexpr qsizetype kMaxPushToken = 4096;

} // namespace

// 32 bytes give 43 characters of unpadded base64url, in the one spelling that encodes them: a token
// written otherwise (padded, in the other alphabet, or with stray bits in its last character) would
// bind a group to a second spelling of the same bytes.
bool isBase64Url32(const QByteArray& token) {
    if (token.size() != 43) return false;
    for (char ch : token)
        if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
              ch == '_'))
            return false;
    const auto options = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
    const auto decoded =
        QByteArray::fromBase64Encoding(token, options | QByteArray::AbortOnBase64DecodingErrors);
    return decoded && decoded.decoded.size() == 32 && decoded.decoded.toBase64(options) == token;
}

namespace {

// The value of a request's one Authorization header; empty when there is none, or more than one.
QByteArray bearerToken(const RequestHead& head) {
    int count = 0;
    for (const auto& [name, value] : head.headers)
        count += name.compare("authorization", Qt::CaseInsensitive) == 0;
    return count == 1 ? head.header("authorization") : QByteArray();
}

std::tuple<QString, QString, QString> holdKey(const QString& group, const QString& a, const QString& b) {
    return a < b ? std::tuple{group, a, b} : std::tuple{group, b, a};
}

} // namespace

int RelayServer::Impl::groupTokenCheck(const QString& group, const RequestHead& head, QByteArray* hash,
                                       QByteArray* body) const {
    const QByteArray authorization = bearerToken(head);
    const QByteArray token = authorization.startsWith("Bearer ") ? authorization.mid(7) : QByteArray();
    if (!isBase64Url32(token)) {
        *body = codeBody("unauthorized");
        return 401;
    }
    const std::optional<GroupRecord> state = store->group(group);
    if (state && state->deleted) {
        *body = codeBody("group_deleted");
        return 410;
    }
    *hash = QCryptographicHash::hash(token, QCryptographicHash::Sha256).toHex();
    if (state && state->tokenHash != *hash) {
        *body = codeBody("unauthorized");
        return 401;
    }
    return 0;
}

int RelayServer::authorizeGroup(const QString& group, const RequestHead& head, QByteArray* body) {
    QByteArray hash;
    if (const int refused = d->groupTokenCheck(group, head, &hash, body)) return refused;
    // Trust on first use, as for a first upgrade; a binding that cannot be stored is not made. Groups
    // are free, so each address creates only so many an hour.
    if (!d->store->group(group)) {
        if (!d->ledger.takeGroup(head.client)) {
            *body = codeBody("busy");
            return 503;
        }
        if (!d->store->createGroup(group, hash)) {
            *body = codeBody("quota");
            return 507;
        }
    }
    return 0;
}

int RelayServer::Impl::groupDecision(const RequestHead& head, const QString& group, QString* device,
                                     QByteArray* body) {
    *device = QUrlQuery(head.query).queryItemValue(QStringLiteral("d"));
    if (!isHex32(*device)) {
        *body = codeBody("bad_request");
        return 400;
    }
    QByteArray hash;
    if (const int refused = groupTokenCheck(group, head, &hash, body)) return refused;
    const bool known = store->group(group).has_value();
    const bool seen = known && store->hasDevice(group, *device);
    if (!seen && enrollmentClosed.count(group)) {
        *body = codeBody("enrollment_closed");
        return 403;
    }
    // A group stores so many device ids: a new one past them is let in only to hear that the group has
    // too many (groupOpened), as the device's socket understands it; nothing is stored for it.
    const int knownLimit = options.settings.knownDeviceLimit;
    if (!seen && known && knownLimit > 0 && store->deviceCount(group) >= knownLimit) return 101;
    // Trust on first use: the first accepted upgrade of a group binds its token. Groups are free, so
    // each address creates only so many an hour. Either change is stored before the socket is let in;
    // one that cannot be stored refuses it (the device tries again later).
    if (!known && !ledger.takeGroup(head.client)) {
        *body = codeBody("busy");
        return 503;
    }
    const bool stored =
        seen || (known ? store->addDevice(group, *device) : store->createGroup(group, hash, *device));
    if (!stored) {
        *body = codeBody("unavailable");
        return 503;
    }
    return 101;
}

Conn* RelayServer::Impl::groupConn(const QString& group, const QString& device) const {
    const auto g = online.find(group);
    if (g == online.end()) return nullptr;
    const auto it = g->second.find(device);
    if (it == g->second.end()) return nullptr;
    Conn* c = conn(it->second);
    return c && c->active ? c : nullptr;
}

Json RelayServer::Impl::onlineList(const QString& group) const {
    Json list = Json::array();
    if (const auto g = online.find(group); g != online.end())
        for (const auto& [device, id] : g->second)
            if (Conn* c = conn(id); c && c->active) list.push_back(device.toStdString());
    return list;
}

Json RelayServer::Impl::pushList(const QString& group) const {
    Json list = Json::array();
    for (const QString& device : store->pushDevices(group))
        list.push_back(device.toStdString());
    return list;
}

void RelayServer::Impl::sendPresence(const QString& group, const Conn* except) {
    const auto g = online.find(group);
    if (g == online.end()) return;
    const Json message{{"t", "presence"}, {"online", onlineList(group)}, {"push", pushList(group)}};
    std::vector<quint64> ids;
    for (const auto& [device, id] : g->second)
        if (!except || id != except->id) ids.push_back(id);
    sendJsonToEach(ids, message);
}

void RelayServer::Impl::groupOpened(Conn* c) {
    const std::optional<GroupRecord> state = store->group(c->key, true);
    if (!state || state->deleted) {
        closeConn(c, 4003, "group_deleted");
        return;
    }
    if (!store->hasDevice(c->key, c->device)) {
        closeConn(c, 4008, "too_many");
        return;
    }
    auto& devices = online[c->key];
    if (Conn* old = groupConn(c->key, c->device)) {
        devices.erase(c->device);
        closeConn(old, 4001, "replaced");
    } else {
        int connected = 0;
        for (const auto& [device, id] : devices)
            if (Conn* other = conn(id); other && other->active) ++connected;
        if (connected >= options.settings.deviceLimit) {
            closeConn(c, 4008, "too_many");
            return;
        }
    }
    devices[c->device] = c->id;

    Json hello{{"t", "hello"}, {"online", onlineList(c->key)}, {"push", pushList(c->key)}};
    if (state->roster) hello["roster"] = {{"ver", state->roster->ver}, {"blob", state->roster->blob}};
    sendJson(c, hello);
    sendPresence(c->key, c);
}

void RelayServer::Impl::groupClosed(Conn* c) {
    const auto g = online.find(c->key);
    if (g == online.end()) return;
    const auto it = g->second.find(c->device);
    if (it == g->second.end() || it->second != c->id) return;
    g->second.erase(it);
    sendPresence(c->key, nullptr);
}

void RelayServer::Impl::groupText(Conn* c, QByteArrayView text, const Json& message) {
    if (text == "ping") {
        c->pendingPongs.push_back(c->binarySeq);
        pumpPongs(c);
        return;
    }
    if (!message.is_object() || !message.contains("t") || !message["t"].is_string()) return;
    if (textFilter && !textFilter(c->key, c->device, message)) return;
    const std::string& t = message["t"].get_ref<const std::string&>();
    if (t == "roster.put") {
        rosterPut(c, message);
    } else if (t == "push.register") {
        pushRegister(c, message);
    } else if (t == "push.unregister") {
        if (!store->setPushToken(c->key, c->device, std::nullopt)) return storeFailed(c);
        sendPresence(c->key, c);
    } else if (t == "wake") {
        const auto to = message.find("to");
        if (to == message.end() || !isHex32(*to)) return;
        if (wakeHandler) wakeHandler(c->key, c->device, QString::fromStdString(to->get<std::string>()));
    } else if (t == "group.delete") {
        if (!deleteGroupNow(c->key)) storeFailed(c);
    }
}

void RelayServer::Impl::pushRegister(Conn* c, const Json& message) {
    const auto token = message.find("token");
    if (token == message.end() || !token->is_string()) return;
    const std::string& bytes = token->get_ref<const std::string&>();
    // Refused tokens change nothing, and the socket stays: the answer is for the device's log.
    if (qsizetype(bytes.size()) > kMaxPushToken) {
        sendJson(c, Json{{"t", "error"}, {"code", "token_too_large"}});
        return;
    }
    const QString value = QString::fromStdString(bytes);
    // Devices send their token again after every hello: the same one changes nothing.
    if (store->pushToken(c->key, c->device) == value) return;
    // A token is stored for as long as the group lives, so its bytes are charged to the address that
    // registered it, with what that address's shares store.
    const qint64 addressLimit = options.settings.addresses.shareBytes;
    if (addressLimit > 0 && store->storedBytes(c->address) + qint64(bytes.size()) > addressLimit) {
        sendJson(c, Json{{"t", "error"}, {"code", "quota"}});
        return;
    }
    // Below the disk's margin a token is refused like one over the quota: the socket stays, and the
    // device registers it again on its next connection.
    if (!store->hasRoomFor(qint64(bytes.size()) + c->address.size())) {
        store->logFailure("a push token");
        sendJson(c, Json{{"t", "error"}, {"code", "unavailable"}});
        return;
    }
    if (!store->setPushToken(c->key, c->device, value, c->address)) return storeFailed(c);
    sendPresence(c->key, c);
}

void RelayServer::Impl::rosterPut(Conn* c, const Json& message) {
    const auto ver = message.find("ver");
    const auto blob = message.find("blob");
    if (ver == message.end() || !ver->is_number_integer() || blob == message.end() || !blob->is_string())
        return;
    // The stored version alone: the blob is read only for a conflict's answer.
    std::optional<GroupRecord> state = store->group(c->key);
    if (!state) return;
    const qint64 n = ver->get<qint64>();
    // With nothing stored any version from 1 is taken, so a relay that lost its state follows the devices.
    const bool next = state->rosterVer ? n == *state->rosterVer + 1 : n >= 1;
    if (!next) {
        Json conflict{{"t", "error"}, {"code", "roster_conflict"}};
        if (state->rosterVer && (state = store->group(c->key, true)) && state->roster) {
            conflict["ver"] = state->roster->ver;
            conflict["blob"] = state->roster->blob;
        }
        sendJson(c, conflict);
        return;
    }
    const std::string& b = blob->get_ref<const std::string&>();
    if (qsizetype(b.size()) > options.settings.rosterLimit) {
        sendJson(c, Json{{"t", "error"}, {"code", "too_large"}});
        return;
    }
    if (!store->putRoster(c->key, StoredRoster{n, b})) return storeFailed(c);
    const Json roster{{"t", "roster"}, {"ver", n}, {"blob", b}};
    std::vector<quint64> ids;
    for (const auto& [device, id] : online[c->key])
        ids.push_back(id);
    sendJsonToEach(ids, roster);
}

void RelayServer::Impl::storeFailed(Conn* c) {
    // The change was not stored, so it is not answered: the socket closes (a plain end to the device,
    // which connects again and repeats what it has not seen done).
    closeConn(c, 1011);
}

bool RelayServer::Impl::deleteGroupNow(const QString& group) {
    // The tombstone and the removal of the group's shares are one change: once it is stored, the
    // group's links answer 404 and its sockets are told.
    if (!store->deleteGroup(group)) return false;
    std::vector<quint64> ids;
    if (const auto g = online.find(group); g != online.end())
        for (const auto& [device, id] : g->second)
            ids.push_back(id);
    online.erase(group);
    std::erase_if(held, [&](const HeldFrame& f) { return f.group == group; });
    for (quint64 id : ids)
        if (Conn* c = conn(id)) closeConn(c, 4003, "group_deleted");
    return true;
}

void RelayServer::Impl::groupBinary(Conn* c, QByteArray& message) {
    const quint64 seq = ++c->binarySeq;
    if (message.size() <= 16) {
        logBinary(c, LogEntry::Dir::In, {}, message, true);
        return;
    }
    const QString to = QString::fromLatin1(message.left(16).toHex());
    const bool drop = to == c->device || (filter && !filter(c->key, c->device, to, message.mid(16)));
    logBinary(c, LogEntry::Dir::In, to, QByteArrayView(message).sliced(16), drop);
    if (drop) return;
    HeldFrame frame{c->id, seq, c->key, c->device, to, std::move(message), std::nullopt};
    if (holds.count(holdKey(c->key, c->device, to))) {
        frame.kept.emplace(budget, frame.message.size());
        held.push_back(std::move(frame));
    } else {
        forwardGroupBinary(frame);
    }
}

void RelayServer::Impl::forwardGroupBinary(HeldFrame& frame) {
    Conn* recipient = groupConn(frame.group, frame.to);
    if (!recipient) {
        Conn* sender = conn(frame.connId);
        if (sender && sender->active)
            sendJson(sender, Json{{"t", "error"}, {"code", "offline"}, {"to", frame.to.toStdString()}});
        return;
    }
    logBinary(recipient, LogEntry::Dir::Out, frame.from, QByteArrayView(frame.message).sliced(16));
    // The envelope swap, in place: the sender's identifier over the recipient's, then the same bytes go
    // out without a copy.
    const QByteArray sender = QByteArray::fromHex(frame.from.toLatin1());
    std::memcpy(frame.message.data(), sender.constData(), 16);
    sendBinary(recipient, std::move(frame.message));
    checkBacklog(conn(frame.connId), recipient);
}

void RelayServer::Impl::pumpPongs(Conn* c) {
    while (c->active && !c->pendingPongs.empty()) {
        if (pongsPausedAll || pongsPaused.count({c->key, c->device})) return;
        // A pong never overtakes a binary of the same socket that is still held.
        const quint64 before = c->pendingPongs.front();
        const bool waiting = std::any_of(held.begin(), held.end(), [&](const HeldFrame& f) {
            return f.connId == c->id && f.seq <= before;
        });
        if (waiting) return;
        c->pendingPongs.pop_front();
        sendText(c, QStringLiteral("pong"));
    }
}

void RelayServer::Impl::pumpAllPongs() {
    std::vector<quint64> ids;
    for (const auto& [id, c] : conns)
        if (c->endpoint == Endpoint::Group && c->active) ids.push_back(id);
    for (quint64 id : ids)
        if (Conn* c = conn(id)) pumpPongs(c);
}

// --- hooks ------------------------------------------------------------------------------------------

void RelayServer::setBinaryFilter(BinaryFilter filter) {
    d->filter = std::move(filter);
}

void RelayServer::setTextFilter(TextFilter filter) {
    d->textFilter = std::move(filter);
}

void RelayServer::setEnrollmentOpen(const QString& group, bool open) {
    if (open)
        d->enrollmentClosed.erase(group);
    else
        d->enrollmentClosed.insert(group);
}

void RelayServer::setPongsPaused(bool paused, const QString& group, const QString& device) {
    if (group.isEmpty()) {
        d->pongsPausedAll = paused;
        if (!paused) d->pongsPaused.clear();
    } else if (paused) {
        d->pongsPaused.insert({group, device});
    } else {
        d->pongsPaused.erase({group, device});
    }
    if (!paused) d->pumpAllPongs();
}

void RelayServer::holdBinary(const QString& group, const QString& a, const QString& b) {
    d->holds.insert(holdKey(group, a, b));
}

void RelayServer::releaseBinary(const QString& group, const QString& a, const QString& b) {
    d->holds.erase(holdKey(group, a, b));
    std::vector<HeldFrame> release;
    std::erase_if(d->held, [&](HeldFrame& f) {
        if (f.group != group || holdKey(group, f.from, f.to) != holdKey(group, a, b)) return false;
        release.push_back(std::move(f));
        return true;
    });
    for (HeldFrame& f : release)
        d->forwardGroupBinary(f);
    d->pumpAllPongs();
}

bool RelayServer::abortDevice(const QString& group, const QString& device) {
    Conn* c = d->groupConn(group, device);
    if (!c) return false;
    d->abortConn(c);
    return true;
}

bool RelayServer::closeDevice(const QString& group, const QString& device, int code) {
    Conn* c = d->groupConn(group, device);
    if (!c) return false;
    d->closeConn(c, code);
    return true;
}

bool RelayServer::sendTextTo(const QString& group, const QString& device, const QString& text) {
    Conn* c = d->groupConn(group, device);
    return c && d->sendText(c, text);
}

bool RelayServer::sendBinaryTo(const QString& group, const QString& device, const QByteArray& message) {
    Conn* c = d->groupConn(group, device);
    if (!c) return false;
    d->logBinary(c, LogEntry::Dir::Out,
                 message.size() >= 16 ? QString::fromLatin1(message.left(16).toHex()) : QString(),
                 message.mid(16));
    return d->sendBinary(c, message);
}

void RelayServer::dropGroupSockets(const QString& group) {
    std::vector<quint64> ids;
    if (const auto g = d->online.find(group); g != d->online.end())
        for (const auto& [device, id] : g->second)
            ids.push_back(id);
    for (quint64 id : ids)
        if (Conn* c = d->conn(id)) d->abortConn(c);
}

bool RelayServer::deleteGroup(const QString& group) {
    return d->deleteGroupNow(group);
}

void RelayServer::setWakeHandler(WakeHandler handler) {
    d->wakeHandler = std::move(handler);
}

QStringList RelayServer::online(const QString& group) const {
    QStringList list;
    for (const auto& device : d->onlineList(group))
        list << QString::fromStdString(device.get<std::string>());
    return list;
}

QStringList RelayServer::pushDevices(const QString& group) const {
    QStringList list;
    for (const auto& device : d->pushList(group))
        list << QString::fromStdString(device.get<std::string>());
    return list;
}

std::optional<std::pair<qint64, QString>> RelayServer::roster(const QString& group) const {
    const std::optional<GroupRecord> state = d->store->group(group, true);
    if (!state || !state->roster) return std::nullopt;
    return std::pair{state->roster->ver, QString::fromStdString(state->roster->blob)};
}

std::optional<QString> RelayServer::pushToken(const QString& group, const QString& device) const {
    return d->store->pushToken(group, device);
}

bool RelayServer::isDeleted(const QString& group) const {
    const std::optional<GroupRecord> state = d->store->group(group);
    return state && state->deleted;
}

QStringList RelayServer::knownDevices(const QString& group) const {
    return d->store->devices(group);
}

} // namespace zuvo::relay
