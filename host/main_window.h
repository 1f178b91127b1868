#pragma once

// The host's one main window: a frameless tool window kept above the others, with a fixed content of
// 380 x 560 and the dark background, holding the view (window and QML engine) in which the application
// library draws its screens. It is never closed: a close request hides it instead.

#include <functional>
#include <memory>
#include <optional>

#include <QColor>
#include <QObject>
#include <QQuickView>
#include <QStringList>

#include "zuvo/ui/mac/channel.h"
#include "zuvo/ui/widgets/palette.h"

namespace zuvo::host {

class WindowDropView;

class MainWindow : public QObject {
    Q_OBJECT
public:
    static constexpr int kWidth = 380;
    static constexpr int kHeight = 560;
    // The window's background where the screens draw nothing.
    static QColor background() { return palette::background; }

    // Sets up the window and its view (not shown), the channel and the drop view.
    MainWindow();
    ~MainWindow() override;

    QQuickView& view() { return *m_view; }
    const QQuickView& view() const { return *m_view; }
    // The host's end of the channel and the application's end, which the application library takes.
    const MacChannelEndPtr& channel() const { return m_channel; }
    const MacChannelEndPtr& appChannel() const { return m_appChannel; }
    WindowDropView& dropView() const { return *m_dropView; }

    // Called instead of closing, for the window manager's close request and `performClose`.
    void setOnCloseRequest(std::function<void()> onClose) { m_onClose = std::move(onClose); }
    void performClose();

    // The window's place under the status icon: it is put there, and put back there when a window
    // manager moves it anyway while it is shown.
    void place(QPoint topLeft);
    // Shows the window, telling the window manager that it is not to be moved, resized, minimised or
    // maximised (Qt tells it only that it has no frame).
    void show();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::unique_ptr<QQuickView> m_view;
    MacChannelEndPtr m_channel;
    MacChannelEndPtr m_appChannel;
    std::unique_ptr<WindowDropView> m_dropView;
    std::function<void()> m_onClose;
    std::optional<QPoint> m_place;
};

} // namespace zuvo::host
