/*
 * Names the font files shipped as resources, registers them with Qt's font database at most once
 * per process, and gives a QML engine the resource folder where modules are found.
 */
#include "zuvo/app/widgets/register.h"

#include <QFontDatabase>
#include <QQmlEngine>

#include "zuvo/app/log.h"

namespace zuvo {

QStringList uiFontFiles() {
    QStringList files;
    // Two families by four styles give eight paths, from ":/assets/fonts/Outfit-Regular.ttf" on;
    // the icon font makes nine.
    for (const char* family : {"Outfit", "OutfitTabular"})
        for (const char* style : {"Regular", "Medium", "SemiBold", "Bold"})
            files << QStringLiteral(":/assets/fonts/%1-%2.ttf")
                         .arg(QLatin1String(family), QLatin1String(style));
    files << QStringLiteral(":/assets/fonts/MaterialIcons-Regular.ttf");
    return files;
}

void loadUiFonts() {
    static bool done = false;
    if (done) return;
    // Set before the loop, so a file that fails is logged once and not tried again.
    done = true;
    for (const auto& file : uiFontFiles())
        if (QFontDatabase::addApplicationFont(file) < 0) qCWarning(lcApp) << "cannot load font" << file;
}

void prepareEngine(QQmlEngine& engine) {
    const QString path = QStringLiteral("qrc:/qt/qml");
    if (!engine.importPathList().contains(path)) engine.addImportPath(path);
}

} // namespace zuvo
