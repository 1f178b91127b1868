#pragma once

// The status item: the program's icon in the desktop's tray, with the tooltip "zuvo". A left click
// toggles the main window; its rectangle is where the window and the received popup drop down from.

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPoint>
#include <QRectF>
#include <QSystemTrayIcon>

namespace zuvo::host {

class StatusItem : public QObject {
    Q_OBJECT
public:
    // `onClick` runs for each left click without Control (a double click's second click included).
    explicit StatusItem(std::function<void()> onClick, QObject* parent = nullptr);
    ~StatusItem() override;

    // The icon's rectangle in upward screen coordinates, when there is a tray and it reports one.
    // Trays that report none (StatusNotifierItem hosts) give none: the window then goes to the top right.
    std::optional<QRectF> buttonRect() const;
    // Whether `point` (Qt's global coordinates) lies on the icon.
    bool contains(const QPoint& point) const;

    QSystemTrayIcon& icon() { return m_icon; }

private:
    QSystemTrayIcon m_icon;
    std::function<void()> m_onClick;
};

} // namespace zuvo::host
