#include "zuvo_core/src/outgoing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/names.h"

namespace zuvo {

namespace {

// A local file read in blocks of the chunk size into one reused buffer.
class FileStream final : public ByteStream {
public:
    FileStream(const QString& path, std::int64_t offset) : m_file(path) {
        if (!m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            throw FileSystemError(m_file.errorString(), path);
        if (offset > 0 && !m_file.seek(offset)) fail();
    }

    QCoro::Task<std::optional<QByteArray>> next() override {
        if (!m_file.isOpen()) co_return std::nullopt;
        // A block that a reader still holds (a chunk being sealed ahead) is kept; the next read takes a
        // buffer nobody holds, and only when all are held is one replaced instead of being copied by
        // the detach.
        QByteArray* buffer = &m_buffers[m_next];
        for (QByteArray& b : m_buffers)
            if (b.isDetached()) {
                buffer = &b;
                break;
            }
        m_next = (m_next + 1) % m_buffers.size();
        if (!buffer->isDetached()) *buffer = QByteArray();
        buffer->resize(kChunkSize); // within the capacity after the first block: no allocation
        const qint64 n = m_file.read(buffer->data(), kChunkSize);
        if (n < 0) fail();
        if (n == 0) {
            cancel();
            co_return std::nullopt;
        }
        buffer->resize(qsizetype(n));
        // A copy that shares the buffer. A plain `co_return *buffer` would move the member away: the
        // task's promise takes any value by forwarding reference and moves it.
        co_return std::optional<QByteArray>(*buffer);
    }

    void cancel() override {
        m_file.close();
        m_reader.reset();
        for (QByteArray& b : m_buffers)
            b = QByteArray();
    }

    std::optional<FilePart> skipAsFilePart(qsizetype size) override {
        if (!m_file.isOpen()) return std::nullopt;
        if (!m_reader) {
            // A descriptor of its own: closing the stream leaves a read on a worker unharmed.
            const int fd = ::fcntl(m_file.handle(), F_DUPFD_CLOEXEC, 0);
            if (fd < 0) return std::nullopt;
            m_reader = std::make_shared<FileReader>(fd);
        }
        const std::int64_t at = m_file.pos();
        if (!m_file.seek(at + size)) return std::nullopt;
        return FilePart{m_reader, at, size};
    }

private:
    [[noreturn]] void fail() {
        const QString why = m_file.errorString();
        cancel();
        throw FileSystemError(why, m_file.fileName());
    }

    QFile m_file;
    std::shared_ptr<const FileReader> m_reader; // made on the first skipAsFilePart
    // Enough for the chunks a transfer seals ahead of the socket.
    std::array<QByteArray, 10> m_buffers;
    std::size_t m_next = 0;
};

class DropStream final : public ByteStream {
public:
    DropStream(ByteStreamPtr inner, std::int64_t count) : m_inner(std::move(inner)), m_left(count) {}

    QCoro::Task<std::optional<QByteArray>> next() override {
        try {
            for (;;) {
                auto block = co_await m_inner->next();
                if (!block || m_left == 0) co_return block;
                if (block->size() <= m_left) {
                    m_left -= block->size();
                    continue;
                }
                // The one block that crosses the boundary is copied once; later blocks pass unchanged.
                QByteArray tail = block->sliced(qsizetype(m_left));
                m_left = 0;
                co_return tail;
            }
        } catch (...) {
            m_inner->cancel();
            throw;
        }
    }

    void cancel() override { m_inner->cancel(); }

private:
    ByteStreamPtr m_inner;
    std::int64_t m_left;
};

QString systemMessage(int error) {
    return QString::fromStdString(std::generic_category().message(error));
}

std::int64_t modifiedMs(const struct stat& st) {
#ifdef __APPLE__
    const auto& t = st.st_mtimespec;
#else
    const auto& t = st.st_mtim;
#endif
    return std::int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

const QString kFolderRule =
    QStringLiteral("relative, \"/\"-separated, 1 to 16 components, none empty, \".\" or \"..\"");

} // namespace

FileReader::~FileReader() {
    ::close(m_fd);
}

int FileReader::readAt(char* out, qsizetype n, std::int64_t offset) const {
    while (n > 0) {
        const ssize_t got = ::pread(m_fd, out, std::size_t(n), off_t(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return -1;
        out += got;
        n -= got;
        offset += got;
    }
    return 0;
}

ByteStreamPtr openFileStream(const QString& path, std::int64_t offset) {
    return std::make_unique<FileStream>(path, offset);
}

ByteStreamPtr dropBytes(ByteStreamPtr stream, std::int64_t count) {
    return std::make_unique<DropStream>(std::move(stream), count);
}

QString guessMime(const QString& name) {
    using namespace Qt::StringLiterals;
    static const QHash<QString, QString> table = {
        {u"jpg"_s, u"image/jpeg"_s},
        {u"jpeg"_s, u"image/jpeg"_s},
        {u"png"_s, u"image/png"_s},
        {u"gif"_s, u"image/gif"_s},
        {u"webp"_s, u"image/webp"_s},
        {u"heic"_s, u"image/heic"_s},
        {u"mp4"_s, u"video/mp4"_s},
        {u"mov"_s, u"video/quicktime"_s},
        {u"mkv"_s, u"video/x-matroska"_s},
        {u"mp3"_s, u"audio/mpeg"_s},
        {u"m4a"_s, u"audio/mp4"_s},
        {u"wav"_s, u"audio/wav"_s},
        {u"pdf"_s, u"application/pdf"_s},
        {u"txt"_s, u"text/plain"_s},
        {u"json"_s, u"application/json"_s},
        {u"zip"_s, u"application/zip"_s},
        {u"apk"_s, u"application/vnd.android.package-archive"_s},
        {u"dmg"_s, u"application/x-apple-diskimage"_s},
        {u"html"_s, u"text/html"_s},
        {u"csv"_s, u"text/csv"_s},
    };
    static const QString unknown = QStringLiteral("application/octet-stream");
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot < 0) return unknown;
    return table.value(name.mid(dot + 1).toLower(), unknown);
}

OutgoingFile::OutgoingFile(Fields fields) : m_f(std::move(fields)) {
    if (m_f.size < 0) throw ArgumentError(QStringLiteral("size"), QString::number(m_f.size), QString());
    if (m_f.folder && !isValidWirePath(*m_f.folder))
        throw ArgumentError(QStringLiteral("folder"), *m_f.folder, kFolderRule);
}

OutgoingFile OutgoingFile::fromPath(const QString& path, const PathOptions& options) {
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        throw FileSystemError(systemMessage(errno), path);
    // Only regular files have a size to announce; opening a pipe or device could block the event loop.
    if (S_ISDIR(st.st_mode)) throw FileSystemError(systemMessage(EISDIR), path);
    if (!S_ISREG(st.st_mode)) throw FileSystemError(QStringLiteral("Not a regular file"), path);

    const QString name = options.name.value_or(path.mid(path.lastIndexOf(u'/') + 1));
    return OutgoingFile({
        .name = name,
        .size = std::int64_t(st.st_size),
        .mime = guessMime(name),
        .open = [path] { return openFileStream(path, 0); },
        .openAt = [path](std::int64_t offset) { return openFileStream(path, offset); },
        .folder = options.folder,
        .modified = modifiedMs(st),
    });
}

QCoro::Task<std::vector<OutgoingFile>> OutgoingFile::fromDirectory(QString path) {
    namespace fs = std::filesystem;
    const QString root = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QStringList segments = root.split(u'/', Qt::SkipEmptyParts);
    if (segments.isEmpty())
        throw ArgumentError(QStringLiteral("path"), path, QStringLiteral("no folder name"));
    const QString top = segments.last();

    struct Found {
        QString relative; // top folder's name + "/" + path below it
        QString absolute;
    };
    std::vector<Found> found;
    try {
        // Links are not followed: the default options never descend into a linked folder, and linked
        // files are left out below. Only the chosen folder itself is resolved when it is a link.
        for (const fs::directory_entry& entry :
             fs::recursive_directory_iterator(QFile::encodeName(root).toStdString())) {
            if (!fs::is_regular_file(entry.symlink_status())) continue;
            const QString absolute = QFile::decodeName(QByteArray::fromStdString(entry.path().native()));
            const QString below = absolute.mid(root.size() + 1);
            if (below.mid(below.lastIndexOf(u'/') + 1) == u".DS_Store") continue;
            found.push_back({top + u'/' + below, absolute});
        }
    } catch (const fs::filesystem_error& e) {
        throw FileSystemError(QString::fromStdString(e.code().message()),
                              QFile::decodeName(QByteArray::fromStdString(e.path1().native())));
    }
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return a.relative < b.relative; });

    std::vector<OutgoingFile> files;
    files.reserve(found.size());
    for (const Found& f : found) {
        QStringList parts = f.relative.split(u'/');
        const QString name = parts.takeLast();
        const QString folder = parts.join(u'/');
        if (parts.size() > kMaxWireParts)
            throw ArgumentError(QStringLiteral("path"), path,
                                u'"' + folder + QStringLiteral("\" is deeper than 16 folders"));
        files.push_back(fromPath(f.absolute, {.folder = folder, .name = name}));
    }
    co_return files;
}

ByteStreamPtr OutgoingFile::openFrom(std::int64_t offset) const {
    if (offset < 0) throw ArgumentError(QStringLiteral("offset"), QString::number(offset), QString());
    if (offset == 0) return open();
    if (m_f.openAt) return m_f.openAt(offset);
    return dropBytes(open(), offset);
}

ProtocolChunker::ProtocolChunker(ByteStreamPtr stream, std::int64_t expectedSize, std::int64_t chunk)
    : m_stream(std::move(stream)), m_expected(expectedSize), m_chunk(chunk) {}

QCoro::Task<QByteArray> ProtocolChunker::next() {
    const qsizetype n = qsizetype(std::min(m_chunk, m_expected - m_delivered));
    if (n <= 0) co_return QByteArray();
    qsizetype filled = 0;
    char* out = nullptr;
    while (filled < n) {
        if (m_offset >= m_block.size()) {
            // Let go of the used block first so the stream can read into the same buffer again.
            m_block = QByteArray();
            m_offset = 0;
            auto block = co_await m_stream->next();
            if (!block)
                throw SizeMismatch(QStringLiteral("stream ended at %1 of %2 bytes")
                                       .arg(m_delivered + filled)
                                       .arg(m_expected));
            if (filled == 0 && block->size() == n) {
                // The block is exactly the chunk (a file read from a chunk boundary): hand it on as is.
                m_delivered += n;
                co_return std::move(*block);
            }
            m_block = std::move(*block);
            continue;
        }
        if (!out) {
            if (!m_buffer.isDetached()) m_buffer = QByteArray(); // the caller kept the last chunk
            m_buffer.resize(n);
            out = m_buffer.data();
        }
        const qsizetype take = std::min(n - filled, m_block.size() - m_offset);
        std::memcpy(out + filled, m_block.constData() + m_offset, size_t(take));
        m_offset += take;
        filled += take;
    }
    m_delivered += n;
    co_return QByteArray(m_buffer); // shares the buffer (a plain member would be moved away)
}

std::optional<FilePart> ProtocolChunker::skipAsFilePart() {
    const qsizetype n = qsizetype(std::min(m_chunk, m_expected - m_delivered));
    if (n <= 0 || m_offset < m_block.size()) return std::nullopt;
    auto part = m_stream->skipAsFilePart(n);
    if (part) m_delivered += n;
    return part;
}

QCoro::Task<void> ProtocolChunker::finish() {
    const auto tooLong = [this] {
        cancel();
        return SizeMismatch(QStringLiteral("stream longer than %1 bytes").arg(m_expected));
    };
    if (m_offset < m_block.size()) throw tooLong();
    m_block = QByteArray();
    m_offset = 0;
    for (;;) {
        auto block = co_await m_stream->next();
        if (!block) co_return;
        if (!block->isEmpty()) throw tooLong();
    }
}

void ProtocolChunker::cancel() {
    m_block = QByteArray();
    m_offset = 0;
    if (m_stream) m_stream->cancel();
}

} // namespace zuvo
