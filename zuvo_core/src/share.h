#pragma once

// The share-link client of one group: lists the group's links, creates one by sealing and uploading
// files in 4 MiB chunks (ShareUpload), deletes one and asks the service to e-mail one. All sealing is
// share_crypto's; every request goes through RelayHttp with the share policy.
//
//   auto shares = node.shares();                                  // none without a group
//   std::vector<Share> links = co_await shares->list();           // newest first
//   auto upload = shares->create(files, std::chrono::days(7), QStringLiteral("Ana"), note);
//   auto sub = upload->progressStream().listen([](const ShareProgress& p) { ... });
//   Share share = co_await upload->result();                      // or ShareError
//   bool gone = co_await shares->deleteShare(share.id);           // false: the service did not know it

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "zuvo_core/src/config.h"
#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/events.h"
#include "zuvo_core/src/outgoing_file.h"
#include "zuvo_core/src/relay_http.h"
#include "zuvo_core/src/share_crypto.h"

namespace zuvo {

inline constexpr std::int64_t kShareChunkSize = 4'194'304;
inline constexpr int kShareMaxFiles = 500;
inline constexpr int kShareMaxNote = 2000; // code points
inline constexpr int kSharePutsInFlight = 3;

enum class ShareState { ready, uploading };
// The first three are the running states, in this order.
enum class ShareUploadState { creating, uploading, completing, done, failed, cancelled };
QString nameOf(ShareState state);
QString nameOf(ShareUploadState state);

struct ShareFile {
    QString name;
    std::int64_t size = 0;
    std::optional<QString> mime;
    std::optional<QString> path; // relative folder, "/"-separated

    nlohmann::ordered_json toJson() const;
    QString toString() const; // "ShareFile(<path>/<name>, <size>)"
    friend bool operator==(const ShareFile&, const ShareFile&) = default;
};

struct Share {
    QString id;
    QString url; // base + "/s/" + id + "#" + fragment: holds the key
    QDateTime created;
    QDateTime expires;
    ShareState state = ShareState::uploading;
    std::int64_t opens = 0;
    QString from;
    QString note;
    std::vector<ShareFile> files;

    std::int64_t totalBytes() const;
    QString toString() const; // "Share(<id>, <n> file(s), <state>)"
    nlohmann::ordered_json toJson() const;
};

// The decrypted list of a share.
struct Manifest {
    QString from;
    QString note;
    std::int64_t created = 0;
    std::vector<ShareFile> files;

    // None unless "v" is 1, "chunk" 1 to 4,194,304 and "files" 1 to 500 good entries.
    static std::optional<Manifest> parse(const nlohmann::ordered_json& value);
};

struct ShareProgress {
    std::int64_t sent = 0; // plaintext bytes whose chunk the service acknowledged
    std::int64_t total = 0;
    ShareUploadState state = ShareUploadState::creating;
    QString toString() const; // "ShareProgress(<state> <sent>/<total>)"
    friend bool operator==(const ShareProgress&, const ShareProgress&) = default;
};

// How an upload ended: the share, or the error.
struct ShareOutcome {
    std::optional<Share> share;
    std::optional<ShareError> error;
};

class ShareClient;

// One running creation of a share link. Made by ShareClient::create, which has started it already.
class ShareUpload : public std::enable_shared_from_this<ShareUpload> {
public:
    const QString& id() const { return m_id; }
    const ShareProgress& progress() const { return m_progress; }
    // Every change of progress, delivered after the current event; closed after the end state.
    AsyncStream<ShareProgress>& progressStream() { return m_progressStream; }
    // Completes once, at the end. Awaiting `result` gives the share or throws the ShareError.
    Completion<ShareOutcome> outcome() const { return m_outcome; }
    QCoro::Task<Share> result() const;
    // Stops the upload: every request in flight is aborted and the run ends "cancelled". Nothing
    // happens once the result is known or after a first cancel.
    void cancel();
    bool cancelled() const { return m_cancel.isCompleted(); }

    // Used by ShareClient::create.
    struct Start {
        std::shared_ptr<ShareClient> client;
        std::vector<OutgoingFile> files;
        std::vector<ShareFile> shareFiles;
        Millis expires{};
        QString from;
        QString note;
        QByteArray shareId;
    };
    explicit ShareUpload(Start start);

private:
    friend class ShareClient;
    using ChunkSet = std::set<std::pair<int, int>>;

    QCoro::Task<void> run();
    QCoro::Task<Share> runSteps();
    QCoro::Task<void> putFiles(const ChunkSet* missing);
    QCoro::Task<void> put(int file, int chunk, QByteArray body, std::int64_t plainSize, bool fullPass);
    QCoro::Task<void> waitForPuts(int below);
    // The chunks the service still misses (empty: none).
    QCoro::Task<ChunkSet> complete();
    void checkRunning() const;
    void setProgress(ShareProgress progress);
    int chunkCount(int file) const;

    std::shared_ptr<ShareClient> m_client;
    std::vector<OutgoingFile> m_files;
    std::vector<ShareFile> m_shareFiles;
    Millis m_expires;
    QString m_from;
    QString m_note;
    QByteArray m_shareId;
    QString m_id;
    std::optional<ShareKeys> m_keys;
    std::shared_ptr<RelayHttpClient> m_http;
    ShareProgress m_progress;
    AsyncStream<ShareProgress> m_progressStream;
    Completion<ShareOutcome> m_outcome;
    Completion<bool> m_cancel;
    bool m_deleteOnFailure = false;
    std::int64_t m_createdMs = 0;
    std::int64_t m_expiresMs = 0;
    // The SHA-256 of every chunk as first sealed: a chunk sent again must hold the same bytes, or its
    // nonce would seal different data.
    std::vector<std::vector<QByteArray>> m_digests;
    int m_outstanding = 0;
    Waker m_putEnded;
    std::exception_ptr m_putFailure;
};

class ShareClient : public std::enable_shared_from_this<ShareClient> {
public:
    static std::shared_ptr<ShareClient> forKeys(const GroupKeys& keys, const QUrl& relay,
                                                const WebTiming& timing = {}, Clock clock = systemClock());
    // The cached client of these keys while its base matches the configuration's relay; else a new one
    // replacing the entry. An entry lives only as long as its keys object.
    static std::shared_ptr<ShareClient> forGroup(const std::shared_ptr<const GroupKeys>& keys,
                                                 const ZuvoConfig& config);

    ShareClient(const GroupKeys& keys, QString base, RelayHttp http, WebTiming timing, Clock clock);

    const QString& base() const { return m_base; }
    const QString& groupHex() const { return m_groupHex; }
    const RelayHttp& http() const { return m_http; }
    // The group's owner key, derived on first use and kept.
    const QByteArray& ownerKey();

    // The group's shares, newest first; items that do not open or do not read are left out.
    QCoro::Task<std::vector<Share>> list();
    // Checks the arguments (ArgumentError) and starts the upload.
    std::shared_ptr<ShareUpload> create(std::vector<OutgoingFile> files, Millis expires, QString from,
                                        QString note);
    // True when the service deleted the share, false when it did not know it. ArgumentError naming "id"
    // for an identifier that is not canonical.
    QCoro::Task<bool> deleteShare(QString id);
    // How many e-mails the service sent. ArgumentError "1 to 10 recipients".
    QCoro::Task<int> email(Share share, QStringList to, std::optional<QString> from = std::nullopt,
                           std::optional<QString> note = std::nullopt,
                           std::optional<QString> replyTo = std::nullopt);

private:
    friend class ShareUpload;
    QUrl uri(const QString& path) const;
    QString sharePath(const QString& id) const;
    QCoro::Task<void> deleteQuietly(QString id);

    QByteArray m_groupSecret;
    QString m_groupHex;
    QString m_base;
    RelayHttp m_http;
    WebTiming m_timing;
    Clock m_clock;
    std::optional<QByteArray> m_ownerKey;
};

} // namespace zuvo
