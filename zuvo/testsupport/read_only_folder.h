#pragma once

// A folder nothing can be created in, for tests of what a program says about it: its mode takes the
// write permission away, and for root, whom modes do not stop, the file system's immutable flag does.
// Both are taken back when it goes, so that the temporary folder around it can be removed.

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace zuvo::test {

class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(QString path) : m_path(std::move(path)) {
        QDir().mkpath(m_path);
        QFile::setPermissions(m_path, QFile::ReadOwner | QFile::ExeOwner);
        if (!writable()) return;
        m_chattr = QStandardPaths::findExecutable(QStringLiteral("chattr"));
        if (!m_chattr.isEmpty()) QProcess::execute(m_chattr, {QStringLiteral("+i"), m_path});
    }
    ~ReadOnlyFolder() {
        if (!m_chattr.isEmpty()) QProcess::execute(m_chattr, {QStringLiteral("-i"), m_path});
        QFile::setPermissions(m_path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    const QString& path() const { return m_path; }
    // Whether a file can still be made in it (the test cannot make it read-only here).
    bool writable() const {
        const QString probe = QDir(m_path).filePath(QStringLiteral(".probe"));
        QFile file(probe);
        if (!file.open(QIODevice::WriteOnly)) return false;
        file.close();
        QFile::remove(probe);
        return true;
    }

private:
    QString m_path;
    QString m_chattr;
};

} // namespace zuvo::test
