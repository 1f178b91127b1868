#include "zuvo/ui/widgets/engine.h"

#include <QFontDatabase>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QPluginLoader>
#include <QQmlEngine>
#include <QtQml/qqmlextensioninterface.h>

#include "zuvo/app/log.h"

namespace zuvo {

QUrl moduleFile(const QString& module, const QString& file) {
    QString path = module;
    path.replace(QLatin1Char('.'), QLatin1Char('/'));
    return QUrl(QStringLiteral("qrc:/qt/qml/%1/%2").arg(path, file));
}

QUrl qmlTypeSource(const QmlType& type) {
    return moduleFile(type.module, type.name + QStringLiteral(".qml"));
}

QStringList uiFontFiles() {
    QStringList files;
    for (const char* family : {"Outfit", "OutfitTabular"})
        for (const char* style : {"Regular", "Medium", "SemiBold", "Bold"})
            files << QStringLiteral(":/assets/fonts/%1-%2.ttf")
                         .arg(QLatin1String(family), QLatin1String(style));
    files << QStringLiteral(":/assets/fonts/MaterialIcons-Regular.ttf");
    return files;
}

int addUiFont(const QString& file) {
    static QHash<QString, int> registered;
    const auto known = registered.constFind(file);
    if (known != registered.constEnd() && !QFontDatabase::applicationFontFamilies(*known).isEmpty())
        return *known;
    const int id = QFontDatabase::addApplicationFont(file);
    if (id < 0) {
        qCWarning(lcApp) << "cannot load font" << file;
        registered.remove(file);
        return id;
    }
    registered.insert(file, id);
    return id;
}

void loadUiFonts() {
    for (const auto& file : uiFontFiles())
        addUiFont(file);
}

namespace {

// The screen modules are ours, each "Zuvo.<Folder>".
bool isScreenModule(const QString& uri) {
    return uri.startsWith(QLatin1String("Zuvo."));
}

// Runs the engine hook of every screen module linked into the program. A program links its modules
// statically and their types register as it starts, so the engine, which runs a module's hook only
// when it loads the module's plugin for an import, never runs them.
void initializeLinkedModules(QQmlEngine& engine) {
    const auto plugins = QPluginLoader::staticPlugins();
    for (const auto& plugin : plugins) {
        const QJsonObject metaData = plugin.metaData();
        if (metaData.value(QLatin1String("IID")).toString() !=
            QLatin1String(QQmlEngineExtensionInterface_iid))
            continue;
        const QJsonArray uris = metaData.value(QLatin1String("uri")).toArray();
        const QString uri = uris.isEmpty() ? QString() : uris.first().toString();
        if (!isScreenModule(uri)) continue;
        auto* module = qobject_cast<QQmlEngineExtensionInterface*>(plugin.instance());
        if (module) module->initializeEngine(&engine, uri.toUtf8().constData());
    }
}

} // namespace

void prepareEngine(QQmlEngine& engine) {
    const QString path = QStringLiteral("qrc:/qt/qml");
    if (!engine.importPathList().contains(path)) engine.addImportPath(path);
    // The phone theme's locale.
    engine.setUiLanguage(QStringLiteral("en-US"));
    // Before the first screen: its first frame draws in them.
    loadUiFonts();
    initializeLinkedModules(engine);
}

} // namespace zuvo
