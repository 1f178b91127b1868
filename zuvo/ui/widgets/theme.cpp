/*
 * Supplies the shared theme objects, the text style of each role and the icon names of device
 * kinds. phone(), tv() and fallback() all go through build(), which returns the same object for
 * the same numbers. textStyle() derives sizes from the theme's scale, and style() offers the
 * result to QML as a map after roleNamed() has resolved the name.
 */
#include "zuvo/ui/widgets/theme.h"

#include <map>
#include <tuple>

#include <QQmlEngine>

#include "zuvo/ui/widgets/palette.h"
#include "zuvo_core/src/model.h"

namespace zuvo {

QString deviceKindIcon(DeviceKind kind) {
    switch (kind) {
    case DeviceKind::mac:
        return QStringLiteral("laptop");
    case DeviceKind::tv:
        return QStringLiteral("tv");
    case DeviceKind::phone:
        break;
    }
    // Phones and any value outside the enumerators end here.
    return QStringLiteral("smartphone");
}

QString deviceKindIcon(const QString& kind) {
    // Text that does not parse as a kind is treated as a phone, so it gets the "smartphone" icon.
    return deviceKindIcon(deviceKindTryParse(kind).value_or(DeviceKind::phone));
}

ZuvoTheme::ZuvoTheme(ZuvoScale scale, QObject* parent) : QObject(parent), m_scale(scale) {}

ZuvoTheme* ZuvoTheme::build(bool isTv, double scale, double target) {
    // Themes are plain values: one object per set of numbers, kept for the process.
    static std::map<std::tuple<bool, double, double>, ZuvoTheme*> themes;
    // A new key inserts a null pointer, and the reference lets the assignment below fill that
    // entry. The doubles are compared exactly, so the slightest difference in scale makes another
    // theme.
    auto& theme = themes[{isTv, scale, target}];
    if (!theme) {
        theme = new ZuvoTheme(ZuvoScale{scale, target, isTv});
        // Handed to QML by the `ZuvoTheme` singleton, but never the engine's to collect.
        QQmlEngine::setObjectOwnership(theme, QQmlEngine::CppOwnership);
    }
    return theme;
}

ZuvoTheme* ZuvoTheme::phone() {
    return build(false, 1, 48);
}

ZuvoTheme* ZuvoTheme::tv() {
    return build(true, 2, 72);
}

ZuvoTheme* ZuvoTheme::fallback() {
    // Going through build() means that if these numbers equal those of phone(), both return the
    // same object.
    const auto f = ZuvoScale::fallback();
    return build(f.isTv, f.scale, f.target);
}

// Most sizes are a base times the scale: bodyLarge is 16 on phone() and 16 * 2 = 32 on tv(). The
// small roles skip the scale and are 13 and 22.
TextStyle ZuvoTheme::textStyle(TextRole role) const {
    const double s = m_scale.scale;
    // The small size is fixed: large enough to read across a room on a TV, unscaled elsewhere.
    const double small = m_scale.isTv ? 22 : 13;
    const auto style = [](double size, int weight, QColor color) {
        return TextStyle{QString::fromLatin1(kFontFamily), size, weight, color, 1.3};
    };
    switch (role) {
    case TextRole::displayLarge:
        return style(36 * s, 700, palette::text);
    case TextRole::displayMedium:
        return style(32 * s, 700, palette::text);
    case TextRole::displaySmall:
        return style(28 * s, 700, palette::text);
    case TextRole::headlineLarge:
        return style(28 * s, 600, palette::text);
    case TextRole::headlineMedium:
        return style(28 * s, 600, palette::text);
    case TextRole::headlineSmall:
        return style(24 * s, 600, palette::text);
    case TextRole::titleLarge:
        return style(28 * s, 600, palette::text);
    case TextRole::titleMedium:
        return style(20 * s, 600, palette::text);
    case TextRole::titleSmall:
        return style(16 * s, 600, palette::text);
    case TextRole::bodyLarge:
        return style(16 * s, 400, palette::text);
    case TextRole::bodyMedium:
        return style(16 * s, 400, palette::textMuted);
    case TextRole::bodySmall:
        return style(small, 400, palette::textMuted);
    case TextRole::labelLarge:
        return style(16 * s, 500, palette::text);
    case TextRole::labelMedium:
        return style(small, 500, palette::textMuted);
    case TextRole::labelSmall:
        return style(small, 500, palette::textDim);
    }
    // Reached only for a value outside the enumerators, which gets the bodyMedium style.
    return style(16 * s, 400, palette::textMuted);
}

std::optional<TextRole> ZuvoTheme::roleNamed(const QString& name) {
    // Built on the first call and then reused. Names match exactly, including case. A new role
    // needs an entry here as well as a case in textStyle(), or style() shows it as bodyMedium.
    static const std::map<QString, TextRole> roles = {
        {QStringLiteral("displayLarge"), TextRole::displayLarge},
        {QStringLiteral("displayMedium"), TextRole::displayMedium},
        {QStringLiteral("displaySmall"), TextRole::displaySmall},
        {QStringLiteral("headlineLarge"), TextRole::headlineLarge},
        {QStringLiteral("headlineMedium"), TextRole::headlineMedium},
        {QStringLiteral("headlineSmall"), TextRole::headlineSmall},
        {QStringLiteral("titleLarge"), TextRole::titleLarge},
        {QStringLiteral("titleMedium"), TextRole::titleMedium},
        {QStringLiteral("titleSmall"), TextRole::titleSmall},
        {QStringLiteral("bodyLarge"), TextRole::bodyLarge},
        {QStringLiteral("bodyMedium"), TextRole::bodyMedium},
        {QStringLiteral("bodySmall"), TextRole::bodySmall},
        {QStringLiteral("labelLarge"), TextRole::labelLarge},
        {QStringLiteral("labelMedium"), TextRole::labelMedium},
        {QStringLiteral("labelSmall"), TextRole::labelSmall},
    };
    const auto it = roles.find(name);
    if (it == roles.end()) return std::nullopt;
    return it->second;
}

QVariantMap ZuvoTheme::style(const QString& role) const {
    // An unknown name falls back without an error: style("title") gives weight 400 at 16 times the
    // scale.
    const auto s = textStyle(roleNamed(role).value_or(TextRole::bodyMedium));
    // The size already includes the scale, so QML must not multiply it again.
    return {{QStringLiteral("family"), s.family},
            {QStringLiteral("size"), s.size},
            {QStringLiteral("weight"), s.weight},
            {QStringLiteral("color"), s.color},
            {QStringLiteral("lineHeight"), s.lineHeight}};
}

} // namespace zuvo
