#pragma once

// The one dark theme of every shell, built from three numbers (TV or not, a size factor, the minimum
// target height), and the way components find it: a theme belongs to an application root
// (`ZuvoThemeRoot`), and every item below it reads it through the attached `ZuvoScale`. An item
// with no root above it gets the fallback: scale 1, target 48, not a TV.

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqml.h>

namespace zuvo {

class AncestorWatch;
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

// The palette, one colour per meaning (two meanings may share a value); the same on every theme.
namespace palette {
inline const QColor background{0x0B, 0x12, 0x30};
inline const QColor backgroundDeep{0x09, 0x0D, 0x34};
inline const QColor surface{0x14, 0x1B, 0x42};
inline const QColor surfaceHigh{0x1C, 0x25, 0x52};
inline const QColor border{0x2A, 0x34, 0x63};
inline const QColor text{0xF5, 0xF7, 0xFC};
inline const QColor textMuted{0xB9, 0xC0, 0xE6};
inline const QColor textDim{0x74, 0x7B, 0x9E};
inline const QColor violet{0x9B, 0x3D, 0xFF};
inline const QColor indigo{0x6A, 0x7B, 0xFF};
inline const QColor cyan{0x00, 0xD8, 0xFF};
inline const QColor error{0xFF, 0x5C, 0x7A};
inline const QColor warning{0xFF, 0xB4, 0x54};
inline const QColor buttonStart{0x82, 0x46, 0xFF};
inline const QColor buttonEnd{0x64, 0x24, 0xED};
// The TV page's light in its top-left corner, from which its gradient falls to `backgroundDeep`.
inline const QColor backgroundGlow{0x22, 0x36, 0x69};
// What darkens the screen behind a TV dialog or panel.
inline const QColor scrim{0x05, 0x08, 0x1C, 0xCC};
// The shade rising from the bottom of the TV's photo viewer under its captions.
inline const QColor photoShade{0x05, 0x08, 0x20, 0xE6};
// The shade over the top and bottom of a playing video, under its name and controls.
inline const QColor videoShade{0x00, 0x00, 0x00, 0xB3};
} // namespace palette

// The palette for QML, as the singleton `ZuvoPalette`.
class ZuvoPalette : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor background MEMBER m_background CONSTANT)
    Q_PROPERTY(QColor backgroundDeep MEMBER m_backgroundDeep CONSTANT)
    Q_PROPERTY(QColor surface MEMBER m_surface CONSTANT)
    Q_PROPERTY(QColor surfaceHigh MEMBER m_surfaceHigh CONSTANT)
    Q_PROPERTY(QColor border MEMBER m_border CONSTANT)
    Q_PROPERTY(QColor text MEMBER m_text CONSTANT)
    Q_PROPERTY(QColor textMuted MEMBER m_textMuted CONSTANT)
    Q_PROPERTY(QColor textDim MEMBER m_textDim CONSTANT)
    Q_PROPERTY(QColor violet MEMBER m_violet CONSTANT)
    Q_PROPERTY(QColor indigo MEMBER m_indigo CONSTANT)
    Q_PROPERTY(QColor cyan MEMBER m_cyan CONSTANT)
    Q_PROPERTY(QColor error MEMBER m_error CONSTANT)
    Q_PROPERTY(QColor warning MEMBER m_warning CONSTANT)
    Q_PROPERTY(QColor buttonStart MEMBER m_buttonStart CONSTANT)
    Q_PROPERTY(QColor buttonEnd MEMBER m_buttonEnd CONSTANT)
    Q_PROPERTY(QColor backgroundGlow MEMBER m_backgroundGlow CONSTANT)
    Q_PROPERTY(QColor scrim MEMBER m_scrim CONSTANT)
    Q_PROPERTY(QColor photoShade MEMBER m_photoShade CONSTANT)
    Q_PROPERTY(QColor videoShade MEMBER m_videoShade CONSTANT)
public:
    using QObject::QObject;

    // The colour a control lays over itself while pressed, focused or hovered (in that order of
    // precedence); transparent otherwise.
    Q_INVOKABLE static QColor feedback(bool pressed, bool focused, bool hovered);
    Q_INVOKABLE static QColor withAlpha(const QColor& color, double alpha);

private:
    QColor m_background = palette::background, m_backgroundDeep = palette::backgroundDeep,
           m_surface = palette::surface, m_surfaceHigh = palette::surfaceHigh, m_border = palette::border,
           m_text = palette::text, m_textMuted = palette::textMuted, m_textDim = palette::textDim,
           m_violet = palette::violet, m_indigo = palette::indigo, m_cyan = palette::cyan,
           m_error = palette::error, m_warning = palette::warning, m_buttonStart = palette::buttonStart,
           m_buttonEnd = palette::buttonEnd, m_backgroundGlow = palette::backgroundGlow,
           m_scrim = palette::scrim, m_photoShade = palette::photoShade, m_videoShade = palette::videoShade;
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

// An application root: the theme every item below it draws with.
class ZuvoThemeRoot : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::ZuvoTheme* theme READ theme WRITE setTheme NOTIFY themeChanged)
public:
    explicit ZuvoThemeRoot(QQuickItem* parent = nullptr);
    ZuvoTheme* theme() const { return m_theme; }
    void setTheme(ZuvoTheme* theme);

Q_SIGNALS:
    void themeChanged();

private:
    QPointer<ZuvoTheme> m_theme;
};

// `ZuvoScale.scale`, `.target`, `.isTv` and `.theme` of any item: those of the nearest root's theme.
class ZuvoScaleAttached : public QObject {
    Q_OBJECT
    Q_PROPERTY(zuvo::ZuvoTheme* theme READ theme NOTIFY changed)
    Q_PROPERTY(double scale READ scale NOTIFY changed)
    Q_PROPERTY(double target READ target NOTIFY changed)
    Q_PROPERTY(bool isTv READ isTv NOTIFY changed)
public:
    explicit ZuvoScaleAttached(QObject* owner);
    ZuvoTheme* theme() const;
    double scale() const { return theme()->scale(); }
    double target() const { return theme()->target(); }
    bool isTv() const { return theme()->isTv(); }

Q_SIGNALS:
    void changed();

private:
    void follow();

    AncestorWatch* m_watch;
    QPointer<ZuvoThemeRoot> m_root;
};

// The attaching type of `ZuvoScale`.
class ZuvoScaleType : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(ZuvoScale)
    QML_UNCREATABLE("ZuvoScale only has attached properties")
    QML_ATTACHED(zuvo::ZuvoScaleAttached)
public:
    static ZuvoScaleAttached* qmlAttachedProperties(QObject* owner) { return new ZuvoScaleAttached(owner); }
};

// The scale of an item as a C++ caller sees it: the nearest root's, else the fallback.
ZuvoScale scaleOf(QObject* item);

} // namespace zuvo
