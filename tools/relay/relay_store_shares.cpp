// The relay store's shares: their records, the bytes they are charged, their expiry, and the queue of
// folders whose chunk files are still to delete.

#include "tools/relay/relay_store.h"

#include <algorithm>
#include <tuple>

#include <sqlite3.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace zuvo::relay {

namespace {

// Keeps each share as a row in shares plus a blob row in share_records under the same seq, and
// keeps running sums of the charges in share_usage, one per group and one under '*'. addShare
// writes all of these in one write; removeShare and purgeExpired take them back out the same way
// and put the share's folder in the removals table. Files are touched only after that write has
// succeeded: sweepRemovals deletes them in limited portions and drops a folder's queue row last,
// so work that was cut off is found again. Rows and sums must change together, or the charged
// figures drift.
QString chunksText(const std::vector<std::int64_t>& chunks) {
    QString text;
    for (const std::int64_t c : chunks) {
        if (!text.isEmpty()) text += QLatin1Char(',');
        text += QString::number(c);
    }
    return text;
}

// The inverse of chunksText: "5,7" gives {5, 7}. Skipping empty parts makes an empty text an empty
// list; without it the list would hold a single 0.
std::vector<std::int64_t> chunksFrom(const QString& text) {
    std::vector<std::int64_t> chunks;
    for (const QStringView part : QStringView(text).split(QLatin1Char(','), Qt::SkipEmptyParts))
        chunks.push_back(part.toLongLong());
    return chunks;
}

// The columns every share read takes, in this order, and the record's two blobs after them.
#define ZUVO_SHARE_COLUMNS                                                                                   \
    "s.grp, s.id, s.created, s.expires, s.chunks, s.size, s.stored, s.ready, s.opens, s.seq, s.address"

// Reads by position, so the indexes must follow ZUVO_SHARE_COLUMNS. Columns 11 and 12 exist only
// in queries that append r.meta and r.own, in that order, and withRecord must be true only for
// those.
StoredShare shareFrom(const Query& q, bool withRecord) {
    StoredShare s;
    s.group = q.text(0);
    s.id = q.text(1);
    s.created = q.integer(2);
    s.expires = q.integer(3);
    s.chunks = chunksFrom(q.text(4));
    s.size = q.integer(5);
    s.stored = q.integer(6);
    s.state = q.integer(7) ? QStringLiteral("ready") : QStringLiteral("uploading");
    s.opens = q.integer(8);
    s.seq = q.integer(9);
    s.address = q.text(10);
    if (withRecord) {
        // Latin-1 both ways, as addShare stores it; a character outside Latin-1 would not survive
        // the round trip.
        s.meta = QString::fromLatin1(q.bytes(11));
        s.own = QString::fromLatin1(q.bytes(12));
    }
    return s;
}

} // namespace

// Looks up by id alone and does not test the expiry, so an expired share is still found until it
// is purged. Without the record, meta and own stay empty.
std::optional<StoredShare> RelayStore::share(const QString& id, bool withRecord) {
    Query q = withRecord ? query("SELECT " ZUVO_SHARE_COLUMNS ", r.meta, r.own FROM shares s "
                                 "JOIN share_records r ON r.seq = s.seq WHERE s.id = ?")
                         : query("SELECT " ZUVO_SHARE_COLUMNS " FROM shares s WHERE s.id = ?");
    if (!q.bind(id).next()) return std::nullopt;
    return shareFrom(q, withRecord);
}

// Appends the meta blob to `out` by reading straight into its buffer. `seq` is used as the rowid
// in share_records. On failure `out` keeps its earlier length and content.
bool RelayStore::appendShareMeta(qint64 seq, QByteArray* out) {
    if (!m_db) return false;
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(m_db, "main", "share_records", "meta", seq, 0, &blob) != SQLITE_OK) {
        // A failed open leaves a null handle, which SQLite accepts here as a no-op.
        sqlite3_blob_close(blob);
        return false;
    }
    const int size = sqlite3_blob_bytes(blob);
    const qsizetype at = out->size();
    // With 10 bytes already in `out` and a blob of 300, it grows to 310 and the read lands at
    // offset 10.
    out->resize(at + size);
    const bool ok = sqlite3_blob_read(blob, out->data() + at, size, 0) == SQLITE_OK;
    sqlite3_blob_close(blob);
    if (!ok) out->resize(at);
    return ok;
}

// A share whose expiry equals `now` is already left out, which matches the `<=` in purgeExpired.
// seq settles the order of shares created at the same time.
std::vector<StoredShare> RelayStore::shares(const QString& group, std::int64_t now) {
    std::vector<StoredShare> list;
    Query q =
        query("SELECT " ZUVO_SHARE_COLUMNS ", r.meta, r.own FROM shares s JOIN share_records r ON r.seq = "
              "s.seq WHERE s.grp = ? AND s.expires > ? ORDER BY s.created, s.seq");
    q.bind(group).bind(now);
    while (q.next())
        list.push_back(shareFrom(q, true));
    return list;
}

int RelayStore::liveShares(const QString& group, std::int64_t now) {
    Query q = query("SELECT count(*) FROM shares WHERE grp = ? AND expires > ?");
    return q.bind(group).bind(now).next() ? int(q.integer(0)) : 0;
}

// Expired shares count here until they are purged. A sum over no rows is NULL in SQL, hence the
// coalesce.
qint64 RelayStore::recordBytes(const QString& group) {
    Query q = query("SELECT coalesce(sum(record_bytes), 0) FROM shares WHERE grp = ?");
    return q.bind(group).next() ? q.integer(0) : 0;
}

qint64 RelayStore::storedBytes(const QString& key) {
    Query q = query("SELECT bytes FROM stored_usage WHERE key = ?");
    return q.bind(key).next() ? q.integer(0) : 0;
}

// Reads the running sum under '*', which addShare raises along with the group's own, so no share
// rows are added up.
qint64 RelayStore::recordedBytes() {
    Query q = query("SELECT bytes FROM share_usage WHERE key = '*'");
    return q.next() ? q.integer(0) : 0;
}

qint64 RelayStore::recordedBytes(const QString& group) {
    Query q = query("SELECT bytes FROM share_usage WHERE key = ?");
    return q.bind(group).next() ? q.integer(0) : 0;
}

// What is on record less what has expired and waits for the purge (few: the purge runs every minute).
qint64 RelayStore::chargedBytes(std::int64_t now) {
    // Only the expired rows are summed: with 1000 on record and 300 of it expired at `now`, the
    // result is 700.
    Query q = query("SELECT coalesce(sum(charge), 0) FROM shares WHERE expires <= ?");
    return recordedBytes() - (q.bind(now).next() ? q.integer(0) : 0);
}

qint64 RelayStore::chargedBytes(const QString& group, std::int64_t now) {
    Query q = query("SELECT coalesce(sum(charge), 0) FROM shares WHERE grp = ? AND expires <= ?");
    return recordedBytes(group) - (q.bind(group).bind(now).next() ? q.integer(0) : 0);
}

// False means either that the id exists already (`taken` is true, nothing is logged) or that there
// was no room or a statement failed (`taken` is false). On success share.seq holds the new row's
// key.
bool RelayStore::addShare(StoredShare& share, bool* taken) {
    *taken = false;
    // Worked out once and stored in the row, so that a removal subtracts exactly what was added
    // here, even after addStoredBytes has changed the stored size.
    const qint64 charge = share.charge();
    const bool ok = hasRoomFor(share.recordBytes()) && write([&] {
                        // The check ignores the group: an id is unique across all groups.
                        if (query("SELECT 1 FROM shares WHERE id = ?").bind(share.id).next()) {
                            *taken = true;
                            return false;
                        }
                        if (!query("INSERT INTO shares(id, grp, created, expires, size, stored, chunks, "
                                   "charge, record_bytes, "
                                   "address) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                                 .bind(share.id)
                                 .bind(share.group)
                                 .bind(share.created)
                                 .bind(share.expires)
                                 .bind(share.size)
                                 .bind(share.stored)
                                 .bind(chunksText(share.chunks))
                                 .bind(charge)
                                 .bind(share.own.size() + share.meta.size())
                                 .bind(share.address)
                                 .run())
                            return false;
                        // Must be read before the next insert, which would replace the last rowid.
                        share.seq = sqlite3_last_insert_rowid(m_db);
                        if (!query("INSERT INTO share_records(seq, own, meta) VALUES(?, ?, ?)")
                                 .bind(share.seq)
                                 .bind(share.own.toLatin1())
                                 .bind(share.meta.toLatin1())
                                 .run())
                            return false;
                        // A charge of 500 for a group at 1200 makes it 1700 and raises '*' by 500
                        // too. The first share of a group creates its row.
                        for (const QString& key : {share.group, QStringLiteral("*")})
                            if (!query("INSERT INTO share_usage(key, bytes) VALUES(?, ?) "
                                       "ON CONFLICT(key) DO UPDATE SET bytes = bytes + excluded.bytes")
                                     .bind(key)
                                     .bind(charge)
                                     .run())
                                return false;
                        return true;
                    });
    if (!ok && !*taken) logFailure("a share");
    return ok;
}

// Changes the stored size but not the charge. An id that matches no row counts as a failure,
// through the check on the number of changed rows.
bool RelayStore::addStoredBytes(const QString& id, qint64 delta) {
    const bool ok = write([&] {
        return query("UPDATE shares SET stored = stored + ? WHERE id = ?").bind(delta).bind(id).run() &&
               sqlite3_changes(m_db) == 1;
    });
    if (!ok) logFailure("a share's size");
    return ok;
}

bool RelayStore::markReady(const QString& id) {
    const bool ok = write([&] {
        return query("UPDATE shares SET ready = 1 WHERE id = ?").bind(id).run() && sqlite3_changes(m_db) == 1;
    });
    if (!ok) logFailure("a share's completion");
    return ok;
}

// An id whose share is gone updates nothing and is no failure, unlike in addStoredBytes.
bool RelayStore::addOpens(const std::map<QString, qint64>& opens) {
    return write([&] {
        for (const auto& [id, n] : opens)
            if (!query("UPDATE shares SET opens = opens + ? WHERE id = ?").bind(n).bind(id).run())
                return false;
        return true;
    });
}

// True with `removed` false means the group has no such share.
bool RelayStore::removeShare(const QString& group, const QString& id, bool* removed) {
    *removed = false;
    const bool ok = writeFreeing([&] {
        qint64 charge = 0;
        {
            Query q = query("SELECT charge FROM shares WHERE grp = ? AND id = ?");
            // No row and a failed read both end up here; ok() tells them apart.
            if (!q.bind(group).bind(id).next()) return q.ok();
            charge = q.integer(0);
        }
        *removed = true;
        return deleteShareRow(id) &&
               query("UPDATE share_usage SET bytes = bytes - ? WHERE key IN (?, '*')")
                   .bind(charge)
                   .bind(group)
                   .run() &&
               queueRemoval(group + QLatin1Char('/') + id);
    });
    if (!ok) {
        *removed = false;
        // `removed` was set before the deletes ran, so a failure among them has to take it back.
        logFailure("a share's removal");
    } else if (*removed) {
        sweepRemovals(256);
        scheduleSweep();
    }
    return ok;
}

// Takes at most `limit` shares, the earliest expiry first, and returns how many went, or -1 on
// failure. A result equal to `limit` may mean that more are waiting.
int RelayStore::purgeExpired(std::int64_t now, int limit) {
    int removed = 0;
    const bool ok = writeFreeing([&] {
        std::vector<std::tuple<QString, QString, qint64>> expired;
        {
            Query q = query("SELECT grp, id, charge FROM shares WHERE expires <= ? ORDER BY expires LIMIT ?");
            q.bind(now).bind(limit);
            // The rows are gathered first, so that the table is not changed while it is being
            // read.
            while (q.next())
                expired.emplace_back(q.text(0), q.text(1), q.integer(2));
            if (!q.ok()) return false;
        }
        for (const auto& [group, id, charge] : expired)
            if (!deleteShareRow(id) ||
                !query("UPDATE share_usage SET bytes = bytes - ? WHERE key IN (?, '*')")
                     .bind(charge)
                     .bind(group)
                     .run() ||
                !queueRemoval(group + QLatin1Char('/') + id))
                return false;
        removed = int(expired.size());
        return true;
    });
    if (!ok) {
        logFailure("the removal of expired shares");
        return -1;
    }
    if (removed > 0) {
        sweepRemovals(256);
        scheduleSweep();
    }
    return removed;
}

bool RelayStore::deleteShareRow(const QString& id) {
    // The record goes first: its seq is found through the shares row, and with that row gone the
    // subquery would match nothing and leave the blobs behind.
    return query("DELETE FROM share_records WHERE seq = (SELECT seq FROM shares WHERE id = ?)")
               .bind(id)
               .run() &&
           query("DELETE FROM shares WHERE id = ?").bind(id).run();
}

QString RelayStore::shareFolder(const QString& group, const QString& id) const {
    return m_shareRoot + QLatin1Char('/') + group + QLatin1Char('/') + id;
}

// `relative` is "group/id" below m_shareRoot. A path already queued counts as success.
bool RelayStore::queueRemoval(const QString& relative) {
    return query("INSERT OR IGNORE INTO removals(path) VALUES(?)").bind(relative).run();
}

void RelayStore::scheduleSweep() {
    if (m_db && !m_readOnly && !m_sweep.isActive()) m_sweep.start(0);
}

// Deletes only a folder that is queued; for any other path it returns true and touches nothing.
// Unlike sweepRemovals it has no limit on files.
bool RelayStore::reclaimFolder(const QString& relative) {
    if (!query("SELECT 1 FROM removals WHERE path = ?").bind(relative).next()) return true;
    QDir(QDir(m_shareRoot).filePath(relative)).removeRecursively();
    return writeFreeing([&] { return query("DELETE FROM removals WHERE path = ?").bind(relative).run(); });
}

// Deletes at most `files` files across up to 16 queued folders. False means that work may be left
// for another call.
bool RelayStore::sweepRemovals(int files) {
    if (!m_db || m_readOnly) return true;
    std::vector<QString> queued;
    {
        Query q = query("SELECT path FROM removals LIMIT 16");
        while (q.next())
            queued.push_back(q.text(0));
    }
    for (const QString& relative : queued) {
        const QString path = QDir(m_shareRoot).filePath(relative);
        // Files first, then the folders they leave empty, deepest first.
        QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (files > 0 && it.hasNext()) {
            QFile::remove(it.next());
            --files;
        }
        // With 256 allowed and exactly 256 files in the folder, the count reaches 0 and the queue
        // row stays; the next call finds no files, removes the folders and then the row.
        if (files <= 0) return false;
        QDirIterator dirs(path, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        QStringList folders;
        while (dirs.hasNext())
            folders << dirs.next();
        // A folder's path is longer than its parent's, so sorting by length puts children first;
        // rmdir removes only empty folders.
        std::sort(folders.begin(), folders.end(),
                  [](const QString& a, const QString& b) { return a.size() > b.size(); });
        for (const QString& folder : folders)
            QDir().rmdir(folder);
        QDir().rmdir(path);
        // The group's folder goes with its last share.
        if (relative.contains(QLatin1Char('/'))) QDir().rmdir(QFileInfo(path).absolutePath());
        // The row stays queued when this write fails, and true ends the round instead of reporting
        // more work.
        if (!writeFreeing([&] { return query("DELETE FROM removals WHERE path = ?").bind(relative).run(); }))
            return true;
    }
    // A full batch of 16 may have left rows unread; fewer means the queue was read to its end.
    return queued.size() < 16;
}

} // namespace zuvo::relay
