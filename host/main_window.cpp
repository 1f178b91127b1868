#include "host/main_window.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>

#include <xcb/xcb.h>

#include "host/window_drop_view.h"

namespace zuvo::host {

namespace {

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    auto cookie = xcb_intern_atom(connection, 0, uint16_t(qstrlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t result = reply->atom;
    free(reply);
    return result;
}

// Keeps the window out of the taskbar and the pager. Qt has no flag for it, but it keeps the state
// atoms it finds on a window that is not yet mapped when it adds its own (kept above), so they are
// written before each show: a window manager drops the whole state of a window that is hidden.
void skipTaskbar(QWindow& window) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) return;
    window.create();
    const xcb_atom_t states[] = {atom(connection, "_NET_WM_STATE_SKIP_TASKBAR"),
                                 atom(connection, "_NET_WM_STATE_SKIP_PAGER")};
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xcb_window_t(window.winId()),
                        atom(connection, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 2, states);
    xcb_flush(connection);
}

// Motif window-manager hints: the functions the manager offers (only closing, which hides the window)
// and the decorations it draws (none). Qt writes its own hints when it maps the window, so these are
// written after each show.
void holdInPlace(QWindow& window) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) return;
    constexpr uint32_t kFunctions = 1u << 0, kDecorations = 1u << 1, kClose = 1u << 5;
    const uint32_t hints[5] = {kFunctions | kDecorations, kClose, 0, 0, 0};
    const xcb_atom_t motif = atom(connection, "_MOTIF_WM_HINTS");
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xcb_window_t(window.winId()), motif, motif, 32, 5,
                        hints);
    xcb_flush(connection);
}

} // namespace

void MainWindow::place(QPoint topLeft) {
    m_place = topLeft;
    m_view->setPosition(topLeft);
}

void MainWindow::show() {
    if (!m_view->isVisible()) skipTaskbar(*m_view);
    m_view->show();
    holdInPlace(*m_view);
}

MainWindow::MainWindow() : m_view(std::make_unique<QQuickView>()) {
    QQuickView& view = *m_view;
    // A tool window has no taskbar entry; frameless, kept above, and never resized, moved by dragging,
    // minimised or maximised by its own controls.
    view.setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    view.setColor(background());
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    const QSize size(kWidth, kHeight);
    view.resize(size);
    view.setMinimumSize(size);
    view.setMaximumSize(size);
    view.setTitle(QStringLiteral("zuvo"));
    view.installEventFilter(this);
    skipTaskbar(view);

    std::tie(m_channel, m_appChannel) = MacChannelEnd::createPair();
    m_dropView = std::make_unique<WindowDropView>(view);
}

MainWindow::~MainWindow() {
    if (m_view) m_view->removeEventFilter(this);
    m_dropView.reset();
}

void MainWindow::performClose() {
    if (m_onClose) m_onClose();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_view.get() && event->type() == QEvent::Move && m_place && m_view->isVisible() &&
        m_view->position() != *m_place) {
        // Moved by someone else (the window manager): back under the icon, once this move is handled.
        QPointer<MainWindow> self(this);
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (self && self->m_place && self->m_view->isVisible() &&
                    self->m_view->position() != *self->m_place)
                    self->m_view->setPosition(*self->m_place);
            },
            Qt::QueuedConnection);
    }
    if (watched == m_view.get() && event->type() == QEvent::Close) {
        // The window is only ever hidden.
        event->ignore();
        performClose();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace zuvo::host
