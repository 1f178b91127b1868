/*
 * Paints the received popup's card, lays out its parts and passes presses and hovering on to
 * callbacks. `apply` hands the texts to the labels and buttons and then runs `layoutParts`, since
 * the button widths follow from their titles. The view and both buttons share one text measurer,
 * so the widths laid out and the label boxes painted come from the same figures. Each part elides
 * or scales its content when it paints, so a new size needs no stored result to be refreshed.
 */
#include "host/popup_view.h"

#include <algorithm>
#include <cmath>

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QWindow>

#include "host/popup_font.h"
#include "host/screen_geometry.h"
#include "zuvo/ui/widgets/palette.h"

namespace zuvo::host {

namespace {

constexpr int kThumbSide = 72;
constexpr int kThumbLeft = 14;
constexpr int kTextGap = 12;
constexpr int kRightMargin = 14;
constexpr int kCloseSide = 18;
constexpr int kCloseInset = 8;
constexpr int kTitleHeight = 19;
constexpr int kSubtitleHeight = 16;
constexpr int kButtonHeight = 28;
constexpr int kOpenMinWidth = 64;
constexpr int kButtonGap = 6;

// Whole pixels, halves away from zero.
int whole(double value) {
    return int(std::lround(value));
}

QPainterPath roundedPath(const QRectF& rect, double radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

} // namespace

// The width is the advance of the text, the distance to where a next character would start, and
// the height is that of the font, whatever letters the text holds.
TextMeasurer fontMetricsMeasurer() {
    return [](const QString& text, const QFont& font) {
        const QFontMetricsF metrics(font);
        return QSizeF(metrics.horizontalAdvance(text), metrics.height());
    };
}

// ---- PopupPressable ----

PopupPressable::PopupPressable(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    // QAbstractButton gives click-on-release inside, the press cancelled while dragged out and restored
    // when dragged back in, and the accessible press.
    connect(this, &QAbstractButton::clicked, this, [this] {
        // The callback is looked up at each press, so it may be set or replaced after
        // construction, and a press without one does nothing.
        if (onPress) onPress();
    });
    connect(this, &QAbstractButton::pressed, this, [this] { refresh(); });
    connect(this, &QAbstractButton::released, this, [this] { refresh(); });
}

void PopupPressable::enterEvent(QEnterEvent* event) {
    // The state changes before `refresh`, so whatever is redrawn reads the new value.
    hovered_ = true;
    refresh();
    QAbstractButton::enterEvent(event);
}

void PopupPressable::leaveEvent(QEvent* event) {
    hovered_ = false;
    refresh();
    QAbstractButton::leaveEvent(event);
}

// ---- PopupLabel ----

PopupLabel::PopupLabel(QFont font, QColor color, Qt::TextElideMode elide, QWidget* parent)
    : QWidget(parent), font_(std::move(font)), color_(std::move(color)), elide_(elide) {
    // Clicks and hovering over the text go to the widget beneath, as if the label were part of the
    // card.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void PopupLabel::setText(const QString& text) {
    text_ = text;
    update();
}

// `text_` keeps the full text; the cut is worked out from the present width at each call.
QString PopupLabel::shownText() const {
    return QFontMetrics(font_).elidedText(text_, elide_, width());
}

void PopupLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font_);
    painter.setPen(color_);
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

// ---- PopupButton ----

PopupButton::PopupButton(bool primary, QWidget* parent)
    : PopupPressable(parent), primary_(primary), font_(PopupFont::font(13, 600)),
      measure_(fontMetricsMeasurer()) {}

// This does not resize the button. The caller has to lay the parts out again, as `apply` does, or
// a longer title is elided to the old width.
void PopupButton::setTitle(const QString& title) {
    title_ = title;
    setAccessibleName(title);
    update();
    if (parentWidget()) parentWidget()->update();
}

// Rounded up so that a fraction of a pixel does not cause eliding: a title 41.3 wide counts as 42,
// giving 70 for the primary button and 54 for the other. The label is centred, so the extra is
// split between both sides.
double PopupButton::naturalWidth(const TextMeasurer& measure) const {
    return std::ceil(measure(title_, font_).width()) + (primary_ ? 28 : 12);
}

// A full-width box, centred vertically on whole pixels: in a height of 28, a label 16.2 high takes
// 17 and starts at 5.5, rounded to 6.
QRect PopupButton::labelRect(const TextMeasurer& measure) const {
    const int labelHeight = int(std::ceil(measure(title_, font_).height()));
    return {0, whole((height() - labelHeight) / 2.0), width(), labelHeight};
}

// Pressed is tested first because a button under the mouse is usually hovered as well.
double PopupButton::look() const {
    if (pressed()) return 0.75;
    if (hovered()) return 0.9;
    return 1.0;
}

QString PopupButton::shownTitle() const {
    return QFontMetrics(font_).elidedText(title_, Qt::ElideRight, width());
}

void PopupButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor labelColor = Qt::white;
    if (primary_) {
        // Only the gradient dims; the white label stays opaque.
        QLinearGradient gradient(0, height() / 2.0, width(), height() / 2.0);
        gradient.setColorAt(0, palette::buttonStart);
        gradient.setColorAt(1, palette::buttonEnd);
        painter.setOpacity(look());
        painter.fillPath(roundedPath(rect(), 10), gradient);
        painter.setOpacity(1.0);
    } else {
        labelColor = palette::cyan;
        // There is no background to dim here, so the label itself carries the hover and press
        // feedback through its alpha.
        labelColor.setAlphaF(float(look()));
    }
    painter.setFont(font_);
    painter.setPen(labelColor);
    painter.drawText(labelRect(measure_), Qt::AlignCenter, shownTitle());
}

// ---- PopupThumbView ----

PopupThumbView::PopupThumbView(QWidget* parent) : PopupPressable(parent) {}

void PopupThumbView::set(const QImage& image, Style style) {
    image_ = image;
    style_ = style;
    const QSizeF size = image.deviceIndependentSize();
    // An empty image counts as 1 by 1, which keeps `imageRect` from dividing by zero. The size is
    // in device-independent units, so 144 pixels at a ratio of 2 count as 72.
    imageSize_ = size.width() > 0 && size.height() > 0 ? size : QSizeF(1, 1);
    update();
}

double PopupThumbView::scale() const {
    // The native window handle is null until the window has been created; until then the largest
    // screen scale is used.
    if (window() && window()->windowHandle() && window()->windowHandle()->screen())
        return window()->windowHandle()->screen()->devicePixelRatio();
    return largestScreenScale();
}

// Where the image lands in the widget. Outside the fill style it is fitted whole into an inset
// box, and small images are enlarged too. In a 72-pixel square a page has 52 by 56 to fit: an
// image of 210 by 297 scales by 56 / 297, becomes 40 by 56 and starts at (16, 8).
QRectF PopupThumbView::imageRect() const {
    const QRectF bounds(0, 0, width(), height());
    if (style_ == Style::fill) return bounds;
    const QRectF area =
        style_ == Style::page ? bounds.adjusted(10, 8, -10, -8) : bounds.adjusted(6, 6, -6, -6);
    const double s = std::min(area.height() / imageSize_.height(), area.width() / imageSize_.width());
    const double w = std::round(imageSize_.width() * s);
    const double h = std::round(imageSize_.height() * s);
    return {std::round(area.center().x() - w / 2), std::round(area.center().y() - h / 2), w, h};
}

void PopupThumbView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setOpacity(opacity());
    const QPainterPath clip = roundedPath(rect(), 10);
    painter.setClipPath(clip);
    painter.fillPath(clip, palette::surfaceHigh);
    if (image_.isNull()) return;

    const QRectF target = imageRect();
    if (style_ == Style::fill) {
        // Aspect fill: the middle of the image, cropped to the square.
        const QSizeF pixels = image_.size();
        // The larger factor covers the square in both directions. The source rectangle is in raw
        // image pixels, hence `image_.size()` and not `imageSize_`: 160 by 90 into 72 by 72 gives
        // s = 0.8 and a 90 by 90 crop starting at x = 35.
        const double s = std::max(target.width() / pixels.width(), target.height() / pixels.height());
        const QSizeF cropped(target.width() / s, target.height() / s);
        const QRectF source((pixels.width() - cropped.width()) / 2, (pixels.height() - cropped.height()) / 2,
                            cropped.width(), cropped.height());
        painter.drawImage(target, image_, source);
    } else if (style_ == Style::page) {
        // Intersecting keeps the outer rounded clip in force while the page gets its own slightly
        // rounded corners.
        painter.setClipPath(roundedPath(target, 2), Qt::IntersectClip);
        painter.drawImage(target, image_);
    } else {
        painter.drawImage(target, image_);
    }
}

// ---- PopupCloseButton ----

PopupCloseButton::PopupCloseButton(QWidget* parent) : PopupPressable(parent) {}

void PopupCloseButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double w = width();
    const double h = height();
    painter.setPen(QPen(palette::border, 1));
    // When hovered, the fill takes the ring's colour and the button becomes a solid disc.
    painter.setBrush(hovered() ? palette::border : palette::surfaceHigh);
    // The half-pixel inset puts the one-pixel ring in the middle of the pixel row and keeps it
    // inside the widget.
    painter.drawEllipse(QRectF(0.5, 0.5, w - 1, h - 1));
    QPen cross(hovered() ? palette::text : palette::textMuted, 1.5);
    cross.setCapStyle(Qt::RoundCap);
    painter.setPen(cross);
    painter.drawLine(QPointF(6, 6), QPointF(w - 6, h - 6));
    painter.drawLine(QPointF(w - 6, 6), QPointF(6, h - 6));
}

// ---- ReceivedPopupView ----

ReceivedPopupView::ReceivedPopupView(QWidget* parent, TextMeasurer measure)
    : QWidget(parent), measure_(std::move(measure)) {
    thumb_ = new PopupThumbView(this);
    title_ = new PopupLabel(PopupFont::font(14, 600), palette::text, Qt::ElideMiddle, this);
    subtitle_ = new PopupLabel(PopupFont::font(12, 400), palette::textMuted, Qt::ElideRight, this);
    open_ = new PopupButton(true, this);
    reveal_ = new PopupButton(false, this);
    close_ = new PopupCloseButton(this);
    // The buttons start with a measurer of their own; they need this view's, or their labels would
    // be placed by other figures than their widths.
    open_->setMeasurer(measure_);
    reveal_->setMeasurer(measure_);
    close_->hide();
    setAccessibleName(QString());

    // The parts live inside the view, so a plain capture of `this` cannot outlive it.
    thumb_->onPress = [this] {
        // The thumbnail and the primary button share `onOpen`, so both do the same.
        if (onOpen) onOpen();
    };
    open_->onPress = [this] {
        if (onOpen) onOpen();
    };
    reveal_->onPress = [this] {
        if (onReveal) onReveal();
    };
    close_->onPress = [this] {
        if (onClose) onClose();
    };
    resize(340, 100);
    // Called outright because a widget not yet shown gets its resize event only when it is shown,
    // and the parts need their places before that.
    layoutParts();
}

void ReceivedPopupView::apply(const ReceivedPopupContent& content) {
    title_->setText(content.title);
    subtitle_->setText(content.subtitle);
    open_->setTitle(content.openLabel);
    reveal_->setTitle(content.revealLabel);
    close_->setToolTip(content.closeLabel);
    close_->setAccessibleName(content.closeLabel);
    thumb_->setAccessibleName(content.openLabel);
    setAccessibleName(content.title + QStringLiteral(", ") + content.subtitle);
    layoutParts();
}

// Needs the titles already set. At 340 by 100 the thumbnail's top is 14, the text starts at x =
// 98, and the title ends at 308, six pixels before the close button at 314.
void ReceivedPopupView::layoutParts() {
    const int w = width();
    const int h = height();
    const int thumbTop = (h - kThumbSide) / 2;
    thumb_->setGeometry(kThumbLeft, thumbTop, kThumbSide, kThumbSide);
    close_->setGeometry(w - kCloseInset - kCloseSide, kCloseInset, kCloseSide, kCloseSide);

    const int textX = kThumbLeft + kThumbSide + kTextGap;
    // The title stops short of the close button; the subtitle may run under it.
    title_->setGeometry(textX, thumbTop + 1, w - textX - kRightMargin - kCloseSide, kTitleHeight);
    // `QRect::bottom` is the last row inside, so 1 is added to reach the edge and 2 for the gap:
    // 15 + 19 - 1 = 33 gives a top of 36.
    subtitle_->setGeometry(textX, title_->geometry().bottom() + 1 + 2, w - textX - kRightMargin,
                           kSubtitleHeight);

    // The buttons' lower edge lines up with the thumbnail's: 14 + 72 - 28 = 58.
    const int buttonY = thumbTop + kThumbSide - kButtonHeight;
    const int openWidth = std::max(kOpenMinWidth, int(open_->naturalWidth(measure_)));
    open_->setGeometry(textX, buttonY, openWidth, kButtonHeight);
    const int openRight = textX + openWidth;
    // The primary button takes its width first and the second gets at most what remains. With the
    // first 70 wide, that is 340 - 14 - 168 - 6 = 152; a longer title is elided, and a negative
    // remainder becomes a width of zero.
    const int revealWidth =
        std::min(int(reveal_->naturalWidth(measure_)), w - kRightMargin - openRight - kButtonGap);
    reveal_->setGeometry(openRight + kButtonGap, buttonY, std::max(0, revealWidth), kButtonHeight);
    update();
}

void ReceivedPopupView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette::border, 1));
    painter.setBrush(palette::surface);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
}

void ReceivedPopupView::resizeEvent(QResizeEvent*) {
    layoutParts();
}

void ReceivedPopupView::enterEvent(QEnterEvent*) {
    // Moving onto a child part sends no leave event to this view, so the hover lasts over the
    // buttons and ends when the mouse leaves the card.
    if (onHover) onHover(true);
}

void ReceivedPopupView::leaveEvent(QEvent*) {
    if (onHover) onHover(false);
}

} // namespace zuvo::host
