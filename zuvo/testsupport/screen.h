#pragma once

// The screen-test harness: a window of a given size in which QML is loaded under a theme (phone, TV or
// none) and, when given, a controller scope; controls are found by their automation keys
// (`objectName`) and driven with QtTest events; pictures are grabbed, checked and saved.
//
// Screen tests run offscreen with the software renderer, so two grabs of the same screen are equal
// pixel for pixel; there are no shaders, so gradients and glows are plain items.

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QQuickView>
#include <QSize>
#include <QStringList>
#include <QVariantMap>

#include <memory>

#include "zuvo/ui/widgets/timing.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo {
class ZuvoController;
}

namespace zuvo::screentest {

// Restores the screens' timings when it goes, so a test may shorten them.
struct Timings {
    UiTiming saved = uiTiming();
    ~Timings() { uiTiming() = saved; }
};

// The Mac window.
inline constexpr QSize kMacSize{380, 560};
// A TV screen as the tests draw it.
inline constexpr QSize kTvSize{960, 540};

// Before the application object exists: offscreen unless a platform is named, software rendering.
// Typefaces and images come with each engine as the programs prepare theirs (`prepareEngine`).
void prepareProcess();

enum class Theme { phone, tv, none };

class Screen {
public:
    explicit Screen(QSize size = kMacSize);
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // The view; the application's entry can be run in it.
    QQuickView& view() { return *m_view; }
    QQuickWindow* window() { return m_view.get(); }

    // Loads a QML document (with its imports) under the theme and, when given, a scope holding the
    // controller, in place of what was loaded before; the loaded item fills the window. The engine
    // is first prepared as the programs prepare theirs. Fails the test (returns null) on QML errors.
    QQuickItem* load(const QByteArray& qml, const QVariantMap& properties = {}, Theme theme = Theme::phone,
                     ZuvoController* scope = nullptr);
    // The last loaded item, or the view's root after the entry showed one.
    QQuickItem* root() const;
    // The item that holds the loaded item (a theme root or a scope), for loading more under it.
    QQuickItem* container() const { return m_container; }
    // Creates a QML document under `parent` (which it fills); null on errors.
    QQuickItem* loadUnder(QQuickItem* parent, const QByteArray& qml, const QVariantMap& properties = {});

    // The item with this automation key anywhere in the window; null when none.
    QQuickItem* find(const QString& key) const;
    // Same, failing the test when absent.
    QQuickItem* item(const QString& key) const;
    // Every item with this key.
    QList<QQuickItem*> findAll(const QString& key) const;

    // Shows the window and waits until it is exposed (done by `load` too).
    void show();
    // A left click in the middle of the item.
    void click(const QString& key);
    void click(QQuickItem* item);
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    // Gives the item keyboard focus (activating the window first).
    void focus(const QString& key);

    // QML warnings that hold `part` are expected (an image that cannot be read warns), not faults.
    void expectWarnings(const QString& part) { m_expectedWarnings << part; }

    QImage grab();
    // The item's box in window pixels.
    static QRect boxOf(const QQuickItem* item);

private:
    // Deletes every item made here.
    void clear();

    // Before the view: read by its engine's warnings until the view goes.
    QStringList m_expectedWarnings;
    std::unique_ptr<QQuickView> m_view;
    QPointer<QQuickItem> m_container;
    QPointer<QQuickItem> m_loaded;
    std::vector<QPointer<QObject>> m_owned;
};

// Colours within a tolerance per channel (alpha ignored).
bool near(const QColor& a, const QColor& b, int tolerance = 8);
// Some pixel of the rectangle is within the tolerance of the colour.
bool holds(const QImage& image, const QRect& rect, const QColor& color, int tolerance = 8);
// Some pixel of the rectangle is farther than the tolerance from the colour.
bool holdsOtherThan(const QImage& image, const QRect& rect, const QColor& color, int tolerance = 8);
// The pixels of the rectangle are not all one colour.
bool drawnIn(const QImage& image, const QRect& rect);

// Grabs the window and checks the picture: the window's size, not a single colour, and every named
// text visible with something drawn in its box. Saves it as "<name>.png" into ZUVO_SCREENSHOT_DIR
// (the build's "screenshots" folder when unset). Failures are reported to the running test.
QImage checkScreen(Screen& screen, const QString& name, const QStringList& texts = {});
// Grabs the window and saves the picture as checkScreen does, without checking it.
QImage saveScreen(Screen& screen, const QString& name);

} // namespace zuvo::screentest
