// The received popup's card, its palette and font, its stand-in icon and its placement: layout arithmetic
// with a fixed text measurer, presses with QtTest mouse events, and the drawn card read by pixels.

#include <QAccessible>
#include <QDir>
#include <QEnterEvent>
#include <QFile>
#include <QFontInfo>
#include <QIcon>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "host/assets.h"
#include "host/popup_font.h"
#include "host/popup_icon.h"
#include "host/popup_view.h"
#include "host/screen_geometry.h"
#include "host/test/colour_match.h"
#include "host/test/icon_theme.h"
#include "zuvo/ui/widgets/palette.h"

namespace zuvo::test {
namespace {

using host::PopupButton;
using host::PopupFont;
using host::PopupThumbView;
using host::ReceivedPopupContent;
using host::ReceivedPopupView;

// Every character is 6 pixels wide; lines are 15.5 high, so heights are raised to 16.
QSizeF fixedMeasure(const QString& text, const QFont&) {
    // The font is ignored, so the layout numbers expected below do not depend on the fonts
    // installed.
    return {text.size() * 6.0, 15.5};
}

// Only the id and the two texts are set. The button labels and the optional icon keep the defaults
// of ReceivedPopupContent unless a test overrides them.
ReceivedPopupContent content(const QString& title, const QString& subtitle) {
    ReceivedPopupContent c;
    c.id = QStringLiteral("T1");
    c.title = title;
    c.subtitle = subtitle;
    return c;
}

// The texts start at 98, which is the thumbnail's 14 + 72 and a gap of 12. The subtitle runs to 98
// + 228 = 326, 14 short of the card's right edge; the title stops at 98 + 210 = 308, so it stays
// clear of the close button at 314.
TEST(PopupLayoutTest, PartsSitWhereTheCardPutsThem) {
    ReceivedPopupView view(nullptr, fixedMeasure);
    view.apply(content(QStringLiteral("photo.jpg"), QStringLiteral("From Pocket")));
    EXPECT_EQ(view.size(), QSize(340, 100));
    EXPECT_EQ(view.thumb()->geometry(), QRect(14, 14, 72, 72));
    EXPECT_EQ(view.closeButton()->geometry(), QRect(314, 8, 18, 18));
    EXPECT_EQ(view.titleLabel()->geometry(), QRect(98, 15, 210, 19));
    EXPECT_EQ(view.subtitleLabel()->geometry(), QRect(98, 36, 228, 16));
    // The label is centred on whole pixels: (28 - 16) / 2.
    EXPECT_EQ(view.openButton()->labelRect(fixedMeasure), QRect(0, 6, 64, 16));
}

// Open's width is its label plus 28, but at least 64: 4 characters give 24 + 28 = 52 and become
// 64, 6 give exactly 64, 7 give 70. Reveal adds 12 to its label, so 14 characters give 84 + 12 =
// 96, and it starts 6 after Open's right edge.
TEST(PopupLayoutTest, OpenIsAtLeast64WideAndRevealFollowsIt) {
    struct Case {
        int openChars; // 6 pixels each
        int revealChars;
        int openWidth;
        int revealWidth;
    };
    const Case cases[] = {
        {4, 14, 64, 96},  // "Open", "Show in Finder"
        {6, 14, 64, 96},  // a 36-wide label still fits the least width
        {7, 14, 70, 96},  // 42 + 28
        {4, 60, 64, 158}, // a long reveal label is cut to 340 - 14 - 6 - 162
    };
    for (const auto& c : cases) {
        ReceivedPopupView view(nullptr, fixedMeasure);
        auto shown = content(QStringLiteral("a"), QStringLiteral("b"));
        shown.openLabel = QString(c.openChars, QLatin1Char('o'));
        shown.revealLabel = QString(c.revealChars, QLatin1Char('r'));
        view.apply(shown);
        const QRect open = view.openButton()->geometry();
        const QRect reveal = view.revealButton()->geometry();
        EXPECT_EQ(open, QRect(98, 58, c.openWidth, 28)) << c.openChars;
        EXPECT_EQ(reveal, QRect(98 + c.openWidth + 6, 58, c.revealWidth, 28)) << c.revealChars;
        // The right margin of 14 holds however long the label is. In the last case Reveal starts
        // at 168 and is 158 wide, so it ends exactly on the limit of 326.
        EXPECT_LE(reveal.x() + reveal.width(), 340 - 14);
    }
}

// A page is fitted into the box less 10 on each side: 200 x 100 shrinks to 52 x 26 and is centred
// at (72 - 26) / 2 = 23 from the top. An icon gets an inset of 6, which leaves 60 x 60. The fill
// style reports the whole 72 x 72 box though the picture is not square.
TEST(PopupLayoutTest, ThumbnailImageLayers) {
    struct Case {
        QSize image;
        PopupThumbView::Style style;
        QRectF expected;
    };
    const Case cases[] = {
        {{200, 100}, PopupThumbView::Style::page, {10, 23, 52, 26}},
        {{64, 64}, PopupThumbView::Style::icon, {6, 6, 60, 60}},
        {{300, 200}, PopupThumbView::Style::fill, {0, 0, 72, 72}},
        // An empty image is laid out as if it were 1 x 1: scaled up to the whole inset area.
        {{0, 0}, PopupThumbView::Style::page, {10, 10, 52, 52}},
    };
    for (const auto& c : cases) {
        ReceivedPopupView view(nullptr, fixedMeasure);
        QImage image;
        // For the empty case the image stays null, so set() and imageRect() are also run without
        // any picture.
        if (!c.image.isEmpty()) {
            image = QImage(c.image, QImage::Format_ARGB32);
            image.fill(Qt::gray);
        }
        view.thumb()->set(image, c.style);
        EXPECT_EQ(view.thumb()->imageRect(), c.expected) << c.image.width() << "x" << c.image.height();
        EXPECT_EQ(view.thumb()->style(), c.style);
    }
}

// Sends the pointer's entering or leaving straight to a widget, as the window system would.
void hover(QWidget* widget, bool inside) {
    // sendEvent delivers before it returns, so a test can read the new look on its next line, and
    // the event may live on the stack.
    if (inside) {
        QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), widget->mapToGlobal(QPointF(1, 1)));
        QCoreApplication::sendEvent(widget, &enter);
    } else {
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(widget, &leave);
    }
}

// Counts what each callback of a shown card receives. No measurer is passed, so unlike the layout
// tests these use the card's own text measuring; positions are therefore taken from the widgets
// and not written as numbers.
struct PopupPressTest : ::testing::Test {
    ReceivedPopupView view{nullptr};
    int opened = 0;
    int revealed = 0;
    int closed = 0;
    // Kept as a list and not a count, so that the order of entering and leaving can be checked
    // too.
    QList<bool> hovers;

    void SetUp() override {
        view.onOpen = [this] { ++opened; };
        view.onReveal = [this] { ++revealed; };
        view.onClose = [this] { ++closed; };
        view.onHover = [this](bool inside) { hovers << inside; };
        view.apply(content(QStringLiteral("photo.jpg"), QStringLiteral("From Pocket")));
        // apply() leaves the close button hidden, so it is shown here for the tests that press it.
        view.closeButton()->show();
        view.show();
        // The presses need a window that is really on the screen; a fatal failure here keeps the
        // test body from running without one.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
};

// A press counts only if the button is released inside. Moving out drops the pressed state without
// ending the press, so moving back in with the button still held brings it back.
TEST_F(PopupPressTest, DraggingOutCancelsAndBackInRestores) {
    PopupButton* open = view.openButton();
    const QPoint inside = open->rect().center();
    // Only y leaves the button: its own coordinates start at 0, so -40 is well above its top edge.
    const QPoint outside(inside.x(), -40);

    QTest::mousePress(open, Qt::LeftButton, {}, inside);
    EXPECT_TRUE(open->pressed());
    EXPECT_DOUBLE_EQ(open->look(), 0.75);
    QTest::mouseMove(open, outside);
    EXPECT_FALSE(open->pressed());
    QTest::mouseRelease(open, Qt::LeftButton, {}, outside);
    EXPECT_EQ(opened, 0);
    EXPECT_FALSE(open->pressed());
    // Either the hovered look of 0.9 or the resting 1.0 will do after a cancelled press; what must
    // be gone is the pressed 0.75.
    EXPECT_GE(open->look(), 0.9);

    QTest::mousePress(open, Qt::LeftButton, {}, inside);
    QTest::mouseMove(open, outside);
    QTest::mouseMove(open, inside);
    EXPECT_TRUE(open->pressed());
    QTest::mouseRelease(open, Qt::LeftButton, {}, inside);
    // Exactly one: the second press counts once, and the cancelled one before it added nothing.
    EXPECT_EQ(opened, 1);
}

// The thumbnail and the Open button share onOpen, so the count goes to 1 with the first and to 2
// with the second. The counters are never reset within the test, which makes the order of the
// steps matter.
TEST_F(PopupPressTest, EachPartRunsItsCallback) {
    QTest::mouseClick(view.thumb(), Qt::LeftButton, {}, view.thumb()->rect().center());
    EXPECT_EQ(opened, 1);
    QTest::mouseClick(view.revealButton(), Qt::LeftButton, {}, view.revealButton()->rect().center());
    EXPECT_EQ(revealed, 1);
    QTest::mouseClick(view.closeButton(), Qt::LeftButton, {}, view.closeButton()->rect().center());
    EXPECT_EQ(closed, 1);
    // Assistive technology presses the same way.
    view.openButton()->click();
    EXPECT_EQ(opened, 2);

    // Drops what the card reported since it was shown, so that only the two events sent next are
    // compared.
    hovers.clear();
    hover(&view, true);
    hover(&view, false);
    EXPECT_EQ(hovers, (QList<bool>{true, false}));
}

// A button's look is 1.0 at rest, 0.9 under the pointer and 0.75 while pressed. The thumbnail
// differs: hovering leaves its opacity at 1.0 and only a press lowers it, to 0.8.
TEST_F(PopupPressTest, LooksFollowHoverAndPress) {
    for (PopupButton* button : {view.openButton(), view.revealButton()}) {
        EXPECT_DOUBLE_EQ(button->look(), 1.0);
        hover(button, true);
        EXPECT_DOUBLE_EQ(button->look(), 0.9);
        QTest::mousePress(button, Qt::LeftButton, {}, button->rect().center());
        EXPECT_DOUBLE_EQ(button->look(), 0.75) << "pressed wins over hovered";
        QTest::mouseRelease(button, Qt::LeftButton, {}, button->rect().center());
        // The pointer has to leave as well before the look is back at 1.0, since releasing alone
        // ends the press but not the hover.
        hover(button, false);
        EXPECT_DOUBLE_EQ(button->look(), 1.0);
    }
    PopupThumbView* thumb = view.thumb();
    hover(thumb, true);
    EXPECT_DOUBLE_EQ(thumb->opacity(), 1.0);
    QTest::mousePress(thumb, Qt::LeftButton, {}, thumb->rect().center());
    EXPECT_DOUBLE_EQ(thumb->opacity(), 0.8);
    QTest::mouseRelease(thumb, Qt::LeftButton, {}, thumb->rect().center());
}

// The open label names both the Open button and the thumbnail, as both do the same. The reveal
// label is left unset here, so its default text is what the button must show.
TEST(PopupTextsTest, ApplySetsNamesAndTips) {
    ReceivedPopupView view(nullptr, fixedMeasure);
    auto shown = content(QStringLiteral("3 files"), QStringLiteral("From Pocket"));
    shown.openLabel = QStringLiteral("Öffnen");
    shown.closeLabel = QStringLiteral("Schließen");
    view.apply(shown);
    // The card's own name is its title and subtitle joined by a comma and a space.
    EXPECT_EQ(view.accessibleName(), QStringLiteral("3 files, From Pocket"));
    EXPECT_EQ(view.closeButton()->toolTip(), QStringLiteral("Schließen"));
    EXPECT_EQ(view.closeButton()->accessibleName(), QStringLiteral("Schließen"));
    EXPECT_EQ(view.thumb()->accessibleName(), QStringLiteral("Öffnen"));
    EXPECT_EQ(view.openButton()->accessibleName(), QStringLiteral("Öffnen"));
    EXPECT_EQ(view.revealButton()->title(), QStringLiteral("Show in Finder"));
    EXPECT_FALSE(view.closeButton()->isVisible());
}

// ---- The drawn card ----

// How many pixels inside `box` are close to `colour`.
int pixelsLike(const QImage& image, const QRect& box, QColor colour, int tolerance = 40) {
    int count = 0;
    // QRect's bottom() and right() are the last row and column inside the box, hence <= in both
    // loops. The box must lie within the image.
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            if (near(image.pixelColor(x, y), colour, tolerance)) ++count;
    return count;
}

// Draws the card without needing it on a screen. The image is cleared first because a new QImage
// holds undefined pixels, and it has the card's size, so a part's geometry can be used directly to
// find its pixels.
QImage grabCard(ReceivedPopupView& view) {
    QImage image(view.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    view.render(&image);
    return image;
}

// Pictures of the popup go where the screen tests put theirs, to be looked at.
void savePicture(const QImage& image, const QString& name) {
    // Without the environment variable nothing is written, so an ordinary run leaves no files
    // behind.
    const QString dir = qEnvironmentVariable("ZUVO_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    QDir().mkpath(dir);
    EXPECT_TRUE(image.save(QDir(dir).filePath(name + QStringLiteral(".png"))));
}

// A sky gradient over the full image with a green hill in front. The ellipse is centred below the
// picture at y = 300 with a vertical radius of 120, so it shows from y = 180 down. Its green is
// the colour the thumbnail test looks for, so the two must be changed together.
QImage samplePhoto() {
    QImage image(320, 240, QImage::Format_ARGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, 240);
    sky.setColorAt(0, QColor(90, 160, 230));
    sky.setColorAt(1, QColor(240, 200, 120));
    painter.fillRect(image.rect(), sky);
    painter.setBrush(QColor(40, 110, 60));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPointF(160, 300), 260, 120);
    return image;
}

TEST(PopupPictureTest, CardGradientAndTexts) {
    ReceivedPopupView view;
    // Two plain files: no single item, so the icon for several documents stands in.
    auto shown = content(QStringLiteral("2 files"), QStringLiteral("From Pocket · notes.txt, budget.csv"));
    view.apply(shown);
    // Set after apply(), so that the icon is what the thumbnail holds when the card is drawn.
    view.thumb()->set(host::popupIcon(shown).image, PopupThumbView::Style::icon);
    QImage image = grabCard(view);

    // A spot free of other parts: the buttons end at 326 at most, and the close button ends above
    // y = 26.
    EXPECT_TRUE(near(image.pixelColor(330, 60), palette::surface)) << "inside the card";
    const QRect open = view.openButton()->geometry();
    // The gradient is read 2 pixels in from each end at mid-height, where it is still close to its
    // first and last colours and away from the corners.
    EXPECT_TRUE(near(image.pixelColor(open.left() + 2, open.center().y()), palette::buttonStart, 12));
    EXPECT_TRUE(near(image.pixelColor(open.right() - 2, open.center().y()), palette::buttonEnd, 12));
    // No close button until the controller shows it.
    EXPECT_TRUE(near(image.pixelColor(view.closeButton()->geometry().center()), palette::surface));
    // The texts are drawn in their colours.
    EXPECT_GT(pixelsLike(image, view.titleLabel()->geometry(), palette::text), 10);
    EXPECT_GT(pixelsLike(image, view.subtitleLabel()->geometry(), palette::textMuted), 10);
    // The box is narrowed by 8 at the sides and 6 at the top and bottom, so the white that is
    // counted comes from the label and not from the button's edge.
    EXPECT_GT(pixelsLike(image, open.adjusted(8, 6, -8, -6), Qt::white), 5);
    EXPECT_GT(pixelsLike(image, view.revealButton()->geometry(), palette::cyan), 5);
    savePicture(image, QStringLiteral("popup"));

    view.closeButton()->show();
    hover(view.closeButton(), true);
    image = grabCard(view);
    const QPoint closeCentre = view.closeButton()->geometry().center();
    // Five pixels below the centre is still inside the 18-pixel button, so a colour other than the
    // card's means that the hovered button was drawn.
    EXPECT_FALSE(near(image.pixelColor(closeCentre + QPoint(0, 5)), palette::surface));
    savePicture(image, QStringLiteral("popup-hover"));

    // A photo fills the thumbnail.
    view.thumb()->set(samplePhoto(), PopupThumbView::Style::fill);
    image = grabCard(view);
    EXPECT_GT(pixelsLike(image, view.thumb()->geometry(), QColor(40, 110, 60)), 50);
}

// The two texts are cut differently: the title loses its middle, so the start of the name and its
// extension stay readable, while the subtitle loses its end.
TEST(PopupPictureTest, LongTextsAreCut) {
    ReceivedPopupView view;
    const QString longTitle =
        QStringLiteral("a-very-long-holiday-photo-name-that-goes-on-and-on-forever.jpeg");
    const QString longSubtitle =
        QStringLiteral("From the living room television, received a moment ago, 4.2 GB");
    view.apply(content(longTitle, longSubtitle));

    const QString title = view.titleLabel()->shownText();
    EXPECT_TRUE(title.startsWith(QStringLiteral("a-very"))) << title.toStdString();
    EXPECT_TRUE(title.endsWith(QStringLiteral(".jpeg"))) << title.toStdString();
    EXPECT_TRUE(title.contains(QChar(0x2026)));
    const QRect titleBox = view.titleLabel()->geometry();
    // Measured with the size and weight the title is expected to be drawn in; another font here
    // would make the comparison meaningless. The subtitle is measured likewise at 12 and 400.
    EXPECT_LE(QFontMetrics(PopupFont::font(14, 600)).horizontalAdvance(title), titleBox.width());
    EXPECT_LT(titleBox.x() + titleBox.width(), view.closeButton()->geometry().x());

    const QString subtitle = view.subtitleLabel()->shownText();
    EXPECT_TRUE(subtitle.startsWith(QStringLiteral("From the"))) << subtitle.toStdString();
    EXPECT_TRUE(subtitle.endsWith(QChar(0x2026)));
    EXPECT_LE(QFontMetrics(PopupFont::font(12, 400)).horizontalAdvance(subtitle), 228);
}

// ---- Font ----

struct MessageLog {
    // Static because qInstallMessageHandler takes a plain function, which can carry no state of
    // its own. Lines pile up until a test clears them.
    static inline QStringList lines;
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        lines << qFormatLogMessage(type, context, message) + QLatin1Char('\n');
    }
};

// The font is looked up once and then remembered for the whole process. That is why each change of
// the asset root needs a resetForTest() before the next font is asked for.
TEST(PopupFontTest, OutfitFromTheAssetsOrTheSystemFontOnce) {
    PopupFont::resetForTest();
    host::setAssetRoot({});
    const QFont semibold = PopupFont::font(14, 600);
    // QFontInfo tells which font was really matched, whereas QFont would only repeat what was
    // requested.
    const QFontInfo info(semibold);
    EXPECT_EQ(info.family(), QStringLiteral("Outfit"));
    EXPECT_EQ(info.weight(), QFont::DemiBold);
    EXPECT_EQ(semibold.pixelSize(), 14);
    const int registered = PopupFont::registrations();
    EXPECT_GT(registered, 0);
    PopupFont::font(12, 400);
    EXPECT_EQ(PopupFont::registrations(), registered) << "a second request registers nothing";

    QTemporaryDir empty;
    PopupFont::resetForTest();
    host::setAssetRoot(empty.path());
    // The line as it reaches the terminal, whatever route it takes there.
    MessageLog::lines.clear();
    const auto previous = qInstallMessageHandler(MessageLog::handler);
    ::testing::internal::CaptureStderr();
    // Three requests find no font in the empty folder, yet the notice is expected a single time
    // for all of them.
    const QFont fallback600 = PopupFont::font(14, 600);
    const QFont fallback500 = PopupFont::font(13, 500);
    PopupFont::font(12, 400);
    const QString printed = QString::fromStdString(::testing::internal::GetCapturedStderr());
    qInstallMessageHandler(previous);
    // The asset root and the remembered font are shared by all tests in the process, so both are
    // put back before the checks.
    host::setAssetRoot({});
    PopupFont::resetForTest();

    EXPECT_EQ(MessageLog::lines + QStringList{printed},
              QStringList{"zuvo: Outfit not found in the app bundle; the popup uses the system font\n"});
    EXPECT_EQ(fallback600.weight(), QFont::DemiBold);
    // The system font knows only two weights here: 600 stays semibold, while 500 falls back to
    // normal.
    EXPECT_EQ(fallback500.weight(), QFont::Normal);
    EXPECT_NE(fallback600.family(), QStringLiteral("Outfit"));
}

// ---- Placement ----

host::Screens oneScreen(QRectF frame, QRectF visible) {
    return {{{frame, visible, 2.0}}, 0};
}

// Coordinates grow upwards here. The card's right edge meets the anchor's and its top lies 6 below
// it: 1200 + 24 - 340 = 884 and 876 - 6 - 100 = 770. Fractions are rounded, 882.5 to 883. An
// anchor at 60 would give -256, so the left margin of 12 applies. With no anchor, or one off the
// screen, the card goes to the top right corner: 1440 - 12 - 340 = 1088 and 875 - 6 - 100 = 769.
TEST(PopupPlacementTest, UnderTheAnchorInsideTheVisibleArea) {
    const auto mac = oneScreen({0, 0, 1440, 900}, {0, 0, 1440, 875});
    struct Case {
        std::optional<QRectF> anchor;
        QRectF expected;
    };
    const Case cases[] = {
        {QRectF(1200, 876, 24, 24), {884, 770, 340, 100}},
        {QRectF(1200.5, 876.25, 22, 24), {883, 770, 340, 100}},
        {QRectF(60, 876, 24, 22), {12, 770, 340, 100}},
        {std::nullopt, {1088, 769, 340, 100}},
        {QRectF(3000, 876, 24, 24), {1088, 769, 340, 100}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host::popupTargetFrame(c.anchor, mac), c.expected) << (c.anchor ? c.anchor->x() : -1);

    // 300 - 12 - 340 = -52: the card is wider than the screen and sticks out on the left instead
    // of being pushed back to the left margin.
    EXPECT_EQ(host::popupTargetFrame(std::nullopt, oneScreen({0, 0, 300, 280}, {0, 0, 300, 280})),
              QRectF(-52, 174, 340, 100))
        << "the right margin wins on a narrow screen";
    // With no screen at all the card keeps its size and sits at the origin.
    EXPECT_EQ(host::popupTargetFrame(QRectF(1200, 876, 24, 24), host::Screens{}), QRectF(0, 0, 340, 100));
}

TEST(PopupPlacementTest, FlippingBetweenQtAndUpwardCoordinates) {
    // On a 900-high main screen, Qt's top strip of 25 is the upward band from 875 to 900.
    EXPECT_EQ(host::flipRect(QRectF(0, 0, 1440, 25), 900), QRectF(0, 875, 1440, 25));
    // Flipping gives y = 900 - 20 - 40 = 840, and flipping again 900 - 840 - 40 = 20, so one
    // function serves both directions.
    const QRectF any(10.5, 20, 30, 40);
    EXPECT_EQ(host::flipRect(host::flipRect(any, 900), 900), any);
}

// ---- Stand-in icon ----

struct IconThemeFixture : ::testing::Test {
    QTemporaryDir dir;
    TestIconThemes themes;
};

// The choice goes from the particular to the general: an existing file gets its own icon, a
// missing one the icon for its extension's type, and an unknown extension the generic icon.
// Content that names no file gets the icon for several documents.
TEST_F(IconThemeFixture, TheIconStandsInForWhatArrived) {
    ASSERT_TRUE(themes.use(QStringLiteral("with-documents"),
                           {QStringLiteral("document-multiple"), QStringLiteral("application-pdf")}));
    const QString existing = dir.filePath(QStringLiteral("notes.txt"));
    QFile file(existing);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    struct Case {
        std::optional<QString> icon;
        QString source;
    };
    const Case cases[] = {
        {existing, QStringLiteral("icon:") + existing},
        {dir.filePath(QStringLiteral("gone.pdf")), QStringLiteral("icon:type")},
        {dir.filePath(QStringLiteral("gone.zzqqx")), QStringLiteral("icon:generic")},
        {std::nullopt, QStringLiteral("icon:documents")},
    };
    for (const auto& c : cases) {
        ReceivedPopupContent shown;
        shown.icon = c.icon;
        const auto chosen = host::popupIcon(shown);
        EXPECT_EQ(chosen.source, c.source);
        EXPECT_FALSE(chosen.image.isNull()) << c.source.toStdString();
    }

    // With a theme that lacks the documents icon, the same content without a file falls back to
    // the generic one.
    ASSERT_TRUE(themes.use(QStringLiteral("without-documents"), {}));
    EXPECT_EQ(host::popupIcon(ReceivedPopupContent{}).source, QStringLiteral("icon:generic"));
}

} // namespace
} // namespace zuvo::test
