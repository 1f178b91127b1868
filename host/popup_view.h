#pragma once

// The received popup's card: a dark 340 x 100 card with a thumbnail on the left, a title and a subtitle,
// a gradient "Open" button, a plain "Show in Finder" button and a small close button in the top right
// corner that the controller shows while the pointer is over the card. Everything is drawn with QPainter;
// the layout is plain arithmetic over the card's size and the texts' widths, which come from a measurer
// that tests replace.

#include <functional>

#include <QAbstractButton>
#include <QFont>
#include <QImage>
#include <QSizeF>
#include <QWidget>

#include "host/popup_content.h"

namespace zuvo::host {

// The natural size of one line of text in a font.
using TextMeasurer = std::function<QSizeF(const QString& text, const QFont& font)>;
TextMeasurer fontMetricsMeasurer();

// Hover and press states, a pointing-hand cursor and click-on-release for the popup's clickable parts.
// Pressing, dragging out (the press shows as cancelled), dragging back in (restored) and releasing inside
// runs `onPress`; a release outside runs nothing. Accessibility's press runs it too.
class PopupPressable : public QAbstractButton {
    Q_OBJECT
public:
    explicit PopupPressable(QWidget* parent = nullptr);

    std::function<void()> onPress;

    bool hovered() const { return hovered_; }
    bool pressed() const { return isDown(); }

protected:
    // Brings the look up to date with `hovered` and `pressed`.
    virtual void refresh() { update(); }

    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool hovered_ = false;
};

class PopupLabel : public QWidget {
public:
    PopupLabel(QFont font, QColor color, Qt::TextElideMode elide, QWidget* parent);
    void setText(const QString& text);
    QString text() const { return text_; }
    // The text as drawn in the label's width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString text_;
    QFont font_;
    QColor color_;
    Qt::TextElideMode elide_;
};

class PopupButton : public PopupPressable {
    Q_OBJECT
public:
    PopupButton(bool primary, QWidget* parent = nullptr);

    bool primary() const { return primary_; }
    QString title() const { return title_; }
    void setTitle(const QString& title);
    QFont labelFont() const { return font_; }

    // The label's width raised to a whole pixel, plus the button's padding (28 primary, 12 secondary).
    double naturalWidth(const TextMeasurer& measure) const;
    // Where the label is drawn inside the button: the full width, centred vertically on whole pixels.
    QRect labelRect(const TextMeasurer& measure) const;
    // The gradient's opacity for a primary button, the label's alpha for a secondary one: 1.0, 0.9 when
    // hovered, 0.75 while pressed.
    double look() const;
    // The label as drawn (cut at its tail to the button's width).
    QString shownTitle() const;

    void setMeasurer(TextMeasurer measure) { measure_ = std::move(measure); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool primary_;
    QString title_;
    QFont font_;
    TextMeasurer measure_;
};

class PopupThumbView : public PopupPressable {
    Q_OBJECT
public:
    enum class Style { fill, page, icon };

    explicit PopupThumbView(QWidget* parent = nullptr);

    // Shows `image` in `style`: `fill` crops a photo or video frame to the whole square, `page` fits a
    // document page with a margin and small corners, `icon` fits a file icon with a margin.
    void set(const QImage& image, Style style);

    Style style() const { return style_; }
    QImage image() const { return image_; }
    QSizeF imageSize() const { return imageSize_; }
    // Where the image is drawn inside the thumbnail.
    QRectF imageRect() const;
    // The screen scale the image is meant for: the view's screen's, else the largest screen's, else 2.0.
    double scale() const;
    // 0.8 while pressed, else 1.0.
    double opacity() const { return pressed() ? 0.8 : 1.0; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QImage image_;
    Style style_ = Style::icon;
    QSizeF imageSize_{1, 1};
};

class PopupCloseButton : public PopupPressable {
    Q_OBJECT
public:
    explicit PopupCloseButton(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

class ReceivedPopupView : public QWidget {
    Q_OBJECT
public:
    explicit ReceivedPopupView(QWidget* parent = nullptr, TextMeasurer measure = fontMetricsMeasurer());

    std::function<void()> onOpen;
    std::function<void()> onReveal;
    std::function<void()> onClose;
    // True when the pointer enters the card, false when it leaves.
    std::function<void(bool)> onHover;

    // Shows the content's texts and lays the card out at once.
    void apply(const ReceivedPopupContent& content);
    // Places the parts over the card's current size.
    void layoutParts();

    PopupThumbView* thumb() const { return thumb_; }
    PopupLabel* titleLabel() const { return title_; }
    PopupLabel* subtitleLabel() const { return subtitle_; }
    PopupButton* openButton() const { return open_; }
    PopupButton* revealButton() const { return reveal_; }
    PopupCloseButton* closeButton() const { return close_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    TextMeasurer measure_;
    PopupThumbView* thumb_;
    PopupLabel* title_;
    PopupLabel* subtitle_;
    PopupButton* open_;
    PopupButton* reveal_;
    PopupCloseButton* close_;
};

} // namespace zuvo::host
