#pragma once

// Staging folders of received transfers and their resume manifests.
//
// Every incoming transfer is written into `<incoming>/.partial/<id>/` next to a small manifest that
// says which offer the folder belongs to. A broken transfer leaves its folder behind; a later offer of
// the same files from the same sender finds it, works out how much of it is good, and continues from
// there. Old folders are removed after a week; a folder that a later transfer of the same files from
// the same sender replaced goes as soon as that transfer is set up.
//
// The searches here are steps of the node; they take what they need of it (incoming folder, claimed
// identifiers, live incoming transfers, clock) as arguments.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QByteArray>
#include <QString>

#include "zuvo_core/src/control.h"
#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/events.h"
#include "zuvo_core/src/model.h"
#include "zuvo_core/src/outgoing_file.h"

namespace zuvo {

inline constexpr const char* kPartialDirName = ".partial";
inline constexpr const char* kManifestName = ".zuvo-partial.json";
inline constexpr const char* kManifestTempName = ".zuvo-partial.json.tmp";
// The files of a staging folder that the receiver wrote whole and closed, by their index in the
// manifest: one line of decimal digits per file, appended as each file is closed. While the record is
// usable, a file counts as complete on resume only when it is listed here and has its full length; one of
// full length that is not listed is checked like a partial one. A folder without a usable record (none,
// as from an older version, an empty one, or a damaged one) has each file of full length read whole
// instead. The record is replaced whole through its temporary file and a rename, never rewritten in place.
inline constexpr const char* kCompleteName = ".zuvo-partial.complete";
inline constexpr const char* kCompleteTempName = ".zuvo-partial.complete.tmp";

// `<incoming>/.partial`, `<incoming>/.partial/<id>` and `<incoming>/<id>`.
QString partialRoot(const QString& incomingDir);
QString stagingFolder(const QString& incomingDir, const QString& id);
QString finalFolder(const QString& incomingDir, const QString& id);

// Deletes a folder with everything in it; a link is removed itself, never followed. Failures are ignored.
void removeTree(const QString& path);

// One offered file as the manifest remembers it: name and folder exactly as offered, and where the
// file lies inside the staging folder (`rel`, the cleaned folder and name).
struct PartialFile {
    QString name;
    std::optional<QString> path;
    std::int64_t size = 0;
    std::optional<std::int64_t> mtime;
    QString rel;

    Json toJson() const;
    bool operator==(const PartialFile&) const = default;
};

struct PartialManifest {
    QString from;
    std::int64_t created = 0;
    std::vector<PartialFile> files;

    Json toJson() const;
    // None unless every rule holds; one bad file entry rejects the whole manifest.
    static std::optional<PartialManifest> parse(const Json& value);
    // True when this folder can carry an offer of `offered` (names, folders, sizes and offered
    // modification times, as the offer carried them) from `sender`.
    bool matches(const QString& sender, const std::vector<TransferFile>& offered) const;
    bool operator==(const PartialManifest&) const = default;
};

// Writes the manifest into `folder` through a temporary file and a rename. Throws FileSystemError.
void writeManifest(const QString& folder, const PartialManifest& manifest);
// The manifest of `folder`, or none on any failure.
std::optional<PartialManifest> readManifest(const QString& folder);

// Where a resumed transfer continues: the first incomplete file, the whole chunks of it that are kept,
// their SHA-256 (none when no chunk is kept) and the bytes held for the whole transfer.
struct ResumePosition {
    std::int64_t file = 0;
    std::int64_t chunk = 0;
    std::optional<QString> sha256;
    std::int64_t bytes = 0;

    // The "at" object of an accept; `bytes` is not sent.
    Json toWire() const;
    // The sender's check of the "at" of an accept from a version-2 peer against its own file sizes; none
    // when it is not a position in these files (the attempt then fails as out of order).
    static std::optional<ResumePosition> fromWire(const Json& at, const std::vector<std::int64_t>& sizes);
    bool operator==(const ResumePosition&) const = default;
};

// A staging folder chosen for a new offer: the earlier transfer's identifier, its folder and manifest.
struct ResumeMatch {
    QString id;
    QString folder;
    PartialManifest manifest;
};

// Staging identifiers that an offer being matched or set up is using right now. Claims are counted, so
// two offers may hold the same identifier; a claim is released when its handle goes. Copies share one
// set, so a search that outlives its caller never points at a set that is gone.
class ClaimedIds {
    using Counts = std::map<QString, int>;

public:
    class Claim {
    public:
        Claim() = default;
        Claim(Claim&& o) noexcept : m_counts(std::move(o.m_counts)), m_id(std::move(o.m_id)) {
            o.m_counts.reset();
        }
        Claim& operator=(Claim&& o) noexcept;
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim() { release(); }
        void release();

    private:
        friend class ClaimedIds;
        Claim(std::weak_ptr<Counts> counts, QString id) : m_counts(std::move(counts)), m_id(std::move(id)) {}
        std::weak_ptr<Counts> m_counts;
        QString m_id;
    };

    [[nodiscard]] Claim claim(const QString& id);
    bool contains(const QString& id) const { return m_counts->count(id) > 0; }
    bool empty() const { return m_counts->empty(); }

private:
    std::shared_ptr<Counts> m_counts = std::make_shared<Counts>();
};

// What the staging search needs of the node.
struct StagingContext {
    QString incomingDir;
    ClaimedIds claimed;
    // The sender of the live incoming transfer with this identifier, or none when there is none.
    std::function<std::optional<QString>(const QString& id)> livePeer;
    // Ends that live incoming transfer (it keeps its folder) and completes once its result has settled.
    std::function<QCoro::Task<void>(QString id)> supersede;
};

// The offer being matched: its sender, its own identifier, the earlier attempt it names (only from a
// version-2 offer) and the offered files.
struct ResumeRequest {
    QString from;
    QString offerId;
    std::optional<QString> resume;
    std::vector<TransferFile> offered;
};

// The staging folder that can resume the offer, or none. Only an offer naming an earlier attempt can
// resume at all; that identifier is claimed while the search runs.
QCoro::Task<std::optional<ResumeMatch>> findResume(StagingContext context, ResumeRequest request);
// The folder named by `resumeId` when it matches; otherwise it is deleted and any other folder may match.
QCoro::Task<std::optional<ResumeMatch>> matchResume(StagingContext context, ResumeRequest request,
                                                    QString resumeId);
// The matching staging folder with the latest creation time, skipping claimed ones and the offer's own.
QCoro::Task<std::optional<ResumeMatch>> matchAnyPartial(StagingContext context, ResumeRequest request);
// Every staging folder whose manifest can carry an offer of `offered` from `sender`, in name order. A
// failed listing finds none.
std::vector<ResumeMatch> matchingPartials(const QString& incomingDir, const QString& sender,
                                          const std::vector<TransferFile>& offered);

// Deletes the staging folders of `sender` that could carry an offer of `offered`, except those for
// which `keep` holds (it is asked about those folders only). Called once a transfer of those files from
// that sender is set up: the sender follows that transfer from then on, so an earlier folder of the
// same files would only wait out its week. Failures are ignored.
void removeReplacedPartials(const QString& incomingDir, const QString& sender,
                            const std::vector<TransferFile>& offered,
                            const std::function<bool(const QString& id)>& keep);

// The record of complete files of a staging folder (see kCompleteName), kept open while a transfer
// writes into the folder.
class CompleteRecord {
public:
    explicit CompleteRecord(QString folder) : m_folder(std::move(folder)) {}
    ~CompleteRecord() { close(); }
    CompleteRecord(const CompleteRecord&) = delete;
    CompleteRecord& operator=(const CompleteRecord&) = delete;

    // File `index` was written whole and closed. A failure is only logged: that file is then checked
    // again on resume.
    void add(std::int64_t index);
    void close();

    // The indexes listed in `folder`'s record; none when there is no record, it is empty (the trace of a
    // write cut off before its first line), it cannot be read, or it is damaged (a line that is not an
    // index, or a last line cut short), which sets `damaged`.
    static std::optional<std::set<std::int64_t>> read(const QString& folder, bool* damaged = nullptr);
    // Replaces `folder`'s record with the indexes 0 to `count` - 1, whole: written beside it and renamed
    // over it, so a process killed meanwhile leaves the old record or the new one. Throws
    // FileSystemError.
    static void write(const QString& folder, std::int64_t count);

private:
    QString m_folder;
    int m_fd = -1;
};

// Works out the resume position of a staging folder and cuts the first incomplete file to the chunks
// it keeps. A file is complete when it has its full length and the folder's record lists it; without a
// usable record (a damaged one is logged), when it has its full length and no block of it reads as
// zeros, which is what a region never written reads as. The record is then cut to the complete files
// before the position. Files are read and kept chunks hashed one chunk at a time, yielding to the event
// loop in between, until the clock passes `deadline`. Read and truncation failures throw
// FileSystemError.
QCoro::Task<ResumePosition> findPosition(QString folder, std::vector<PartialFile> files,
                                         std::int64_t deadline, Clock clock);

// Deletes staging folders older than `maxAge`, aged by their manifest's creation time or, without a
// readable manifest, by the folder's modification time. Folders for which `keep` holds are left alone.
// Failures skip the entry; nothing is reported.
void prunePartials(const QString& incomingDir, std::int64_t now, Millis maxAge,
                   const std::function<bool(const QString& id)>& keep);

// Lower-case hex SHA-256 of the first `count` bytes of the stream, or none when the stream ends first,
// fails, or the clock passes `deadline` before a read. The stream is cancelled in every case.
QCoro::Task<std::optional<QString>> sha256Prefix(ByteStreamPtr stream, std::int64_t count,
                                                 std::int64_t deadline, Clock clock);

} // namespace zuvo
