#pragma once

// The colours of every shell, one per meaning, for C++ (`palette::`) and for QML (`ZuvoPalette`).

#include <QColor>
#include <QObject>
#include <QtQml/qqml.h>

namespace zuvo {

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
// The rounded light behind the desktop's status icon while files are dragged over it.
inline const QColor trayHighlight{0x3D, 0x7B, 0xFF, 0xB0};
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
    Q_PROPERTY(QColor trayHighlight MEMBER m_trayHighlight CONSTANT)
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
           m_scrim = palette::scrim, m_photoShade = palette::photoShade, m_videoShade = palette::videoShade,
           m_trayHighlight = palette::trayHighlight;
};

} // namespace zuvo
