// The typefaces, the icon font and the theme's tables, and how components read the theme.

#include <QFontInfo>
#include <QFontMetricsF>
#include <QPainter>

#include <gtest/gtest.h>

#include "zuvo/testsupport/screen.h"
#include "zuvo/ui/widgets/engine.h"
#include "zuvo/ui/widgets/palette.h"
#include "zuvo/ui/widgets/theme.h"
#include "zuvo/ui/widgets/theme_root.h"

namespace zuvo {
namespace {

using screentest::Screen;
using screentest::Theme;

// The font files as the programs register them.
struct FontsTest : ::testing::Test {
    // Runs before each test of this fixture. The families must be registered before a QFont names
    // them, because Qt quietly substitutes another font for a family it doesn't know.
    void SetUp() override { loadUiFonts(); }
};

TEST_F(FontsTest, OutfitWeightsResolveToTheirOwnFaces) {
    const std::vector<std::pair<int, QString>> faces = {
        {400, "Regular"}, {500, "Medium"}, {600, "SemiBold"}, {700, "Bold"}};
    // QFontInfo describes the font that Qt resolved, not the one requested, so a weight without a
    // face of its own shows up here as a wrong style name. Asking for 600, for example, must give
    // "SemiBold", not a neighbouring face.
    for (const auto& [weight, style] : faces) {
        QFont font(kFontFamily);
        font.setPixelSize(16);
        font.setWeight(QFont::Weight(weight));
        const QFontInfo info(font);
        EXPECT_EQ(info.family(), "Outfit") << weight;
        EXPECT_EQ(info.styleName(), style) << weight;
        EXPECT_FALSE(info.exactMatch() && info.family() != "Outfit");
    }
}

TEST_F(FontsTest, TabularDigitsShareOneAdvanceAndTheIconFontDrawsByName) {
    QFont tabular(kTabularFontFamily);
    tabular.setPixelSize(40);
    EXPECT_EQ(QFontInfo(tabular).family(), kTabularFontFamily);
    const QFontMetricsF tab(tabular);
    // In proportional figures 1 is usually narrower than 0, which makes this pair a telling one to
    // compare.
    EXPECT_EQ(tab.horizontalAdvance('0'), tab.horizontalAdvance('1'));
    // The plain family keeps its proportional figures, so the twin is what makes the difference.
    QFont plain(kFontFamily);
    plain.setPixelSize(40);
    EXPECT_NE(QFontMetricsF(plain).horizontalAdvance('0'), QFontMetricsF(plain).horizontalAdvance('1'));

    // An icon name shapes into one square glyph, not a word.
    QFont icons(kIconFontFamily);
    icons.setPixelSize(48);
    EXPECT_EQ(QFontInfo(icons).family(), kIconFontFamily);
    const QFontMetricsF iconMetrics(icons);
    // At a pixel size of 48 a square glyph advances about 48. If the name weren't joined into one
    // glyph, the six letters would be measured one after another. The tolerance of 1 allows for
    // rounding in the metrics.
    EXPECT_NEAR(iconMetrics.horizontalAdvance("laptop"), 48, 1);
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(icons);
    painter.setPen(Qt::black);
    painter.drawText(QRect(0, 0, 64, 64), Qt::AlignCenter, "laptop");
    // Painting ends before the pixels are examined, so nothing is still drawing on the image when
    // it is read.
    painter.end();
    EXPECT_TRUE(screentest::holds(image, image.rect(), Qt::black, 40));
}

TEST(ThemeTest, BuildersAndTextRoles) {
    const auto* phone = ZuvoTheme::phone();
    const auto* tv = ZuvoTheme::tv();
    EXPECT_EQ(phone->scaleInfo(), (ZuvoScale{1, 48, false}));
    EXPECT_EQ(tv->scaleInfo(), (ZuvoScale{2, 72, true}));
    // Compares pointers, not values: building with the phone's own numbers must hand back the very
    // object that phone() returns.
    EXPECT_EQ(ZuvoTheme::build(false, 1, 48), phone);
    EXPECT_EQ(ZuvoScale::fallback(), (ZuvoScale{1, 48, false}));

    // Role, phone size, TV size, weight.
    const std::vector<std::tuple<TextRole, double, double, int>> roles = {
        {TextRole::displayLarge, 36, 72, 700}, {TextRole::headlineSmall, 24, 48, 600},
        {TextRole::titleMedium, 20, 40, 600},  {TextRole::bodyLarge, 16, 32, 400},
        {TextRole::bodySmall, 13, 22, 400},    {TextRole::labelLarge, 16, 32, 500},
        {TextRole::labelMedium, 13, 22, 500},  {TextRole::labelSmall, 13, 22, 500},
    };
    // Both sizes are listed because the TV size isn't simply the phone size times the scale of 2:
    // headlineSmall goes from 24 to 48, but bodySmall from 13 to 22, not 26.
    for (const auto& [role, phoneSize, tvSize, weight] : roles) {
        EXPECT_EQ(phone->textStyle(role).size, phoneSize) << int(role);
        EXPECT_EQ(tv->textStyle(role).size, tvSize) << int(role);
        EXPECT_EQ(phone->textStyle(role).weight, weight) << int(role);
        EXPECT_EQ(tv->textStyle(role).family, "Outfit");
        EXPECT_EQ(tv->textStyle(role).lineHeight, 1.3);
    }
    EXPECT_EQ(phone->textStyle(TextRole::labelSmall).color, palette::textDim);
    EXPECT_EQ(phone->textStyle(TextRole::bodyMedium).color, palette::textMuted);
    // The card radius grows by half, from 16 to 24, as the target does from 48 to 72, and doesn't
    // follow the scale of 2.
    EXPECT_EQ(phone->cardRadius(), 16);
    EXPECT_EQ(tv->cardRadius(), 24);
    EXPECT_EQ(tv->buttonRadius(), 18);
}

// Each themed button variant with a short and a long label, and a card, as QML under a theme.
const QByteArray kButtons = R"(
import QtQuick
import Zuvo.Widgets
Item {
    Column {
        ZuvoButton { objectName: "text"; variant: "text"; text: "Go" }
        ZuvoButton { objectName: "outlined"; variant: "outlined"; text: "Go" }
        ZuvoButton { objectName: "filled"; variant: "filled"; text: "Go" }
        ZuvoButton { objectName: "tiny"; variant: "filled"; text: "" }
        ZuvoIconButton { objectName: "icon"; iconName: "close" }
        ZuvoCard { objectName: "card"; width: 100; height: 40 }
        ZuvoText { objectName: "body"; role: "bodyLarge"; text: "Body" }
    }
    readonly property real seenScale: ZuvoScale.scale
    readonly property real seenTarget: ZuvoScale.target
    readonly property bool seenTv: ZuvoScale.isTv
}
)";

TEST(ThemeTest, ComponentsReadTheThemeOfTheirRootOrTheFallback) {
    struct Case {
        Theme theme;
        double scale;
        double target;
        bool tv;
        double cardRadius;
        double bodySize;
    };
    // With no theme root the expected numbers equal the phone's, since the fallback scale is also
    // 1, 48, false.
    for (const auto& c : {Case{Theme::phone, 1, 48, false, 16, 16}, Case{Theme::tv, 2, 72, true, 24, 32},
                          Case{Theme::none, 1, 48, false, 16, 16}}) {
        // A new screen for each case, so no item or theme from the previous one can answer the
        // lookups by object name.
        Screen screen({400, 800});
        auto* root = screen.load(kButtons, {}, c.theme);
        ASSERT_TRUE(root);
        EXPECT_EQ(root->property("seenScale").toDouble(), c.scale);
        EXPECT_EQ(root->property("seenTarget").toDouble(), c.target);
        EXPECT_EQ(root->property("seenTv").toBool(), c.tv);
        // The height must come from the theme's target, not from the content: "tiny" has an empty
        // label and "icon" has no text, yet on the TV both must still reach 72. Taller is allowed.
        for (const char* key : {"text", "outlined", "filled", "tiny", "icon"})
            EXPECT_GE(screen.item(key)->height(), c.target) << key << " theme " << int(c.theme);
        EXPECT_EQ(screen.item("card")->property("radius").toDouble(), c.cardRadius);
        EXPECT_EQ(screen.item("body")->property("font").value<QFont>().pixelSize(), c.bodySize);
    }
}

// The same loaded items are moved between parents and never reloaded, so the QML bindings
// themselves must follow the change. The values are read straight after each move, without
// waiting, so the update has to happen within the setParentItem call.
TEST(ThemeTest, AnItemPlacedUnderARootLaterTakesItsTheme) {
    Screen screen({200, 200});
    auto* loose = screen.load(kButtons, {}, Theme::none);
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->property("seenTarget").toDouble(), 48);
    // The window's content item becomes the root's parent, so the root is in the scene before
    // anything is placed under it.
    auto* root = new ZuvoThemeRoot(screen.window()->contentItem());
    root->setTheme(ZuvoTheme::tv());
    loose->setParentItem(root);
    EXPECT_EQ(loose->property("seenTarget").toDouble(), 72);
    EXPECT_GE(screen.item("filled")->height(), 72);
    // Moved out before the root is deleted, because a deleted QQuickItem leaves its child items
    // without a parent item, which would take these out of the window.
    loose->setParentItem(screen.window()->contentItem());
    delete root;
    // With no theme root above them any more, the items go back from 72 to the fallback's 48 and
    // keep nothing of the deleted root's theme.
    EXPECT_EQ(loose->property("seenTarget").toDouble(), 48);
}

} // namespace
} // namespace zuvo
