// The relay store's install codes, e-mail counters and events counted per client address.

#include "tools/relay/relay_store.h"

#include <sqlite3.h>

namespace zuvo::relay {

// --- install codes -------------------------------------------------------------------------------------

std::optional<StoredInstallCode> RelayStore::installCode(const QString& code, std::int64_t now) {
    // The test is strict: with `now` 1000, a code that expires at 1000 is already absent and one
    // at 1001 is found. purgeInstallCodes() uses the exact opposite, `expires <= ?`, so a row is
    // either visible here or due for removal; the two must change together.
    Query q =
        query("SELECT code, grp, url, expires, address FROM install_codes WHERE code = ? AND expires > ?");
    if (!q.bind(code).bind(now).next()) return std::nullopt;
    // The columns fill the struct by position, so the order in the SELECT has to stay that of the
    // fields. installCodes() relies on the same order.
    return StoredInstallCode{q.text(0), q.text(1), q.text(2), q.integer(3), q.text(4)};
}

std::vector<StoredInstallCode> RelayStore::installCodes(const QString& group, std::int64_t now) {
    std::vector<StoredInstallCode> list;
    // Ordered by `seq`, the same column dropOldestInstallCode() takes for age, so the first entry
    // of an address here is the one it would drop. A group without live codes gives an empty list.
    Query q =
        query("SELECT code, grp, url, expires, address FROM install_codes WHERE grp = ? AND expires > ? "
              "ORDER BY seq");
    q.bind(group).bind(now);
    while (q.next())
        list.push_back(StoredInstallCode{q.text(0), q.text(1), q.text(2), q.integer(3), q.text(4)});
    return list;
}

int RelayStore::liveInstallCodesOf(const QString& address, std::int64_t now) {
    Query q = query("SELECT count(*) FROM install_codes WHERE address = ? AND expires > ?");
    return q.bind(address).bind(now).next() ? int(q.integer(0)) : 0;
}

int RelayStore::liveInstallCodesUnder(const QString& prefix, std::int64_t now) {
    // Address keys are ASCII, all of them below "~".
    Query q = query("SELECT count(*) FROM install_codes WHERE address >= ? AND address < ? AND expires > ?");
    // The upper bound makes a prefix match out of a range: for "ab" it runs from "ab" up to, but
    // not including, "ab~", so "ab" itself and "abz" count while "ac" does not.
    return q.bind(prefix).bind(prefix + QLatin1Char('~')).bind(now).next() ? int(q.integer(0)) : 0;
}

int RelayStore::installCodeHolders(std::int64_t now) {
    // An address counts once however many live codes it has.
    Query q = query("SELECT count(DISTINCT address) FROM install_codes WHERE expires > ?");
    return q.bind(now).next() ? int(q.integer(0)) : 0;
}

std::pair<QString, int> RelayStore::installCodeHolder(const QString& except, std::int64_t now) {
    // With live codes A 3, B 5 and C 2, and B as `except`, the result is A and 3. Between
    // addresses with equal counts the query sets no order, so either may come back.
    Query q = query("SELECT address, count(*) AS n FROM install_codes WHERE address != ? AND expires > ? "
                    "GROUP BY address ORDER BY n DESC LIMIT 1");
    // No other address has a live code: an empty address and a count of 0.
    if (!q.bind(except).bind(now).next()) return {};
    return {q.text(0), int(q.integer(1))};
}

bool RelayStore::dropOldestInstallCode(const QString& address, std::int64_t now) {
    // Without a live code of the address, min(seq) is NULL, the comparison matches no row and the
    // DELETE still succeeds. The count of changed rows turns that into false; it has to be read
    // here, before another statement on the connection replaces it.
    const bool ok = writeFreeing([&] {
        return query("DELETE FROM install_codes WHERE seq = (SELECT min(seq) FROM install_codes "
                     "WHERE address = ? AND expires > ?)")
                   .bind(address)
                   .bind(now)
                   .run() &&
               sqlite3_changes(m_db) == 1;
    });
    if (!ok) logFailure("an install code's removal");
    return ok;
}

int RelayStore::liveInstallCodes(std::int64_t now) {
    Query q = query("SELECT count(*) FROM install_codes WHERE expires > ?");
    return q.bind(now).next() ? int(q.integer(0)) : 0;
}

int RelayStore::liveInstallCodes(const QString& group, std::int64_t now) {
    Query q = query("SELECT count(*) FROM install_codes WHERE grp = ? AND expires > ?");
    return q.bind(group).bind(now).next() ? int(q.integer(0)) : 0;
}

bool RelayStore::addInstallCode(const StoredInstallCode& code) {
    // Room is asked for first, so a refusal never starts the write. The DELETE goes by the code
    // alone and comes before the INSERT, both in one change, so the new row takes the place of the
    // old one.
    const bool ok =
        hasRoomFor(code.code.size() + code.group.size() + code.url.size()) && write([&] {
            // An expired code of the same digits makes way.
            return query("DELETE FROM install_codes WHERE code = ?").bind(code.code).run() &&
                   query("INSERT INTO install_codes(code, grp, url, expires, address) VALUES(?, ?, ?, ?, ?)")
                       .bind(code.code)
                       .bind(code.group)
                       .bind(code.url)
                       .bind(code.expires)
                       .bind(code.address)
                       .run();
        });
    if (!ok) logFailure("an install code");
    return ok;
}

bool RelayStore::purgeInstallCodes(std::int64_t now) {
    // Looks before it writes: with nothing expired the call succeeds without a change to the
    // database.
    if (!query("SELECT 1 FROM install_codes WHERE expires <= ? LIMIT 1").bind(now).next()) return true;
    // At most 500 rows go per call, the longest expired first, which bounds the length of one
    // write. With 1200 expired rows, three calls take 500, 500 and 200. True therefore does not
    // mean that none are left, but the readers above skip expired rows anyway.
    return writeFreeing([&] {
        return query("DELETE FROM install_codes WHERE seq IN "
                     "(SELECT seq FROM install_codes WHERE expires <= ? ORDER BY expires LIMIT 500)")
            .bind(now)
            .run();
    });
}

// --- e-mail counters -----------------------------------------------------------------------------------

int RelayStore::mailed(const QString& group, std::int64_t day) {
    Query q = query("SELECT sent FROM mail_counts WHERE grp = ? AND day = ?");
    return q.bind(group).bind(day).next() ? int(q.integer(0)) : 0;
}

bool RelayStore::addMailed(const QString& group, std::int64_t day, int count) {
    // A count taken back needs no room: it only undoes one that was stored.
    const bool ok =
        (count <= 0 || hasRoomFor(group.size() + 16)) && write([&] {
            // An existing count moves by `count` and stops at zero: 5 and -2 give 3, 5 and -8 give
            // 0. The second statement drops the rows of earlier days for all groups, so mailed()
            // finds nothing for a day before the latest one counted.
            return query("INSERT INTO mail_counts(grp, day, sent) VALUES(?, ?, ?) "
                         "ON CONFLICT(grp, day) DO UPDATE SET sent = max(0, sent + excluded.sent)")
                       .bind(group)
                       .bind(day)
                       .bind(count)
                       .run() &&
                   query("DELETE FROM mail_counts WHERE day < ?").bind(day).run();
        });
    if (!ok) logFailure("an e-mail count");
    return ok;
}

// --- events counted per client address -----------------------------------------------------------------

qint64 RelayStore::countEvents(const std::string& kind, const QString& key, std::int64_t since) {
    // sum() over no rows is NULL, which coalesce turns into 0. An event exactly at `since` counts.
    Query q = query("SELECT coalesce(sum(n), 0) FROM address_events WHERE kind = ? AND key = ? AND at >= ?");
    return q.bind(kind).bind(key).bind(since).next() ? q.integer(0) : 0;
}

bool RelayStore::addEvents(const std::string& kind, const QString& key, std::int64_t at, qint64 n) {
    // Each call adds a row of its own instead of raising a total, so that countEvents() can sum
    // from any moment: with 1 at time 100 and 2 at time 200, it gives 3 since 100 and 2 since 200.
    // An `n` of zero or less skips the check for room.
    const bool ok = (n <= 0 || hasRoomFor(qint64(kind.size()) + key.size() + 16)) && write([&] {
                        return query("INSERT INTO address_events(kind, key, at, n) VALUES(?, ?, ?, ?)")
                            .bind(kind)
                            .bind(key)
                            .bind(at)
                            .bind(n)
                            .run();
                    });
    if (!ok) logFailure("a count of an address");
    return ok;
}

bool RelayStore::forgetEvents(std::int64_t before) {
    // An event exactly at `before` stays, so countEvents() with that same moment as `since` gives
    // the same sum before and after the call.
    if (!query("SELECT 1 FROM address_events WHERE at < ? LIMIT 1").bind(before).next()) return true;
    return writeFreeing([&] { return query("DELETE FROM address_events WHERE at < ?").bind(before).run(); });
}

} // namespace zuvo::relay
