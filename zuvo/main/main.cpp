#include "zuvo/main/main.h"

#include <cerrno>
#include <optional>
#include <unistd.h>
#include <utility>

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickView>

#include "zuvo/app/log.h"
#include "zuvo/app/storage.h"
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

namespace {

// The system's reason for a file-system failure, in the words of a sentence.
QString reasonWords(const QString& reason) {
    // Where zuvo needs a folder, a file (or a file on the way there) is in its place.
    if (reason == QLatin1String("File exists") || reason == QLatin1String("Not a directory"))
        return QStringLiteral("a file is in its place");
    if (reason == QLatin1String("Is a directory")) return QStringLiteral("a folder is in its place");
    if (reason.isEmpty()) return reason;
    return reason.left(1).toLower() + reason.mid(1);
}

bool refusedReason(const QString& reason) {
    return reason == QLatin1String("Permission denied") || reason == QLatin1String("Operation not permitted");
}

// What zuvo could not do, named with the kind of thing it tried it on.
QString actionWords(const QString& action) {
    static const std::pair<const char*, const char*> kActions[] = {
        {"cannot create folder", "cannot create the folder"},
        {"cannot create the lock file", "cannot create the file"},
        {"cannot create temporary file", "cannot create the file"},
        {"cannot create file", "cannot create the file"},
        {"cannot read", "cannot read the file"},
        {"cannot write temporary file", "cannot write the file"},
        {"cannot write file", "cannot write the file"},
        {"cannot replace file", "cannot replace the file"},
        {"cannot remove old temporary file", "cannot remove the file"},
    };
    for (const auto& [said, words] : kActions)
        if (action == QLatin1String(said)) return QString::fromLatin1(words);
    return action;
}

// Actions that make a file in its folder.
bool createsInFolder(const QString& action) {
    for (const char* creating :
         {"cannot create file", "cannot create the lock file", "cannot create temporary file",
          "cannot write temporary file", "cannot replace file"})
        if (action == QLatin1String(creating)) return true;
    return false;
}

// The folder of `path` when it is the folder that refused zuvo, not the file: it cannot be entered, or,
// for an action that makes a file there, nothing can be made in it (a folder of another user).
std::optional<QString> refusingFolder(const QString& path, const QString& action) {
    const QString folder = QFileInfo(path).absolutePath();
    const QByteArray name = QFile::encodeName(folder);
    const auto refuses = [&](int mode) {
        return ::access(name.constData(), mode) != 0 && (errno == EACCES || errno == EPERM || errno == EROFS);
    };
    if (refuses(X_OK) || (createsInFolder(action) && refuses(W_OK))) return folder;
    return std::nullopt;
}

StartupFailure fileFailure(const FileSystemError& e) {
    if (e.message() == QLatin1String("lock timeout"))
        return {QStringLiteral("Another zuvo kept ") + e.path() + QStringLiteral(" locked for too long."),
                true};
    if (e.message() == QLatin1String("not a folder"))
        return {e.path() + QStringLiteral(" is not a folder."), false};
    QString action = e.message(), reason;
    if (const qsizetype colon = action.lastIndexOf(QStringLiteral(": ")); colon >= 0) {
        reason = action.mid(colon + 2);
        action = action.left(colon);
    }
    QString text = QStringLiteral("zuvo ") + actionWords(action);
    const auto folder =
        refusedReason(reason) && !e.path().isEmpty() ? refusingFolder(e.path(), action) : std::nullopt;
    if (folder) {
        // The folder is what stands in the way: it is named, with what zuvo needed it for when that is
        // known, and not the file that could not be made or read inside it.
        text = QStringLiteral("zuvo cannot ") +
               (createsInFolder(action) ? QStringLiteral("create files in") : QStringLiteral("open")) +
               QStringLiteral(" the folder ") + *folder;
        if (QFileInfo(e.path()).fileName().startsWith(QString::fromLatin1(AppStorage::kFileName)))
            text += QStringLiteral(", where it keeps its state");
    } else if (!e.path().isEmpty() && !action.contains(e.path())) {
        text += QLatin1Char(' ') + e.path();
    }
    if (!reason.isEmpty()) text += QStringLiteral(": ") + reasonWords(reason);
    text += QLatin1Char('.');
    if (refusedReason(reason))
        text += QStringLiteral(" It may belong to another user, for example after zuvo ran with sudo.");
    return {text, false};
}

} // namespace

StartupFailure startupFailure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const FormatError& e) {
        return {e.source() ? e.message() + QLatin1Char('\n') + *e.source() : e.message(), false};
    } catch (const FileSystemError& e) {
        return fileFailure(e);
    } catch (const ZuvoError& e) {
        return {e.message(), true};
    } catch (const std::exception& e) {
        return {QString::fromUtf8(e.what()), true};
    } catch (...) {
        return {QStringLiteral("unknown failure"), true};
    }
}

QString startupErrorText(const StartupFailure& failure) {
    QString heading = QString::fromUtf8(kStartupErrorHeading);
    if (failure.mayPass) heading += QLatin1Char(' ') + QString::fromUtf8(kStartupAgainAdvice);
    return heading + QStringLiteral("\n\n") + failure.text;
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
        const StartupFailure told = startupFailure(failure);
        qCWarning(lcApp).noquote() << "start-up failed:" << told.text;
        const QString message = startupErrorText(told);
        show(*view, kStartupError, {{QStringLiteral("message"), message}});
        if (options.onFailure) options.onFailure(message);
        co_return;
    }

    // 5–6. The shell's root inside the binder and the scope.
    view->setProperty(kControllerProperty, QVariant::fromValue(controller));
    show(*view, options.root, {{QStringLiteral("controller"), QVariant::fromValue(controller)}});
}

} // namespace zuvo
