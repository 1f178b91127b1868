/*
 * Holds the popup's top-level window and moves, fades, shows and hides it. Frames arrive and the
 * pointer leaves in coordinates flipped against the main screen's height, so both pass through
 * `flipRect`. One animation at most drives the window: `animate` replaces the one before it and
 * starts from wherever the window then stands, `setFrame` cuts short one that moves the window,
 * and the destructor stops the last.
 */
#include "host/popup_panel.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPainterPath>
#include <QPointer>
#include <QRegion>
#include <QVariantAnimation>
#include <QWidget>

#include "host/popup_view.h"
#include "host/screen_geometry.h"

namespace zuvo::host {

namespace {

class DesktopPopupPanel : public PopupPanel {
public:
    DesktopPopupPanel() {
        window_ = std::make_unique<QWidget>(
            nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus |
                         Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint);
        window_->setObjectName(QStringLiteral("received-popup"));
        window_->setAttribute(Qt::WA_ShowWithoutActivating);
        window_->setAttribute(Qt::WA_TranslucentBackground);
        window_->setFocusPolicy(Qt::NoFocus);
        // The size 340 by 100 is used for the window, the view and the mask, and `setFrame`
        // resizes only the window, so the three have to change together.
        window_->resize(340, 100);
        view_ = new ReceivedPopupView(window_.get());
        view_->setGeometry(0, 0, 340, 100);
        // Without a compositing manager the window cannot be see-through: a mask gives the rounded
        // corners instead.
        QPainterPath corners;
        // The radius of 14 matches the card that the view paints; a different one here would cut
        // into its border or leave corners outside it.
        corners.addRoundedRect(QRectF(0, 0, 340, 100), 14, 14);
        window_->setMask(QRegion(corners.toFillPolygon().toPolygon()));
    }

    ~DesktopPopupPanel() override { stopAnimation(); }

    ReceivedPopupView* view() override { return view_; }

    void setFrame(const QRectF& frame) override {
        // A frame set at once ends a slide on its way, and the slide's fade with it: the window takes
        // the opacity the slide was heading for, not the one it had reached.
        if (animation_ && animatesFrame_) {
            stopAnimation();
            window_->setWindowOpacity(targetAlpha_);
        }
        // A fade without a frame keeps running through this call. Its steps leave the geometry
        // alone, so the new frame holds.
        window_->setGeometry(qtRect(frame));
    }

    void setAlpha(double alpha) override { window_->setWindowOpacity(alpha); }

    void orderFront() override {
        window_->show();
        window_->raise();
    }

    void orderOut() override { window_->hide(); }

    void animate(std::optional<QRectF> frame, double alpha, Millis duration, const QEasingCurve& curve,
                 std::function<void()> done) override {
        stopAnimation();
        const QRect startFrame = window_->geometry();
        const QRect endFrame = frame ? qtRect(*frame) : startFrame;
        const double startAlpha = window_->windowOpacity();
        animation_ = new QVariantAnimation;
        animatesFrame_ = frame.has_value();
        targetAlpha_ = alpha;
        animation_->setStartValue(0.0);
        animation_->setEndValue(1.0);
        animation_->setDuration(int(duration.count()));
        animation_->setEasingCurve(curve);
        QWidget* window = window_.get();
        QObject::connect(animation_, &QVariantAnimation::valueChanged, window,
                         [window, startFrame, endFrame, startAlpha, alpha](const QVariant& value) {
                             const double p = value.toDouble();
                             // The window takes its final size at the first step and only its
                             // position slides. From x 100 to 80 at p = 0.25 it stands at 100 +
                             // lround(-5) = 95.
                             if (startFrame != endFrame)
                                 window->setGeometry(QRect(
                                     startFrame.x() + int(std::lround((endFrame.x() - startFrame.x()) * p)),
                                     startFrame.y() + int(std::lround((endFrame.y() - startFrame.y()) * p)),
                                     endFrame.width(), endFrame.height()));
                             window->setWindowOpacity(startAlpha + (alpha - startAlpha) * p);
                         });
        QObject::connect(animation_, &QVariantAnimation::finished, window, [this, done = std::move(done)] {
            // Deleted later because this runs inside the animation's own signal. The pointer is
            // cleared before `done` so that `done` may call `animate` again without the new
            // animation being lost.
            animation_->deleteLater();
            animation_ = nullptr;
            if (done) done();
        });
        animation_->start();
    }

    QPointF pointer() const override {
        const QPoint p = QCursor::pos();
        // A point is a rectangle without size for the conversion.
        return flipRect(QRectF(p, QSizeF(0, 0)), currentScreens().mainHeight()).topLeft();
    }

private:
    static QRect qtRect(const QRectF& upward) {
        return flipRect(upward, currentScreens().mainHeight()).toRect();
    }

    // A stopped animation reports no completion.
    void stopAnimation() {
        if (!animation_) return;
        // Disconnecting first keeps any signal sent while stopping from reaching the handlers,
        // which would move the window or run `done`.
        animation_->disconnect();
        animation_->stop();
        animation_->deleteLater();
        animation_ = nullptr;
    }

    std::unique_ptr<QWidget> window_;
    // Owned by `window_` as its child widget. `animation_` has no parent, so it is freed only
    // through `deleteLater` here.
    ReceivedPopupView* view_ = nullptr;
    QPointer<QVariantAnimation> animation_;
    bool animatesFrame_ = false;
    // The opacity the latest `animate` was heading for, which `setFrame` applies when it ends a
    // slide early.
    double targetAlpha_ = 1.0;
};

} // namespace

std::unique_ptr<PopupPanel> makeDesktopPopupPanel() {
    return std::make_unique<DesktopPopupPanel>();
}

} // namespace zuvo::host
