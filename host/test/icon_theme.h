#pragma once

// Icon themes of the test's own, so that what a test sees does not depend on the machine's themes. Qt's
// theme settings are restored when the object goes.

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QTemporaryDir>

namespace zuvo::test {

class TestIconThemes {
public:
    ~TestIconThemes() {
        QIcon::setThemeSearchPaths(m_savedPaths);
        QIcon::setFallbackSearchPaths(m_savedFallbackPaths);
        QIcon::setThemeName(m_savedName);
    }

    // Writes the theme `name` holding only `icons` and makes it Qt's one theme. A new name each time
    // also drops what Qt cached of the theme before.
    bool use(const QString& name, const QStringList& icons) {
        const QString root = m_dir.filePath(name);
        QDir().mkpath(root + QStringLiteral("/48x48"));
        QFile index(root + QStringLiteral("/index.theme"));
        if (!index.open(QIODevice::WriteOnly)) return false;
        index.write("[Icon Theme]\nName=" + name.toUtf8() +
                    "\nDirectories=48x48\n\n[48x48]\nSize=48\nType=Fixed\n");
        index.close();
        for (const auto& icon : icons) {
            QImage image(48, 48, QImage::Format_ARGB32);
            image.fill(Qt::red);
            if (!image.save(root + QStringLiteral("/48x48/") + icon + QStringLiteral(".png"))) return false;
        }
        QIcon::setThemeSearchPaths({m_dir.path()});
        QIcon::setFallbackSearchPaths({});
        QIcon::setThemeName(name);
        return true;
    }

private:
    QTemporaryDir m_dir;
    QStringList m_savedPaths = QIcon::themeSearchPaths();
    QString m_savedName = QIcon::themeName();
    QStringList m_savedFallbackPaths = QIcon::fallbackSearchPaths();
};

} // namespace zuvo::test
