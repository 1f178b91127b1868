#pragma once

// The received-files popup under the status icon: presented a moment after the application side asks
// (sooner when a preview is ready), counting down while the pointer is away, paused while it is over the
// popup, faded out when closed, and replaced in place when a new batch comes while it is shown. Every
// piece of delayed work carries the generation it was made for and does nothing once it has moved on.

#include <functional>
#include <memory>
#include <optional>

#include <QEasingCurve>
#include <QObject>
#include <QRectF>
#include <QString>

#include "host/host_timing.h"
#include "host/popup_content.h"
#include "host/popup_icon.h"
#include "host/screen_geometry.h"
#include "zuvo_core/src/timers.h"

namespace zuvo::host {

class ReceivedPopupView;
class ThumbnailService;

// The popup's window, in the upward coordinates of the placement rules.
class PopupPanel {
public:
    virtual ~PopupPanel() = default;
    virtual ReceivedPopupView* view() = 0;
    virtual void setFrame(const QRectF& frame) = 0;
    virtual void setAlpha(double alpha) = 0;
    // Shows the panel above our windows without taking the focus.
    virtual void orderFront() = 0;
    virtual void orderOut() = 0;
    // Animates to `frame` (when given) and `alpha`; `done` runs when the animation has ended. Starting
    // another animation stops this one, and a stopped animation never runs its `done`.
    virtual void animate(std::optional<QRectF> frame, double alpha, Millis duration,
                         const QEasingCurve& curve, std::function<void()> done) = 0;
    // Where the pointer is.
    virtual QPointF pointer() const = 0;
};

// The curves of the slide-in, the fade-out and the way back to opaque.
QEasingCurve easeOutCurve();
QEasingCurve easeInCurve();
QEasingCurve defaultCurve();

class ReceivedPopupController : public QObject {
    Q_OBJECT
public:
    struct Platform {
        std::shared_ptr<TimerSource> timers;
        HostTiming timing;
        std::function<std::unique_ptr<PopupPanel>()> makePanel;
        std::shared_ptr<ThumbnailService> thumbnails;
        std::function<Screens()> screens;
    };
    explicit ReceivedPopupController(Platform platform);
    ~ReceivedPopupController() override;

    // The user chose Open or Show in Finder; called with the content's `id`.
    std::function<void(const QString&)> onOpen;
    std::function<void(const QString&)> onReveal;
    // The status icon's rectangle in upward screen coordinates, when it is on screen.
    std::function<std::optional<QRectF>()> anchor;

    // "shown" when a new popup will be presented, "replaced" when the one on screen took the content.
    QString show(const ReceivedPopupContent& content);
    // Takes the popup away ("timeout", "open", "reveal", "close", "hidden"); a waiting presentation lapses.
    void dismiss(const QString& reason);
    // The pointer entered (true) or left (false) the popup.
    void setHovering(bool hovering);

    // The popup's frame under the status icon.
    QRectF targetFrame() const;

    // ---- State, for the tests and the picture ----
    bool presented() const { return presented_; }
    bool fadingOut() const { return fadingOut_; }
    bool hovering() const { return hovering_; }
    int generation() const { return generation_; }
    double remaining() const { return remaining_; }
    std::optional<std::int64_t> deadline() const { return deadline_; }
    bool counting() const { return hideTimer_.active(); }
    QString thumbnailSource() const { return thumbnailSource_; }
    QString lastClose() const { return lastClose_; }
    std::optional<std::int64_t> shownAt() const { return shownAt_; }
    const std::optional<ReceivedPopupContent>& content() const { return content_; }
    PopupPanel* panel() const { return panel_.get(); }

private:
    ReceivedPopupView* ensurePanel();
    void presentIfPending(int g);
    void startCountdown(double seconds);
    void schedule(double seconds);
    void act(const QString& kind);
    void loadPreview(const ReceivedPopupContent& content, int g);
    void attempt(int i, int g, const QStringList& previews);
    void showCloseButton(bool shown);
    bool pointerOver(const QRectF& frame) const;

    Platform platform_;
    std::unique_ptr<PopupPanel> panel_;
    ReceivedPopupView* card_ = nullptr;
    std::optional<ReceivedPopupContent> content_;
    Subscription hideTimer_;
    Subscription pendingPresentation_;
    std::optional<std::int64_t> deadline_;
    double remaining_ = 0;
    bool hovering_ = false;
    int generation_ = 0;
    bool presented_ = false;
    bool fadingOut_ = false;
    int fadeToken_ = 0;
    QString thumbnailSource_ = QStringLiteral("none");
    QString lastClose_ = QStringLiteral("none");
    std::optional<std::int64_t> shownAt_;
};

} // namespace zuvo::host
