#pragma once

// The one dark theme of every shell, built from three numbers (TV or not, a size factor, the minimum
// target height): its radii, typefaces and text styles. A theme belongs to an application root
// (theme_root.h), and every item below it reads it through the attached `ZuvoScale` (scale.h). An
// item with no root above it gets the fallback: scale 1, target 48, not a TV.

#include <optional>

#include <QColor>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqml.h>

namespace zuvo {

enum class DeviceKind;

// The three numbers the shared components size themselves by.
struct ZuvoScale {
    double scale = 1;
    double target = 48;
    bool isTv = false;
    bool operator==(const ZuvoScale&) const = default;
    // What a component drawn without a theme uses.
    static ZuvoScale fallback() { return {}; }
};

// The icon of a device kind, as every shell draws it: a laptop for a Mac, a television for a TV, a
// phone for a phone.
QString deviceKindIcon(DeviceKind kind);
// The same for a kind word ("mac", "tv", "phone"); any other word is drawn as a phone.
QString deviceKindIcon(const QString& kind);

// The fifteen text roles.
enum class TextRole {
    displayLarge,
    displayMedium,
    displaySmall,
    headlineLarge,
    headlineMedium,
    headlineSmall,
    titleLarge,
    titleMedium,
    titleSmall,
    bodyLarge,
    bodyMedium,
    bodySmall,
    labelLarge,
    labelMedium,
    labelSmall,
};

struct TextStyle {
    QString family;
    // Logical pixels.
    double size = 0;
    int weight = 400;
    QColor color;
    // Times the size.
    double lineHeight = 1.3;
};

// The typeface of every text, and its twin whose digits all have one width.
inline constexpr const char* kFontFamily = "Outfit";
inline constexpr const char* kTabularFontFamily = "Outfit Tabular";
// The icon font, which draws an icon for its name (by ligature).
inline constexpr const char* kIconFontFamily = "Material Icons";

class ZuvoTheme : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(double scale READ scale CONSTANT)
    Q_PROPERTY(double target READ target CONSTANT)
    Q_PROPERTY(bool isTv READ isTv CONSTANT)
    Q_PROPERTY(double cardRadius READ cardRadius CONSTANT)
    Q_PROPERTY(double buttonRadius READ buttonRadius CONSTANT)
    Q_PROPERTY(double fieldRadius READ fieldRadius CONSTANT)
    Q_PROPERTY(double sheetRadius READ sheetRadius CONSTANT)
    Q_PROPERTY(double iconSize READ iconSize CONSTANT)
    Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
    Q_PROPERTY(QString tabularFontFamily READ tabularFontFamily CONSTANT)
    Q_PROPERTY(QString iconFontFamily READ iconFontFamily CONSTANT)
public:
    ZuvoTheme(ZuvoScale scale, QObject* parent = nullptr);

    // Shared instances, alive for the process.
    static ZuvoTheme* build(bool isTv, double scale, double target);
    static ZuvoTheme* phone();
    static ZuvoTheme* tv();
    // The theme of a component drawn without one.
    static ZuvoTheme* fallback();

    const ZuvoScale& scaleInfo() const { return m_scale; }
    double scale() const { return m_scale.scale; }
    double target() const { return m_scale.target; }
    bool isTv() const { return m_scale.isTv; }
    // Cards and dialogs; buttons and snack bars (both × 1.5 on a TV); text fields; sheet tops.
    double cardRadius() const { return m_scale.isTv ? 24 : 16; }
    double buttonRadius() const { return m_scale.isTv ? 18 : 12; }
    double fieldRadius() const { return 12; }
    double sheetRadius() const { return 16; }
    double iconSize() const { return 24 * m_scale.scale; }
    QString fontFamily() const { return QString::fromLatin1(kFontFamily); }
    QString tabularFontFamily() const { return QString::fromLatin1(kTabularFontFamily); }
    QString iconFontFamily() const { return QString::fromLatin1(kIconFontFamily); }

    TextStyle textStyle(TextRole role) const;
    // The style of a role named as in QML ("bodyLarge"): family, size, weight, color, lineHeight.
    // An unknown name gives body medium.
    Q_INVOKABLE QVariantMap style(const QString& role) const;
    static std::optional<TextRole> roleNamed(const QString& name);

private:
    ZuvoScale m_scale;
};

// The QML singleton `ZuvoTheme`: `ZuvoTheme.phone()`, `ZuvoTheme.tv()`, `ZuvoTheme.build(...)`, and
// `ZuvoTheme.deviceIcon(kind)`, a device kind word's icon.
class ZuvoThemes : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(ZuvoTheme)
    QML_SINGLETON
public:
    using QObject::QObject;
    Q_INVOKABLE QString deviceIcon(const QString& kind) const { return deviceKindIcon(kind); }
    Q_INVOKABLE zuvo::ZuvoTheme* phone() const { return ZuvoTheme::phone(); }
    Q_INVOKABLE zuvo::ZuvoTheme* tv() const { return ZuvoTheme::tv(); }
    Q_INVOKABLE zuvo::ZuvoTheme* build(bool isTv, double scale, double target) const {
        return ZuvoTheme::build(isTv, scale, target);
    }
};

} // namespace zuvo
