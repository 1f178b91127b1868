#pragma once

// Files dragged onto the status icon. On a tray that embeds the icon as a window of ours (the XEmbed
// system tray), that window is made a drop target: a file drag that enters highlights the icon and
// calls `onEnter`, and is accepted as a copy; leaving or ending the drag removes the highlight; the
// drop hands the paths to `onDrop`. Other drags are refused untouched. Trays that draw the icon
// themselves (StatusNotifierItem hosts) deliver no drags, so there the icon takes no drops.

#include <functional>

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWidget>

namespace zuvo::host {

class StatusItem;

class StatusDropView : public QObject {
    Q_OBJECT
public:
    explicit StatusDropView(StatusItem& item);
    ~StatusDropView() override;

    std::function<void()> onEnter;
    std::function<void(const QStringList&)> onDrop;

    // The icon's window on an embedding tray, once the tray made it; none otherwise.
    QWidget* target() const { return m_target; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Takes `widget` as the drop target when it is the tray icon's window.
    void adopt(QWidget* widget);

    StatusItem& m_item;
    QPointer<QWidget> m_target;
};

} // namespace zuvo::host
