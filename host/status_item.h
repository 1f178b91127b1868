#pragma once

// The status item: the program's icon in the desktop's tray, with the tooltip "zuvo". A left click
// toggles the main window; a right click, or a left click with Control held, opens the status menu
// just below the icon. Its rectangle is where the window and the received popup drop down from.

#include <functional>
#include <memory>
#include <optional>

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QRectF>
#include <QSystemTrayIcon>

class QMenu;

namespace zuvo::host {

class StatusDropView;

class StatusItem : public QObject {
    Q_OBJECT
public:
    // `onClick` runs for each plain left click (a double click's second click included); `onMenu` for
    // a right click or a left click with Control held. Middle clicks do nothing.
    StatusItem(std::function<void()> onClick, std::function<void()> onMenu, QObject* parent = nullptr);
    ~StatusItem() override;

    // What a click with `reason` and the keyboard `modifiers` at the click does.
    enum class ClickAction { none, toggle, menu };
    static ClickAction actionFor(QSystemTrayIcon::ActivationReason reason, Qt::KeyboardModifiers modifiers);

    // The icon's rectangle in upward screen coordinates, when there is a tray and it reports one.
    // Trays that report none (StatusNotifierItem hosts) give none: the window then goes to the top right.
    std::optional<QRectF> buttonRect() const;
    // Whether `point` (Qt's global coordinates) lies on the icon.
    bool contains(const QPoint& point) const;
    // Where the menu's top-left corner goes (Qt's global coordinates): 5 pixels below the icon's
    // bottom-left corner, or at the pointer when the tray reports no rectangle.
    QPoint menuPoint() const;
    // Pops `menu` up at `menuPoint()`.
    void popUpMenu(QMenu& menu) const;

    // Draws the icon highlighted (a file drag is over it) or plainly.
    void setHighlighted(bool highlighted);
    bool highlighted() const { return m_highlighted; }

    QSystemTrayIcon& icon() { return m_icon; }
    // The drop target over the icon; its callbacks are set by the program.
    StatusDropView& dropView() { return *m_dropView; }

private:
    QSystemTrayIcon m_icon;
    QIcon m_plain;
    QIcon m_highlight;
    bool m_highlighted = false;
    std::function<void()> m_onClick;
    std::function<void()> m_onMenu;
    std::unique_ptr<StatusDropView> m_dropView;
};

// The icon drawn over a rounded highlight, as a pressed button looks, at each of its sizes.
QIcon highlightedIcon(const QIcon& icon);

} // namespace zuvo::host
