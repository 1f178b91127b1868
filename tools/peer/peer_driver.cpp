/*
 * Turns JSON command lines into calls on a node, and the node's news into JSON events. Each line
 * runs as its own coroutine and is dispatched by its "cmd"; a standard exception it throws comes
 * back as an "error" event. Transfers, whether sent, accepted or announced by the node, share one
 * tracking path that thins out their progress and closes with one final event. start() makes the
 * subscriptions, so news of offers and incoming transfers is reported only after it. Coroutines
 * that use the driver after a wait hold a QPointer to it, because it may be gone by then.
 */
#include "tools/peer/peer_driver.h"

#include <cstdio>

#include <QElapsedTimer>
#include <QFileInfo>

#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/node_join.h"
#include "zuvo_core/src/node_offers.h"
#include "zuvo_core/src/outgoing_file.h"

namespace zuvo {

namespace {

// Progress goes out at most this often per transfer.
constexpr std::int64_t kReportGapMs = 200;

// Counts from the first call rather than from the time of day, so setting the system clock cannot
// stretch or shorten the report gap.
std::int64_t monotonicMs() {
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.elapsed();
}

Json deviceJson(const DeviceInfo& d) {
    return Json{{"id", ss(d.id)}, {"name", ss(d.name)}, {"kind", ss(deviceKindWord(d.kind))}};
}

// A success carries only "ok"; "reason" and "byPeer" are added for a failure.
Json resultFields(Json event, const TransferResult& result) {
    event["ok"] = result.succeeded;
    if (!result.succeeded) {
        event["reason"] = ss(enumWord(toString(result.reason)));
        event["byPeer"] = result.byPeer;
    }
    return event;
}

// Expects an object, which dispatch() has checked. A missing member and one of another type give
// the same error, which run() reports.
QString textMember(const Json& command, const char* name) {
    if (!command.contains(name) || !command[name].is_string())
        throw ArgumentError(QStringLiteral("\"%1\" must be a text").arg(QLatin1String(name)));
    return qs(command[name].get<std::string>());
}

} // namespace

// Drops everything up to the first dot: "Kind.word" gives "word". Without a dot indexOf returns
// -1, so mid(0) keeps the whole text.
QString enumWord(const QString& printed) {
    return printed.mid(printed.indexOf(QLatin1Char('.')) + 1);
}

// An empty `out` selects standard output.
PeerDriver::PeerDriver(ZuvoNode& node, Output out, QObject* parent)
    : QObject(parent), m_node(node), m_out(out ? std::move(out) : Output(&PeerDriver::printLine)) {}

PeerDriver::~PeerDriver() {
    for (auto& [key, tracked] : m_transfers)
        if (tracked.timer) tracked.timer->stop();
}

void PeerDriver::printLine(const Json& event) {
    // Bytes that are not valid UTF-8 are replaced instead of making dump() throw. The line break
    // is part of the same fwrite, so an event goes out as one piece, and the flush delivers it at
    // once even when standard output is a pipe.
    const std::string line = event.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void PeerDriver::start() {
    // The subscriptions come first and the initial status and peer list after them, so no change
    // can fall between the two.
    m_subscriptions.push_back(m_node.changes().listen([this](const bool&) { onChange(); }));
    m_subscriptions.push_back(
        m_node.incoming().listen([this](const TransferPtr& transfer) { track(transfer, true); }));
    m_subscriptions.push_back(
        m_node.offers().listen([this](const std::shared_ptr<IncomingOffer>& offer) { onOffer(offer); }));
    onChange();
}

void PeerDriver::onChange() {
    if (m_node.status() != m_lastStatus) emitStatus();
    // The peer list goes out again whenever what it shows changed, so a driver can wait for a device
    // to join, come online or be renamed without asking over and over.
    if (m_node.isDisposed()) return;
    // The serialized text serves as the comparison: any difference in a name, kind, online or
    // pushable value makes it a new list.
    Json event = peersEvent();
    std::string text = event.dump();
    if (text != m_lastPeers) {
        m_lastPeers = std::move(text);
        m_out(event);
    }
}

void PeerDriver::emitStatus() {
    m_lastStatus = m_node.status();
    m_out(Json{{"ev", "status"}, {"status", ss(enumWord(toString(m_node.status())))}});
}

Json PeerDriver::peersEvent() const {
    Json peers = Json::array();
    for (const Peer& p : m_node.peers()) {
        // This node is reported under "self" and left out of the list.
        if (p.self) continue;
        Json entry = deviceJson(p.device);
        entry["online"] = p.online;
        entry["pushable"] = p.pushable;
        peers.push_back(std::move(entry));
    }
    return Json{{"ev", "peers"}, {"self", deviceJson(m_node.self())}, {"peers", std::move(peers)}};
}

void PeerDriver::handleLine(const QByteArray& line) {
    if (line.trimmed().isEmpty()) return;
    auto command = parseJsonText(QByteArrayView(line));
    if (!command) {
        // A line that does not parse costs one error event; the lines after it are still read.
        m_out(Json{{"ev", "error"}, {"message", "not a JSON line: " + line.trimmed().toStdString()}});
        return;
    }
    // Not awaited, so a command that waits, such as "show-code", does not hold up the next line.
    // Commands can therefore finish in another order than they were given.
    spawn(run(std::move(*command)), "command");
}

void PeerDriver::inputEnded() {
    spawn(quit(), "quit");
}

// Takes the command by value: the coroutine's frame owns it, and dispatch() can refer to it across
// its own waits.
QCoro::Task<void> PeerDriver::run(Json command) {
    QPointer<PeerDriver> guard(this);
    std::string message;
    try {
        co_await dispatch(command);
        co_return;
    } catch (const std::exception& e) {
        message = e.what();
    }
    if (guard) m_out(Json{{"ev", "error"}, {"message", message}});
}

QCoro::Task<void> PeerDriver::dispatch(const Json& command) {
    if (!command.is_object() || !command.contains("cmd") || !command["cmd"].is_string())
        throw ArgumentError(QStringLiteral("a command is an object with a \"cmd\" text"));
    const std::string cmd = command["cmd"].get<std::string>();
    if (cmd == "connect") {
        // Nothing is awaited here; the outcome shows in the "status" events that onChange() sends.
        m_node.connect();
    } else if (cmd == "show-code") {
        co_await showCode();
    } else if (cmd == "join") {
        co_await join(textMember(command, "code"));
    } else if (cmd == "peers") {
        m_out(peersEvent());
    } else if (cmd == "send") {
        const QString peer = textMember(command, "peer");
        if (!command.contains("paths") || !command["paths"].is_array())
            throw ArgumentError(QStringLiteral("\"paths\" must be a list of texts"));
        std::vector<QString> paths;
        // The whole list is checked before send() starts, so one wrong entry means that nothing is
        // sent.
        for (const Json& p : command["paths"]) {
            if (!p.is_string()) throw ArgumentError(QStringLiteral("\"paths\" must be a list of texts"));
            paths.push_back(qs(p.get<std::string>()));
        }
        co_await send(peer, std::move(paths));
    } else if (cmd == "ask-first") {
        if (!command.contains("on") || !command["on"].is_boolean())
            throw ArgumentError(QStringLiteral("\"on\" must be true or false"));
        co_await askFirst(textMember(command, "peer"), command["on"].get<bool>());
    } else if (cmd == "accept") {
        co_await accept(textMember(command, "offer"));
    } else if (cmd == "decline") {
        co_await decline(textMember(command, "offer"));
    } else if (cmd == "cancel") {
        co_await cancel(textMember(command, "transfer"));
    } else if (cmd == "rename") {
        co_await m_node.rename(textMember(command, "name"));
    } else if (cmd == "reset") {
        co_await m_node.resetGroup();
    } else if (cmd == "delete-group") {
        if (!co_await m_node.deleteGroupEverywhere())
            throw StateError(QStringLiteral("the group could not be deleted"));
    } else if (cmd == "quit") {
        co_await quit();
    } else {
        throw ArgumentError(QStringLiteral("unknown command: ") + qs(cmd));
    }
}

// "detail" and "peer" are present in every join event, as null when there is no value, so a reader
// need not test for them.
void PeerDriver::emitJoin(const JoinResult& result) {
    Json event{{"ev", "join"}, {"outcome", ss(toString(result.outcome))}};
    event["detail"] = result.detail ? Json(ss(*result.detail)) : Json(nullptr);
    event["peer"] = result.peer ? deviceJson(*result.peer) : Json(nullptr);
    event["created"] = result.created;
    m_out(event);
}

QCoro::Task<void> PeerDriver::showCode() {
    QPointer<PeerDriver> guard(this);
    JoinSession session = m_node.beginJoinDisplay();
    // Kept so that quit() can end a join that is still waiting for another device.
    m_joinCancels.push_back(session.cancel);
    // The code must go out before the wait, since the other side needs it to bring about the
    // result.
    m_out(Json{{"ev", "code"}, {"code", ss(session.code)}});
    const JoinResult result = co_await session.result;
    if (guard) emitJoin(result);
}

QCoro::Task<void> PeerDriver::join(QString code) {
    QPointer<PeerDriver> guard(this);
    const JoinResult result = co_await m_node.joinFromScan(code);
    if (guard) emitJoin(result);
}

// A folder is replaced by the files listed from it, in the place where it stood among the paths;
// all of them form one transfer.
QCoro::Task<void> PeerDriver::send(QString peer, std::vector<QString> paths) {
    QPointer<PeerDriver> guard(this);
    std::vector<OutgoingFile> files;
    for (const QString& path : paths) {
        if (QFileInfo(path).isDir()) {
            auto listed = co_await OutgoingFile::fromDirectory(path);
            files.insert(files.end(), listed.begin(), listed.end());
        } else {
            files.push_back(OutgoingFile::fromPath(path));
        }
    }
    // Listing a folder may have suspended the coroutine, and m_node is reached through the driver.
    if (!guard) co_return;
    track(m_node.send(peer, std::move(files)), false);
}

QCoro::Task<void> PeerDriver::askFirst(QString peer, bool on) {
    if (!isHex32(peer)) throw ArgumentError(QStringLiteral("peer"), peer, QStringLiteral("not a device id"));
    // The node takes the complete set, so the current one is read, changed and written back.
    // Adding a device twice or removing an absent one leaves the set as it was.
    QSet<QString> devices = m_node.askFirst();
    if (on)
        devices.insert(peer);
    else
        devices.remove(peer);
    co_await m_node.setAskFirst(devices);
}

void PeerDriver::onOffer(const std::shared_ptr<IncomingOffer>& offer) {
    // Stored before the event goes out, so an "accept" sent in reply finds it.
    m_offers[offer->id] = offer;
    // Forget it once it is answered one way or another, so the map stays small.
    QPointer<PeerDriver> guard(this);
    offer->resolved.then([guard, id = offer->id](const OfferResolution&) {
        if (guard) guard->m_offers.erase(id);
    });
    m_out(Json{{"ev", "offer"},
               {"offer", ss(offer->id)},
               {"from", ss(offer->peerId)},
               {"files", offer->files.size()},
               {"total", offer->total}});
}

QCoro::Task<void> PeerDriver::accept(QString offerId) {
    QPointer<PeerDriver> guard(this);
    auto it = m_offers.find(offerId);
    if (it == m_offers.end()) throw StateError(QStringLiteral("no open offer ") + offerId);
    // A copy of the shared pointer keeps the offer alive: its resolved handler may erase the map
    // entry while accept() is awaited.
    const auto offer = it->second;
    TransferPtr transfer = co_await offer->accept();
    if (!guard) co_return;
    if (!transfer)
        throw StateError(QStringLiteral("offer ") + offerId + QStringLiteral(" is no longer open"));
    // The node may announce the same transfer through incoming() as well; track() drops whichever
    // comes second.
    track(transfer, true);
}

QCoro::Task<void> PeerDriver::decline(QString offerId) {
    auto it = m_offers.find(offerId);
    if (it == m_offers.end()) throw StateError(QStringLiteral("no open offer ") + offerId);
    // Copied for the same reason as in accept(): the entry can vanish during the wait.
    const auto offer = it->second;
    co_await offer->decline();
}

// Cancels a transfer as the application's cancel does; its "sent" or "received" event follows.
QCoro::Task<void> PeerDriver::cancel(QString transferId) {
    // The command names no direction, so outgoing transfers are searched first and incoming ones
    // after them.
    auto it = m_transfers.find(QStringLiteral("out:") + transferId);
    if (it == m_transfers.end()) it = m_transfers.find(QStringLiteral("in:") + transferId);
    const TransferPtr transfer = it == m_transfers.end() ? TransferPtr() : it->second.transfer;
    if (!transfer) throw StateError(QStringLiteral("no transfer ") + transferId);
    co_await transfer->cancel();
}

void PeerDriver::track(const TransferPtr& transfer, bool announceIncoming) {
    if (!transfer) return;
    const bool in = transfer->direction() == TransferDirection::incoming;
    // The prefix keeps an incoming and an outgoing transfer with the same id apart.
    const QString key = (in ? QStringLiteral("in:") : QStringLiteral("out:")) + transfer->id();
    if (m_transfers.count(key)) return;
    Tracked& tracked = m_transfers[key];
    tracked.transfer = transfer;
    if (in && announceIncoming)
        m_out(Json{{"ev", "incoming"},
                   {"transfer", ss(transfer->id())},
                   {"from", ss(transfer->peerId())},
                   {"files", transfer->files().size()},
                   {"total", transfer->total()}});
    tracked.progress = transfer->progressStream().listen(
        [this, key](const TransferProgress& progress) { onProgress(key, progress); });
    // Reports the present state at once, which also makes the current path the first entry of the
    // route.
    report(tracked, transfer->progress());
    QPointer<PeerDriver> guard(this);
    // The result handler can run after the driver is gone, hence the guard here and again in the
    // posted call.
    transfer->result().then([guard, key](const TransferResult& result) {
        // Reported after the current event, behind the progress the transfer announced last.
        postToLoop([guard, key, result] {
            if (guard) guard->finish(key, result);
        });
    });
}

void PeerDriver::onProgress(const QString& key, const TransferProgress& progress) {
    auto it = m_transfers.find(key);
    if (it == m_transfers.end() || it->second.ended) return;
    Tracked& tracked = it->second;
    // Recorded even if the report itself is held back. Only consecutive repeats are merged: paths
    // A, A, B, A give the route A, B, A.
    if (tracked.route.empty() || tracked.route.back() != progress.path)
        tracked.route.push_back(progress.path);
    // With the last report at 1000 ms, an update at 1050 gives a wait of 150 and starts the timer.
    // One at 1100 only replaces the held value, and at 1200 the timer reports that newest value.
    const std::int64_t wait = tracked.lastReport + kReportGapMs - monotonicMs();
    // A change of path is never held back (nor lost behind a later report of the same path).
    if ((wait <= 0 && !tracked.timer) || progress.path != tracked.reportedPath) {
        // The held value is older than the one reported now; left in place, the timer would send
        // it afterwards and progress would appear to go back.
        tracked.held.reset();
        report(tracked, progress);
        return;
    }
    // Too soon after the last report: keep the newest value and send it when the gap has passed.
    tracked.held = progress;
    if (tracked.timer) return;
    QPointer<PeerDriver> guard(this);
    tracked.timer = singleShot(Millis(std::max<std::int64_t>(wait, 0)), [guard, key] {
        if (!guard) return;
        auto found = guard->m_transfers.find(key);
        if (found == guard->m_transfers.end()) return;
        Tracked& t = found->second;
        t.timer.reset();
        // The exchange empties the held value before it is reported, so it goes out once. After a
        // change of path there may be nothing left to send.
        if (t.held && !t.ended) guard->report(t, *std::exchange(t.held, std::nullopt));
    });
}

void PeerDriver::report(Tracked& tracked, const TransferProgress& progress) {
    tracked.lastReport = monotonicMs();
    tracked.reportedPath = progress.path;
    if (tracked.route.empty() || tracked.route.back() != progress.path)
        tracked.route.push_back(progress.path);
    const bool in = tracked.transfer->direction() == TransferDirection::incoming;
    m_out(Json{{"ev", "progress"},
               {"transfer", ss(tracked.transfer->id())},
               {"direction", in ? "in" : "out"},
               {"state", ss(enumWord(toString(progress.state)))},
               {"bytes", progress.bytesDone},
               {"total", progress.totalBytes},
               {"path", ss(transferPathWord(progress.path))}});
}

void PeerDriver::finish(const QString& key, const TransferResult& result) {
    auto it = m_transfers.find(key);
    if (it == m_transfers.end() || it->second.ended) return;
    Tracked& tracked = it->second;
    // From here on onProgress() and a late timer call leave this transfer alone, so no progress
    // follows the final event.
    tracked.ended = true;
    tracked.progress.cancel();
    if (tracked.timer) tracked.timer->stop();
    tracked.timer.reset();
    const bool in = tracked.transfer->direction() == TransferDirection::incoming;
    Json event{{"ev", in ? "received" : "sent"}, {"transfer", ss(tracked.transfer->id())}};
    event = resultFields(std::move(event), result);
    // The path it ended on, and every path it took on the way, in order.
    const TransferPath last = tracked.transfer->progress().path;
    // The transfer's own path may be newer than the last one announced; adding it makes "via" end
    // with the same path as "path".
    if (tracked.route.empty() || tracked.route.back() != last) tracked.route.push_back(last);
    event["path"] = ss(transferPathWord(last));
    Json route = Json::array();
    for (const TransferPath p : tracked.route)
        route.push_back(ss(transferPathWord(p)));
    event["via"] = std::move(route);
    // Only a successful incoming transfer lists where its files were saved.
    if (in && result.succeeded) {
        Json paths = Json::array();
        for (const QString& p : result.paths)
            paths.push_back(ss(p));
        event["paths"] = std::move(paths);
    }
    // Progress still held back is dropped, since the final event replaces it.
    tracked.held.reset();
    // The entry stays, so a repeated announcement of the same transfer is not tracked again.
    m_out(event);
}

QCoro::Task<void> PeerDriver::quit() {
    // A "quit" command followed by the end of the input comes here twice; the flag, set before the
    // first wait, lets only the first call proceed.
    if (m_quitting) co_return;
    m_quitting = true;
    QPointer<PeerDriver> guard(this);
    // The list is emptied before the calls, so a join that ends during the loop cannot disturb it.
    for (auto& cancel : std::exchange(m_joinCancels, {}))
        if (cancel) cancel();
    co_await m_node.disconnect();
    // Emitted only after the disconnect has completed, because the program exits on this signal.
    if (guard) Q_EMIT finished(0);
}

} // namespace zuvo
