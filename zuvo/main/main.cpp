#include "zuvo/main/main.h"

#include <QPointer>
#include <QQmlEngine>
#include <QQuickView>

#include "zuvo/app/log.h"
#include "zuvo/ui/widgets/engine.h"
#include "zuvo_core/src/errors.h"

namespace zuvo {

namespace {

const char* const kControllerProperty = "zuvoController";

const QmlType kStartupError{QStringLiteral("Zuvo.Main"), QStringLiteral("StartupError")};

void show(QQuickView& view, const QmlType& root, const QVariantMap& properties) {
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setInitialProperties(properties);
    view.setSource(qmlTypeSource(root));
    for (const auto& error : view.errors())
        qCWarning(lcApp) << "screen:" << error.toString();
}

} // namespace

QString startupFailureText(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const FormatError& e) {
        return e.source() ? e.message() + QLatin1Char('\n') + *e.source() : e.message();
    } catch (const FileSystemError& e) {
        if (e.path().isEmpty() || e.message().contains(e.path())) return e.message();
        return e.message() + QStringLiteral(", path = '") + e.path() + QLatin1Char('\'');
    } catch (const ZuvoError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

QString startupErrorText(const QString& failure) {
    return QString::fromUtf8(kStartupErrorMessage) + QStringLiteral("\n\n") + failure;
}

ZuvoController* controllerOf(const QQuickView& view) {
    return view.property(kControllerProperty).value<ZuvoController*>();
}

QCoro::Task<void> main(QQuickView& viewRef, MainOptions options) {
    QPointer<QQuickView> view(&viewRef);
    // 1. What the screens need of the engine: where the modules are, the typefaces, the locale and
    // what each module the program links adds (the TV's image provider among them).
    prepareEngine(*view->engine());
    // 2. Cryptography needs nothing here: OpenSSL is the platform's own implementation.

    // 3. Detection, the controller and its start, in one failure guard.
    ZuvoController* controller = nullptr;
    std::exception_ptr failure;
    try {
        // Each awaited on its own: g++ 12 miscompiles co_await inside a conditional expression.
        auto detection = options.detect ? options.detect() : ZuvoEnvironment::detect(options.shell);
        auto environment = std::make_shared<const ZuvoEnvironment>(co_await std::move(detection));
        if (!view) co_return;
        // The controller lives as long as the view, also when its start failed (it is not disposed).
        controller = new ZuvoController(environment, options.tweak, view);
        co_await controller->start();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!view) co_return;

    // 4. A failure shows the start-up error screen as the whole application, for good.
    if (failure) {
        const QString text = startupFailureText(failure);
        qCWarning(lcApp).noquote() << "start-up failed:" << text;
        show(*view, kStartupError, {{QStringLiteral("failure"), text}});
        if (options.onFailure) options.onFailure(text);
        co_return;
    }

    // 5–6. The shell's root inside the binder and the scope.
    view->setProperty(kControllerProperty, QVariant::fromValue(controller));
    show(*view, options.root, {{QStringLiteral("controller"), QVariant::fromValue(controller)}});
}

} // namespace zuvo
