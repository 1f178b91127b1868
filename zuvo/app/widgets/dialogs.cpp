#include "zuvo/app/widgets/dialogs.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

#include "zuvo/app/log.h"

namespace zuvo {

namespace {
// Completes a completion from a QML signal, which only a slot can receive.
class ClosedRelay : public QObject {
    Q_OBJECT
public:
    ClosedRelay(Completion<bool> closed, QObject* parent) : QObject(parent), m_closed(std::move(closed)) {}
public Q_SLOTS:
    void fire() { m_closed.complete(true); }

private:
    Completion<bool> m_closed;
};
} // namespace

QObject* openDialog(QQuickItem* context, const QUrl& qml, QObject* model) {
    QQmlEngine* engine = context ? qmlEngine(context) : nullptr;
    if (!engine) {
        qCWarning(lcApp) << "no screen for the dialog" << qml;
        delete model;
        return nullptr;
    }
    QQmlComponent component(engine, qml);
    QObject* dialog =
        component.createWithInitialProperties({{QStringLiteral("model"), QVariant::fromValue(model)},
                                               {QStringLiteral("parent"), QVariant::fromValue(context)}});
    if (!dialog) {
        qCWarning(lcApp) << "dialog" << qml << component.errorString();
        delete model;
        return nullptr;
    }
    QQmlEngine::setObjectOwnership(dialog, QQmlEngine::CppOwnership);
    QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
    model->setParent(dialog);
    // "parent" above is only where the dialog is drawn. Owned by the item that asked, the dialog goes
    // with it while the window and engine still stand: left alone it would outlive both, and a signal
    // of its model (a countdown tick, the offer resolving) would then run its bindings in a dead engine.
    dialog->setParent(context);
    QMetaObject::invokeMethod(dialog, "open");
    return dialog;
}

Completion<bool> dialogClosed(QObject* dialog) {
    Completion<bool> closed;
    if (!dialog) {
        closed.complete(true);
        return closed;
    }
    QObject::connect(dialog, SIGNAL(closed()), new ClosedRelay(closed, dialog), SLOT(fire()));
    QObject::connect(dialog, &QObject::destroyed, [closed]() mutable { closed.complete(true); });
    return closed;
}

} // namespace zuvo

#include "dialogs.moc"
