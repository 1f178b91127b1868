#pragma once

// Files dragged onto the main window. It sees the window's drag events before the screens do, and only
// those of drags that carry local files: it reports the drag's position while it moves, its exit and
// the drop with the paths to the application side. Every other drag, click and scroll passes to the
// screens untouched.

#include <QObject>
#include <QPointer>

class QQuickView;

namespace zuvo::host {

class AppDelegate;

class WindowDropView : public QObject {
    Q_OBJECT
public:
    explicit WindowDropView(QQuickView& view);
    ~WindowDropView() override;

    // The delegate through which the reports travel and which shows the window after a drop; without
    // one, file drags are still accepted and nothing is reported.
    void setDelegate(AppDelegate* delegate);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QQuickView> m_view;
    QPointer<AppDelegate> m_delegate;
    // A file drag is over the window: its leave and drop are ours, not the screens'.
    bool m_fileDrag = false;
};

} // namespace zuvo::host
