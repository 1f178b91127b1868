// The relay store's checkpoints: copying the write-ahead log into the database file on a thread of
// its own, and cutting the log back when it has grown long.

#include "tools/relay/relay_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <QFile>

namespace zuvo::relay {

void RelayStore::startCheckpoints(const QString& path) {
    // A log a kill left long is folded in and cut back to nothing now, while nothing else uses it.
    sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    // (No journal_size_limit: cutting a long log back when it starts over would happen in a commit, on
    // the loop, and was measured to stall it for tens of milliseconds; the checkpointing thread cuts it
    // instead, in a pause of the changes.) A passive checkpoint never takes the writer's lock, so a
    // change never finds the database busy; while the log is being cut it waits for it.
    exec("PRAGMA wal_autocheckpoint=0");
    sqlite3_busy_timeout(m_db, 2000);
    // A checkpoint needs the database file to grow by what the log holds, so the log is folded in
    // before it holds a quarter of the disk's margin (about 16 MiB at most); a log file past twice
    // that (a long run while a reader held it, a large deletion) is cut back.
    qint64 pageSize = 16384;
    {
        Query q = query("PRAGMA page_size");
        if (q.next() && q.integer(0) > 0) pageSize = q.integer(0);
    }
    m_checkpointPages = int(std::clamp<qint64>(m_margin / 4 / pageSize, 8, 1000));
    m_walLimit = 2 * m_checkpointPages * pageSize;
    sqlite3_wal_hook(m_db, &RelayStore::onWalCommit, this);
    m_checkpointer = std::thread([this, name = QFile::encodeName(path)] { checkpoints(name); });
}

int RelayStore::onWalCommit(void* store, sqlite3*, const char*, int pages) {
    auto* self = static_cast<RelayStore*>(store);
    self->m_lastCommit = std::chrono::steady_clock::now().time_since_epoch().count();
    if (pages < self->m_checkpointPages) return SQLITE_OK;
    {
        std::lock_guard lock(self->m_checkpointMutex);
        self->m_checkpointWanted = true;
    }
    self->m_checkpointWake.notify_one();
    return SQLITE_OK;
}

void RelayStore::checkpoints(QByteArray path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) ==
        SQLITE_OK)
        sqlite3_exec(db, m_options.syncFull ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL",
                     nullptr, nullptr, nullptr);
    const QByteArray wal = path + "-wal";
    bool cut = false; // a cut that found the log in use, tried again a little later
    for (;;) {
        std::unique_lock lock(m_checkpointMutex);
        const auto woken = [this] { return m_checkpointWanted || m_checkpointStop; };
        if (cut)
            m_checkpointWake.wait_for(lock, std::chrono::seconds(1), woken);
        else
            m_checkpointWake.wait(lock, woken);
        if (m_checkpointStop) break;
        m_checkpointWanted = false;
        lock.unlock();
        // Passive: copies what no reader still needs, never waits for the writer.
        int logged = 0, copied = 0;
        const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied);
        struct stat file = {};
        cut = rc == SQLITE_OK && ::stat(wal.constData(), &file) == 0 && file.st_size > m_walLimit;
        // Cutting the log holds the writer's lock while it copies what came since and flushes the
        // database file, so it waits for everything to be in the database and for a pause in the
        // changes (a tenth of a second without a commit), and gives up at once (to try again a little
        // later) while a change is being made.
        const auto sinceCommit =
            std::chrono::steady_clock::now() -
            std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(m_lastCommit));
        if (cut && logged == copied && sinceCommit > std::chrono::milliseconds(100) &&
            sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK)
            cut = false;
    }
    sqlite3_close_v2(db);
}

} // namespace zuvo::relay
