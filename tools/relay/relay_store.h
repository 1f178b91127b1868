#pragma once

// The relay's lasting state in one SQLite database: groups (token hashes, tombstones, rosters, known
// devices, push tokens), share records, install codes and e-mail counters. The sealed share
// chunks stay files, in a folder per share under shareRoot() ("<group>/<id>/<file>.<chunk>").
//
// With a data folder the database is "<data>/relay.db" in write-ahead-log mode and the chunks are in
// "<data>/shares"; without one the database lives in memory and the chunks in a temporary folder of
// the store's own, both gone with the store.
//
// Every change is one transaction (`write`): it is answered only once its commit returned, and a
// commit that fails (a full disk, an I/O error, a read-only folder) leaves the state as it was and
// makes the caller answer an error. A commit reaches the operating system before it returns, so a
// killed relay loses nothing it answered; with Options::syncFull every commit (and every chunk file)
// is also flushed to the disk, against a power loss.
//
// Nothing is loaded at start or kept in memory between requests: every lookup a request makes goes
// through an index. Folders to delete (a removed share, a deleted group's shares) are queued in the
// database within the change that removes their records and deleted afterwards, a few files per turn
// of the event loop; a queue left by a stop is taken up at the next start.
//
// The first start on a folder that holds the earlier files (groups.json with groups.journal, and a
// share.json per share) imports them in one transaction and renames them to "<name>.imported"; a field
// of the wrong type, or a group id that is not 32 hex characters, refuses the start with the file and
// the field named.
//
// A data folder is used by one store at a time (a lock on "<data>/relay.lock", which holds the pid of
// the relay that has it). The folder remembers that it held a store ("<data>/relay.state", which also
// says whether the last stop was clean; the database notes the latter too, with which file it is, so
// that removing relay.state is no way around it): a missing or empty relay.db there, a write-ahead log
// gone after a stop that was not clean, or a database that fails its check at start (quick_check;
// integrity_check for a small one) refuse the start with a sentence naming the file and what to restore,
// unless Options::newStore, which moves what is left aside and starts empty.
//
// Deletions always find room: while the data disk has less than a margin free (diskMargin()), the
// changes that grow the data (new groups, device ids, larger rosters, push tokens, share files and
// records, install codes, counters) are refused, so removals, purges and group deletions still commit.
// Where something else filled the disk, the reserve (a file of the margin's size, made at start where
// there is room) is given back for them and made again once the disk has room. The write-ahead log is
// checkpointed in the background when it holds a quarter of the margin (16 MiB at most) and starts over
// then, also while commits come back to back, so that its file stays under twice that; it is cut back
// to nothing at start and when one large change took it past that.
//
// Adding a table: its CREATE statement goes into kSchema in relay_store.cpp (statements there run at
// every start, so they are all "IF NOT EXISTS"), its reads and changes into methods here, defined in
// the topic's file (relay_store_groups.cpp, _shares, _codes; the earlier files' import in _import, the
// log's checkpoints in _checkpoints), each change through `write`. `query` prepares a statement once
// and keeps it.
//
//   RelayStore store(dataDir);                 // check isOpen() / errorString()
//   if (!store.write([&] { return store.query("UPDATE ...").bind(x).run(); })) answer507();

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTimer>

struct sqlite3;
struct sqlite3_stmt;

class QTemporaryDir;

namespace zuvo::relay {

struct StoredRoster {
    qint64 ver = 0;
    std::string blob;

    bool operator==(const StoredRoster&) const = default;
};

// One group's record, without its devices.
struct GroupRecord {
    QByteArray tokenHash; // SHA-256 of the bearer token, hex
    bool deleted = false;
    std::optional<StoredRoster> roster; // read only when asked for
    std::optional<qint64> rosterVer;    // the stored roster's version, always read
};

// The record of one share (never its chunks).
struct StoredShare {
    QString group;
    QString id;
    std::int64_t created = 0; // when the create request arrived
    std::int64_t expires = 0;
    std::vector<std::int64_t> chunks; // chunk count per file
    std::int64_t size = 0;            // the stored size the device announced
    std::int64_t stored = 0;          // what it takes on disk so far: diskOverhead() and its chunks' bytes
    QString meta;                     // standard base64, as sent (empty when not read)
    QString own;
    QString state = QStringLiteral("uploading"); // "ready" once complete
    std::int64_t opens = 0;
    std::int64_t seq = 0; // orders shares created at the same time
    QString address;      // the client address its stored bytes are charged to

    bool ready() const { return state == QLatin1String("ready"); }
    // What the record holds besides the chunks: it counts as stored from the start.
    std::int64_t recordBytes() const { return meta.size() + own.size(); }
    // What the share takes on disk besides its record's blobs and its chunks' bytes, counted as stored
    // from the start: its folder (a block), its record's rows, and for each chunk file the rest of its
    // last 4 KiB block (less than a block; a file takes at least one).
    std::int64_t diskOverhead() const {
        std::int64_t files = 0;
        for (const std::int64_t c : chunks)
            files += c;
        return kDiskBlock + kRecordRows + files * kDiskBlock;
    }
    // What the share counts toward the limits: its announced chunks, its record and its overhead.
    std::int64_t charge() const { return size + meta.size() + own.size() + diskOverhead(); }

    static constexpr std::int64_t kDiskBlock = 4096;
    static constexpr std::int64_t kRecordRows = 1024; // a share's rows and index entries, about
};

struct StoredInstallCode {
    QString code;
    QString group;
    QString url;
    std::int64_t expires = 0;
    QString address; // the client's that asked for it
};

class RelayStore;

// One prepared statement of the store, bound and stepped; it is reset when the query goes. Texts are
// bound and read as UTF-8.
class Query {
public:
    Query(RelayStore& store, sqlite3_stmt* statement);
    Query(Query&& other) noexcept;
    Query& operator=(Query&&) = delete;
    ~Query();

    template <typename T>
    requires std::is_integral_v<T> Query& bind(T value) { return bindInteger(qint64(value)); }
    Query& bind(const QString& text);
    Query& bind(const std::string& text);
    Query& bind(const QByteArray& text); // kept (shared) until the query goes, not copied
    Query& bind(std::nullopt_t);
    // The next row; false at the end or on an error (ok() tells which).
    bool next();
    // Steps to the end; true when the statement completed.
    bool run();
    bool ok() const { return m_ok; }

    bool isNull(int column) const;
    qint64 integer(int column) const;
    QString text(int column) const;
    std::string stdText(int column) const;
    QByteArray bytes(int column) const;

private:
    Query& bindInteger(qint64 value);

    RelayStore* m_store;
    sqlite3_stmt* m_statement;
    int m_next = 1;
    bool m_ok = true;
    std::vector<QByteArray> m_kept;
};

struct RelayStoreOptions {
    bool syncFull = false; // flush every commit and chunk file to the disk
    // Free space kept on the data disk for deletions; 0: 1 % of the disk, at least 1 MiB, at most 64 MiB.
    qint64 diskMargin = 0;
    // Start empty where the folder's store is missing, empty or damaged (what is left is moved aside)
    // instead of refusing.
    bool newStore = false;
};

class RelayStore {
public:
    using Options = RelayStoreOptions;

    // `dataDir` empty: in memory, chunks in a temporary folder.
    explicit RelayStore(const QString& dataDir = {}, Options options = {});
    ~RelayStore();
    RelayStore(const RelayStore&) = delete;
    RelayStore& operator=(const RelayStore&) = delete;

    bool isOpen() const { return m_db != nullptr; }
    QString errorString() const { return m_error; }
    // Opened on a folder it cannot write (read-only, or full at start): it serves what is there and
    // every change fails.
    bool readOnly() const { return m_readOnly; }
    bool syncFull() const { return m_options.syncFull; }
    QString dataDir() const { return m_dataDir; }
    QString shareRoot() const { return m_shareRoot; }
    // The free space kept on the data disk for deletions (0 without a data folder).
    qint64 diskMargin() const { return m_margin; }
    // Whether `bytes` more leave the data disk at least the margin free (and, while the reserve is given
    // back, room to make it again); false (and the reason kept for the log) when they do not. Every
    // change that grows the data asks first.
    bool hasRoomFor(qint64 bytes) const;
    // Whether the reserve for deletions is on the disk ("<data>/relay.reserve", the margin's size).
    bool holdsReserve() const { return m_reserveHeld; }
    // Logs that `what` could not be stored, with failure()'s reason.
    void logFailure(const char* what);

    // --- the generic layer --------------------------------------------------------------------------
    // A cached statement of `sql` (a string literal: statements are kept by its address).
    Query query(const char* sql);
    // Runs `change` in one transaction and commits it. False, with the earlier state whole, when
    // `change` returns false or the commit fails.
    bool write(const std::function<bool()>& change);
    // The same for a change that frees data (a deletion, a purge): where the disk has no room for it,
    // the reserve is given back and the change tried once more.
    bool writeFreeing(const std::function<bool()>& change);
    // Test hook: every change fails from now on (as on a full disk) until set back.
    void setFailWrites(bool fail) { m_failWrites = fail; }
    // The last SQLite error's text.
    QString lastError() const;
    // Why the last change failed (read-only folder, the margin, the database's own error).
    QString failure() const { return m_failure; }

    // --- groups -------------------------------------------------------------------------------------
    std::optional<GroupRecord> group(const QString& id, bool withRoster = false);
    // A new group bound to `tokenHash` that has seen `device` (none: no device yet).
    bool createGroup(const QString& id, const QByteArray& tokenHash, const QString& device = {});
    bool hasDevice(const QString& group, const QString& device);
    bool addDevice(const QString& group, const QString& device);
    QStringList devices(const QString& group);
    int deviceCount(const QString& group);
    bool putRoster(const QString& group, const StoredRoster& roster);
    // None: removes the device's token. A token's bytes count toward storedBytes(address) while it is
    // stored.
    bool setPushToken(const QString& group, const QString& device, const std::optional<QString>& token,
                      const QString& address = {});
    std::optional<QString> pushToken(const QString& group, const QString& device);
    // The devices of a group with a push token, sorted; no token is read.
    QStringList pushDevices(const QString& group);
    // The tombstone, in one change with the removal of the group's roster, push tokens and shares
    // (records now; their chunk files are queued for deletion).
    bool deleteGroup(const QString& id);

    // --- shares -------------------------------------------------------------------------------------
    // A share by identifier whatever its state or expiry; without `withRecord` its meta and owner blob
    // are left empty (a large manifest is not read).
    std::optional<StoredShare> share(const QString& id, bool withRecord = false);
    // Appends the sealed manifest of the share with this seq as stored, read in place; false when the
    // share is gone.
    bool appendShareMeta(qint64 seq, QByteArray* out);
    // The group's shares that expire after `now`, oldest first, with their records.
    std::vector<StoredShare> shares(const QString& group, std::int64_t now);
    // How many of a group's shares expire after `now`.
    int liveShares(const QString& group, std::int64_t now);
    // The bytes of a group's records (meta and owner blobs), expired ones included until purged.
    qint64 recordBytes(const QString& group);
    // Charges of the shares that have not expired at `now`: relay-wide, or of one group.
    qint64 chargedBytes(std::int64_t now);
    qint64 chargedBytes(const QString& group, std::int64_t now);
    // Bytes stored (records, and chunks as they arrived) of the shares on record, expired ones included:
    // of the shares a client address made and the push tokens it registered, or of every share
    // relay-wide with the key "*".
    qint64 storedBytes(const QString& key);
    // Charges of every share on record, expired ones included.
    qint64 recordedBytes();
    qint64 recordedBytes(const QString& group);
    // Adds the share (its seq set); false when the change failed. `taken` when the id is in use.
    bool addShare(StoredShare& share, bool* taken);
    bool addStoredBytes(const QString& id, qint64 delta);
    bool markReady(const QString& id);
    // Adds opens to several shares in one change.
    bool addOpens(const std::map<QString, qint64>& opens);
    // Removes the record and queues the share's folder; `removed` tells whether it existed.
    bool removeShare(const QString& group, const QString& id, bool* removed);
    // Removes up to `limit` shares that expired at `now` (the oldest first); how many, -1 on failure.
    int purgeExpired(std::int64_t now, int limit);
    // Deletes a queued folder now and takes it off the queue (true when it was not queued).
    bool reclaimFolder(const QString& relative);
    // Deletes queued folders now, up to `files` files; true when the queue is empty afterwards.
    bool sweepRemovals(int files);
    // The folder of a share's chunks (it may not exist).
    QString shareFolder(const QString& group, const QString& id) const;

    // --- install codes ------------------------------------------------------------------------------
    std::optional<StoredInstallCode> installCode(const QString& code, std::int64_t now);
    std::vector<StoredInstallCode> installCodes(const QString& group, std::int64_t now); // oldest first
    int liveInstallCodes(std::int64_t now);
    int liveInstallCodes(const QString& group, std::int64_t now);
    bool addInstallCode(const StoredInstallCode& code);
    int liveInstallCodesOf(const QString& address, std::int64_t now);
    // Live codes of the addresses whose key starts with `prefix` (a wider network's, relay_address.h).
    int liveInstallCodesUnder(const QString& prefix, std::int64_t now);
    // How many addresses hold live codes.
    int installCodeHolders(std::int64_t now);
    // The address other than `except` holding the most live codes, and how many (none: empty, 0).
    std::pair<QString, int> installCodeHolder(const QString& except, std::int64_t now);
    // Removes the oldest live code of `address`.
    bool dropOldestInstallCode(const QString& address, std::int64_t now);
    bool purgeInstallCodes(std::int64_t now);

    // --- e-mail counters ----------------------------------------------------------------------------
    // E-mails (recipients) the group sent on `day` (days since the epoch, UTC).
    int mailed(const QString& group, std::int64_t day);
    // Adds `count` (negative: takes back) to the day's count, and drops the counts of earlier days.
    bool addMailed(const QString& group, std::int64_t day, int count);

    // --- events counted per client address (AddressCounters, relay_address.h) -------------------------
    qint64 countEvents(const std::string& kind, const QString& key, std::int64_t since);
    bool addEvents(const std::string& kind, const QString& key, std::int64_t at, qint64 n);
    bool forgetEvents(std::int64_t before);

    // Writes a chunk file whole: a temporary file, flushed with syncFull, renamed over `path`. False
    // (nothing left behind) when any step fails or the file would take the disk's margin.
    bool writeFile(const QString& path, QByteArrayView bytes) const;

private:
    friend class Query;
    bool lockFolder();
    bool checkFolder(const QString& path);
    // Whether the database at `path` notes that the relay using it did not stop cleanly.
    bool stoppedUncleanly(const QString& path) const;
    void moveAside(const QString& path);
    bool checkIntegrity(const QString& path);
    void markStore(const char* state);
    bool open(const QString& path, QString* error);
    void closeDatabase();
    bool openReadOnly(const QString& path);
    QString refusal(const QString& what) const;
    bool exec(const char* sql);
    bool importLegacy(QStringList* imported);
    bool queueRemoval(const QString& relative);
    bool deleteShareRow(const QString& id);
    void scheduleSweep();
    qint64 freeBytes() const; // -1 when unknown
    QString reservePath() const;
    // Makes the reserve where the disk has room for it and the margin besides; else tries again later.
    void makeReserve();
    // Deletes the reserve when the disk has less than `below` free; true when it did.
    bool giveBackReserve(qint64 below);
    // Checkpoints (copying the write-ahead log into the database file, with its flushes to the disk)
    // run on a thread of their own with a connection of their own, so that the event loop waits for
    // them only while they take the frames of the last few commits; a commit that leaves the log long
    // asks for one.
    void startCheckpoints(const QString& path);
    void checkpoints(QByteArray path);
    // Before a change: waits while the log is past three quarters of its limit, until it started over.
    void holdForCheckpoint();
    static int onWalCommit(void* store, sqlite3* db, const char* name, int pages);

    Options m_options;
    QString m_dataDir;
    QString m_shareRoot;
    std::unique_ptr<QTemporaryDir> m_temp;
    sqlite3* m_db = nullptr;
    bool m_readOnly = false;
    bool m_failWrites = false;
    bool m_inWrite = false;
    QString m_error;
    mutable QString m_failure;
    QString m_readOnlyReason; // why the store opened read-only
    bool m_damaged = false;   // the database failed its check at start
    int m_lockFd = -1;
    qint64 m_margin = 0;
    int m_checkpointPages = 1000; // log pages that ask for a checkpoint
    int m_holdPages = 1500;       // log pages past which a change waits for the log to start over
    qint64 m_walLimit = 0;        // log file bytes past which it is cut back to nothing
    std::map<const char*, sqlite3_stmt*> m_statements;
    QTimer m_sweep;
    bool m_reserveHeld = false;
    bool m_reserveGiven = false; // given back and not yet made again (logged once)
    QTimer m_reserveTimer;
    std::thread m_checkpointer;
    std::mutex m_checkpointMutex;
    std::condition_variable m_checkpointWake;
    std::condition_variable m_checkpointDone; // the log started over
    bool m_checkpointWanted = false;
    std::atomic<int> m_walPages{0}; // frames in the log after the last commit (0: started over)
    bool m_checkpointStuck = false; // the last checkpoint could not write (under m_checkpointMutex)
    bool m_checkpointStop = false;
};

} // namespace zuvo::relay
