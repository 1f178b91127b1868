/*
 * Drives the popup from request to fade-out. show fills the view and starts both a delay timer and
 * the search for a preview; whichever finishes first presents the popup, and the other then finds
 * it presented. Presenting starts the countdown, hovering pauses it, and a timeout, a button or an
 * outside call ends in dismiss. `presented_` stays true until the fade-out has ended, so new
 * content arriving during a fade takes over the same panel.
 */
#include "host/popup_controller.h"

#include <algorithm>
#include <cmath>

#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>

#include "host/popup_thumbnails.h"
#include "host/popup_view.h"

namespace zuvo::host {

namespace {

constexpr double kSlideOffset = 8;
// Thumbnails are asked for at twice the 72-point view, at the screen's scale.
constexpr int kThumbnailPoints = 144;

// Negative input counts as zero and fractions are rounded: 12.0 gives 12000, -3 gives 0.
Millis secondsToMillis(double seconds) {
    return Millis(std::llround(std::max(0.0, seconds) * 1000.0));
}

// Takes the two control points of a cubic curve; it starts at (0, 0) and ends at (1, 1).
QEasingCurve bezier(double x1, double y1, double x2, double y2) {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
    return curve;
}

} // namespace

QEasingCurve easeOutCurve() {
    return bezier(0, 0, 0.58, 1);
}
QEasingCurve easeInCurve() {
    return bezier(0.42, 0, 1, 1);
}
QEasingCurve defaultCurve() {
    return bezier(0.25, 0.1, 0.25, 1);
}

ReceivedPopupController::ReceivedPopupController(Platform platform) : platform_(std::move(platform)) {
    if (!platform_.screens) platform_.screens = currentScreens;
}

ReceivedPopupController::~ReceivedPopupController() = default;

QRectF ReceivedPopupController::targetFrame() const {
    std::optional<QRectF> a;
    // Asked anew on each call, so the frame follows the icon if it has moved.
    if (anchor) a = anchor();
    return popupTargetFrame(a, platform_.screens());
}

// The panel is built on first use and kept for later popups. `card_` is borrowed from it, so it
// must not outlive `panel_`.
ReceivedPopupView* ReceivedPopupController::ensurePanel() {
    if (panel_) return card_;
    panel_ = platform_.makePanel();
    card_ = panel_->view();
    QPointer<ReceivedPopupController> self(this);
    card_->onOpen = [self] {
        if (self) self->act(QStringLiteral("open"));
    };
    card_->onReveal = [self] {
        if (self) self->act(QStringLiteral("reveal"));
    };
    card_->onClose = [self] {
        if (self) self->dismiss(QStringLiteral("close"));
    };
    card_->onHover = [self](bool inside) {
        if (self) self->setHovering(inside);
    };
    return card_;
}

QString ReceivedPopupController::show(const ReceivedPopupContent& content) {
    // Raised before anything else, so the countdown and preview requests of the earlier content no
    // longer match.
    const int g = ++generation_;
    // Read before loadPreview, which presents the popup at once when no preview file exists; read
    // afterwards, a first popup would be taken for a replacement.
    const bool wasPresented = presented_;
    content_ = content;
    ReceivedPopupView* view = ensurePanel();
    view->apply(content);
    const PopupIcon icon = popupIcon(content);
    view->thumb()->set(icon.image, PopupThumbView::Style::icon);
    thumbnailSource_ = icon.source;
    loadPreview(content, g);

    if (wasPresented) {
        if (fadingOut_) {
            fadingOut_ = false;
            // A new token makes the abandoned fade's completion do nothing, so it cannot hide the
            // panel under the new content.
            ++fadeToken_;
            panel_->animate(std::nullopt, 1.0, platform_.timing.popupFadeBack, defaultCurve(), {});
        }
        const QRectF frame = targetFrame();
        panel_->setFrame(frame);
        // The pointer may have left while a fade ignored it: read it again over the new frame, as a
        // presentation does, so the countdown is not left paused with nothing to resume it.
        hovering_ = pointerOver(frame);
        showCloseButton(hovering_);
        startCountdown(content.seconds);
        shownAt_ = platform_.timers->now();
        return QStringLiteral("replaced");
    }
    QPointer<ReceivedPopupController> self(this);
    pendingPresentation_ = platform_.timers->start(platform_.timing.popupDelay, [self, g] {
        if (self) self->presentIfPending(g);
    });
    return QStringLiteral("shown");
}

void ReceivedPopupController::presentIfPending(int g) {
    // Reached from the delay timer and from the preview search; the first call presents, and later
    // or outdated ones stop here.
    if (generation_ != g || presented_ || !panel_ || !content_) return;
    presented_ = true;
    shownAt_ = platform_.timers->now();
    const QRectF frame = targetFrame();
    // Coordinates run upward, so the panel starts 8 above its place and slides down: from y 508 to
    // 500, for example.
    panel_->setFrame(frame.translated(0, kSlideOffset));
    panel_->setAlpha(0);
    panel_->orderFront();
    panel_->animate(frame, 1.0, platform_.timing.popupSlideIn, easeOutCurve(), {});
    // Must be set before the countdown starts, since startCountdown schedules nothing while the
    // pointer is inside.
    hovering_ = pointerOver(frame);
    showCloseButton(hovering_);
    startCountdown(content_->seconds);
}

void ReceivedPopupController::startCountdown(double seconds) {
    // Kept even when the pointer is inside, so the full time is there to resume from once it
    // leaves.
    remaining_ = seconds;
    hideTimer_.cancel();
    deadline_.reset();
    if (!hovering_) schedule(seconds);
}

void ReceivedPopupController::schedule(double seconds) {
    hideTimer_.cancel();
    const Millis duration = secondsToMillis(seconds);
    deadline_ = platform_.timers->now() + duration.count();
    const int g = generation_;
    QPointer<ReceivedPopupController> self(this);
    hideTimer_ = platform_.timers->start(duration, [self, g] {
        if (self && self->generation_ == g) self->dismiss(QStringLiteral("timeout"));
    });
}

void ReceivedPopupController::setHovering(bool hovering) {
    if (!presented_ || fadingOut_ || hovering == hovering_) return;
    hovering_ = hovering;
    showCloseButton(hovering);
    if (!hovering) {
        // Resumes with the time left, but no less than the least countdown, so the popup does not
        // vanish the moment the pointer leaves.
        schedule(std::max(remaining_,
                          std::chrono::duration<double>(platform_.timing.popupLeastCountdown).count()));
        return;
    }
    // Milliseconds to the deadline, as seconds: a deadline of 20000 at time 15000 leaves 5.0.
    if (deadline_) remaining_ = std::max<double>(0.0, double(*deadline_ - platform_.timers->now()) / 1000.0);
    hideTimer_.cancel();
    deadline_.reset();
}

void ReceivedPopupController::dismiss(const QString& reason) {
    hideTimer_.cancel();
    deadline_.reset();
    remaining_ = 0;
    // Done before the early return, so a popup still waiting to be presented lapses along with its
    // preview requests. A second call during a fade leaves the fade and its recorded reason alone.
    ++generation_;
    pendingPresentation_.cancel();
    if (!presented_ || !panel_ || fadingOut_) return;

    lastClose_ = reason;
    fadingOut_ = true;
    const int t = ++fadeToken_;
    QPointer<ReceivedPopupController> self(this);
    panel_->animate(std::nullopt, 0.0, platform_.timing.popupFadeOut, easeInCurve(), [self, t] {
        // Acts only if this fade is still the current one; show may have brought the popup back
        // meanwhile.
        if (!self || !self->fadingOut_ || self->fadeToken_ != t) return;
        self->panel_->orderOut();
        self->fadingOut_ = false;
        self->presented_ = false;
        self->hovering_ = false;
        self->showCloseButton(false);
    });
}

void ReceivedPopupController::act(const QString& kind) {
    // A second click during the fade is dropped, so one popup reports one choice.
    if (!content_ || !presented_ || fadingOut_) return;
    // Nothing to activate here: the application side shows and raises its window when it needs to.
    if (kind == QLatin1String("open")) {
        if (onOpen) onOpen(content_->id);
    } else if (kind == QLatin1String("reveal")) {
        if (onReveal) onReveal(content_->id);
    }
    dismiss(kind);
}

void ReceivedPopupController::loadPreview(const ReceivedPopupContent& content, int g) {
    attempt(0, g, content.previews);
}

void ReceivedPopupController::attempt(int i, int g, const QStringList& previews) {
    // A loop over the candidates that are not on disk; a request that fails comes back here.
    for (; i < previews.size(); ++i) {
        if (generation_ != g) return;
        if (!QFileInfo::exists(previews[i])) continue;
        const QString path = previews[i];
        const double scale = largestScreenScale();
        // At scale 2 this asks for 288 pixels. The same scale is later set as the image's pixel
        // ratio, which brings it back to 144 points.
        const QSize pixels(int(std::lround(kThumbnailPoints * scale)),
                           int(std::lround(kThumbnailPoints * scale)));
        QPointer<ReceivedPopupController> self(this);
        platform_.thumbnails->request(
            path, pixels, [self, i, g, previews, path, scale](std::optional<QImage> image) {
                // A replacement or a dismissal since the request has raised the generation, and
                // the late image is dropped.
                if (!self || self->generation_ != g) return;
                if (!image) {
                    self->attempt(i + 1, g, previews);
                    return;
                }
                const bool fill = fillsThumbnail(path);
                image->setDevicePixelRatio(scale);
                self->card_->thumb()->set(*image,
                                          fill ? PopupThumbView::Style::fill : PopupThumbView::Style::page);
                self->thumbnailSource_ = QStringLiteral("preview-") +
                                         (fill ? QStringLiteral("fill") : QStringLiteral("page")) +
                                         QLatin1Char(':') + path;
                // Presents without waiting for the rest of the delay. If the popup is already up,
                // just its picture has changed.
                self->presentIfPending(g);
            });
        return;
    }
    // No candidate is left, so there is nothing to wait for: the popup is presented with the icon
    // set in show.
    if (generation_ == g) presentIfPending(g);
}

void ReceivedPopupController::showCloseButton(bool shown) {
    // There is no card until the first show, while dismissing is allowed before it.
    if (card_) card_->closeButton()->setVisible(shown);
}

bool ReceivedPopupController::pointerOver(const QRectF& frame) const {
    return panel_ && frame.contains(panel_->pointer());
}

} // namespace zuvo::host
