#include "zuvo/ui/tv/overlay.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include "zuvo/app/log.h"
#include "zuvo/ui/widgets/dialogs.h"
#include "zuvo/ui/widgets/engine.h"
#include "zuvo/ui/widgets/scope.h"
#include "zuvo/ui/widgets/theme_root.h"

namespace zuvo {

namespace {
// The TV application's page stack: overlays go right above it, under the transfer cards and toasts.
const QString kPages = QStringLiteral("tvPages");

QQuickItem* pagesAbove(QQuickItem* context) {
    for (QQuickItem* at = context; at; at = at->parentItem())
        if (at->objectName() == kPages && at->parentItem()) return at;
    return nullptr;
}
} // namespace

QUrl tvQml(const char* file) {
    return moduleFile(QStringLiteral("Zuvo.Tv"), QString::fromLatin1(file));
}

QQuickItem* tvOverlayHost(QQuickItem* context) {
    if (auto* pages = pagesAbove(context)) return pages->parentItem();
    QQuickItem* innermost = nullptr;
    for (QQuickItem* at = context; at; at = at->parentItem())
        if (!innermost && (qobject_cast<ZuvoScope*>(at) || qobject_cast<ZuvoThemeRoot*>(at))) innermost = at;
    if (innermost) return innermost;
    return context && context->window() ? context->window()->contentItem() : context;
}

bool tvMounted(const QPointer<QQuickItem>& context) {
    return context && context->window();
}

QCoro::Task<void> showTvOverlay(QPointer<QQuickItem> context, QUrl qml, QObject* model, QString routeName) {
    QQmlEngine* engine = tvMounted(context) ? qmlEngine(context) : nullptr;
    if (!engine) {
        qCWarning(lcApp) << "no screen for" << routeName;
        co_return;
    }
    QQmlComponent component(engine, qml);
    QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
    // Taken before the overlay's controls take the focus as they are made.
    QQuickItem* previous = context->window()->activeFocusItem();
    QPointer<QObject> overlay = component.createWithInitialProperties(
        {{QStringLiteral("model"), QVariant::fromValue(model)},
         {QStringLiteral("parent"), QVariant::fromValue(tvOverlayHost(context))},
         {QStringLiteral("previousFocus"), QVariant::fromValue(previous)}});
    if (!overlay) {
        qCWarning(lcApp) << "overlay" << qml << component.errorString();
        co_return;
    }
    QQmlEngine::setObjectOwnership(overlay, QQmlEngine::CppOwnership);
    overlay->setObjectName(routeName);
    if (auto* pages = pagesAbove(context); pages && qobject_cast<QQuickItem*>(overlay))
        qobject_cast<QQuickItem*>(overlay.data())->stackAfter(pages);
    // Owned by the page that asked: when it goes, the overlay goes with it and counts as closed.
    overlay->setParent(context);
    auto closed = dialogClosed(overlay);
    QMetaObject::invokeMethod(overlay, "open");
    co_await closed;
    // Resumed in an event of its own, never inside the overlay's own handlers.
    delete overlay.data();
}

} // namespace zuvo
