/*
 * Shows the tray icon, turns clicks on it into the window toggle or the menu, and works out where
 * on the screen things belonging to the icon go. Clicks arrive through one signal, are classified
 * by a static function and then run one of two callbacks. The plain and highlighted icons are
 * drawn once at construction, and the drop view switches between them through `setHighlighted`.
 * Positions depend on the geometry the tray reports, which may be empty, so each position query
 * has an answer for that case.
 */
#include "host/status_item.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>

#include "host/screen_geometry.h"
#include "host/status_drop_view.h"
#include "host/tray_image.h"
#include "zuvo/ui/widgets/palette.h"

namespace zuvo::host {

namespace {

// The offset of the menu below the icon.
constexpr int kMenuGap = 5;

} // namespace

QIcon highlightedIcon(const QIcon& icon) {
    QIcon result;
    QList<QSize> sizes = icon.availableSizes();
    // An icon may report no fixed sizes; without these three the result would hold no pixmap at
    // all.
    if (sizes.isEmpty()) sizes = {QSize(18, 18), QSize(36, 36), QSize(54, 54)};
    for (const QSize& size : sizes) {
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        // The corner radius grows with the icon: 3.6 at 18 pixels, 7.2 at 36.
        const double radius = size.width() / 5.0;
        shape.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), radius, radius);
        painter.fillPath(shape, palette::trayHighlight);
        icon.paint(&painter, QRect(QPoint(0, 0), size));
        painter.end();
        result.addPixmap(pixmap);
    }
    return result;
}

// `m_highlight` is built from `m_plain`, so `m_plain` must stay declared before it.
StatusItem::StatusItem(std::function<void()> onClick, std::function<void()> onMenu, QObject* parent)
    : QObject(parent), m_plain(trayImage()), m_highlight(highlightedIcon(m_plain)),
      m_onClick(std::move(onClick)), m_onMenu(std::move(onMenu)) {
    m_icon.setIcon(m_plain);
    m_icon.setToolTip(QStringLiteral("zuvo"));
    // Qt reports a tray click on the press; the second press of a double click comes as a double
    // click, and counts as a click too. The modifiers are those of the click's own event.
    connect(&m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        switch (actionFor(reason, QGuiApplication::keyboardModifiers())) {
        case ClickAction::toggle:
            if (m_onClick) m_onClick();
            break;
        case ClickAction::menu:
            if (m_onMenu) m_onMenu();
            break;
        case ClickAction::none:
            break;
        }
    });
    m_icon.show();
    // Made after `show()`, so the drop view's first scan finds the icon's window if the tray has
    // already made it.
    m_dropView = std::make_unique<StatusDropView>(*this);
}

// Defined here because the header only declares `StatusDropView`, and the unique pointer needs the
// full type to delete it.
StatusItem::~StatusItem() = default;

StatusItem::ClickAction StatusItem::actionFor(QSystemTrayIcon::ActivationReason reason,
                                              Qt::KeyboardModifiers modifiers) {
    switch (reason) {
    case QSystemTrayIcon::Context:
        return ClickAction::menu;
    case QSystemTrayIcon::Trigger:
    case QSystemTrayIcon::DoubleClick:
        return modifiers & Qt::ControlModifier ? ClickAction::menu : ClickAction::toggle;
    // Middle clicks and unknown reasons end here.
    default:
        return ClickAction::none;
    }
}

std::optional<QRectF> StatusItem::buttonRect() const {
    if (!QSystemTrayIcon::isSystemTrayAvailable() || !m_icon.isVisible()) return std::nullopt;
    const QRect geometry = m_icon.geometry();
    if (geometry.isEmpty()) return std::nullopt;
    // Qt measures downward from the top, so the rectangle is flipped using the main screen's
    // height.
    return flipRect(geometry, currentScreens().mainHeight());
}

bool StatusItem::contains(const QPoint& point) const {
    if (!m_icon.isVisible()) return false;
    const QRect geometry = m_icon.geometry();
    return !geometry.isEmpty() && geometry.contains(point);
}

QPoint StatusItem::menuPoint() const {
    const QRect geometry = m_icon.isVisible() ? m_icon.geometry() : QRect();
    if (geometry.isEmpty()) return QCursor::pos();
    // An icon at x 100, y 0 with height 24 gives (100, 29). Adding the height avoids
    // `QRect::bottom()`, which is one pixel less.
    return QPoint(geometry.x(), geometry.y() + geometry.height() + kMenuGap);
}

void StatusItem::popUpMenu(QMenu& menu) const {
    menu.popup(menuPoint());
}

void StatusItem::setHighlighted(bool highlighted) {
    // Leave and drop both clear the highlight, so repeated calls are normal and do not set the
    // icon again.
    if (highlighted == m_highlighted) return;
    m_highlighted = highlighted;
    m_icon.setIcon(highlighted ? m_highlight : m_plain);
}

} // namespace zuvo::host
