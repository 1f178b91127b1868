#pragma once

// Dialogs that C++ opens over a screen: the dialog is made from a QML file with its view model as the
// property "model", shown over the window of the item that asks, and awaited until it has closed.

#include <QObject>
#include <QUrl>

#include "zuvo_core/src/events.h"

class QQuickItem;

namespace zuvo {

// Makes the dialog from `qml` with `model` as its "model", placed under `context` (so it finds the
// theme and scope above it) and opened; the dialog owns the model and `context` owns the dialog, so a
// dialog still open when its window goes is destroyed with it. Null, with the model deleted, when
// there is no engine or the file has errors.
QObject* openDialog(QQuickItem* context, const QUrl& qml, QObject* model);
// Completes when the dialog has closed or is gone.
Completion<bool> dialogClosed(QObject* dialog);

} // namespace zuvo
