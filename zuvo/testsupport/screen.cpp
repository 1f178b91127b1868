/*
 * Hosts a QML document in a fixed-size window, drives it with synthetic input and checks the
 * pixels it draws. Loading clears the earlier items, nests an optional theme root and an optional
 * controller scope under the window's content item, and creates the document inside the innermost
 * one. What is created that way is recorded in `m_owned`, oldest first, which decides the order of
 * deletion. Input and grabbing show the window first, so they also work before an explicit `show`.
 * Faults are reported as non-fatal gtest failures, so a test runs on after them and callers must
 * cope with null items.
 */
#include "zuvo/testsupport/screen.h"

#include <algorithm>

#include <QDir>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlIncubator>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>

#include <gtest/gtest.h>

#include "zuvo/ui/widgets/engine.h"
#include "zuvo/ui/widgets/palette.h"
#include "zuvo/ui/widgets/scope.h"
#include "zuvo/ui/widgets/theme.h"
#include "zuvo/ui/widgets/theme_root.h"

namespace zuvo::screentest {

// Qt reads the platform name while the application object is constructed, and the graphics API
// must be chosen before the first Qt Quick window, so a later call would come too late. A platform
// variable that is set but empty counts as unset.
void prepareProcess() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

Screen::Screen(QSize size) : m_view(std::make_unique<QQuickView>()) {
    m_view->setResizeMode(QQuickView::SizeRootObjectToView);
    m_view->resize(size);
    // Equal minimum and maximum sizes pin the window, so that a picture keeps the size the test
    // asked for.
    m_view->setMinimumSize(size);
    m_view->setMaximumSize(size);
    m_view->setColor(palette::background);
    // A QML warning (a failed binding, a missing property) is a fault of the screen under test,
    // unless the test expects it.
    QObject::connect(m_view->engine(), &QQmlEngine::warnings, [this](const QList<QQmlError>& warnings) {
        for (const auto& warning : warnings) {
            const QString text = warning.toString();
            // A warning is matched when it arrives, by substring, so `expectWarnings` has to be
            // called before the action that provokes it.
            const bool expected = std::any_of(m_expectedWarnings.begin(), m_expectedWarnings.end(),
                                              [&](const QString& part) { return text.contains(part); });
            if (!expected) ADD_FAILURE() << "QML: " << text.toStdString();
        }
    });
}

Screen::~Screen() {
    // Items made here go before the view and its engine.
    clear();
}

// After a load with theme and scope the list is theme, scope, item, and deletion runs item, scope,
// theme. An entry that was already destroyed elsewhere has a null QPointer, and deleting null does
// nothing.
void Screen::clear() {
    // The newest first: a screen goes before the scope and theme above it, so its bindings never run
    // without them.
    for (auto it = m_owned.rbegin(); it != m_owned.rend(); ++it)
        delete it->data();
    m_owned.clear();
}

void Screen::show() {
    if (m_view->isVisible()) return;
    m_view->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(m_view.get()));
}

namespace {
// Puts the new item in place before its bindings first run, so it finds its theme and scope at once.
class PlacingIncubator : public QQmlIncubator {
public:
    // Synchronous incubation finishes or fails within `create`, which lets `loadUnder` test the
    // result straight away. The parent must not be null, since its size is read during placement.
    explicit PlacingIncubator(QQuickItem* parent) : QQmlIncubator(Synchronous), m_parent(parent) {}

protected:
    // Qt calls this after the object is constructed but before its bindings are evaluated. The
    // size is copied once; later changes of the parent's size are not followed here.
    void setInitialState(QObject* object) override {
        if (auto* item = qobject_cast<QQuickItem*>(object)) {
            item->setParentItem(m_parent);
            item->setSize(m_parent->size());
        }
    }

private:
    QQuickItem* m_parent;
};

std::string errorsOf(const QList<QQmlError>& errors) {
    QString text;
    for (const auto& e : errors)
        text += e.toString() + QLatin1Char('\n');
    return text.toStdString();
}
} // namespace

// The new item joins `m_owned`, so the next `load` deletes it too, even when it was added under an
// existing container. On an error nothing is recorded and null is returned.
QQuickItem* Screen::loadUnder(QQuickItem* parent, const QByteArray& qml, const QVariantMap& properties) {
    // What the programs' start-up gives their engine; a test that runs the start-up in the view
    // (`zuvo::main`) gets it from there alone.
    prepareEngine(*m_view->engine());
    QQmlComponent component(m_view->engine());
    // The text has no file behind it; the URL serves as its base for relative names and as its
    // name in error messages.
    component.setData(qml, QUrl(QStringLiteral("qrc:/screentest/Scene.qml")));
    if (component.isError()) {
        ADD_FAILURE() << errorsOf(component.errors());
        return nullptr;
    }
    PlacingIncubator incubator(parent);
    incubator.setInitialProperties(properties);
    component.create(incubator, m_view->engine()->rootContext());
    if (!incubator.isReady()) {
        ADD_FAILURE() << errorsOf(incubator.errors());
        return nullptr;
    }
    QObject* object = incubator.object();
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item) {
        ADD_FAILURE() << "not an item";
        // A finished incubator leaves the object to its caller, so a root that is not an item has
        // to be deleted here.
        delete object;
        return nullptr;
    }
    m_owned.emplace_back(item);
    return item;
}

QQuickItem* Screen::load(const QByteArray& qml, const QVariantMap& properties, Theme theme,
                         ZuvoController* scope) {
    // A new screen replaces the one loaded before, so keys are found in what is shown.
    clear();
    QQuickItem* holder = m_view->contentItem();
    // The window has its fixed size before it is shown; its content item only once shown.
    holder->setSize(m_view->size());
    // Each layer becomes the holder of the next: with a theme and a scope the tree is content
    // item, theme root, scope, loaded item. With `Theme::none` and no scope the document sits
    // directly under the content item.
    if (theme != Theme::none) {
        auto* root = new ZuvoThemeRoot(holder);
        root->setTheme(theme == Theme::tv ? ZuvoTheme::tv() : ZuvoTheme::phone());
        root->setSize(holder->size());
        m_owned.emplace_back(root);
        holder = root;
    }
    if (scope) {
        auto* scopeItem = new ZuvoScope(holder);
        scopeItem->setController(scope);
        scopeItem->setSize(holder->size());
        m_owned.emplace_back(scopeItem);
        holder = scopeItem;
    }
    // Set before the document is created, so the container is usable even when the load fails and
    // `m_loaded` is null.
    m_container = holder;
    m_loaded = loadUnder(holder, qml, properties);
    show();
    return m_loaded;
}

QQuickItem* Screen::root() const {
    return m_loaded ? m_loaded.data() : m_view->rootObject();
}

namespace {
// Walks the visual tree depth first, an item before its children, which makes `find` return an
// ancestor ahead of a descendant with the same key. Hidden items are included.
void collect(QQuickItem* at, const QString& key, QList<QQuickItem*>& out) {
    if (!at) return;
    if (at->objectName() == key) out << at;
    for (auto* child : at->childItems())
        collect(child, key, out);
}
} // namespace

QList<QQuickItem*> Screen::findAll(const QString& key) const {
    QList<QQuickItem*> out;
    collect(m_view->contentItem(), key, out);
    // Popups (dialogs, sheets) live on the window's overlay, which is a child of the content item too.
    return out;
}

QQuickItem* Screen::find(const QString& key) const {
    const auto all = findAll(key);
    return all.isEmpty() ? nullptr : all.first();
}

QQuickItem* Screen::item(const QString& key) const {
    auto* found = find(key);
    if (!found) ADD_FAILURE() << "no item with key " << key.toStdString();
    return found;
}

// Rounds outwards to whole pixels: an item at x 10.4 with width 20.2 ends at 30.6, and its box
// runs from 10 to 31, 21 pixels wide. The item must not be null.
QRect Screen::boxOf(const QQuickItem* item) {
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
}

// Null is ignored because the overload taking a key has already reported the missing item. The
// event goes to the window at that point, so an item lying on top receives it instead of the
// target.
void Screen::click(QQuickItem* target) {
    if (!target) return;
    show();
    const QPoint centre = boxOf(target).center();
    QTest::mouseClick(m_view.get(), Qt::LeftButton, Qt::NoModifier, centre);
}

void Screen::click(const QString& key) {
    click(item(key));
}

void Screen::key(Qt::Key key, Qt::KeyboardModifiers modifiers) {
    show();
    QTest::keyClick(m_view.get(), key, modifiers);
}

void Screen::focus(const QString& key) {
    show();
    m_view->requestActivate();
    EXPECT_TRUE(QTest::qWaitForWindowActive(m_view.get()));
    // With the tab reason Qt Quick Controls treat the focus as coming from the keyboard, which
    // turns on their `visualFocus`.
    if (auto* target = item(key)) target->forceActiveFocus(Qt::TabFocusReason);
}

QImage Screen::grab() {
    show();
    return m_view->grabWindow().convertToFormat(QImage::Format_ARGB32);
}

// The bound is inclusive: with tolerance 8, channel values 100 and 108 are near, 100 and 109 are
// not.
bool near(const QColor& a, const QColor& b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

namespace {
// The rectangle is clipped to the picture first. When nothing remains the loops do not run and the
// answer is false, for `holds` and `holdsOtherThan` alike.
template <typename F> bool anyPixel(const QImage& image, const QRect& rect, F pred) {
    const QRect area = rect.intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (pred(image.pixelColor(x, y))) return true;
    return false;
}
} // namespace

bool holds(const QImage& image, const QRect& rect, const QColor& color, int tolerance) {
    return anyPixel(image, rect, [&](const QColor& c) { return near(c, color, tolerance); });
}

bool holdsOtherThan(const QImage& image, const QRect& rect, const QColor& color, int tolerance) {
    return anyPixel(image, rect, [&](const QColor& c) { return !near(c, color, tolerance); });
}

// The top left pixel stands for the background, and with tolerance 0 a difference of one step in
// one channel counts as drawing. The empty case returns first because that corner could lie
// outside the picture.
bool drawnIn(const QImage& image, const QRect& rect) {
    const QRect area = rect.intersected(image.rect());
    if (area.isEmpty()) return false;
    return holdsOtherThan(image, area, image.pixelColor(area.topLeft()), 0);
}

namespace {
// Opacity is stored per item and is not reduced by a transparent parent, so the whole chain of
// ancestors has to be walked.
bool shown(const QQuickItem* item) {
    for (auto* at = item; at; at = at->parentItem())
        if (!at->isVisible() || at->opacity() <= 0) return false;
    return true;
}
} // namespace

namespace {
void save(const QImage& image, const QString& name) {
    QString dir = qEnvironmentVariable("ZUVO_SCREENSHOT_DIR");
    if (dir.isEmpty()) dir = QStringLiteral(ZUVO_DEFAULT_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    EXPECT_TRUE(image.save(QDir(dir).filePath(name + QStringLiteral(".png"))));
}
} // namespace

QImage checkScreen(Screen& screen, const QString& name, const QStringList& texts) {
    // One picture serves all the checks below, and grabbing it shows the window before the boxes
    // are read.
    const QImage image = screen.grab();
    EXPECT_EQ(image.size(), screen.window()->size()) << name.toStdString();
    EXPECT_TRUE(drawnIn(image, image.rect())) << name.toStdString() << ": the picture is one colour";
    for (const auto& key : texts) {
        const auto* text = screen.find(key);
        if (!text) {
            ADD_FAILURE() << name.toStdString() << ": no text " << key.toStdString();
            continue;
        }
        EXPECT_TRUE(shown(text)) << name.toStdString() << ": " << key.toStdString() << " is hidden";
        EXPECT_TRUE(drawnIn(image, Screen::boxOf(text)))
            << name.toStdString() << ": nothing drawn for " << key.toStdString();
    }
    // The checks above do not stop the function, so the picture is saved for a failing screen as
    // well.
    save(image, name);
    return image;
}

QImage saveScreen(Screen& screen, const QString& name) {
    const QImage image = screen.grab();
    save(image, name);
    return image;
}

} // namespace zuvo::screentest
