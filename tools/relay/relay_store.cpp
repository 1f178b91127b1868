// The relay store's own set-up: its schema, prepared statements, opening a data folder (the lock, the
// checks at start, the schema's upgrades, serving read-only), transactions and whole-file writes. The
// topics' reads and changes are in relay_store_<topic>.cpp.

#include "tools/relay/relay_store.h"

#include <cerrno>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QUrl>

namespace zuvo::relay {

Q_DECLARE_LOGGING_CATEGORY(lcRelay)

namespace {

// Run at every start: every statement must be harmless on a database that has it already.
constexpr const char* kSchema[] = {
    // Groups: the token binding and the tombstone; the roster last, so that reading the rest of a row
    // never reads the blob.
    "CREATE TABLE IF NOT EXISTS groups(id TEXT PRIMARY KEY, token_hash TEXT NOT NULL, "
    "deleted INTEGER NOT NULL DEFAULT 0, roster_ver INTEGER, roster_blob TEXT)",
    // Every device a group has let in (push_token is no longer used: tokens have a table of their own).
    "CREATE TABLE IF NOT EXISTS group_devices(grp TEXT NOT NULL, device TEXT NOT NULL, push_token TEXT, "
    "PRIMARY KEY(grp, device)) WITHOUT ROWID",
    // The push token of each device that registered one, and the client address that registered it.
    // The key's index lists a group's devices without reading a token.
    "CREATE TABLE IF NOT EXISTS push_tokens(grp TEXT NOT NULL, device TEXT NOT NULL, token TEXT NOT NULL, "
    "address TEXT NOT NULL DEFAULT '', PRIMARY KEY(grp, device))",
    // Share records; seq orders shares created in the same millisecond. The charge is what the share
    // counts toward the limits (announced size and record), record_bytes its blobs' length.
    "CREATE TABLE IF NOT EXISTS shares(seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, grp TEXT NOT NULL, "
    "created INTEGER NOT NULL, expires INTEGER NOT NULL, size INTEGER NOT NULL, "
    "stored INTEGER NOT NULL DEFAULT 0, chunks TEXT NOT NULL, ready INTEGER NOT NULL DEFAULT 0, "
    "opens INTEGER NOT NULL DEFAULT 0, charge INTEGER NOT NULL, record_bytes INTEGER NOT NULL, "
    "address TEXT NOT NULL DEFAULT '')",
    // A share's sealed manifest and owner blob, by the share's seq: written once, never updated, so that
    // counting an open or a chunk rewrites a small row and not a manifest of megabytes.
    "CREATE TABLE IF NOT EXISTS share_records(seq INTEGER PRIMARY KEY, own TEXT NOT NULL, meta TEXT NOT "
    "NULL)",
    "CREATE INDEX IF NOT EXISTS shares_by_group ON shares(grp, expires)",
    "CREATE INDEX IF NOT EXISTS shares_by_expiry ON shares(expires)",
    // The charges of the shares on record, per group and relay-wide (key "*"), kept with every change so
    // that no request adds them up.
    "CREATE TABLE IF NOT EXISTS share_usage(key TEXT PRIMARY KEY, bytes INTEGER NOT NULL) WITHOUT ROWID",
    // The bytes stored (records and chunks as they arrive), per client address that made the share and
    // relay-wide (key "*"), kept by the triggers below whatever change adds, grows or removes a share.
    "CREATE TABLE IF NOT EXISTS stored_usage(key TEXT PRIMARY KEY, bytes INTEGER NOT NULL) WITHOUT ROWID",
    "CREATE TRIGGER IF NOT EXISTS stored_on_insert AFTER INSERT ON shares BEGIN "
    "INSERT OR IGNORE INTO stored_usage(key, bytes) VALUES(NEW.address, 0), ('*', 0); "
    "UPDATE stored_usage SET bytes = bytes + NEW.stored + NEW.record_bytes "
    "WHERE key IN (NEW.address, '*'); END",
    "CREATE TRIGGER IF NOT EXISTS stored_on_update AFTER UPDATE OF stored ON shares BEGIN "
    "UPDATE stored_usage SET bytes = bytes + NEW.stored - OLD.stored WHERE key IN (NEW.address, '*'); END",
    "CREATE TRIGGER IF NOT EXISTS stored_on_delete AFTER DELETE ON shares BEGIN "
    "UPDATE stored_usage SET bytes = bytes - OLD.stored - OLD.record_bytes "
    "WHERE key IN (OLD.address, '*'); END",
    // The same for the /56 and /48 of an IPv6 address ("gggg:gggg:gggg:gggg::/64", relay_address.h).
    "CREATE TRIGGER IF NOT EXISTS stored_wide_on_insert AFTER INSERT ON shares WHEN length(NEW.address) = 24 "
    "AND NEW.address LIKE '%::/64' BEGIN "
    "INSERT OR IGNORE INTO stored_usage(key, bytes) VALUES(substr(NEW.address, 1, 17) || '00::/56', 0), "
    "(substr(NEW.address, 1, 15) || ':/48', 0); "
    "UPDATE stored_usage SET bytes = bytes + NEW.stored + NEW.record_bytes "
    "WHERE key IN (substr(NEW.address, 1, 17) || '00::/56', substr(NEW.address, 1, 15) || ':/48'); END",
    "CREATE TRIGGER IF NOT EXISTS stored_wide_on_update AFTER UPDATE OF stored ON shares "
    "WHEN length(NEW.address) = 24 AND NEW.address LIKE '%::/64' BEGIN "
    "UPDATE stored_usage SET bytes = bytes + NEW.stored - OLD.stored "
    "WHERE key IN (substr(NEW.address, 1, 17) || '00::/56', substr(NEW.address, 1, 15) || ':/48'); END",
    "CREATE TRIGGER IF NOT EXISTS stored_wide_on_delete AFTER DELETE ON shares "
    "WHEN length(OLD.address) = 24 AND OLD.address LIKE '%::/64' BEGIN "
    "UPDATE stored_usage SET bytes = bytes - OLD.stored - OLD.record_bytes "
    "WHERE key IN (substr(OLD.address, 1, 17) || '00::/56', substr(OLD.address, 1, 15) || ':/48'); END",
    // A push token's bytes are charged to the address that registered it, with its shares' bytes (not
    // relay-wide: that is the share store's total).
    "CREATE TRIGGER IF NOT EXISTS push_on_insert AFTER INSERT ON push_tokens BEGIN "
    "INSERT OR IGNORE INTO stored_usage(key, bytes) VALUES(NEW.address, 0); "
    "UPDATE stored_usage SET bytes = bytes + length(CAST(NEW.token AS BLOB)) WHERE key = NEW.address; END",
    "CREATE TRIGGER IF NOT EXISTS push_on_delete AFTER DELETE ON push_tokens BEGIN "
    "UPDATE stored_usage SET bytes = bytes - length(CAST(OLD.token AS BLOB)) WHERE key = OLD.address; END",
    // Folders (relative to the share root) whose records are gone and whose files are still to delete.
    "CREATE TABLE IF NOT EXISTS removals(path TEXT PRIMARY KEY) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS install_codes(seq INTEGER PRIMARY KEY, code TEXT NOT NULL UNIQUE, "
    "grp TEXT NOT NULL, url TEXT NOT NULL, expires INTEGER NOT NULL, address TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX IF NOT EXISTS install_codes_by_address ON install_codes(address, expires)",
    "CREATE INDEX IF NOT EXISTS install_codes_by_group ON install_codes(grp, expires)",
    "CREATE INDEX IF NOT EXISTS install_codes_by_expiry ON install_codes(expires)",
    "CREATE TABLE IF NOT EXISTS mail_counts(grp TEXT NOT NULL, day INTEGER NOT NULL, sent INTEGER NOT NULL, "
    "PRIMARY KEY(grp, day)) WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS mail_counts_by_day ON mail_counts(day)",
    // Events counted per client address over time (groups created, e-mail recipients), so that a restart
    // hands nobody a fresh allowance.
    "CREATE TABLE IF NOT EXISTS address_events(kind TEXT NOT NULL, key TEXT NOT NULL, at INTEGER NOT NULL, "
    "n INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS address_events_by_key ON address_events(kind, key, at)",
    "CREATE INDEX IF NOT EXISTS address_events_by_time ON address_events(at)",
    // The store's own note of whether the relay using it stopped cleanly, beside relay.state's, and which
    // file it was written in (so that a copy of the database is not taken for the store itself).
    "CREATE TABLE IF NOT EXISTS store_note(id INTEGER PRIMARY KEY CHECK(id = 1), clean INTEGER NOT NULL, "
    "file TEXT NOT NULL)",
};

// The schema's version in PRAGMA user_version: 0 for a database that has just been made.
constexpr int kSchemaVersion = 2;

// From version 1: push tokens move from group_devices into their own table (charged to nobody: the
// address that registered them is not known).
constexpr const char* kTokensToTheirTable[] = {
    "INSERT OR IGNORE INTO push_tokens(grp, device, token) SELECT grp, device, push_token FROM group_devices "
    "WHERE push_token IS NOT NULL",
    "UPDATE group_devices SET push_token = NULL WHERE push_token IS NOT NULL",
};

bool syncPath(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

} // namespace

// --- Query ---------------------------------------------------------------------------------------------

Query::Query(RelayStore& store, sqlite3_stmt* statement) : m_store(&store), m_statement(statement) {
    m_ok = statement != nullptr;
}

Query::Query(Query&& other) noexcept
    : m_store(other.m_store), m_statement(std::exchange(other.m_statement, nullptr)), m_next(other.m_next),
      m_ok(other.m_ok), m_kept(std::move(other.m_kept)) {}

Query::~Query() {
    if (!m_statement) return;
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
}

Query& Query::bindInteger(qint64 value) {
    if (m_statement) m_ok = sqlite3_bind_int64(m_statement, m_next++, value) == SQLITE_OK && m_ok;
    return *this;
}

Query& Query::bind(const QString& text) {
    return bind(text.toUtf8());
}

Query& Query::bind(const std::string& text) {
    return bind(QByteArray::fromStdString(text));
}

Query& Query::bind(const QByteArray& text) {
    if (!m_statement) return *this;
    m_kept.push_back(text);
    m_ok = sqlite3_bind_text64(m_statement, m_next++, m_kept.back().constData(), quint64(text.size()),
                               SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK &&
           m_ok;
    return *this;
}

Query& Query::bind(std::nullopt_t) {
    if (m_statement) m_ok = sqlite3_bind_null(m_statement, m_next++) == SQLITE_OK && m_ok;
    return *this;
}

bool Query::next() {
    if (!m_statement || !m_ok) return false;
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW) return true;
    m_ok = rc == SQLITE_DONE;
    // Kept now: resetting another statement later would put "not an error" in its place.
    if (!m_ok) m_store->m_failure = m_store->lastError();
    return false;
}

bool Query::run() {
    while (next()) {
    }
    return m_ok;
}

bool Query::isNull(int column) const {
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

qint64 Query::integer(int column) const {
    return sqlite3_column_int64(m_statement, column);
}

QByteArray Query::bytes(int column) const {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(m_statement, column));
    return QByteArray(data, sqlite3_column_bytes(m_statement, column));
}

QString Query::text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
    return QString::fromUtf8(data, sqlite3_column_bytes(m_statement, column));
}

std::string Query::stdText(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
    return std::string(data ? data : "", std::size_t(sqlite3_column_bytes(m_statement, column)));
}

// --- opening -------------------------------------------------------------------------------------------

namespace {

// The folder's note that it holds a store: its first line names it, the second says whether the relay
// using it stopped cleanly ("stopped") or is running or was killed ("running").
const QString kStateFile = QStringLiteral("relay.state");
const QString kLockFile = QStringLiteral("relay.lock");
constexpr const char* kStateHeader = "zuvo-relay store";

// A database under this size is checked whole at start (integrity_check); a larger one page by page
// (quick_check), which is linear in its size.
constexpr qint64 kWholeCheckBelow = qint64(32) << 20;

std::optional<QByteArray> readState(const QString& dir) {
    QFile in(QDir(dir).filePath(kStateFile));
    if (!in.open(QIODevice::ReadOnly)) return std::nullopt;
    const QList<QByteArray> lines = in.read(4096).split('\n');
    return lines.size() >= 2 && lines[0] == kStateHeader ? lines[1] : QByteArray();
}

// Writes a file whole through a temporary one renamed over it; `sync` also flushes it and its folder.
bool writeWhole(const QString& path, QByteArrayView bytes, bool sync) {
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temp = target + ".part";
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    for (qsizetype done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, std::size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        done += n > 0 ? n : 0;
    }
    ok = ok && (!sync || ::fsync(fd) == 0);
    ok = ::close(fd) == 0 && ok;
    // Only a whole file takes the name: a failed write leaves the earlier one (or none).
    ok = ok && ::rename(temp.constData(), target.constData()) == 0;
    if (!ok) {
        ::unlink(temp.constData());
        return false;
    }
    if (sync) syncPath(QFileInfo(path).absolutePath());
    return true;
}

} // namespace

RelayStore::RelayStore(const QString& dataDir, Options options) : m_options(options), m_dataDir(dataDir) {
    QObject::connect(&m_reserveTimer, &QTimer::timeout, [this] { makeReserve(); });
    m_sweep.setSingleShot(true);
    QObject::connect(&m_sweep, &QTimer::timeout, [this] {
        // A few files per turn; the rest after other events had their turn.
        if (!sweepRemovals(256)) scheduleSweep();
    });
    QString path;
    if (dataDir.isEmpty()) {
        m_temp = std::make_unique<QTemporaryDir>(
            QDir::temp().filePath(QStringLiteral("zuvo-relay-shares-XXXXXX")));
        if (!m_temp->isValid()) {
            m_error = QStringLiteral("cannot create a temporary folder for shares");
            return;
        }
        m_shareRoot = m_temp->path();
        path = QStringLiteral(":memory:");
    } else {
        m_shareRoot = QDir(dataDir).filePath(QStringLiteral("shares"));
        path = QDir(dataDir).filePath(QStringLiteral("relay.db"));
        if (!lockFolder() || !checkFolder(path)) return;
        // A folder that cannot be made (read-only data) is served as far as it exists.
        QDir().mkpath(m_shareRoot);
        struct statvfs disk = {};
        const qint64 size = ::statvfs(QFile::encodeName(dataDir).constData(), &disk) == 0
                                ? qint64(disk.f_blocks) * disk.f_frsize
                                : 0;
        m_margin = m_options.diskMargin > 0 ? m_options.diskMargin
                                            : std::clamp(size / 100, qint64(1) << 20, qint64(64) << 20);
        // A reserve left by the last run is the store's to give back if the start finds no room.
        m_reserveHeld = QFileInfo::exists(reservePath());
        // A disk something else filled: the reserve makes room for the start's own writes.
        giveBackReserve(m_margin / 2);
    }
    bool opened = open(path, &m_error);
    if (!opened && !m_damaged && giveBackReserve(m_margin)) {
        closeDatabase();
        m_error.clear();
        opened = open(path, &m_error);
    }
    if (!opened) {
        closeDatabase();
        if (m_damaged && m_options.newStore) {
            // Started empty on purpose: the damaged files go aside and a new store takes their place.
            moveAside(path);
            m_damaged = false;
            m_error.clear();
            if (!open(path, &m_error)) {
                closeDatabase();
                return;
            }
        } else {
            if (dataDir.isEmpty() || m_damaged || !openReadOnly(path)) return;
            qCWarning(lcRelay, "%s: serving the stored state read-only, every change fails",
                      qPrintable(m_error));
            m_readOnlyReason = m_error;
            m_error.clear();
        }
    }
    makeReserve();
    scheduleSweep();
}

RelayStore::~RelayStore() {
    if (m_checkpointer.joinable()) {
        {
            std::lock_guard lock(m_checkpointMutex);
            m_checkpointStop = true;
        }
        m_checkpointWake.notify_one();
        m_checkpointer.join();
    }
    if (m_db && !m_readOnly && !m_dataDir.isEmpty()) {
        // A clean close folds the write-ahead log into the database file and deletes it. Where the
        // folder or the database cannot note the clean stop, the log stays, so that its absence is never
        // taken for a loss at the next start.
        const bool noted = writeFreeing([this] { return exec("UPDATE store_note SET clean = 1"); });
        if (!noted || !writeWhole(QDir(m_dataDir).filePath(kStateFile),
                                  QByteArray(kStateHeader) + "\nstopped\n", m_options.syncFull)) {
            int keep = 1;
            sqlite3_file_control(m_db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
        }
    }
    closeDatabase();
    if (m_lockFd >= 0) ::close(m_lockFd);
}

void RelayStore::closeDatabase() {
    // Statements are kept per database: a later open prepares its own.
    for (const auto& [sql, statement] : m_statements)
        sqlite3_finalize(statement);
    m_statements.clear();
    if (m_db) sqlite3_close_v2(m_db);
    m_db = nullptr;
}

bool RelayStore::lockFolder() {
    const QString file = QDir(m_dataDir).filePath(kLockFile);
    const QByteArray name = QFile::encodeName(file);
    int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A read-only folder: its lock file as it is (a relay there cannot change anything either).
    if (fd < 0) fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            ::close(fd);
            return true;
        }
        char pid[32] = {};
        [[maybe_unused]] const ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
        ::close(fd);
        m_error = QStringLiteral("another zuvo-relay uses %1 (pid %2)")
                      .arg(m_dataDir, QString::fromLatin1(pid).trimmed());
        return false;
    }
    m_lockFd = fd;
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t n = ::pwrite(fd, pid.constData(), std::size_t(pid.size()), 0);
    }
    return true;
}

namespace {

// Which file `path` is: its inode and birth time (a copy put in its place is another file; a number
// reused by a new file has another birth time).
QString fileIdentity(const QString& path) {
    struct statx file = {};
    if (::statx(AT_FDCWD, QFile::encodeName(path).constData(), 0, STATX_INO | STATX_BTIME, &file) != 0)
        return {};
    QString identity = QString::number(file.stx_ino);
    if (file.stx_mask & STATX_BTIME)
        identity += QStringLiteral(":%1.%2").arg(file.stx_btime.tv_sec).arg(file.stx_btime.tv_nsec);
    return identity;
}

} // namespace

bool RelayStore::stoppedUncleanly(const QString& path) const {
    // Read as it is: without its log nothing else is there to read.
    const QByteArray uri = QUrl::fromLocalFile(path).toEncoded() + "?mode=ro&immutable=1";
    sqlite3* db = nullptr;
    sqlite3_stmt* note = nullptr;
    bool unclean = false;
    if (sqlite3_open_v2(uri.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT clean, file FROM store_note WHERE id = 1", -1, &note, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(note) == SQLITE_ROW) {
        const QString file = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(note, 1)));
        unclean = sqlite3_column_int(note, 0) == 0 && file == fileIdentity(path);
    }
    sqlite3_finalize(note);
    sqlite3_close_v2(db);
    return unclean;
}

QString RelayStore::refusal(const QString& what) const {
    return QStringLiteral("%1: restore relay.db together with its relay.db-wal from a backup, or start with "
                          "--new-store to begin with an empty store (what is left is moved aside)")
        .arg(what);
}

bool RelayStore::checkFolder(const QString& path) {
    const QDir dir(m_dataDir);
    const QFileInfo db(path);
    const QString wal = path + QStringLiteral("-wal");
    const std::optional<QByteArray> state = readState(m_dataDir);
    if (db.exists() && db.size() > 0) {
        if (QFileInfo::exists(wal)) return true;
        // The database's own note tells the same where the folder's was removed with the log.
        if (state != QByteArray("running") && !stoppedUncleanly(path)) return true;
        if (m_options.newStore) {
            moveAside(path);
            return true;
        }
        m_error = refusal(QStringLiteral("%1 is missing after a relay that did not stop cleanly, so the last "
                                         "changes are lost (for a copy of relay.db made with \"sqlite3 "
                                         "relay.db .backup\", delete %2 and start again)")
                              .arg(wal, dir.filePath(kStateFile)));
        return false;
    }
    // No database: a new store, unless the folder shows that it held one (its note, a log, imported
    // files, shares without the earlier relay's files that would be imported).
    const bool legacy =
        dir.exists(QStringLiteral("groups.json")) || dir.exists(QStringLiteral("groups.journal"));
    const bool held =
        state || QFileInfo::exists(wal) ||
        !dir.entryList({QStringLiteral("*.imported")}, QDir::Files).isEmpty() ||
        (!legacy && !QDir(m_shareRoot).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    if (!held) return true;
    if (m_options.newStore) {
        moveAside(path);
        return true;
    }
    m_error = refusal(QStringLiteral("%1 is %2, but this folder held a relay's store")
                          .arg(path, db.exists() ? QStringLiteral("empty") : QStringLiteral("missing")));
    return false;
}

void RelayStore::moveAside(const QString& path) {
    const QDir dir(m_dataDir);
    const QString aside = QStringLiteral("old-store-") +
                          QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    dir.mkpath(aside);
    for (const QString& name :
         {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm"), m_shareRoot})
        if (QFileInfo::exists(name))
            QFile::rename(name, dir.filePath(aside + QLatin1Char('/') + QFileInfo(name).fileName()));
    qCWarning(lcRelay, "starting a new store in %s; what was left of the earlier one is in %s",
              qPrintable(m_dataDir), qPrintable(dir.filePath(aside)));
}

bool RelayStore::checkIntegrity(const QString& path) {
    if (m_dataDir.isEmpty()) return true;
    const qint64 size = QFileInfo(path).size() + QFileInfo(path + QStringLiteral("-wal")).size();
    sqlite3_stmt* check = nullptr;
    QString problem;
    if (sqlite3_prepare_v2(m_db,
                           size < kWholeCheckBelow ? "PRAGMA integrity_check(1)" : "PRAGMA quick_check(1)",
                           -1, &check, nullptr) != SQLITE_OK) {
        problem = lastError();
    } else {
        const int rc = sqlite3_step(check);
        if (rc == SQLITE_ROW) {
            const QString result =
                QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)));
            if (result != QLatin1String("ok")) problem = result;
        } else {
            problem = lastError();
        }
    }
    sqlite3_finalize(check);
    if (problem.isEmpty()) return true;
    m_damaged = true;
    m_error = refusal(QStringLiteral("%1 is damaged (%2)").arg(path, problem));
    return false;
}

void RelayStore::markStore(const char* state) {
    if (!writeWhole(QDir(m_dataDir).filePath(kStateFile), QByteArray(kStateHeader) + '\n' + state + '\n',
                    m_options.syncFull))
        qCWarning(lcRelay, "cannot write %s: the next start cannot tell whether this store existed",
                  qPrintable(QDir(m_dataDir).filePath(kStateFile)));
}

bool RelayStore::open(const QString& path, QString* error) {
    const QByteArray name = QFile::encodeName(path);
    if (sqlite3_open_v2(name.constData(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, lastError());
        return false;
    }
    const QByteArray sync = m_options.syncFull ? "FULL" : "NORMAL";
    // WAL with synchronous NORMAL: a commit is in the log file (the kernel has it) when it returns, which
    // a killed process cannot lose; FULL also flushes the log to the disk at every commit. Pages of 16
    // KiB (for a new database) read a large manifest or roster in fewer steps.
    const bool set = exec("PRAGMA page_size=16384") && exec("PRAGMA journal_mode=WAL") &&
                     exec(("PRAGMA synchronous=" + sync).constData()) && exec("PRAGMA temp_store=MEMORY") &&
                     exec("PRAGMA cache_size=-4096") && exec("PRAGMA foreign_keys=OFF");
    if (!set) {
        const int code = sqlite3_errcode(m_db);
        if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) {
            m_damaged = true;
            *error = refusal(QStringLiteral("%1 is damaged (%2)").arg(path, lastError()));
        } else {
            *error = QStringLiteral("cannot set up %1: %2").arg(path, lastError());
        }
        return false;
    }
    if (!checkIntegrity(path)) {
        *error = m_error;
        return false;
    }
    int version = 0;
    {
        Query q = query("PRAGMA user_version");
        if (q.next()) version = int(q.integer(0));
    }
    if (version > kSchemaVersion) {
        *error = QStringLiteral("%1 was written by a newer relay").arg(path);
        return false;
    }
    QStringList imported;
    const bool made = write([&] {
        for (const char* sql : kSchema)
            if (!exec(sql)) return false;
        if (version == 0 && !m_dataDir.isEmpty() && !importLegacy(&imported)) return false;
        if (version == 1)
            for (const char* sql : kTokensToTheirTable)
                if (!exec(sql)) return false;
        // Running from now on, noted in the database too; the first checkpoint below puts the note into
        // the database file before any change is answered.
        if (!m_dataDir.isEmpty() && !query("INSERT INTO store_note(id, clean, file) VALUES(1, 0, ?) "
                                           "ON CONFLICT(id) DO UPDATE SET clean = 0, file = excluded.file")
                                         .bind(fileIdentity(path))
                                         .run())
            return false;
        return version == kSchemaVersion || exec("PRAGMA user_version=2");
    });
    if (!made) {
        if (m_error.isEmpty())
            *error = QStringLiteral("cannot write %1: %2").arg(path, m_failure);
        else
            *error = m_error;
        return false;
    }
    // The earlier files are in the database now: kept aside, never read again.
    for (const QString& file : imported)
        QFile::rename(file, file + QStringLiteral(".imported"));
    if (!m_dataDir.isEmpty()) {
        markStore("running");
        startCheckpoints(path);
    }
    return true;
}

bool RelayStore::openReadOnly(const QString& path) {
    // Read-only with the write-ahead log when its files are there; else the database file as it is (a
    // clean stop leaves no log).
    for (const char* options : {"?mode=ro", "?mode=ro&immutable=1"}) {
        const QByteArray uri = QUrl::fromLocalFile(path).toEncoded() + options;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(uri.constData(), &db,
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                            nullptr) == SQLITE_OK &&
            sqlite3_exec(db, "SELECT count(*) FROM groups", nullptr, nullptr, nullptr) == SQLITE_OK) {
            m_db = db;
            m_readOnly = true;
            if (checkIntegrity(path)) return true;
            m_db = nullptr;
            m_readOnly = false;
        }
        sqlite3_close_v2(db);
        if (m_damaged) return false;
    }
    return false;
}

bool RelayStore::exec(const char* sql) {
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

QString RelayStore::lastError() const {
    return m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QStringLiteral("not open");
}

void RelayStore::logFailure(const char* what) {
    qCWarning(lcRelay, "cannot store %s: %s", what, qPrintable(m_failure));
}

Query RelayStore::query(const char* sql) {
    if (!m_db) return Query(*this, nullptr);
    auto it = m_statements.find(sql);
    if (it == m_statements.end()) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
            qCWarning(lcRelay, "bad statement %s: %s", sql, qPrintable(lastError()));
            return Query(*this, nullptr);
        }
        it = m_statements.emplace(sql, statement).first;
    }
    return Query(*this, it->second);
}

bool RelayStore::write(const std::function<bool()>& change) {
    if (!m_db || m_readOnly || m_failWrites) {
        m_failure = !m_db        ? QStringLiteral("the store is not open")
                    : m_readOnly ? m_readOnlyReason
                                 : QStringLiteral("every change fails (test hook)");
        return false;
    }
    // A change inside a change is part of the outer transaction.
    if (m_inWrite) return change();
    holdForCheckpoint();
    if (!exec("BEGIN IMMEDIATE")) {
        m_failure = lastError();
        return false;
    }
    m_inWrite = true;
    m_failure.clear();
    bool ok = change();
    m_inWrite = false;
    // The reason is kept before a rollback replaces SQLite's error text; a change that refused by
    // itself (the margin) has given its own.
    if (ok && !exec("COMMIT")) {
        ok = false;
        m_failure = lastError();
    } else if (!ok && m_failure.isEmpty()) {
        m_failure = lastError();
    }
    // A failed commit may have rolled back already (a full disk does); otherwise roll back here.
    if (!ok && !sqlite3_get_autocommit(m_db)) exec("ROLLBACK");
    return ok;
}

// --- files ---------------------------------------------------------------------------------------------

bool RelayStore::writeFile(const QString& path, QByteArrayView bytes) const {
    if (!hasRoomFor(bytes.size())) {
        qCWarning(lcRelay, "cannot store a share's file: %s", qPrintable(m_failure));
        return false;
    }
    return writeWhole(path, bytes, m_options.syncFull);
}

} // namespace zuvo::relay
