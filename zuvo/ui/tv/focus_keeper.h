#pragma once

// The focus keeper of the TV's pages: it puts the focus back when the focused control goes, so the
// remote always has a control to act on.

#include <QJSValue>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace zuvo {

// The TV's page stack as the focus keeper asks it. The newest stack made is the current one.
class TvPageStack {
public:
    TvPageStack();
    virtual ~TvPageStack();
    TvPageStack(const TvPageStack&) = delete;
    TvPageStack& operator=(const TvPageStack&) = delete;

    // The page that holds `item`, or null when it lies on none of this stack's pages.
    virtual QQuickItem* pageOf(const QQuickItem* item) const = 0;
    virtual bool isTop(const QQuickItem* page) const = 0;

    static TvPageStack* current();
};

// Whether `item` is there, shown and turned on.
bool canTakeFocus(const QQuickItem* item);
// The first control in `root`'s tab order that is shown and turned on; null when it has none.
QQuickItem* firstControlIn(QQuickItem* root);

// Puts the focus back when it is lost (the focused control was removed, hidden or turned off, or
// nothing or only a focus scope has the focus), also when it was lost already as the keeper came:
// after the next frame, `preferred()` gets it, unless another page lies over the keeper's page by
// then. A preferred control that is not there, hidden or turned off (a row's card still to be made
// as its model fills) is asked for again after each of the next frames; when it never comes, the
// first control of the keeper's page in tab order gets the focus, so a key never finds it lost.
class TvFocusKeeper : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    // A function that returns the item to focus, or null.
    Q_PROPERTY(QJSValue preferred READ preferred WRITE setPreferred NOTIFY preferredChanged)
public:
    explicit TvFocusKeeper(QQuickItem* parent = nullptr);

    QJSValue preferred() const { return m_preferred; }
    void setPreferred(const QJSValue& preferred);

    // Whether the window's focus is lost: nothing has it, only a focus scope does, or a control that
    // is hidden or turned off.
    static bool lost(const QQuickWindow* window);

Q_SIGNALS:
    void preferredChanged();

protected:
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    // The window's focus moved: the new focused control is watched, and the focus checked.
    void focusMoved();
    void check();
    // After the next frame, `restore`.
    void restoreAfterFrame();
    void restore();
    // The preferred control when it can take the focus, else null.
    QQuickItem* usablePreferred();

    QJSValue m_preferred;
    QPointer<QQuickWindow> m_window;
    QMetaObject::Connection m_focusWatch;
    QMetaObject::Connection m_shownWatch;
    QMetaObject::Connection m_enabledWatch;
    bool m_scheduled = false;
    // Frames passed without a preferred control to focus.
    int m_tries = 0;
};

} // namespace zuvo
