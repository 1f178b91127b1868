#pragma once

// The scope that carries the Mac shell's state to every page below it: `MacScope` sits under the
// root, and a page reads the state through the attached `MacScope.of`, `.read()` and `.app()`.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include "zuvo/ui/mac/mac_state.h"

Q_MOC_INCLUDE("zuvo/ui/mac/mac_app.h")

namespace zuvo {

class AncestorWatch;
class MacAppState;
class MacScopeAttached;

// Carries the shell state to every page below it.
class MacScope : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::MacUi* ui READ ui WRITE setUi NOTIFY uiChanged)
    // The root's state, for the pages' navigation.
    Q_PROPERTY(zuvo::MacAppState* app MEMBER m_app NOTIFY uiChanged)
    QML_ATTACHED(zuvo::MacScopeAttached)
public:
    explicit MacScope(QQuickItem* parent = nullptr);
    MacUi* ui() const { return m_ui; }
    void setUi(MacUi* ui);
    MacAppState* app() const { return m_app; }
    static MacScopeAttached* qmlAttachedProperties(QObject* owner);

Q_SIGNALS:
    void uiChanged();

private:
    QPointer<MacUi> m_ui;
    QPointer<MacAppState> m_app;
};

class MacScopeAttached : public QObject {
    Q_OBJECT
    // The shell state (null until the root has made it); a binding that reads it follows every
    // notification of the state.
    Q_PROPERTY(zuvo::MacUi* of READ of NOTIFY ofChanged)
public:
    explicit MacScopeAttached(QObject* owner);
    MacUi* of() const;
    // The shell state without following its notifications.
    Q_INVOKABLE zuvo::MacUi* read() const;
    // The root's state: pushes pages and shows notices.
    Q_INVOKABLE zuvo::MacAppState* app() const;

Q_SIGNALS:
    void ofChanged();

private:
    void follow();
    MacUi* orThrow() const;

    AncestorWatch* m_watch;
    QPointer<MacScope> m_scope;
    QPointer<MacUi> m_followed;
};

} // namespace zuvo
