// The relay store's room on its data disk: the margin kept free for deletions, and the reserve, a file
// the store can give back when something else filled the disk, so that deletions still commit.

#include "tools/relay/relay_store.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLoggingCategory>

namespace zuvo::relay {

Q_DECLARE_LOGGING_CATEGORY(lcRelay)

namespace {

const QString kReserveFile = QStringLiteral("relay.reserve");

// How often a missing reserve is tried again.
constexpr std::chrono::seconds kReserveRetry{5};

// Whether `path` is a file whose blocks are all allocated up to `size` (a sparse file gives nothing back).
bool holdsBlocks(const QByteArray& path, qint64 size) {
    struct stat file = {};
    return ::stat(path.constData(), &file) == 0 && S_ISREG(file.st_mode) && file.st_size >= size &&
           qint64(file.st_blocks) * 512 >= size;
}

// Allocates `size` bytes to a new file; false (nothing left behind) when the disk does not take them.
bool allocate(const QByteArray& path, qint64 size) {
    const QByteArray temp = path + ".part";
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    int rc = ::posix_fallocate(fd, 0, off_t(size));
    if (rc == EOPNOTSUPP || rc == EINVAL) {
        // A file system without allocation: zeros written, which it has to keep.
        static const QByteArray zeros(1 << 20, '\0');
        rc = 0;
        for (qint64 done = 0; rc == 0 && done < size;) {
            const ssize_t n =
                ::write(fd, zeros.constData(), std::size_t(std::min<qint64>(zeros.size(), size - done)));
            if (n < 0 && errno == EINTR) continue;
            rc = n > 0 ? 0 : ENOSPC;
            done += n > 0 ? n : 0;
        }
    }
    const bool ok = ::close(fd) == 0 && rc == 0 && ::rename(temp.constData(), path.constData()) == 0;
    if (!ok) ::unlink(temp.constData());
    return ok;
}

} // namespace

qint64 RelayStore::freeBytes() const {
    struct statvfs disk = {};
    if (::statvfs(QFile::encodeName(m_dataDir).constData(), &disk) != 0) return -1;
    return qint64(disk.f_bavail) * qint64(disk.f_frsize);
}

bool RelayStore::hasRoomFor(qint64 bytes) const {
    if (m_dataDir.isEmpty() || m_margin <= 0) return true;
    const qint64 free = freeBytes();
    if (free < 0) return true;
    // While the reserve is given back (or not yet made), the room it needs is kept too; a read-only
    // store makes none.
    const qint64 kept = m_margin + (m_reserveHeld || m_readOnly ? 0 : m_margin);
    if (free - bytes >= kept) return true;
    m_failure = QStringLiteral("the data disk has %1 bytes free, and the last %2 are kept for deletions")
                    .arg(free)
                    .arg(kept);
    return false;
}

QString RelayStore::reservePath() const {
    return QDir(m_dataDir).filePath(kReserveFile);
}

void RelayStore::makeReserve() {
    if (m_dataDir.isEmpty() || m_margin <= 0 || !m_db || m_readOnly) return;
    const QByteArray path = QFile::encodeName(reservePath());
    if (holdsBlocks(path, m_margin)) {
        m_reserveHeld = true;
    } else {
        // Made only where it leaves the margin free, so that the relay itself never fills the disk with it.
        const qint64 free = freeBytes();
        m_reserveHeld = free >= 0 && free - m_margin >= m_margin && allocate(path, m_margin);
        if (m_reserveHeld && m_reserveGiven) {
            m_reserveGiven = false;
            qCWarning(lcRelay, "the data disk has room again: %s holds the reserve for deletions again",
                      path.constData());
        }
    }
    if (m_reserveHeld)
        m_reserveTimer.stop();
    else if (!m_reserveTimer.isActive())
        m_reserveTimer.start(kReserveRetry);
}

bool RelayStore::giveBackReserve(qint64 below) {
    if (!m_reserveHeld) return false;
    const qint64 free = freeBytes();
    if (free < 0 || free >= below) return false;
    m_reserveHeld = false;
    const QByteArray path = QFile::encodeName(reservePath());
    if (::unlink(path.constData()) != 0) return false;
    if (!m_reserveGiven) {
        m_reserveGiven = true;
        qCWarning(lcRelay,
                  "the data disk is full (%lld bytes free): gave back the reserve of %lld bytes in %s so "
                  "that deletions go through; it is made again once the disk has room",
                  static_cast<long long>(free), static_cast<long long>(m_margin), path.constData());
    }
    m_reserveTimer.start(kReserveRetry);
    return true;
}

bool RelayStore::writeFreeing(const std::function<bool()>& change) {
    // The relay itself leaves the margin free, so a disk with less than half of it was filled by
    // something else: the deletion goes through on the reserve. One that found no room with more free
    // than that takes the reserve and tries again.
    giveBackReserve(m_margin / 2);
    return write(change) || (giveBackReserve(m_margin) && write(change));
}

} // namespace zuvo::relay
