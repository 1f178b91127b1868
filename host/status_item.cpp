#include "host/status_item.h"

#include <QGuiApplication>

#include "host/screen_geometry.h"
#include "host/tray_image.h"

namespace zuvo::host {

StatusItem::StatusItem(std::function<void()> onClick, QObject* parent)
    : QObject(parent), m_onClick(std::move(onClick)) {
    m_icon.setIcon(trayImage());
    m_icon.setToolTip(QStringLiteral("zuvo"));
    // Qt reports a tray click on the press; the second press of a double click comes as a double
    // click, and toggles too.
    connect(&m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
        if (QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier) return;
        if (m_onClick) m_onClick();
    });
    m_icon.show();
}

StatusItem::~StatusItem() = default;

std::optional<QRectF> StatusItem::buttonRect() const {
    if (!QSystemTrayIcon::isSystemTrayAvailable() || !m_icon.isVisible()) return std::nullopt;
    const QRect geometry = m_icon.geometry();
    if (geometry.isEmpty()) return std::nullopt;
    return flipRect(geometry, currentScreens().mainHeight());
}

bool StatusItem::contains(const QPoint& point) const {
    if (!m_icon.isVisible()) return false;
    const QRect geometry = m_icon.geometry();
    return !geometry.isEmpty() && geometry.contains(point);
}

} // namespace zuvo::host
