#pragma once

// Files about to be sent: what the offer announces of them and how their bytes are read, and the
// chunker that cuts a byte stream into the transfer's fixed-size chunks while proving that the stream
// is exactly as long as announced.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include "zuvo_core/src/crypto.h" // kChunkSize

namespace zuvo {

// An open file that chunks are read from by position, on any thread (a worker reads a chunk straight
// into the frame it seals). The descriptor is closed when the last holder lets go, so a reader on a
// worker never meets a descriptor that was closed, or reused, under it.
class FileReader {
public:
    explicit FileReader(int fd) : m_fd(fd) {}
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // Reads exactly `n` bytes from `offset` into `out`: 0, the error number of a failed read, or -1 when
    // the file ends first.
    int readAt(char* out, qsizetype n, std::int64_t offset) const;

private:
    int m_fd;
};

// The next `size` bytes of a stream, left in its file for the reader to read by position.
struct FilePart {
    std::shared_ptr<const FileReader> file;
    std::int64_t offset = 0;
    qsizetype size = 0;
};

// A stream of byte blocks of any size, pulled by one reader.
class ByteStream {
public:
    virtual ~ByteStream() = default;

    // The next block (possibly empty), or none once the stream has ended. Sources reuse one read buffer
    // for their blocks: the reader is done with a block (has copied or consumed it and dropped it)
    // before it calls `next` again. A block kept longer stays intact, but makes the source allocate a
    // fresh buffer. Read failures are thrown (FileSystemError for files).
    virtual QCoro::Task<std::optional<QByteArray>> next() = 0;

    // Stops reading and releases the source (an open file is closed); `next` then gives the end.
    // Never throws.
    virtual void cancel() = 0;

    // A stream that reads a local file may leave its next `size` bytes to the reader: it gives where
    // they lie and moves past them, as if `next` had delivered them. None from other streams, or when
    // the file cannot be shared; the reader then uses `next`.
    virtual std::optional<FilePart> skipAsFilePart(qsizetype size) { return std::nullopt; }
};
using ByteStreamPtr = std::unique_ptr<ByteStream>;

// Reads a local file from `offset` on, in blocks of the protocol's chunk size (the last one shorter), so
// that a file read from a chunk boundary gives each chunk as exactly one block. The file
// is opened at once: a missing or unreadable file throws FileSystemError here.
ByteStreamPtr openFileStream(const QString& path, std::int64_t offset = 0);

// The stream that `stream` gives after its first `count` bytes. Whole blocks inside them are dropped,
// the block that crosses the boundary passes on with its tail only, later blocks pass unchanged. A
// stream that ends first simply ends. An error of `stream` cancels it and is passed on.
ByteStreamPtr dropBytes(ByteStreamPtr stream, std::int64_t count);

// The MIME type for a file name, from its extension (after the last dot, any letter case);
// "application/octet-stream" when it is unknown or there is none.
QString guessMime(const QString& name);

using OpenStream = std::function<ByteStreamPtr()>;
using OpenStreamAt = std::function<ByteStreamPtr(std::int64_t offset)>;

// The members of an outgoing file, given by name: OutgoingFile({.name = ..., .size = ..., ...}).
struct OutgoingFileFields {
    QString name{};                         // the file name sent in the offer
    std::int64_t size = 0;                  // bytes announced in the offer
    QString mime{};                         // MIME type sent in the offer
    OpenStream open{};                      // a new stream of the whole file at every call
    OpenStreamAt openAt{};                  // optional: a new stream from a byte offset
    std::optional<QString> folder{};        // relative folder, "/"-separated, sent as the offer's path
    std::optional<std::int64_t> modified{}; // modification time, ms since the epoch
};

// The optional arguments of OutgoingFile::fromPath.
struct FromPathOptions {
    std::optional<QString> folder{};
    std::optional<QString> name{}; // default: the path's part after its last "/"
};

// One file about to be sent. Immutable; copies share the readers.
class OutgoingFile {
public:
    using Fields = OutgoingFileFields;
    using PathOptions = FromPathOptions;

    // Throws ArgumentError naming "size" for a negative size, and naming "folder" for a folder that is
    // not a valid wire path.
    explicit OutgoingFile(Fields fields);

    // A local file: size and modification time are read now (FileSystemError when that fails), the MIME
    // type is guessed from the name, and the readers read the file itself.
    static OutgoingFile fromPath(const QString& path, const PathOptions& options = {});

    // Every regular file of a folder tree, named by its path below the folder with the folder's own name
    // as the first folder part, sorted by that path in code-unit order. Links inside the tree are not
    // followed, to folders or to files (a link cycle or a link to elsewhere never pulls in more than the
    // tree); a chosen folder that is itself a link is read. Files named ".DS_Store" are skipped.
    // Throws ArgumentError naming "path" for the root ("no folder name") and for a file below more than
    // 16 folder levels, the chosen folder included; FileSystemError when listing fails.
    static QCoro::Task<std::vector<OutgoingFile>> fromDirectory(QString path);

    const QString& name() const { return m_f.name; }
    std::int64_t size() const { return m_f.size; }
    const QString& mime() const { return m_f.mime; }
    const std::optional<QString>& folder() const { return m_f.folder; }
    const std::optional<std::int64_t>& modified() const { return m_f.modified; }
    bool hasOpenAt() const { return bool(m_f.openAt); }

    // A new stream of the whole file.
    ByteStreamPtr open() const { return m_f.open(); }
    // A new stream that starts `offset` bytes into the file: the file's own `openAt` when it has one,
    // else the whole file with the first `offset` bytes dropped.
    ByteStreamPtr openFrom(std::int64_t offset) const;

private:
    Fields m_f;
};

// A stream that was shorter or longer than announced. Printed as "SizeMismatch: " + message.
class SizeMismatch : public std::runtime_error {
public:
    explicit SizeMismatch(const QString& message)
        : std::runtime_error((QStringLiteral("SizeMismatch: ") + message).toStdString()), m_message(message) {
    }
    const QString& message() const { return m_message; }

private:
    QString m_message;
};

// Cuts a byte stream into chunks of a fixed size and checks that it holds exactly `expectedSize` bytes
// from where it starts. Reads nothing until the first call. One reader at a time.
class ProtocolChunker {
public:
    ProtocolChunker(ByteStreamPtr stream, std::int64_t expectedSize, std::int64_t chunk = kChunkSize);

    // The next min(chunk size, bytes still expected) bytes; an empty array once all were delivered
    // (so an empty file gives one empty chunk). Throws SizeMismatch "stream ended at <n> of <expected>
    // bytes" when the stream ends early.
    // The chunker reuses one buffer (or the stream's block) for its chunks: the caller consumes each
    // chunk (seals it into its frame, hashes or copies it) and drops it before it calls `next` again.
    // A chunk kept longer stays intact but costs a fresh allocation on the next read.
    QCoro::Task<QByteArray> next();

    // The next chunk left in the stream's file for the caller to read by position (ByteStream's
    // skipAsFilePart), when the stream reads a local file and no block of it is half used; counted as
    // delivered. None otherwise (and for a chunk of the empty file); the caller then uses `next`.
    std::optional<FilePart> skipAsFilePart();

    // Completes when the stream has nothing beyond the expected size; otherwise cancels it and throws
    // SizeMismatch "stream longer than <expected> bytes".
    QCoro::Task<void> finish();

    // Cancels the stream underneath (when a transfer stops while a file is being read). Never throws.
    void cancel();

    std::int64_t delivered() const { return m_delivered; }
    std::int64_t expectedSize() const { return m_expected; }

private:
    ByteStreamPtr m_stream;
    std::int64_t m_expected;
    std::int64_t m_chunk;
    QByteArray m_block;     // the current block of the stream, or empty
    qsizetype m_offset = 0; // read offset inside m_block
    QByteArray m_buffer;    // reused for chunks that are put together from several blocks
    std::int64_t m_delivered = 0;
};

} // namespace zuvo
