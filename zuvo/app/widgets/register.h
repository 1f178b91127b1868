#pragma once

// Makes the screens' building blocks available to a process: the typefaces and the icon font, the
// images under "qrc:/assets", and the QML types of the modules `Zuvo` (theme, palette, scale, scope,
// lifecycle binder, controller) and `Zuvo.Widgets` (the shared components, as QML files). Safe to call
// more than once; needs a QGuiApplication.

#include <QStringList>

class QQmlEngine;

namespace zuvo {

void registerUi();

// Lets an engine find the modules above (they live at "qrc:/qt/qml/<URI>") and the received pictures
// ("image://content/...").
void prepareEngine(QQmlEngine& engine);

// The font files registered by `registerUi`, as resource paths.
QStringList uiFontFiles();

} // namespace zuvo
