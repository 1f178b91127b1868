// The relay store's checkpoints: copying the write-ahead log into the database file on a thread of
// its own, and starting the log over before it grows past its limit, also while commits come back to
// back.
//
// SQLite writes a log from its beginning again only when a commit finds every frame of it copied into
// the database and no reader still in it. A checkpoint beside a stream of commits never gets there by
// itself (each commit adds frames while it copies), so the log would grow without end. Here the
// checkpointer first copies without any lock (passive), then takes the writer's lock for the few frames
// that came meanwhile (restart): the next commit starts the log over. A commit waits on that lock only
// for those few frames and the flush. Should the log still reach three quarters of its limit (a slow
// disk against fast commits), the next change waits until the checkpointer has started it over.

#include "tools/relay/relay_store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

namespace zuvo::relay {

using namespace std::chrono_literals;

namespace {

// How long the checkpointer waits for the writer's lock and for readers to leave the log before it
// gives up and tries again.
constexpr int kRestartWaitMs = 200;
// How long a change waits for the log to start over before it goes on regardless.
constexpr auto kHoldLimit = std::chrono::seconds(5);

} // namespace

void RelayStore::startCheckpoints(const QString& path) {
    // A log a kill left long is folded in and cut back to nothing now, while nothing else uses it.
    sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    // (No journal_size_limit: cutting the log back when it starts over would happen in a commit, on
    // the loop, and was measured to stall it for tens of milliseconds.) The loop's connection never
    // checkpoints; while the checkpointer holds the writer's lock, a change waits for it.
    exec("PRAGMA wal_autocheckpoint=0");
    // SQLite's own busy timeout sleeps ever longer (up to 100 ms at a time); the checkpointer holds the
    // lock for a few milliseconds, so a change looks again every quarter millisecond, for 2 s at most.
    sqlite3_busy_handler(
        m_db,
        [](void*, int tries) {
            if (tries >= 8000) return 0;
            ::usleep(250);
            return 1;
        },
        nullptr);
    // A checkpoint needs the database file to grow by what the log holds, so the log is folded in
    // when it holds a quarter of the disk's margin (16 MiB at most), and never grows past twice that.
    qint64 pageSize = 16384;
    {
        Query q = query("PRAGMA page_size");
        if (q.next() && q.integer(0) > 0) pageSize = q.integer(0);
    }
    m_checkpointPages = int(std::clamp<qint64>(m_margin / 4 / pageSize, 8, 1000));
    m_holdPages = m_checkpointPages * 3 / 2;
    // A frame is a page and its 24-byte header; the log's own header is 32 bytes.
    m_walLimit = 2 * m_checkpointPages * (pageSize + 24) + 32;
    sqlite3_wal_hook(m_db, &RelayStore::onWalCommit, this);
    m_checkpointer = std::thread([this, name = QFile::encodeName(path)] { checkpoints(name); });
}

int RelayStore::onWalCommit(void* store, sqlite3*, const char*, int pages) {
    auto* self = static_cast<RelayStore*>(store);
    self->m_walPages = pages;
    if (pages < self->m_checkpointPages) return SQLITE_OK;
    {
        std::lock_guard lock(self->m_checkpointMutex);
        self->m_checkpointWanted = true;
    }
    self->m_checkpointWake.notify_one();
    return SQLITE_OK;
}

void RelayStore::holdForCheckpoint() {
    if (!m_checkpointer.joinable() || m_walPages < m_holdPages) return;
    std::unique_lock lock(m_checkpointMutex);
    m_checkpointWanted = true;
    m_checkpointWake.notify_one();
    // A checkpoint that cannot write (a full disk, an I/O error) holds nothing up: the change goes on.
    m_checkpointDone.wait_for(lock, kHoldLimit,
                              [this] { return m_walPages < m_holdPages || m_checkpointStuck; });
}

void RelayStore::checkpoints(QByteArray path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) ==
        SQLITE_OK) {
        sqlite3_exec(db, m_options.syncFull ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL",
                     nullptr, nullptr, nullptr);
        sqlite3_busy_timeout(db, kRestartWaitMs);
    }
    const QByteArray wal = path + "-wal";
    bool again = false; // a restart that found the log in use, tried again a little later
    for (;;) {
        std::unique_lock lock(m_checkpointMutex);
        const auto woken = [this] { return m_checkpointWanted || m_checkpointStop; };
        if (again)
            m_checkpointWake.wait_for(lock, m_checkpointStuck ? 1000ms : 10ms, woken);
        else
            m_checkpointWake.wait(lock, woken);
        if (m_checkpointStop) break;
        m_checkpointWanted = false;
        lock.unlock();
        // Passive: copies what no reader still needs, never waits for the writer.
        int logged = 0;
        if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, nullptr) != SQLITE_OK)
            logged = m_walPages;
        // Started over meanwhile (a commit found it all copied): nothing more to do.
        again = logged >= m_checkpointPages;
        if (!again) {
            lock.lock();
            m_checkpointStuck = false;
            continue;
        }
        // The writer's lock for what came since, then the log starts over at the next commit. A log
        // file that a large change took past its limit is cut back to nothing instead.
        struct stat file = {};
        const bool cut = ::stat(wal.constData(), &file) == 0 && file.st_size > m_walLimit;
        const int rc = sqlite3_wal_checkpoint_v2(
            db, nullptr, cut ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
        // Busy: the log was in use, tried again soon. Any other failure: tried again every second, and
        // no change waits for it meanwhile.
        if ((rc & 0xff) == SQLITE_BUSY) continue;
        again = rc != SQLITE_OK;
        lock.lock();
        if (rc == SQLITE_OK) m_walPages = 0;
        m_checkpointStuck = rc != SQLITE_OK;
        lock.unlock();
        m_checkpointDone.notify_all();
    }
    sqlite3_close_v2(db);
}

} // namespace zuvo::relay
