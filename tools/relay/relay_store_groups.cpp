// The relay store's groups: token bindings and tombstones, rosters, known devices and push tokens.

#include "tools/relay/relay_store.h"

#include <sqlite3.h>

namespace zuvo::relay {

namespace {

// The first column of every row a query gives.
QStringList firstColumn(Query& q) {
    QStringList list;
    // Empty when the query gives no rows.
    while (q.next())
        list << q.text(0);
    return list;
}

} // namespace

std::optional<GroupRecord> RelayStore::group(const QString& id, bool withRoster) {
    // The roster's blob is read only on request; without it the caller still learns the version. A
    // deleted group is found as well, with `deleted` set, so a result alone does not mean that the
    // group is in use.
    Query q = withRoster
                  ? query("SELECT token_hash, deleted, roster_ver, roster_blob FROM groups WHERE id = ?")
                  : query("SELECT token_hash, deleted, roster_ver FROM groups WHERE id = ?");
    if (!q.bind(id).next()) return std::nullopt;
    GroupRecord g;
    g.tokenHash = q.bytes(0);
    g.deleted = q.integer(1) != 0;
    // A NULL version means that the group has no roster, as after deleteGroup(); `rosterVer` then
    // stays unset.
    if (!q.isNull(2)) g.rosterVer = q.integer(2);
    // Column 3 exists only in the longer SELECT, so `withRoster` has to be tested before it is
    // read.
    if (withRoster && g.rosterVer) g.roster = StoredRoster{*g.rosterVer, q.stdText(3)};
    return g;
}

bool RelayStore::createGroup(const QString& id, const QByteArray& tokenHash, const QString& device) {
    const bool ok =
        hasRoomFor(id.size() + tokenHash.size() + device.size()) && write([&] {
            // A plain INSERT, so an id that already has a row makes the whole call fail. That
            // includes the tombstone deleteGroup() leaves: a deleted group's id cannot be created
            // again.
            if (!query("INSERT INTO groups(id, token_hash) VALUES(?, ?)").bind(id).bind(tokenHash).run())
                return false;
            // An empty `device` creates the group without a known device and counts as success.
            return device.isEmpty() || query("INSERT OR IGNORE INTO group_devices(grp, device) VALUES(?, ?)")
                                           .bind(id)
                                           .bind(device)
                                           .run();
        });
    if (!ok) logFailure("a new group");
    return ok;
}

bool RelayStore::hasDevice(const QString& group, const QString& device) {
    return query("SELECT 1 FROM group_devices WHERE grp = ? AND device = ?").bind(group).bind(device).next();
}

bool RelayStore::addDevice(const QString& group, const QString& device) {
    const bool ok = hasRoomFor(group.size() + device.size()) && write([&] {
                        // A device already known is ignored and the call still succeeds, so
                        // callers may repeat it.
                        return query("INSERT OR IGNORE INTO group_devices(grp, device) VALUES(?, ?)")
                            .bind(group)
                            .bind(device)
                            .run();
                    });
    if (!ok) logFailure("a group's device");
    return ok;
}

QStringList RelayStore::devices(const QString& group) {
    // The query is a temporary that lives to the end of this statement, long enough for
    // firstColumn() to read its rows through the reference.
    return firstColumn(query("SELECT device FROM group_devices WHERE grp = ? ORDER BY device").bind(group));
}

bool RelayStore::putRoster(const QString& group, const StoredRoster& roster) {
    const bool ok = write([&] {
        // A roster that grows needs the room kept for deletions to be there.
        qint64 before = 0;
        {
            // Read inside the same change as the UPDATE, so that the growth is measured against
            // the blob it replaces. A group without a roster counts as 0.
            Query stored = query("SELECT coalesce(length(roster_blob), 0) FROM groups WHERE id = ?");
            if (stored.bind(group).next()) before = stored.integer(0);
        }
        // Only growth needs room: going from 3000 to 5000 bytes asks for 2000, going from 3000 to
        // 2500 asks for none and passes on a full disk too.
        if (qint64(roster.blob.size()) > before && !hasRoomFor(qint64(roster.blob.size()) - before))
            return false;
        // An UPDATE for an unknown id succeeds without touching a row; the count of changed rows
        // makes that a failure. The version is stored as given, without comparing it to the old
        // one.
        return query("UPDATE groups SET roster_ver = ?, roster_blob = ? WHERE id = ?")
                   .bind(roster.ver)
                   .bind(roster.blob)
                   .bind(group)
                   .run() &&
               sqlite3_changes(m_db) == 1;
    });
    if (!ok) logFailure("a roster");
    return ok;
}

int RelayStore::deviceCount(const QString& group) {
    Query q = query("SELECT count(*) FROM group_devices WHERE grp = ?");
    return q.bind(group).next() ? int(q.integer(0)) : 0;
}

bool RelayStore::setPushToken(const QString& group, const QString& device,
                              const std::optional<QString>& token, const QString& address) {
    // A removal always goes through; a token needs room for itself.
    const auto change = [&] {
        // Removed and written again, so that the triggers take the old token's charge off its address.
        if (!query("DELETE FROM push_tokens WHERE grp = ? AND device = ?").bind(group).bind(device).run())
            return false;
        // No token means removal, and the DELETE above was all of it; it succeeds even if there
        // was none to remove. A token that is present but empty is still stored.
        return !token || query("INSERT INTO push_tokens(grp, device, token, address) VALUES(?, ?, ?, ?)")
                             .bind(group)
                             .bind(device)
                             .bind(*token)
                             .bind(address)
                             .run();
    };
    // A removal may use up the disk's reserve to get through; a new token may not, and is refused
    // once only the kept room is left.
    const bool ok =
        token ? hasRoomFor(token->size() + address.size()) && write(change) : writeFreeing(change);
    if (!ok) logFailure("a push token");
    return ok;
}

std::optional<QString> RelayStore::pushToken(const QString& group, const QString& device) {
    Query q = query("SELECT token FROM push_tokens WHERE grp = ? AND device = ?");
    if (!q.bind(group).bind(device).next()) return std::nullopt;
    return q.text(0);
}

QStringList RelayStore::pushDevices(const QString& group) {
    return firstColumn(query("SELECT device FROM push_tokens WHERE grp = ? ORDER BY device").bind(group));
}

bool RelayStore::deleteGroup(const QString& id) {
    // An id without a row gets a tombstone too, with an empty token hash. For an existing row the
    // update leaves `token_hash` out, which is what keeps the binding.
    const bool ok = writeFreeing([&] {
        // The tombstone keeps the token binding, so that the group's id stays refused (410).
        if (!query(
                 "INSERT INTO groups(id, token_hash, deleted) VALUES(?, '', 1) ON CONFLICT(id) DO UPDATE SET "
                 "deleted = 1, roster_ver = NULL, roster_blob = NULL")
                 .bind(id)
                 .run())
            return false;
        if (!query("DELETE FROM push_tokens WHERE grp = ?").bind(id).run()) return false;
        // Its shares go with it: the records now, the folder of their chunks queued.
        qint64 charged = 0;
        {
            // The sum has to be taken before the shares' rows are deleted below. The count tells a
            // group without shares, which needs no more work, from one whose shares are charged 0.
            Query sum = query("SELECT coalesce(sum(charge), 0), count(*) FROM shares WHERE grp = ?");
            if (!sum.bind(id).next()) return false;
            charged = sum.integer(0);
            if (sum.integer(1) == 0) return true;
        }
        // The order matters: the records are found through the `seq` of the group's shares, so
        // they go before the shares do. The '*' row is lowered by what the group was charged: 1000
        // less 300 leaves 700. A failing step ends the chain and fails the change.
        return query("DELETE FROM share_records WHERE seq IN (SELECT seq FROM shares WHERE grp = ?)")
                   .bind(id)
                   .run() &&
               query("DELETE FROM shares WHERE grp = ?").bind(id).run() &&
               query("DELETE FROM share_usage WHERE key = ?").bind(id).run() &&
               query("UPDATE share_usage SET bytes = bytes - ? WHERE key = '*'").bind(charged).run() &&
               queueRemoval(id);
    });
    // The sweep is scheduled after the write has succeeded, not from inside the change, which
    // writeFreeing() may run twice.
    if (!ok)
        logFailure("a group's deletion");
    else
        scheduleSweep();
    return ok;
}

} // namespace zuvo::relay
