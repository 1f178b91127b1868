#pragma once

// What every engine that shows the screens needs beyond the types its modules register, in one
// place that each program's start-up and the screen tests share: where the modules are, the
// typefaces and the icon font, the language, and what each module linked into the program adds to
// an engine (the TV's image provider of received pictures, among others).

#include <QStringList>
#include <QUrl>

class QQmlEngine;

namespace zuvo {

// A QML type as its module exports it: the module's URI and the type's name ("Zuvo.Links",
// "RenameDialog"). The engine finds it through the module, wherever the module keeps its file.
struct QmlType {
    QString module;
    QString name;
};

// A file of one of the screen modules, where the build puts every module's QML files:
// "qrc:/qt/qml/<URI as a path>/<file>".
QUrl moduleFile(const QString& module, const QString& file);

// The file of a type of one of the screen modules, "<name>.qml" in `moduleFile`. For a view or a page
// stack, which shows a file and not a type.
QUrl qmlTypeSource(const QmlType& type);

// Registers the typefaces and the icon font with the font database, each file once per process
// (a file whose registration was taken back is registered again). Needs a QGuiApplication.
void loadUiFonts();

// Registers one font file as `loadUiFonts` does: its id in the font database, or -1 when it cannot
// be read. A file this process registered already is not registered again (the font database, and
// every text drawn with it, stays as it is).
int addUiFont(const QString& file);

// Prepares an engine before it shows any screen: the modules' place ("qrc:/qt/qml/<URI>"), the
// typefaces, the language, and the engine hook of every screen module linked into the program (the
// modules' types are registered when the program starts, so the engine would never run those hooks
// itself). Safe to call more than once for an engine.
void prepareEngine(QQmlEngine& engine);

// The font files registered by `loadUiFonts`, as resource paths.
QStringList uiFontFiles();

} // namespace zuvo
