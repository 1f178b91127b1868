#pragma once

// The relay's share links: the store that keeps them on disk, and the endpoints that devices use to
// make, list, delete and e-mail them (added to the relay's web service).
//
// Storage. A share's record (the announced chunk counts and size, the sealed manifest and owner blob as
// sent, times, state, opens) is a row of the relay's store (relay_store.h), and its sealed chunks are
// files in a folder <root>/<group>/<id>/, one per chunk, "<file>.<chunk>", exactly as uploaded (a
// "meta" file that an earlier relay wrote there is left alone: the record answers). Every
// file is written to a temporary name and renamed when whole, so a reader never sees half a chunk.
// <root> is "<data>/shares" when the relay has a data folder (a restart on it keeps every share that
// has not expired), else a temporary folder that goes with the relay. The relay holds no share bytes in
// memory between requests. A change that cannot be stored (a full disk) answers 507 {"code":"server"}
// (the relay's trouble: "quota" would tell the person that their own links fill their space) and
// leaves the share as it was.
//
//   RelayWeb web(relay);
//   RelayShares shares(web);                 // in the relay's store
//   const ShareStore& store = shares.store();
//   if (auto s = store.find(id)) { ...s->meta, s->chunks... }   // none: unknown, expired or deleted
//   std::optional<QByteArray> sealed = store.readChunk(id, file, chunk);
//   store.recordOpen(id);                    // counted now, stored with the turn's other opens
//
// Endpoints (group routes: the bearer token is checked as for every group request)
//   GET    /g/<group>/shares                              200 [item, ...]: id, own, meta, expires,
//                                                         created, state, opens, size; 503
//                                                         {"code":"busy"} when the relay's memory
//                                                         budget cannot take the group's records
//   POST   /g/<group>/shares                              201 {"expires": ms}; 400 bad body, 409 id taken,
//                                                         413 over maxShareSize, 507 {"code":"quota"}
//                                                         over the group's quota or its 1,000 live
//                                                         shares (Limits::groupShares), 507
//                                                         {"code":"server"} when the share would not
//                                                         fit in the relay's store or its client
//                                                         address's share of it
//   PUT    /g/<group>/shares/<id>/<file>/<chunk>          200; 404 unknown share, 400 bad index or body
//                                                         or past the share's announced size (nothing
//                                                         kept), 507 {"code":"server"} when the store,
//                                                         the address's share or the disk is full
//   POST   /g/<group>/shares/<id>/complete                200, or 409 {"missing": [[file, chunk], ...]}
//   DELETE /g/<group>/shares/<id>                         200 {"deleted": true}, or 404
//   POST   /g/<group>/shares/<id>/email                   200 {"sent": n}; 400 bad body, 404 unknown share,
//                                                         503 {"code":"email_unavailable"} without a way to
//                                                         send mail, 429 {"code":"rate_limited"} when no
//                                                         recipient fits in the day's e-mails, 502
//                                                         {"code":"email_failed"} when it was not handed over
// A chunk index is written in plain decimal ("01" is refused), every chunk but a file's last is a full
// sealed chunk, a ready share takes no more chunks (409), and completion checks that the stored chunks
// add up to the announced size (400).
// Storage is charged by what it takes on disk (the record's sealed manifest and owner blob and its rows,
// the share's folder and a 4 KiB block at least per chunk file from the start, and every chunk's bytes
// as it arrives), never by what was announced, to the relay's store and to the client address that
// created the share and its wider networks (AddressLimits::shareBytes; the store's reserve only for
// addresses holding little of it). The announced size only has to fit when the share is created. A full store
// is the relay's, not the person's: it answers "server", and "quota" only when the group's own shares fill
// its quota.
//
// E-mail: only for a link that is exactly this relay's own <linkBase>/s/<id>#<43 characters of key>
// naming a ready share of the requesting group (else 400). The recipients count toward three bounds of
// the UTC day: the group's (dailyMailLimit), the client address's and the relay's
// (AddressLimits::mailPerDay, mailDailyTotal; its last part only for addresses that sent few, and an
// IPv6 address counted in its wider networks too, relay_address.h). When only some of them fit, the message
// goes to those (the first ones) and the answer says how many. "from" (at most 60 code points) and "note"
// (at most 2,000) are texts when given and "files" is a number, else 400. The relay writes one plain-text
// message per request in its own words (recipients, optional Reply-To, a subject, the link, the share's own
// file count): the sender is named only as "<from> (via zuvo)", and the note is quoted under a line saying
// that the sender wrote it and zuvo did not check it. It hands the message to a sendmail-compatible command,
// as
// "<command> -i -- <recipients...>" with the message on its standard input; the command's exit status 0 means
// it was handed over. The relay serves other requests while the command runs and answers the e-mail request
// when it ends; a command still running after mailTimeout is killed (502), and while mailCommandsAtOnce run,
// another e-mail answers 503. Recipients of an e-mail being handed over count toward the day's limit already.
// Recipients and Reply-To must be plain addresses, and no text from the request can add a header.
// Neither the message nor the link is kept or logged.
// An expired share is gone for every endpoint and stops counting at once; expired shares are removed
// with their files a batch at a time (oldest first, by an index) when the store opens, on a timer and
// whenever a limit would refuse a new share.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include "tools/relay/relay_store.h"
#include "tools/relay/relay_web.h"

class QFile;
class QTemporaryDir;

namespace zuvo::relay {

// The file and chunk that a path's two indexes name in `share`, for uploads and downloads alike: both
// written in plain decimal ("01" and "00" would be second names for chunks 1 and 0) and inside the
// share's chunk counts; none otherwise.
std::optional<std::pair<int, int>> chunkPlace(const StoredShare& share, const QString& file,
                                              const QString& chunk);

class ShareStore {
public:
    struct Limits {
        qint64 groupQuota = 10'737'418'240LL; // every share of one group together
        qint64 storeLimit = 10'737'418'240LL; // every share of the relay together
        int groupShares = 1000;               // live shares of one group (0: no bound)
    };

    // Shares in `store` (a relay's).
    ShareStore(RelayStore& store, Clock clock);
    // Shares in a store of its own, in memory and a temporary folder, gone with it.
    explicit ShareStore(Clock clock = systemClock());
    ~ShareStore();
    ShareStore(const ShareStore&) = delete;
    ShareStore& operator=(const ShareStore&) = delete;

    bool isValid() const { return m_store->isOpen(); }
    QString root() const { return m_store->shareRoot(); }
    Limits& limits() { return m_limits; }
    void setClock(Clock clock) { m_clock = std::move(clock); }

    // Reading. A share that is unknown, deleted or expired is none. Without `withRecord` its meta and
    // owner blob are not read.
    std::optional<StoredShare> find(const QString& id, bool withRecord = true) const;
    // Appends a share's sealed manifest as stored (standard base64); false when it is gone.
    bool appendMeta(const StoredShare& share, QByteArray* out) const;
    std::optional<StoredShare> find(const QString& group, const QString& id) const;
    std::vector<StoredShare> list(const QString& group) const; // oldest first
    // The size on disk of a group's records (expired ones included until they are purged): about what
    // listing the group holds in memory.
    qint64 recordBytes(const QString& group) const;
    // The sealed chunk exactly as uploaded; none when the share or the chunk is not there.
    std::optional<QByteArray> readChunk(const QString& id, int file, int chunk) const;
    // The same chunk's file, open for reading (it stays readable if the share goes meanwhile).
    std::shared_ptr<QFile> openChunk(const QString& id, int file, int chunk) const;
    std::optional<qint64> chunkSize(const QString& id, int file, int chunk) const;
    // Counts one open of a share; false when it is not there. Opens are kept in memory (and counted by
    // find) and stored together once the event loop's turn is over, so a recipient's visit never
    // rewrites a record; those that cannot be stored are tried again later.
    bool recordOpen(const QString& id);
    // Bytes stored (records, and chunks as they arrived) of the shares on record, expired ones until they
    // are purged: relay-wide, and of the shares a client address made.
    qint64 storedBytes() const { return m_store->storedBytes(kEveryAddress); }
    qint64 addressBytes(const QString& address) const { return m_store->storedBytes(address); }
    // What the group's live shares will count once complete (for its quota).
    qint64 groupBytes(const QString& group) const;

    // Whether `bytes` more may be stored for `address`: within the store's limit and, with `limits`,
    // within the address's share of it in each of its networks, and taking the store's reserve only
    // while the address holds little of the store (relay_address.h).
    bool mayStore(const QString& address, qint64 bytes, const AddressLimits* limits = nullptr) const;

    // Writing. `failed`: the change could not be stored (nothing changed). `groupFull`: past the
    // group's quota or its number of live shares; `storeFull`: past the store or what the address may
    // take of it (mayStore) once the whole announced share is stored.
    enum class Added { ok, taken, groupFull, storeFull, failed };
    Added add(StoredShare share, const AddressLimits* limits = nullptr);
    // False when the share is unknown or the chunk could not be stored.
    bool writeChunk(const QString& id, int file, int chunk, QByteArrayView sealed);
    bool markReady(const QString& id);
    enum class Removed { ok, unknown, failed };
    Removed remove(const QString& group, const QString& id);
    // Removes every expired share and its files; how many went.
    int purgeExpired();
    // Purges every `interval` from now on (0: never), a batch at a time.
    void purgeEvery(std::chrono::milliseconds interval);

private:
    bool live(const StoredShare& share) const { return share.expires > m_clock(); }
    void flushOpens();
    // One batch of expired shares; whether a full batch went (more may wait).
    bool purgeBatch();

    std::unique_ptr<RelayStore> m_own; // without a relay's store
    RelayStore* m_store;
    Clock m_clock;
    Limits m_limits;
    std::map<QString, qint64> m_opens; // counted, not stored yet
    QTimer m_flush;
    QTimer m_purge;
    std::chrono::milliseconds m_purgeInterval{0};
};

class RelayShares {
public:
    struct Settings {
        qint64 maxShareSize = 2'147'483'648LL + 512 * 16;              // 2 GB of files and their tags
        std::chrono::milliseconds maxLifetime = std::chrono::days(30); // later expiries are shortened
        // The sendmail-compatible program and its first arguments; empty: e-mail is unavailable (503).
        QStringList mailCommand;
        // Hands one message over instead of the command (tests): recipients and the whole message;
        // false when it was not handed over.
        std::function<bool(const QStringList& to, const QByteArray& message)> mailer;
        // E-mails (one per recipient) a group may send per UTC day; above it 429.
        int dailyMailLimit = 50;
        // The web address share links start with; empty: the relay's own (shareHttpBase of its url).
        QString linkBase;
        // A mail command that has not ended within this is killed: the e-mail was not handed over.
        std::chrono::milliseconds mailTimeout = std::chrono::seconds(25);
        int mailCommandsAtOnce = 8;
        bool recordEmails = true; // keep the counts that emails() reads (off in the long-running program)
    };

    // Shares in the store of the web service's relay.
    explicit RelayShares(RelayWeb& web, Clock clock = systemClock());

    Settings& settings() { return m_settings; }
    ShareStore& store() { return m_store; }
    const ShareStore& store() const { return m_store; }

    // A group's live shares in the order they were created, and one of them (none when unknown).
    std::vector<StoredShare> shares(const QString& group) const { return m_store.list(group); }
    std::optional<StoredShare> share(const QString& group, const QString& id) const {
        return m_store.find(group, id);
    }
    // E-mail requests answered, by group: how many recipients each had.
    std::vector<int> emails(const QString& group) const;

private:
    void addRoutes(RelayWeb& web);
    WebResponse list(const QString& group) const;
    WebResponse create(const WebRequest& request);
    WebResponse putChunk(const WebRequest& request);
    WebResponse complete(const QString& group, const QString& id);
    WebResponse remove(const QString& group, const QString& id);
    void email(const WebRequest& request, const RelayWeb::Reply& reply);
    // Whether `link` is this relay's own link to share `id`, key included.
    // The web address this relay's share links start with.
    QString linkBase() const;
    bool isOwnLink(const QString& link, const QString& id) const;
    void runMailCommand(const QStringList& to, const QByteArray& message,
                        std::function<void(bool handedOver)> done);

    RelayWeb& m_web;
    Settings m_settings;
    Clock m_clock;
    ShareStore m_store;
    std::map<QString, std::vector<int>> m_emails;
    int m_mailsRunning = 0;
    // Parent of the running mail commands, and the context of their signals: it goes first, killing
    // any command still running without answering for it.
    std::unique_ptr<QObject> m_mailProcesses = std::make_unique<QObject>();
};

} // namespace zuvo::relay
