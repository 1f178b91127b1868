#pragma once

// What the shared widgets add to a process beyond their QML module `Zuvo.Widgets` (which registers
// its own types): the typefaces and the icon font, and where an engine finds the modules.

#include <QStringList>

class QQmlEngine;

namespace zuvo {

// Registers the typefaces and the icon font with the font database. Safe to call more than once;
// needs a QGuiApplication. The module does it when an engine first imports it.
void loadUiFonts();

// Lets an engine find the screens' modules (they live at "qrc:/qt/qml/<URI>").
void prepareEngine(QQmlEngine& engine);

// The font files registered by `loadUiFonts`, as resource paths.
QStringList uiFontFiles();

} // namespace zuvo
