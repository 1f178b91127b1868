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
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "zuvo_core/src/model.h"

namespace zuvo::relay {

Q_DECLARE_LOGGING_CATEGORY(lcRelay)

namespace {

using LegacyJson = nlohmann::ordered_json;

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

QString chunksText(const std::vector<std::int64_t>& chunks) {
    QString text;
    for (const std::int64_t c : chunks) {
        if (!text.isEmpty()) text += QLatin1Char(',');
        text += QString::number(c);
    }
    return text;
}

std::vector<std::int64_t> chunksFrom(const QString& text) {
    std::vector<std::int64_t> chunks;
    for (const QStringView part : QStringView(text).split(QLatin1Char(','), Qt::SkipEmptyParts))
        chunks.push_back(part.toLongLong());
    return chunks;
}

bool syncPath(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// --- the earlier files ---------------------------------------------------------------------------------

QString legacyText(const LegacyJson& v) {
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString();
}

bool isGroupId(const QString& id) {
    if (id.size() != 32) return false;
    for (const QChar c : id)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
              (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    return true;
}

struct LegacyGroup {
    QByteArray tokenHash;
    bool deleted = false;
    std::optional<StoredRoster> roster;
    std::map<QString, QString> push;
    QStringList devices;
};

// A group's fields as the earlier relay wrote them; a field it holds with another type is named in
// `wrong` ("deleted", "roster.ver", "push.<device>", ...) and nothing is returned.
std::optional<LegacyGroup> legacyGroup(const LegacyJson& j, std::string* wrong) {
    LegacyGroup g;
    const auto field = [&](const char* name) -> const LegacyJson* {
        const auto it = j.find(name);
        return it == j.end() ? nullptr : &*it;
    };
    if (const LegacyJson* token = field("token")) {
        if (!token->is_string()) return *wrong = "token", std::nullopt;
        g.tokenHash = legacyText(*token).toLatin1();
    }
    if (const LegacyJson* deleted = field("deleted")) {
        if (!deleted->is_boolean()) return *wrong = "deleted", std::nullopt;
        g.deleted = deleted->get<bool>();
    }
    if (const LegacyJson* roster = field("roster")) {
        if (!roster->is_object()) return *wrong = "roster", std::nullopt;
        const auto ver = roster->find("ver");
        const auto blob = roster->find("blob");
        if (ver == roster->end() || !ver->is_number_integer()) return *wrong = "roster.ver", std::nullopt;
        if (blob == roster->end() || !blob->is_string()) return *wrong = "roster.blob", std::nullopt;
        g.roster = StoredRoster{ver->get<qint64>(), blob->get<std::string>()};
    }
    if (const LegacyJson* push = field("push")) {
        if (!push->is_object()) return *wrong = "push", std::nullopt;
        for (const auto& [device, token] : push->items()) {
            if (!token.is_string()) return *wrong = "push." + device, std::nullopt;
            g.push[QString::fromStdString(device)] = legacyText(token);
        }
    }
    if (const LegacyJson* devices = field("devices")) {
        if (!devices->is_array()) return *wrong = "devices", std::nullopt;
        for (const LegacyJson& device : *devices) {
            if (!device.is_string()) return *wrong = "devices", std::nullopt;
            g.devices << legacyText(device);
        }
    }
    return g;
}

// Takes one group of an earlier file into `groups`; false with the place named in `error` when its id
// or a field is not what the earlier relay wrote.
bool takeLegacyGroup(const QString& where, const QString& id, const LegacyJson& state,
                     std::map<QString, LegacyGroup>* groups, QString* error) {
    if (!isGroupId(id)) {
        *error = QStringLiteral("%1: the group id \"%2\" is not 32 hex characters").arg(where, id);
        return false;
    }
    if (!state.is_object()) {
        *error = QStringLiteral("%1: group %2 is not an object").arg(where, id);
        return false;
    }
    std::string wrong;
    std::optional<LegacyGroup> g = legacyGroup(state, &wrong);
    if (!g) {
        *error = QStringLiteral("%1: group %2: the field \"%3\" has the wrong type")
                     .arg(where, id, QString::fromStdString(wrong));
        return false;
    }
    (*groups)[id] = std::move(*g);
    return true;
}

// groups.json, then every whole line of groups.journal over it (a last line without its end was never
// answered, and a line that does not read is one a kill cut short). False when a file exists and cannot
// be read, or holds a group whose id or fields have the wrong type.
bool readLegacyGroups(const QString& dir, std::map<QString, LegacyGroup>* groups, QString* error) {
    QFile file(QDir(dir).filePath(QStringLiteral("groups.json")));
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString());
            return false;
        }
        const QByteArray bytes = file.readAll();
        const nlohmann::json j =
            nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
        // A file a crash left empty holds nothing; the journal may still.
        if (!bytes.isEmpty() && (!j.is_object() || !j.contains("groups") || !j["groups"].is_object())) {
            *error = QStringLiteral("%1 is not a relay state file").arg(file.fileName());
            return false;
        }
        if (j.is_object())
            for (const auto& [group, state] : j["groups"].items())
                if (!takeLegacyGroup(file.fileName(), QString::fromStdString(group), LegacyJson(state),
                                     groups, error))
                    return false;
    }
    QFile journal(QDir(dir).filePath(QStringLiteral("groups.journal")));
    if (!journal.exists()) return true;
    if (!journal.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(journal.fileName(), journal.errorString());
        return false;
    }
    const QByteArray bytes = journal.readAll();
    qsizetype at = 0;
    int number = 1;
    for (qsizetype end; (end = bytes.indexOf('\n', at)) >= 0; at = end + 1, ++number) {
        const std::optional<LegacyJson> line = parseJsonText(QByteArrayView(bytes).sliced(at, end - at));
        if (!line) continue;
        const QString where = QStringLiteral("%1 line %2").arg(journal.fileName()).arg(number);
        const auto g = line->is_object() ? line->find("g") : line->end();
        const auto s = line->is_object() ? line->find("s") : line->end();
        if (g == line->end() || !g->is_string() || s == line->end()) {
            *error = QStringLiteral("%1: a line without \"g\" (a group id) and \"s\" (its state)").arg(where);
            return false;
        }
        if (!takeLegacyGroup(where, legacyText(*g), *s, groups, error)) return false;
    }
    return true;
}

// A share's record as the earlier relay wrote it. None when it does not read or lacks a field (what a
// stop in a create left: the share is dropped); a field of the wrong type is named in `wrong`.
std::optional<StoredShare> legacyShare(const QString& path, QString* wrong) {
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly) || in.size() > (qint64(64) << 20)) return std::nullopt;
    const std::optional<LegacyJson> j = parseJsonText(QByteArrayView(in.readAll()));
    if (!j || !j->is_object()) return std::nullopt;
    StoredShare s;
    const auto text = [&](const char* name, QString* out) {
        const auto it = j->find(name);
        if (it == j->end()) return false;
        if (!it->is_string()) *wrong = QLatin1String(name);
        *out = legacyText(*it);
        return it->is_string();
    };
    const auto number = [&](const char* name, std::int64_t* out) {
        const auto it = j->find(name);
        if (it == j->end()) return false;
        if (!it->is_number_integer()) *wrong = QLatin1String(name);
        *out = it->is_number_integer() ? it->get<std::int64_t>() : 0;
        return it->is_number_integer();
    };
    if (!text("group", &s.group) || !text("id", &s.id) || !number("created", &s.created) ||
        !number("expires", &s.expires) || !number("size", &s.size) || !text("meta", &s.meta) ||
        !text("own", &s.own) || !text("state", &s.state) || !number("opens", &s.opens))
        return std::nullopt;
    const auto chunks = j->find("chunks");
    if (chunks == j->end()) return std::nullopt;
    if (!chunks->is_array()) {
        *wrong = QStringLiteral("chunks");
        return std::nullopt;
    }
    for (const LegacyJson& c : *chunks) {
        if (!c.is_number_integer()) {
            *wrong = QStringLiteral("chunks");
            return std::nullopt;
        }
        s.chunks.push_back(c.get<std::int64_t>());
    }
    if (!isGroupId(s.group)) {
        *wrong = QStringLiteral("group");
        return std::nullopt;
    }
    return s;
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
    }
    if (!open(path, &m_error)) {
        if (m_db) sqlite3_close_v2(m_db);
        m_db = nullptr;
        if (m_damaged && m_options.newStore) {
            // Started empty on purpose: the damaged files go aside and a new store takes their place.
            moveAside(path);
            m_damaged = false;
            m_error.clear();
            if (!open(path, &m_error)) {
                if (m_db) sqlite3_close_v2(m_db);
                m_db = nullptr;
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
    for (const auto& [sql, statement] : m_statements)
        sqlite3_finalize(statement);
    if (m_db && !m_readOnly && !m_dataDir.isEmpty()) {
        // A clean close folds the write-ahead log into the database file and deletes it. Where the
        // folder cannot note the clean stop, the log stays, so that its absence is never taken for a
        // loss at the next start.
        if (!writeWhole(QDir(m_dataDir).filePath(kStateFile), QByteArray(kStateHeader) + "\nstopped\n",
                        m_options.syncFull)) {
            int keep = 1;
            sqlite3_file_control(m_db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
        }
    }
    if (m_db) sqlite3_close_v2(m_db);
    if (m_lockFd >= 0) ::close(m_lockFd);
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
        if (state != QByteArray("running") || QFileInfo::exists(wal)) return true;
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

bool RelayStore::hasRoomFor(qint64 bytes) const {
    if (m_dataDir.isEmpty() || m_margin <= 0) return true;
    struct statvfs disk = {};
    if (::statvfs(QFile::encodeName(m_dataDir).constData(), &disk) != 0) return true;
    const qint64 free = qint64(disk.f_bavail) * qint64(disk.f_frsize);
    if (free - bytes >= m_margin) return true;
    m_failure = QStringLiteral("the data disk has %1 bytes free, and the last %2 are kept for deletions")
                    .arg(free)
                    .arg(m_margin);
    return false;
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

bool RelayStore::importLegacy(QStringList* imported) {
    std::map<QString, LegacyGroup> groups;
    if (!readLegacyGroups(m_dataDir, &groups, &m_error)) return false;
    for (const auto& [id, g] : groups) {
        Query insert =
            query("INSERT OR REPLACE INTO groups(id, token_hash, deleted, roster_ver, roster_blob) "
                  "VALUES(?, ?, ?, ?, ?)");
        insert.bind(id).bind(g.tokenHash).bind(g.deleted);
        if (g.roster)
            insert.bind(g.roster->ver).bind(g.roster->blob);
        else
            insert.bind(std::nullopt).bind(std::nullopt);
        if (!insert.run()) return false;
        for (const QString& device : g.devices)
            if (!query("INSERT OR IGNORE INTO group_devices(grp, device) VALUES(?, ?)")
                     .bind(id)
                     .bind(device)
                     .run())
                return false;
        for (const auto& [device, token] : g.push)
            if (!query("INSERT OR IGNORE INTO group_devices(grp, device) VALUES(?, ?)")
                     .bind(id)
                     .bind(device)
                     .run() ||
                !query("INSERT OR REPLACE INTO push_tokens(grp, device, token) VALUES(?, ?, ?)")
                     .bind(id)
                     .bind(device)
                     .bind(token)
                     .run())
                return false;
    }
    for (const char* name : {"groups.json", "groups.journal"})
        if (const QString f = QDir(m_dataDir).filePath(QLatin1String(name)); QFileInfo::exists(f))
            *imported << f;
    // Share records: one share.json in each share's folder, beside its chunks.
    QDirIterator records(m_shareRoot, {QStringLiteral("share.json")}, QDir::Files,
                         QDirIterator::Subdirectories);
    while (records.hasNext()) {
        const QString path = records.next();
        *imported << path;
        QString wrong;
        std::optional<StoredShare> s = legacyShare(path, &wrong);
        if (!wrong.isEmpty()) {
            m_error = QStringLiteral("%1: the field \"%2\" has the wrong type").arg(path, wrong);
            return false;
        }
        // A record that does not read, or is not where it says, is what a stop in a create left.
        if (!s ||
            QFileInfo(path).absolutePath() != QFileInfo(shareFolder(s->group, s->id)).absoluteFilePath()) {
            if (!queueRemoval(QDir(m_shareRoot).relativeFilePath(QFileInfo(path).absolutePath())))
                return false;
            continue;
        }
        qint64 stored = 0;
        for (const QFileInfo& chunk : QDir(QFileInfo(path).absolutePath()).entryInfoList(QDir::Files))
            if (chunk.fileName() != QLatin1String("share.json")) stored += chunk.size();
        s->stored = s->diskOverhead() + stored;
        bool taken = false;
        if (!addShare(*s, &taken)) return false;
        if (s->ready() && !markReady(s->id)) return false;
        if (!query("UPDATE shares SET opens = ?, created = ? WHERE id = ?")
                 .bind(s->opens)
                 .bind(s->created)
                 .bind(s->id)
                 .run())
            return false;
    }
    return true;
}

// --- groups --------------------------------------------------------------------------------------------

std::optional<GroupRecord> RelayStore::group(const QString& id, bool withRoster) {
    Query q = withRoster
                  ? query("SELECT token_hash, deleted, roster_ver, roster_blob FROM groups WHERE id = ?")
                  : query("SELECT token_hash, deleted, roster_ver FROM groups WHERE id = ?");
    if (!q.bind(id).next()) return std::nullopt;
    GroupRecord g;
    g.tokenHash = q.bytes(0);
    g.deleted = q.integer(1) != 0;
    if (!q.isNull(2)) g.rosterVer = q.integer(2);
    if (withRoster && g.rosterVer) g.roster = StoredRoster{*g.rosterVer, q.stdText(3)};
    return g;
}

bool RelayStore::createGroup(const QString& id, const QByteArray& tokenHash, const QString& device) {
    const bool ok =
        hasRoomFor(id.size() + tokenHash.size() + device.size()) && write([&] {
            if (!query("INSERT INTO groups(id, token_hash) VALUES(?, ?)").bind(id).bind(tokenHash).run())
                return false;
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
    const bool ok = write([&] {
        return query("INSERT OR IGNORE INTO group_devices(grp, device) VALUES(?, ?)")
            .bind(group)
            .bind(device)
            .run();
    });
    if (!ok) logFailure("a group's device");
    return ok;
}

QStringList RelayStore::devices(const QString& group) {
    QStringList list;
    Query q = query("SELECT device FROM group_devices WHERE grp = ? ORDER BY device");
    q.bind(group);
    while (q.next())
        list << q.text(0);
    return list;
}

bool RelayStore::putRoster(const QString& group, const StoredRoster& roster) {
    const bool ok = write([&] {
        // A roster that grows needs the room kept for deletions to be there.
        qint64 before = 0;
        {
            Query stored = query("SELECT coalesce(length(roster_blob), 0) FROM groups WHERE id = ?");
            if (stored.bind(group).next()) before = stored.integer(0);
        }
        if (qint64(roster.blob.size()) > before && !hasRoomFor(qint64(roster.blob.size()) - before))
            return false;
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
    const bool ok = write([&] {
        // Removed and written again, so that the triggers take the old token's charge off its address.
        if (!query("DELETE FROM push_tokens WHERE grp = ? AND device = ?").bind(group).bind(device).run())
            return false;
        return !token || query("INSERT INTO push_tokens(grp, device, token, address) VALUES(?, ?, ?, ?)")
                             .bind(group)
                             .bind(device)
                             .bind(*token)
                             .bind(address)
                             .run();
    });
    if (!ok) logFailure("a push token");
    return ok;
}

std::optional<QString> RelayStore::pushToken(const QString& group, const QString& device) {
    Query q = query("SELECT token FROM push_tokens WHERE grp = ? AND device = ?");
    if (!q.bind(group).bind(device).next()) return std::nullopt;
    return q.text(0);
}

QStringList RelayStore::pushDevices(const QString& group) {
    QStringList list;
    Query q = query("SELECT device FROM push_tokens WHERE grp = ? ORDER BY device");
    q.bind(group);
    while (q.next())
        list << q.text(0);
    return list;
}

bool RelayStore::deleteGroup(const QString& id) {
    const bool ok = write([&] {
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
            Query sum = query("SELECT coalesce(sum(charge), 0), count(*) FROM shares WHERE grp = ?");
            if (!sum.bind(id).next()) return false;
            charged = sum.integer(0);
            if (sum.integer(1) == 0) return true;
        }
        return query("DELETE FROM share_records WHERE seq IN (SELECT seq FROM shares WHERE grp = ?)")
                   .bind(id)
                   .run() &&
               query("DELETE FROM shares WHERE grp = ?").bind(id).run() &&
               query("DELETE FROM share_usage WHERE key = ?").bind(id).run() &&
               query("UPDATE share_usage SET bytes = bytes - ? WHERE key = '*'").bind(charged).run() &&
               queueRemoval(id);
    });
    if (!ok)
        logFailure("a group's deletion");
    else
        scheduleSweep();
    return ok;
}

// --- shares --------------------------------------------------------------------------------------------

namespace {

// The columns every share read takes, in this order, and the record's two blobs after them.
#define ZUVO_SHARE_COLUMNS                                                                                   \
    "s.grp, s.id, s.created, s.expires, s.chunks, s.size, s.stored, s.ready, s.opens, s.seq, s.address"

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
        s.meta = QString::fromLatin1(q.bytes(11));
        s.own = QString::fromLatin1(q.bytes(12));
    }
    return s;
}

} // namespace

std::optional<StoredShare> RelayStore::share(const QString& id, bool withRecord) {
    Query q = withRecord ? query("SELECT " ZUVO_SHARE_COLUMNS ", r.meta, r.own FROM shares s "
                                 "JOIN share_records r ON r.seq = s.seq WHERE s.id = ?")
                         : query("SELECT " ZUVO_SHARE_COLUMNS " FROM shares s WHERE s.id = ?");
    if (!q.bind(id).next()) return std::nullopt;
    return shareFrom(q, withRecord);
}

bool RelayStore::appendShareMeta(qint64 seq, QByteArray* out) {
    if (!m_db) return false;
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(m_db, "main", "share_records", "meta", seq, 0, &blob) != SQLITE_OK) {
        sqlite3_blob_close(blob);
        return false;
    }
    const int size = sqlite3_blob_bytes(blob);
    const qsizetype at = out->size();
    out->resize(at + size);
    const bool ok = sqlite3_blob_read(blob, out->data() + at, size, 0) == SQLITE_OK;
    sqlite3_blob_close(blob);
    if (!ok) out->resize(at);
    return ok;
}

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

qint64 RelayStore::recordBytes(const QString& group) {
    Query q = query("SELECT coalesce(sum(record_bytes), 0) FROM shares WHERE grp = ?");
    return q.bind(group).next() ? q.integer(0) : 0;
}

qint64 RelayStore::storedBytes(const QString& key) {
    Query q = query("SELECT bytes FROM stored_usage WHERE key = ?");
    return q.bind(key).next() ? q.integer(0) : 0;
}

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
    Query q = query("SELECT coalesce(sum(charge), 0) FROM shares WHERE expires <= ?");
    return recordedBytes() - (q.bind(now).next() ? q.integer(0) : 0);
}

qint64 RelayStore::chargedBytes(const QString& group, std::int64_t now) {
    Query q = query("SELECT coalesce(sum(charge), 0) FROM shares WHERE grp = ? AND expires <= ?");
    return recordedBytes(group) - (q.bind(group).bind(now).next() ? q.integer(0) : 0);
}

bool RelayStore::addShare(StoredShare& share, bool* taken) {
    *taken = false;
    const qint64 charge = share.charge();
    const bool ok = hasRoomFor(share.recordBytes()) && write([&] {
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
                        share.seq = sqlite3_last_insert_rowid(m_db);
                        if (!query("INSERT INTO share_records(seq, own, meta) VALUES(?, ?, ?)")
                                 .bind(share.seq)
                                 .bind(share.own.toLatin1())
                                 .bind(share.meta.toLatin1())
                                 .run())
                            return false;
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

bool RelayStore::addOpens(const std::map<QString, qint64>& opens) {
    return write([&] {
        for (const auto& [id, n] : opens)
            if (!query("UPDATE shares SET opens = opens + ? WHERE id = ?").bind(n).bind(id).run())
                return false;
        return true;
    });
}

bool RelayStore::removeShare(const QString& group, const QString& id, bool* removed) {
    *removed = false;
    const bool ok = write([&] {
        qint64 charge = 0;
        {
            Query q = query("SELECT charge FROM shares WHERE grp = ? AND id = ?");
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
        logFailure("a share's removal");
    } else if (*removed) {
        sweepRemovals(256);
        scheduleSweep();
    }
    return ok;
}

int RelayStore::purgeExpired(std::int64_t now, int limit) {
    int removed = 0;
    const bool ok = write([&] {
        std::vector<std::tuple<QString, QString, qint64>> expired;
        {
            Query q = query("SELECT grp, id, charge FROM shares WHERE expires <= ? ORDER BY expires LIMIT ?");
            q.bind(now).bind(limit);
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
    return query("DELETE FROM share_records WHERE seq = (SELECT seq FROM shares WHERE id = ?)")
               .bind(id)
               .run() &&
           query("DELETE FROM shares WHERE id = ?").bind(id).run();
}

QString RelayStore::shareFolder(const QString& group, const QString& id) const {
    return m_shareRoot + QLatin1Char('/') + group + QLatin1Char('/') + id;
}

bool RelayStore::queueRemoval(const QString& relative) {
    return query("INSERT OR IGNORE INTO removals(path) VALUES(?)").bind(relative).run();
}

void RelayStore::scheduleSweep() {
    if (m_db && !m_readOnly && !m_sweep.isActive()) m_sweep.start(0);
}

bool RelayStore::reclaimFolder(const QString& relative) {
    if (!query("SELECT 1 FROM removals WHERE path = ?").bind(relative).next()) return true;
    QDir(QDir(m_shareRoot).filePath(relative)).removeRecursively();
    return write([&] { return query("DELETE FROM removals WHERE path = ?").bind(relative).run(); });
}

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
        if (files <= 0) return false;
        QDirIterator dirs(path, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        QStringList folders;
        while (dirs.hasNext())
            folders << dirs.next();
        std::sort(folders.begin(), folders.end(),
                  [](const QString& a, const QString& b) { return a.size() > b.size(); });
        for (const QString& folder : folders)
            QDir().rmdir(folder);
        QDir().rmdir(path);
        // The group's folder goes with its last share.
        if (relative.contains(QLatin1Char('/'))) QDir().rmdir(QFileInfo(path).absolutePath());
        if (!write([&] { return query("DELETE FROM removals WHERE path = ?").bind(relative).run(); }))
            return true;
    }
    return queued.size() < 16;
}

// --- install codes -------------------------------------------------------------------------------------

std::optional<StoredInstallCode> RelayStore::installCode(const QString& code, std::int64_t now) {
    Query q =
        query("SELECT code, grp, url, expires, address FROM install_codes WHERE code = ? AND expires > ?");
    if (!q.bind(code).bind(now).next()) return std::nullopt;
    return StoredInstallCode{q.text(0), q.text(1), q.text(2), q.integer(3), q.text(4)};
}

std::vector<StoredInstallCode> RelayStore::installCodes(const QString& group, std::int64_t now) {
    std::vector<StoredInstallCode> list;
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
    return q.bind(prefix).bind(prefix + QLatin1Char('~')).bind(now).next() ? int(q.integer(0)) : 0;
}

int RelayStore::installCodeHolders(std::int64_t now) {
    Query q = query("SELECT count(DISTINCT address) FROM install_codes WHERE expires > ?");
    return q.bind(now).next() ? int(q.integer(0)) : 0;
}

std::pair<QString, int> RelayStore::installCodeHolder(const QString& except, std::int64_t now) {
    Query q = query("SELECT address, count(*) AS n FROM install_codes WHERE address != ? AND expires > ? "
                    "GROUP BY address ORDER BY n DESC LIMIT 1");
    if (!q.bind(except).bind(now).next()) return {};
    return {q.text(0), int(q.integer(1))};
}

bool RelayStore::dropOldestInstallCode(const QString& address, std::int64_t now) {
    const bool ok = write([&] {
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
    if (!query("SELECT 1 FROM install_codes WHERE expires <= ? LIMIT 1").bind(now).next()) return true;
    return write([&] {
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
    const bool ok = write([&] {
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
    Query q = query("SELECT coalesce(sum(n), 0) FROM address_events WHERE kind = ? AND key = ? AND at >= ?");
    return q.bind(kind).bind(key).bind(since).next() ? q.integer(0) : 0;
}

bool RelayStore::addEvents(const std::string& kind, const QString& key, std::int64_t at, qint64 n) {
    const bool ok = write([&] {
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
    if (!query("SELECT 1 FROM address_events WHERE at < ? LIMIT 1").bind(before).next()) return true;
    return write([&] { return query("DELETE FROM address_events WHERE at < ?").bind(before).run(); });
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
