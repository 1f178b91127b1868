#include "zuvo/app/storage.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include "zuvo/app/log.h"
#include "zuvo_core/src/hex.h"

namespace zuvo {

namespace {

QByteArray nativePath(const QString& path) {
    return QFile::encodeName(path);
}

// Writes all of `data`, resuming after interruptions.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const auto n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

} // namespace

void throwFileError(const QString& what, const QString& path, int error) {
    throw FileSystemError(what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error)), path);
}

bool chmodPrivate(const QString& path, bool dir) {
    return ::chmod(nativePath(path).constData(), dir ? 0700 : 0600) == 0;
}

void makeFolders(const QString& path, unsigned mode) {
    const auto native = nativePath(QFileInfo(path).absoluteFilePath());
    // Walk the components from the root so each missing folder is made with `mode` from the start.
    for (qsizetype i = 1; i <= native.size(); ++i) {
        if (i != native.size() && native[i] != '/') continue;
        const QByteArray part = native.left(i);
        // An existing entry that is not a folder fails with the system's own reason ("File exists").
        if (::mkdir(part.constData(), mode) == 0) continue;
        const int error = errno;
        struct stat st {};
        if (::stat(part.constData(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        throwFileError(QStringLiteral("cannot create folder"), QFile::decodeName(part), error);
    }
    struct stat st {};
    if (::stat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw FileSystemError(QStringLiteral("not a folder"), path);
}

JsonStore::JsonStore(QString file, StoreTiming timing)
    : m_file(std::move(file)), m_timing(std::move(timing)) {
    m_tail.complete(true);
}

namespace {

// A file this user may not read (it belongs to another user, or its folder does) is no damage: it is
// told as a failure, and left where it is.
bool refused(int error) {
    return error == EACCES || error == EPERM;
}

} // namespace

JsonStore::Reading JsonStore::read() const {
    // Missing or a folder (never ours to move): plainly empty. An empty file is damage like any other
    // that does not decode (this store never writes one): it is set aside and reported, so that a lost
    // identity or group does not pass unnoticed.
    const QByteArray native = nativePath(m_file);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0) {
        if (refused(errno)) throwFileError(QStringLiteral("cannot read"), m_file, errno);
        return {Json::object(), false};
    }
    if (S_ISDIR(st.st_mode)) return {Json::object(), false};
    if (st.st_size == 0) return {Json::object(), true};
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && refused(errno)) throwFileError(QStringLiteral("cannot read"), m_file, errno);
    QFile f;
    if (fd < 0 || !f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0) ::close(fd);
        return {Json::object(), true};
    }
    const QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError) return {Json::object(), true};
    // The parser checks the UTF-8 of every string; anything malformed reads as empty.
    auto value = parseJsonText(QByteArrayView(bytes));
    if (!value || !value->is_object()) return {Json::object(), true};
    return {std::move(*value), false};
}

void JsonStore::moveAside() {
    const QString stamp = QDateTime::fromMSecsSinceEpoch(m_timing.clock(), Qt::UTC)
                              .toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    const QString base = m_file + QStringLiteral(".damaged-") + stamp;
    // Runs under the lock file, so no other writer of this store picks the same name meanwhile.
    QString target = base;
    struct stat st {};
    for (int n = 2; ::lstat(nativePath(target).constData(), &st) == 0; ++n)
        target = base + QLatin1Char('-') + QString::number(n);
    // Private before it gets its new name: the file may hold the group secret.
    const bool modeSet = chmodPrivate(m_file);
    if (::rename(nativePath(m_file).constData(), nativePath(target).constData()) != 0)
        throwFileError(QStringLiteral("cannot move aside the unreadable file"), m_file, errno);
    qCWarning(lcApp).noquote() << m_file << "could not be read or decoded; moved it to" << target
                               << "and started a new one";
    if (!modeSet) qCWarning(lcApp).noquote() << "cannot make" << target << "private";
    if (m_onDamaged) m_onDamaged(m_file, target);
}

Json JsonStore::get(const QString& key) const {
    const Json all = readAll();
    const auto it = all.find(ss(key));
    return it == all.end() ? Json() : *it;
}

QCoro::Task<void> JsonStore::set(const QString& key, Json value) {
    // Not a coroutine: g++ 12 destroys a capturing lambda temporary twice inside a co_await.
    return update([key = ss(key), value = std::move(value)](Json& object) {
        if (value.is_null())
            object.erase(key);
        else
            object[key] = value;
    });
}

QCoro::Task<void> JsonStore::setAside(const QString& key) {
    return enqueue([key = ss(key)](Json& object) { object.erase(key); }, ss(key));
}

QCoro::Task<void> JsonStore::enqueue(std::function<void(Json&)> change,
                                     std::optional<std::string> asideIfHeld) {
    // The tail is replaced before the first suspension, so updates run in call order. It completes
    // however this run ends, so a failed change never holds up the next one.
    const Completion<bool> previous = m_tail;
    Completion<bool> mine;
    m_tail = mine;
    struct Release {
        Completion<bool> done;
        ~Release() { done.complete(true); }
    } release{mine};

    co_await previous;
    co_await locked([this, &change, &asideIfHeld]() -> QCoro::Task<void> {
        Reading current = read();
        const bool aside = current.damaged || (asideIfHeld && current.object.contains(*asideIfHeld));
        change(current.object);
        if (aside) moveAside();
        writeAtomic(current.object.dump());
        co_return;
    });
}

bool JsonStore::tryCreateLock() const {
    // A folder that cannot be made or written is no lock held by someone else: waiting for the deadline
    // would only hide the reason, so it is reported at once.
    makeFolders(QFileInfo(m_file).absolutePath(), 0700);
    const int fd = ::open(nativePath(lockFile()).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST)
        throwFileError(QStringLiteral("cannot create the lock file"), lockFile(), errno);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::optional<std::int64_t> JsonStore::lockAgeMs() const {
    struct stat st {};
    if (::stat(nativePath(lockFile()).constData(), &st) != 0) return std::nullopt;
    const std::int64_t modified = std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    return m_timing.clock() - modified;
}

QCoro::Task<void> JsonStore::locked(std::function<QCoro::Task<void>()> action) {
    const QString lock = lockFile();
    const std::int64_t deadline = m_timing.clock() + m_timing.lockTimeout.count();
    Millis pause = m_timing.firstPause;
    while (!tryCreateLock()) {
        // A lock left behind by a writer that died is removed, and we try again at once.
        if (auto age = lockAgeMs(); age && *age > m_timing.staleLock.count()) {
            if (::unlink(nativePath(lock).constData()) == 0) continue;
        }
        if (m_timing.clock() > deadline) throw FileSystemError(QStringLiteral("lock timeout"), lock);
        co_await sleepFor(pause);
        pause = pause >= m_timing.maxPause ? m_timing.maxPause : pause * 2;
    }
    try {
        co_await action();
    } catch (...) {
        ::unlink(nativePath(lock).constData());
        throw;
    }
    ::unlink(nativePath(lock).constData());
}

void JsonStore::writeAtomic(const std::string& text) {
    const QString folder = QFileInfo(m_file).absolutePath();
    // The state file holds the group secret: the folder and the temporary file are private from the
    // moment they exist, whatever the umask, not only after a later mode change.
    makeFolders(folder, 0700);
    bool modesSet = chmodPrivate(folder, true);

    const QString temp = tempFile();
    const QByteArray tempNative = nativePath(temp);
    if (::unlink(tempNative.constData()) != 0 && errno != ENOENT)
        throwFileError(QStringLiteral("cannot remove old temporary file"), temp, errno);
    const int fd = ::open(tempNative.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throwFileError(QStringLiteral("cannot create temporary file"), temp, errno);
    // On disk before the rename, so a crash never leaves an empty state file in place of the old one.
    // (File systems that cannot sync say EINVAL; nothing more can be done there.)
    const bool written = writeAll(fd, text.data(), text.size()) && (::fdatasync(fd) == 0 || errno == EINVAL);
    const int writeError = errno;
    ::close(fd);
    if (!written) {
        ::unlink(tempNative.constData());
        throwFileError(QStringLiteral("cannot write temporary file"), temp, writeError);
    }
    modesSet = chmodPrivate(temp) && modesSet;
    if (::rename(tempNative.constData(), nativePath(m_file).constData()) != 0) {
        const int error = errno;
        ::unlink(tempNative.constData());
        throwFileError(QStringLiteral("cannot replace file"), m_file, error);
    }
    if (!modesSet) qCWarning(lcApp).noquote() << "cannot make" << m_file << "private; default modes kept";
}

AppStorage::AppStorage(QString file, StoreTiming timing) : m_store(std::move(file), std::move(timing)) {}

QCoro::Task<std::optional<QString>> AppStorage::read(const QString& key) {
    const Json value = m_store.get(key);
    if (!value.is_string()) {
        // The core keeps only texts: anything else under one of its keys is damage.
        if (!value.is_null() && !key.startsWith(QLatin1String(kAppPrefix))) co_await damaged(key);
        co_return std::nullopt;
    }
    co_return qs(value.get<std::string>());
}

QCoro::Task<void> AppStorage::damaged(const QString& key) {
    return m_store.setAside(key);
}

QCoro::Task<void> AppStorage::write(const QString& key, std::optional<QString> value) {
    return m_store.set(key, value ? Json(ss(*value)) : Json());
}

QCoro::Task<Json> AppStorage::readApp(const QString& key) {
    co_return m_store.get(QLatin1String(kAppPrefix) + key);
}

QCoro::Task<void> AppStorage::writeApp(const QString& key, Json value) {
    return m_store.set(QLatin1String(kAppPrefix) + key, std::move(value));
}

} // namespace zuvo
