/*
 * Filters the view's events and turns a file drag into messages to the application side. The
 * drag's entry decides whether it carries files, and that answer holds until its leave or drop.
 * Returning true keeps an event from the view; returning false lets it through.
 */
#include "host/window_drop_view.h"

#include <QDropEvent>
#include <QQuickView>
#include <QVariantList>

#include "host/app_delegate.h"
#include "host/channel_args.h"
#include "host/file_drag.h"
#include "zuvo/ui/mac/channel_methods.h"

namespace zuvo::host {

namespace {

QVariantMap point(const QPointF& at) {
    return {{QStringLiteral("x"), double(at.x())}, {QStringLiteral("y"), double(at.y())}};
}

} // namespace

WindowDropView::WindowDropView(QQuickView& view) : m_view(&view) {
    view.installEventFilter(this);
}

WindowDropView::~WindowDropView() {
    // The view may be destroyed first; the QPointer is null then.
    if (m_view) m_view->removeEventFilter(this);
}

void WindowDropView::setDelegate(AppDelegate* delegate) {
    m_delegate = delegate;
}

bool WindowDropView::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // QDragEnterEvent derives from QDragMoveEvent, so one cast serves both events.
        auto* drag = static_cast<QDragMoveEvent*>(event);
        if (event->type() == QEvent::DragEnter) m_fileDrag = FileDrag::hasFiles(drag->mimeData());
        if (!m_fileDrag) return false;
        // Window coordinates are the content's: the window has no frame of its own.
        if (m_delegate) m_delegate->sendToApp(mac_method::dragUpdate, point(drag->position()));
        drag->setDropAction(Qt::CopyAction);
        drag->accept();
        return true;
    }
    case QEvent::DragLeave:
        if (!m_fileDrag) return false;
        m_fileDrag = false;
        if (m_delegate) m_delegate->sendToApp(mac_method::dragExit);
        return true;
    case QEvent::Drop: {
        if (!m_fileDrag) return false;
        m_fileDrag = false;
        auto* drop = static_cast<QDropEvent*>(event);
        const QStringList paths = FileDrag::paths(drop->mimeData());
        if (paths.isEmpty()) {
            // The drag promised files but the drop yields no paths, so the application side gets
            // an exit to end the drag it was told of.
            if (m_delegate) m_delegate->sendToApp(mac_method::dragExit);
            drop->ignore();
            return true;
        }
        QVariantMap arguments = point(drop->position());
        arguments.insert(QStringLiteral("paths"), stringListValue(paths));
        if (m_delegate) m_delegate->sendToApp(mac_method::drop, arguments);
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
        // The window is shown only after the drop has been sent and accepted.
        if (m_delegate) m_delegate->showWindow();
        return true;
    }
    default:
        return QObject::eventFilter(watched, event);
    }
}

} // namespace zuvo::host
