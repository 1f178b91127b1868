#include "zuvo/ui/widgets/dialogs.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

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

void DialogFocusReturn::setDialog(QObject* dialog) {
    if (dialog == m_dialog) return;
    if (m_dialog) QObject::disconnect(m_dialog, nullptr, this, nullptr);
    m_dialog = dialog;
    if (dialog) {
        QObject::connect(dialog, SIGNAL(aboutToShow()), this, SLOT(opening()));
        QObject::connect(dialog, SIGNAL(closed()), this, SLOT(closed()));
    }
    Q_EMIT dialogChanged();
}

void DialogFocusReturn::opening() {
    // Before the dialog takes the focus: what has it now.
    auto* over = m_dialog ? m_dialog->property("parent").value<QQuickItem*>() : nullptr;
    QQuickWindow* window = over ? over->window() : nullptr;
    m_before = window ? window->activeFocusItem() : nullptr;
}

void DialogFocusReturn::closed() {
    const QPointer<QQuickItem> before = std::exchange(m_before, nullptr);
    if (before && before->window() && before->isVisible()) before->forceActiveFocus(Qt::PopupFocusReason);
}

QObject* openDialog(QQuickItem* context, const QmlType& type, QObject* model) {
    QQmlEngine* engine = context ? qmlEngine(context) : nullptr;
    if (!engine) {
        qCWarning(lcApp) << "no screen for the dialog" << type.name;
        delete model;
        return nullptr;
    }
    // A document of one instance of the type, which imports its module by name (Qt 6.4 has no
    // loading by module and type name).
    QQmlComponent component(engine);
    component.setData(QStringLiteral("import %1\n%2 {}\n").arg(type.module, type.name).toUtf8(), QUrl());
    QObject* dialog =
        component.createWithInitialProperties({{QStringLiteral("model"), QVariant::fromValue(model)},
                                               {QStringLiteral("parent"), QVariant::fromValue(context)}});
    if (!dialog) {
        qCWarning(lcApp) << "dialog" << type.module << type.name << component.errorString();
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

QCoro::Task<std::optional<QVariant>> askInDialog(QQuickItem* context, QmlType type, DialogAnswer* answer) {
    QPointer<QObject> dialog = openDialog(context, type, answer);
    if (!dialog) co_return std::nullopt;
    auto closed = dialogClosed(dialog);
    co_await closed;
    if (!dialog) co_return std::nullopt;
    std::optional<QVariant> result = answer->answer();
    dialog->deleteLater();
    co_return result;
}

} // namespace zuvo

#include "dialogs.moc"
