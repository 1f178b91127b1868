/*
 * Watches the whole application's events to turn the tray icon's own window into a drop target for
 * files. Construction scans the windows that exist already, and the event filter catches one that
 * is shown later, so a tray host that restarts gets its new window adopted too. From then on, drag
 * events for the adopted window drive the icon's highlight and the two callbacks, while events of
 * other objects pass through unchanged.
 */
#include "host/status_drop_view.h"

#include <QApplication>
#include <QDropEvent>

#include "host/file_drag.h"
#include "host/status_item.h"

namespace zuvo::host {

namespace {

// Qt's window for an icon embedded in an XEmbed tray. The tray may make it after the icon is shown,
// and again when a tray host restarts.
bool isTrayIconWindow(const QObject* object) {
    // The class is private to Qt, so it is known by name. The widget check comes first and is what
    // makes the cast in `eventFilter` valid.
    return object->isWidgetType() && qstrcmp(object->metaObject()->className(), "QSystemTrayIconSys") == 0;
}

} // namespace

StatusDropView::StatusDropView(StatusItem& item) : m_item(item) {
    for (QWidget* widget : QApplication::topLevelWidgets())
        adopt(widget);
    // Watches for the icon's window being shown, which happens when a tray appears later.
    qApp->installEventFilter(this);
}

StatusDropView::~StatusDropView() {
    if (qApp) qApp->removeEventFilter(this);
}

void StatusDropView::adopt(QWidget* widget) {
    // A new icon window simply replaces the former target.
    if (!widget || widget == m_target || !isTrayIconWindow(widget)) return;
    m_target = widget;
    widget->setAcceptDrops(true);
}

bool StatusDropView::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type == QEvent::Show || type == QEvent::Polish) {
        if (isTrayIconWindow(watched)) adopt(static_cast<QWidget*>(watched));
        // The event is only observed here; returning true would keep it from the window.
        return false;
    }
    if (watched != m_target) return false;
    switch (type) {
    case QEvent::DragEnter: {
        auto* drag = static_cast<QDragEnterEvent*>(event);
        if (!FileDrag::hasFiles(drag->mimeData())) {
            drag->ignore();
            return true;
        }
        m_item.setHighlighted(true);
        if (onEnter) onEnter();
        drag->setDropAction(Qt::CopyAction);
        drag->accept();
        return true;
    }
    case QEvent::DragMove: {
        auto* drag = static_cast<QDragMoveEvent*>(event);
        if (FileDrag::hasFiles(drag->mimeData())) {
            drag->setDropAction(Qt::CopyAction);
            drag->accept();
        } else {
            drag->ignore();
        }
        return true;
    }
    case QEvent::DragLeave:
        m_item.setHighlighted(false);
        return true;
    case QEvent::Drop: {
        // No leave event follows a drop, so the highlight has to be cleared here as well.
        m_item.setHighlighted(false);
        auto* drop = static_cast<QDropEvent*>(event);
        const QStringList paths = FileDrag::paths(drop->mimeData());
        if (paths.isEmpty()) {
            drop->ignore();
            return true;
        }
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
        if (onDrop) onDrop(paths);
        return true;
    }
    default:
        return false;
    }
}

} // namespace zuvo::host
