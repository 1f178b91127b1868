/*
 * Keeps interrupted incoming transfers on disk and works out how far each one got, so that a later
 * offer of the same files can go on from there. Each transfer has a staging folder named by its
 * id, holding the files, a manifest of the sender and the offered files, and a record of the files
 * received whole. An offer first goes through `findResume`, which picks a folder whose manifest
 * matches, and `findPosition` then reads that folder and cuts it back to the last point that can
 * be continued. The position travels as JSON, and `sha256Prefix` gives the digest of a stream's
 * first bytes. Claims on ids, shared through the context, keep two offers off one folder while
 * either is suspended.
 */
#include "zuvo_core/src/partial.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "zuvo_core/src/crypto.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/log.h"

namespace zuvo {

namespace {

// Lets other events run before the next piece of work.
Completion<bool> nextTurn() {
    return timerCompletion(Millis(0));
}

bool isLowerHex(const Json& value, std::size_t length) {
    if (!value.is_string()) return false;
    const auto& s = value.get_ref<const std::string&>();
    if (s.size() != length) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The result is joined to a staging folder to open and truncate files, so a part that climbs out
// of the folder is refused. Leading, trailing and doubled slashes each give an empty part and are
// refused too: "/a" splits into "" and "a".
bool validRel(const QString& rel) {
    if (rel.isEmpty()) return false;
    for (const auto& part : rel.split(QLatin1Char('/')))
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) return false;
    return true;
}

// One wrong field refuses the entry, and `PartialManifest::parse` then refuses the whole manifest.
// Only "path" and "mtime" may be missing or null, and both cases read as none.
std::optional<PartialFile> parseFile(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto name = entry.find("name");
    const auto size = entry.find("size");
    const auto rel = entry.find("rel");
    if (name == entry.end() || !name->is_string()) return std::nullopt;
    if (rel == entry.end() || !rel->is_string()) return std::nullopt;
    if (size == entry.end() || !jsonInteger(*size)) return std::nullopt;
    PartialFile file;
    file.name = qs(name->get<std::string>());
    file.size = *jsonInteger(*size);
    file.rel = qs(rel->get<std::string>());
    if (!validRel(file.rel)) return std::nullopt;
    if (const auto path = entry.find("path"); path != entry.end() && !path->is_null()) {
        if (!path->is_string()) return std::nullopt;
        file.path = qs(path->get<std::string>());
    }
    if (const auto mtime = entry.find("mtime"); mtime != entry.end() && !mtime->is_null()) {
        if (!jsonInteger(*mtime)) return std::nullopt;
        file.mtime = *jsonInteger(*mtime);
    }
    return file;
}

} // namespace

// The link test has to come first because `isDir` follows links: a linked folder loses only the
// link, never what it points to. A missing path or a plain file is left as it is.
void removeTree(const QString& path) {
    const QFileInfo info(path);
    if (info.isSymLink())
        QFile::remove(path);
    else if (info.isDir())
        QDir(path).removeRecursively();
}

QString partialRoot(const QString& incomingDir) {
    return incomingDir + QLatin1Char('/') + QLatin1String(kPartialDirName);
}

QString stagingFolder(const QString& incomingDir, const QString& id) {
    return partialRoot(incomingDir) + QLatin1Char('/') + id;
}

QString finalFolder(const QString& incomingDir, const QString& id) {
    return incomingDir + QLatin1Char('/') + id;
}

// Absent values are written as null, which `parseFile` reads back as none.
Json PartialFile::toJson() const {
    Json j = Json::object();
    j["name"] = ss(name);
    j["path"] = path ? Json(ss(*path)) : Json(nullptr);
    j["size"] = size;
    j["mtime"] = mtime ? Json(*mtime) : Json(nullptr);
    j["rel"] = ss(rel);
    return j;
}

Json PartialManifest::toJson() const {
    Json j = Json::object();
    j["v"] = 1;
    j["from"] = ss(from);
    j["created"] = created;
    Json list = Json::array();
    for (const auto& f : files)
        list.push_back(f.toJson());
    j["files"] = std::move(list);
    return j;
}

// Reads all or nothing. Files are matched and recorded by their index, so leaving out one bad
// entry would shift every file after it. Unknown keys are ignored.
std::optional<PartialManifest> PartialManifest::parse(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto v = value.find("v");
    const auto from = value.find("from");
    const auto created = value.find("created");
    const auto files = value.find("files");
    // The comparison is with an optional, so a "v" that is not an integer counts as different from
    // 1 and is refused as well.
    if (v == value.end() || jsonInteger(*v) != 1) return std::nullopt;
    if (from == value.end() || !isHex32(*from)) return std::nullopt;
    if (created == value.end() || !jsonInteger(*created)) return std::nullopt;
    if (files == value.end() || !files->is_array()) return std::nullopt;
    PartialManifest manifest;
    manifest.from = qs(from->get<std::string>());
    manifest.created = *jsonInteger(*created);
    for (const auto& entry : *files) {
        auto file = parseFile(entry);
        if (!file) return std::nullopt;
        manifest.files.push_back(std::move(*file));
    }
    return manifest;
}

// Compares file by file in order, since the record and the resume position both name files by
// index: the same files in another order do not match. Modification times count only when both
// sides have one, and `rel` is not compared.
bool PartialManifest::matches(const QString& sender, const std::vector<TransferFile>& offered) const {
    if (from != sender || files.size() != offered.size()) return false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& mine = files[i];
        const auto& theirs = offered[i];
        if (mine.name != theirs.name || mine.path != theirs.path || mine.size != theirs.size) return false;
        if (mine.mtime && theirs.mtime && *mine.mtime != *theirs.mtime) return false;
    }
    return true;
}

namespace {

// Replaces `folder`/`name` with `text`, whole: written into `folder`/`tempName`, then renamed over it, so
// that a process killed meanwhile leaves the old file or the new one, never one cut short. Throws
// FileSystemError.
void replaceWhole(const QString& folder, const char* tempName, const char* name, QByteArrayView text) {
    // The temporary file lies in the same folder as the target because a rename replaces a file in
    // one step only within one file system.
    const QString temp = folder + QLatin1Char('/') + QLatin1String(tempName);
    const QString target = folder + QLatin1Char('/') + QLatin1String(name);
    QFile file(temp);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw FileSystemError(QStringLiteral("cannot write %1: %2").arg(temp, file.errorString()), temp);
    // Writes are buffered, so a full disk may show up only at the flush. The error is looked at
    // again after closing, before the rename can put a short file in place of a good one.
    const bool written = file.write(text.data(), text.size()) == text.size() && file.flush();
    file.close();
    if (!written || file.error() != QFileDevice::NoError) {
        QFile::remove(temp);
        throw FileSystemError(QStringLiteral("cannot write %1").arg(temp), temp);
    }
    // The overload with an error code does not throw, which leaves room to remove the temporary
    // file before FileSystemError goes out.
    std::error_code ec;
    std::filesystem::rename(temp.toStdString(), target.toStdString(), ec);
    if (ec) {
        QFile::remove(temp);
        throw FileSystemError(
            QStringLiteral("cannot rename %1: %2").arg(temp, QString::fromStdString(ec.message())), temp);
    }
}

} // namespace

void writeManifest(const QString& folder, const PartialManifest& manifest) {
    const std::string text = manifest.toJson().dump();
    replaceWhole(folder, kManifestTempName, kManifestName,
                 QByteArrayView(text.data(), qsizetype(text.size())));
}

// A missing, unreadable or malformed manifest all give none. The callers then differ:
// `matchingPartials` passes the folder by, while `prunePartials` judges its age by the folder's
// modification time.
std::optional<PartialManifest> readManifest(const QString& folder) {
    QFile file(folder + QLatin1Char('/') + QLatin1String(kManifestName));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    const auto value = parseJsonText(QByteArrayView(data));
    if (!value) return std::nullopt;
    return PartialManifest::parse(*value);
}

// `bytes` is not sent: `fromWire` works it out again from the file sizes.
Json ResumePosition::toWire() const {
    Json j = Json::object();
    j["file"] = file;
    j["chunk"] = chunk;
    if (sha256) j["sha256"] = ss(*sha256);
    return j;
}

// Turns a received position into one that fits the offer, or none. With sizes of 100 bytes and
// five chunks, file 1 and chunk 2 give `bytes` = 100 + 2 * kChunkSize.
std::optional<ResumePosition> ResumePosition::fromWire(const Json& at,
                                                       const std::vector<std::int64_t>& sizes) {
    if (!at.is_object()) return std::nullopt;
    const auto fileIt = at.find("file");
    const auto chunkIt = at.find("chunk");
    if (fileIt == at.end() || chunkIt == at.end()) return std::nullopt;
    const auto file = jsonInteger(*fileIt);
    const auto chunk = jsonInteger(*chunkIt);
    const auto count = std::int64_t(sizes.size());
    // The upper bound on `file` must be checked before the loop below, which indexes `sizes` up to
    // it.
    if (!file || !chunk || *file < 0 || *file > count || *chunk < 0) return std::nullopt;
    ResumePosition position{*file, *chunk, std::nullopt, 0};
    for (std::int64_t i = 0; i < *file; ++i)
        position.bytes += sizes[std::size_t(i)];
    // A file index equal to the count means that every file is held, so only chunk 0 makes sense.
    // Returning here also keeps the next line from indexing past the end of `sizes`.
    if (*file == count) return *chunk == 0 ? std::optional(position) : std::nullopt;
    // The chunk is the next one to send, so it must exist: a file of three chunks allows 0 to 2. A
    // file that is held whole is expressed as chunk 0 of the next file instead.
    if (*chunk >= chunkCount(sizes[std::size_t(*file)])) return std::nullopt;
    // At chunk 0 nothing of the file is kept, so no digest is needed and one that was sent is
    // ignored.
    if (*chunk > 0) {
        const auto sha = at.find("sha256");
        if (sha == at.end() || !isLowerHex(*sha, 64)) return std::nullopt;
        position.sha256 = qs(sha->get<std::string>());
        position.bytes += *chunk * kChunkSize;
    }
    return position;
}

// The claim held so far is given back before the other is taken over. The source is left without
// counts, so its own release does nothing.
ClaimedIds::Claim& ClaimedIds::Claim::operator=(Claim&& o) noexcept {
    if (this != &o) {
        release();
        m_counts = std::move(o.m_counts);
        m_id = std::move(o.m_id);
        o.m_counts.reset();
    }
    return *this;
}

// Gives the claim back once: the pointer is cleared first, so a second call finds nothing. The
// counts are held weakly, and a claim that outlives them simply ends. With two claims on one id
// the first release leaves a count of 1, and the second erases the entry.
void ClaimedIds::Claim::release() {
    auto counts = m_counts.lock();
    m_counts.reset();
    if (!counts) return;
    auto it = counts->find(m_id);
    if (it != counts->end() && --it->second <= 0) counts->erase(it);
}

ClaimedIds::Claim ClaimedIds::claim(const QString& id) {
    ++(*m_counts)[id];
    return Claim(m_counts, id);
}

QCoro::Task<std::optional<ResumeMatch>> findResume(StagingContext context, ResumeRequest request) {
    if (!request.resume) co_return std::nullopt;
    const QString resumeId = *request.resume;
    // Another offer is matching or setting up that folder right now: neither take it nor delete it.
    if (context.claimed.contains(resumeId))
        co_return co_await matchAnyPartial(std::move(context), std::move(request));
    // Held in this coroutine until the match below has finished, across every suspension in it. It
    // is gone when the caller gets the result.
    auto claim = context.claimed.claim(resumeId);
    co_return co_await matchResume(std::move(context), std::move(request), resumeId);
}

// The outcome depends on who uses the folder now. A live transfer with another peer ends the
// search with none; one with the same peer is superseded, and that is awaited so that the manifest
// is read only after the old transfer has let go.
QCoro::Task<std::optional<ResumeMatch>> matchResume(StagingContext context, ResumeRequest request,
                                                    QString resumeId) {
    if (const auto peer = context.livePeer(resumeId)) {
        if (*peer != request.from) co_return std::nullopt;
        co_await context.supersede(resumeId);
    }
    const QString folder = stagingFolder(context.incomingDir, resumeId);
    if (auto manifest = readManifest(folder); manifest && manifest->matches(request.from, request.offered))
        co_return ResumeMatch{resumeId, folder, std::move(*manifest)};
    removeTree(folder);
    co_return co_await matchAnyPartial(std::move(context), std::move(request));
}

// Lists the folders in name order, which makes the choice between equally old ones in
// `matchAnyPartial` repeatable. Linked folders and names that are not ids are passed over, and a
// missing root gives an empty list.
std::vector<ResumeMatch> matchingPartials(const QString& incomingDir, const QString& sender,
                                          const std::vector<TransferFile>& offered) {
    std::vector<ResumeMatch> found;
    const QDir root(partialRoot(incomingDir));
    if (!root.exists()) return found;
    const auto entries = root.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    for (const auto& entry : entries) {
        const QString id = entry.fileName();
        if (entry.isSymLink() || !isHex32(id)) continue;
        auto manifest = readManifest(entry.filePath());
        if (manifest && manifest->matches(sender, offered))
            found.push_back(ResumeMatch{id, entry.filePath(), std::move(*manifest)});
    }
    return found;
}

// Picks the matching folder created last; on a tie the first by name stays, because only a later
// time replaces it. With times 100, 300 and 300 the second one wins. When the winner belongs to a
// live transfer of another peer the result is none, and the next best is not tried.
QCoro::Task<std::optional<ResumeMatch>> matchAnyPartial(StagingContext context, ResumeRequest request) {
    std::optional<ResumeMatch> best;
    for (auto& match : matchingPartials(context.incomingDir, request.from, request.offered)) {
        // The offer's own folder is no earlier attempt, and a claimed one is in another offer's
        // hands.
        if (match.id == request.offerId || context.claimed.contains(match.id)) continue;
        if (!best || match.manifest.created > best->manifest.created) best = std::move(match);
    }
    if (!best) co_return std::nullopt;
    if (const auto peer = context.livePeer(best->id)) {
        if (*peer != request.from) co_return std::nullopt;
        // Hold the folder while its transfer winds down, so no other offer picks it meanwhile.
        auto claim = context.claimed.claim(best->id);
        co_await context.supersede(best->id);
    }
    co_return best;
}

// The list is complete before the first folder is deleted, so the deletions do not disturb the
// listing. `keep` must answer true for a folder still in use, since that one can match the same
// offer.
void removeReplacedPartials(const QString& incomingDir, const QString& sender,
                            const std::vector<TransferFile>& offered,
                            const std::function<bool(const QString& id)>& keep) {
    for (const auto& replaced : matchingPartials(incomingDir, sender, offered))
        if (!keep(replaced.id)) removeTree(replaced.folder);
}

// Call this only once the file is whole on disk, since `findPosition` takes a listed file of the
// right length without reading it. The descriptor is opened on the first call and kept for later
// ones. A failure is only logged and does not stop the transfer.
void CompleteRecord::add(std::int64_t index) {
    const QString path = m_folder + QLatin1Char('/') + QLatin1String(kCompleteName);
    if (m_fd < 0)
        m_fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    const QByteArray line = QByteArray::number(qint64(index)) + '\n';
    ssize_t written = -1;
    if (m_fd >= 0) {
        do
            written = ::write(m_fd, line.constData(), std::size_t(line.size()));
        while (written < 0 && errno == EINTR);
    }
    if (written != line.size())
        qCWarning(lcCore).noquote() << "cannot note in" << path << "that file" << index
                                    << "is complete; a resume checks it again";
}

// May be called repeatedly; a later `add` opens the record again.
void CompleteRecord::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

// Has three outcomes: the listed indexes, none without damage (no record, or an empty one), and
// none with `damaged` set. In both cases of none `findPosition` checks full-length files by
// reading them.
std::optional<std::set<std::int64_t>> CompleteRecord::read(const QString& folder, bool* damaged) {
    if (damaged) *damaged = false;
    QFile file(folder + QLatin1Char('/') + QLatin1String(kCompleteName));
    if (!file.exists()) return std::nullopt;
    const auto fault = [damaged]() -> std::optional<std::set<std::int64_t>> {
        if (damaged) *damaged = true;
        return std::nullopt;
    };
    if (!file.open(QIODevice::ReadOnly)) return fault();
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError) return fault();
    // An empty record lists nothing to trust: the folder is checked as one without a record.
    if (data.isEmpty()) return std::nullopt;
    // Every line ends with its line break: a last line without one was cut off while it was appended.
    if (!data.isEmpty() && !data.endsWith('\n')) return fault();
    std::set<std::int64_t> listed;
    for (const QByteArray& line : data.split('\n')) {
        if (line.isEmpty()) continue;
        // Eighteen digits always fit into 64 bits, so the conversion below cannot overflow.
        if (line.size() > 18 ||
            !std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return fault();
        listed.insert(line.toLongLong());
    }
    // The last split piece is the empty text after the last line break; an empty line anywhere else
    // was never written by the record.
    if (data.contains("\n\n") || data.startsWith('\n')) return fault();
    return listed;
}

// Lists the files 0 to `count` - 1: a count of 2 writes "0\n1\n", and 0 writes an empty record,
// which `read` treats like a missing one. The rename puts a new file in place, so a
// `CompleteRecord` still open would go on appending to the replaced one; close it first.
void CompleteRecord::write(const QString& folder, std::int64_t count) {
    QByteArray text;
    for (std::int64_t i = 0; i < count; ++i)
        text += QByteArray::number(qint64(i)) + '\n';
    replaceWhole(folder, kCompleteTempName, kCompleteName, text);
}

namespace {

// Whether a block of 4 KiB (or the shorter last one) of `data` holds zeros only: a region of a file that
// was never written reads as such a block.
bool hasZeroBlock(const char* data, qsizetype size) {
    // Real content may hold such a block too. That costs only the shortcut of taking the file as
    // whole: its chunks are still kept and hashed. For 5000 bytes the blocks compared are 4096 and
    // 904 long.
    constexpr qsizetype kBlock = 4096;
    static const char zeros[kBlock] = {};
    for (qsizetype at = 0; at < size; at += kBlock)
        if (std::memcmp(data + at, zeros, std::size_t(std::min(kBlock, size - at))) == 0) return true;
    return false;
}

} // namespace

// Walks the files in order and stops at the first that is not whole. It also changes the folder:
// that file is cut to the kept chunks and the record is shortened to the files before it, so
// nothing else may be writing there. If file 0 has 10 bytes and is whole, and file 1 has 2.5 of
// its 5 chunks, the result is file 1, chunk 2, the digest of those two chunks, and 10 + 2 *
// kChunkSize bytes.
QCoro::Task<ResumePosition> findPosition(QString folder, std::vector<PartialFile> files,
                                         std::int64_t deadline, Clock clock) {
    std::int64_t held = 0;
    QByteArray buffer(int(kChunkSize), Qt::Uninitialized);
    bool damaged = false;
    const auto complete = CompleteRecord::read(folder, &damaged);
    if (damaged)
        qCWarning(lcCore).noquote() << "the record of whole files in" << folder
                                    << "is damaged; each file of full length is read to check it";
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        const QString path = folder + QLatin1Char('/') + f.rel;
        const QFileInfo info(path);
        // -1 stands for a missing file or something that is not a file, and so stays distinct from
        // an empty file of length 0.
        const std::int64_t length = info.exists() && info.isFile() ? info.size() : -1;
        // A length alone never makes a file complete: one the receiver closed whole is taken unread.
        if (length == f.size && complete && complete->count(std::int64_t(i))) {
            held += f.size;
            continue;
        }
        if (length < 0) {
            // The files after this one are written again from their start.
            CompleteRecord::write(folder, std::int64_t(i));
            co_return ResumePosition{std::int64_t(i), 0, std::nullopt, held};
        }

        // Without a record to trust, a file of full length is read whole: it is complete when every byte
        // of it was written. Otherwise (or when that cannot be shown) its chunks are kept as far as they
        // go, and the sender's digest of them decides. The last chunk of a file is always received again.
        bool whole = !complete && length == f.size;
        // For a file of five chunks, 2.5 chunks on disk allow 2 to be kept, and all five allow 4.
        std::int64_t keepable = std::min<std::int64_t>(length / kChunkSize, chunkCount(f.size) - 1);
        QFile file(path);
        if (!file.open(QIODevice::ReadWrite))
            throw FileSystemError(QStringLiteral("cannot open %1: %2").arg(path, file.errorString()), path);
        Sha256 sha;
        std::int64_t kept = 0;
        std::int64_t read = 0;
        // One pass serves two ends: hashing the chunks to keep, and looking for unwritten blocks
        // up to the end of the file. Once `whole` is lost, reading stops at the last chunk to
        // keep. An empty file without a record skips the loop and counts as whole.
        while (kept < keepable || (whole && read < length)) {
            // Running out of time is no failure: the chunks hashed so far are kept and the rest is
            // received again. Stopping after 3 of 10 chunks resumes at chunk 3.
            if (clock() > deadline) {
                whole = false;
                break;
            }
            const qint64 n = file.read(buffer.data(), kChunkSize);
            if (n < 0)
                throw FileSystemError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()),
                                      path);
            if (n == 0) {
                whole = false;
                break;
            }
            if (whole && hasZeroBlock(buffer.constData(), n)) whole = false;
            if (kept < keepable) {
                // A position counts whole chunks only, so a short read must not enter the digest;
                // the chunks before it stay usable.
                if (n < kChunkSize) {
                    keepable = kept;
                } else {
                    sha.add(QByteArrayView(buffer.constData(), n));
                    ++kept;
                }
            }
            read += n;
            // Gives way to other events between blocks, as hashing a large file would otherwise
            // hold up the event loop. It is skipped when no further block follows.
            if (kept < keepable || (whole && read < length)) co_await nextTurn();
        }
        if (whole && read == length) {
            held += f.size;
            continue;
        }
        // The old record may list files after this one, which are now written again. Left in
        // place, it would make a half-written file of full length pass as whole at the next
        // resume: a record of 0 and 2 with file 1 incomplete becomes just 0.
        CompleteRecord::write(folder, std::int64_t(i));
        // Drops what the digest does not cover, so the file ends exactly where the next chunk
        // begins.
        if (!file.resize(kept * kChunkSize))
            throw FileSystemError(QStringLiteral("cannot truncate %1: %2").arg(path, file.errorString()),
                                  path);
        file.close();
        std::optional<QString> digest;
        if (kept > 0) digest = hexEncode(sha.finish());
        co_return ResumePosition{std::int64_t(i), kept, digest, held + kept * kChunkSize};
    }
    // Every file is whole: the index just past the last file with chunk 0, the form that
    // `fromWire` accepts for this.
    co_return ResumePosition{std::int64_t(files.size()), 0, std::nullopt, held};
}

// Deletes folders older than `maxAge`; one exactly that old stays, as does one dated in the
// future. Names are not checked here, so a stray folder ages out like any other. `keep` protects
// the folders still in use.
void prunePartials(const QString& incomingDir, std::int64_t now, Millis maxAge,
                   const std::function<bool(const QString& id)>& keep) {
    const QDir root(partialRoot(incomingDir));
    if (!root.exists()) return;
    const auto entries = root.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const auto& entry : entries) {
        if (entry.isSymLink() || !entry.isDir() || keep(entry.fileName())) continue;
        std::int64_t age = 0;
        if (const auto manifest = readManifest(entry.filePath())) {
            // A time outside the date range gives no usable age, so the folder is left alone.
            if (manifest->created < -kMaxDateMs || manifest->created > kMaxDateMs) continue;
            age = now - manifest->created;
        } else {
            const auto modified = entry.lastModified();
            if (!modified.isValid()) continue;
            age = now - modified.toMSecsSinceEpoch();
        }
        if (age > maxAge.count()) removeTree(entry.filePath());
    }
}

// Gives the digest of exactly the first `count` bytes, or none when the stream ends early, reading
// fails or the deadline passes. Errors are not passed on, and the stream is cancelled in every
// case. A `count` of 0 gives the digest of no data without reading.
QCoro::Task<std::optional<QString>> sha256Prefix(ByteStreamPtr stream, std::int64_t count,
                                                 std::int64_t deadline, Clock clock) {
    std::optional<QString> result;
    try {
        Sha256 sha;
        std::int64_t needed = count;
        while (needed > 0) {
            if (clock() > deadline) break;
            const auto block = co_await stream->next();
            if (!block) break;
            // Only the part of the last block that is still needed is hashed: for a count of 100
            // and blocks of 64 bytes, 64 and then 36.
            const std::int64_t take = std::min<std::int64_t>(needed, block->size());
            sha.add(QByteArrayView(block->constData(), take));
            needed -= take;
        }
        if (needed <= 0) result = hexEncode(sha.finish());
    } catch (...) {
        result.reset();
    }
    try {
        stream->cancel();
    } catch (...) {
    }
    co_return result;
}

} // namespace zuvo
