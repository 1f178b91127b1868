#pragma once

// The TV's dialogs and side panels: QML documents drawn over the pages, above the page that asked for
// them, that hold the focus while they are open, give it back when they close and close by themselves
// when the page that asked goes away.

#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

namespace zuvo {

// Where overlays asked for from `context` are drawn: beside the TV's page stack, right above it, when
// `context` lies on it; else in the innermost of its theme and controller scope, so the overlay finds
// both above it.
QQuickItem* tvOverlayHost(QQuickItem* context);

// Whether the page that asked is still there.
bool tvMounted(const QPointer<QQuickItem>& context);

// Shows `qml` (a document with a `model` property, an `open()` function and a `closed()` signal) with
// `model` over `context`'s page, keyed `routeName`, and completes when it has closed or is gone.
// The model stays the caller's; the overlay never outlives `context`.
QCoro::Task<void> showTvOverlay(QPointer<QQuickItem> context, QUrl qml, QObject* model, QString routeName);

// The TV's QML documents of this module.
QUrl tvQml(const char* file);

} // namespace zuvo
