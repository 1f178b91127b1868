/*
 * Translates between typed C++ calls and the plain values of the Mac channel, in both directions.
 * Going out, a method packs its parameters into a map, waits for the host's reply and, where it
 * returns a result, checks the reply's type before converting it. Coming in, `attach` installs a
 * handler that leads each host call to `handle`, which reads the arguments and calls the matching
 * `MacUi` method. A wrong type throws on either path, as FormatError to the application or as
 * ChannelError back to the host. No host call reaches the ui before `attach`.
 */
#include "zuvo/ui/mac/bridge.h"

#include <QPointF>
#include <QPointer>
#include <QVariantList>

#include "zuvo/ui/mac/channel_methods.h"
#include "zuvo/ui/mac/mac_state.h"
#include "zuvo_core/src/errors.h"

namespace zuvo {

namespace {

// Gives, for example, "unexpected answer to openPath: not a boolean". The exception surfaces where
// the application awaits the bridge's task.
[[noreturn]] void badAnswer(const QString& method, const QString& what) {
    throw FormatError(QStringLiteral("unexpected answer to ") + method + QStringLiteral(": ") + what);
}

bool boolAnswer(const QString& method, const QVariant& answer) {
    if (isChannelNull(answer)) return false;
    // The type is tested because toBool would quietly convert, turning the string "yes" into true.
    if (answer.typeId() != QMetaType::Bool) badAnswer(method, QStringLiteral("not a boolean"));
    return answer.toBool();
}

QStringList pathsAnswer(const QString& method, const QVariant& answer) {
    if (isChannelNull(answer)) return {};
    if (answer.typeId() != QMetaType::QVariantList) badAnswer(method, QStringLiteral("not a list"));
    QStringList paths;
    for (const auto& element : answer.toList()) {
        // One wrong element fails the whole answer, so a caller never gets a shortened list.
        if (element.typeId() != QMetaType::QString)
            badAnswer(method, QStringLiteral("a path that is not a string"));
        paths << element.toString();
    }
    return paths;
}

QString statusAnswer(const QString& method, const QVariant& answer) {
    if (isChannelNull(answer)) return QStringLiteral("unknown");
    if (answer.typeId() != QMetaType::QString) badAnswer(method, QStringLiteral("not a string"));
    return answer.toString();
}

// Thrown while `handle` runs, so the channel sends it to the host as an error reply: code
// "bad_argument" with, say, "x must be a number".
[[noreturn]] void badArgument(const QString& key, const QString& what) {
    throw ChannelError(QStringLiteral("bad_argument"), key + QStringLiteral(" must be ") + what);
}

} // namespace

double channelNumberArg(const QVariantMap& arguments, const QString& key) {
    const QVariant v = arguments.value(key);
    if (isChannelNull(v)) return 0;
    if (!isChannelNumber(v)) badArgument(key, QStringLiteral("a number"));
    return v.toDouble();
}

QStringList channelPathsArg(const QVariantMap& arguments, const QString& key) {
    const QVariant v = arguments.value(key);
    if (isChannelNull(v)) return {};
    if (v.typeId() != QMetaType::QVariantList) badArgument(key, QStringLiteral("a list of strings"));
    QStringList paths;
    for (const auto& element : v.toList()) {
        if (element.typeId() != QMetaType::QString) badArgument(key, QStringLiteral("a list of strings"));
        paths << element.toString();
    }
    return paths;
}

QString channelStringArg(const QVariantMap& arguments, const QString& key) {
    const QVariant v = arguments.value(key);
    if (isChannelNull(v)) return {};
    if (v.typeId() != QMetaType::QString) badArgument(key, QStringLiteral("a string"));
    return v.toString();
}

MacBridge::MacBridge(MacChannelEndPtr channel, QObject* parent)
    : QObject(parent), m_channel(std::move(channel)) {}

void MacBridge::setWindowVisible(bool visible) {
    // The signal goes out only on a real change, so repeated host reports of the same state do not
    // wake bindings.
    if (m_windowVisible == visible) return;
    m_windowVisible = visible;
    Q_EMIT windowVisibleChanged();
}

// Shared path of the outgoing calls, except `showReceivedPopup`. A failure in the channel passes
// through to the awaiting method, so even the methods that drop the answer still report errors.
QCoro::Task<QVariant> MacBridge::call(QString method, QVariantMap arguments) {
    // No arguments travel as null, as the host expects of argument-less calls.
    QVariant sent = arguments.isEmpty() ? QVariant() : QVariant(arguments);
    auto task = m_channel->invoke(method, sent);
    QVariant answer = co_await std::move(task);
    co_return answer;
}

QCoro::Task<void> MacBridge::showWindow() {
    co_await call(mac_method::showWindow);
}

QCoro::Task<void> MacBridge::hideWindow() {
    co_await call(mac_method::hideWindow);
}

QCoro::Task<void> MacBridge::setKeepOpen(bool keep) {
    QVariantMap arguments{{QStringLiteral("keep"), keep}};
    co_await call(mac_method::setKeepOpen, arguments);
}

QCoro::Task<bool> MacBridge::isWindowVisible() {
    const QString method = mac_method::isWindowVisible;
    // Asks the host and leaves `m_windowVisible` as it is; that field follows the host's shown and
    // hidden calls in `handle`.
    const QVariant answer = co_await call(method);
    co_return boolAnswer(method, answer);
}

QCoro::Task<void> MacBridge::quit() {
    co_await call(mac_method::quit);
}

QCoro::Task<QStringList> MacBridge::pickFiles(QString message) {
    const QString method = mac_method::pickFiles;
    QVariantMap arguments{{QStringLiteral("message"), message}};
    const QVariant answer = co_await call(method, arguments);
    co_return pathsAnswer(method, answer);
}

QCoro::Task<std::optional<QString>> MacBridge::pickFolder(std::optional<QString> start) {
    const QString method = mac_method::pickFolder;
    QVariantMap arguments{{QStringLiteral("message"), QString::fromUtf8(kPickFolderMessage)}};
    // The key is left out, not sent as null, when there is no start folder.
    if (start) arguments.insert(QStringLiteral("start"), *start);
    const QVariant answer = co_await call(method, arguments);
    // Cancelling must stay distinct from a chosen path, hence none here instead of an empty
    // string.
    if (isChannelNull(answer)) co_return std::nullopt;
    if (answer.typeId() != QMetaType::QString) badAnswer(method, QStringLiteral("not a string"));
    co_return answer.toString();
}

QCoro::Task<QStringList> MacBridge::takeHandedFiles() {
    const QString method = mac_method::takeHandedFiles;
    const QVariant answer = co_await call(method);
    co_return pathsAnswer(method, answer);
}

QCoro::Task<void> MacBridge::reveal(QStringList paths) {
    QVariantMap arguments{{QStringLiteral("paths"), QVariant(paths)}};
    co_await call(mac_method::reveal, arguments);
}

QCoro::Task<bool> MacBridge::openPath(QString path) {
    const QString method = mac_method::openPath;
    QVariantMap arguments{{QStringLiteral("path"), path}};
    const QVariant answer = co_await call(method, arguments);
    co_return boolAnswer(method, answer);
}

QCoro::Task<void> MacBridge::setMenuState(bool paired, std::vector<MenuItem> recent) {
    QVariantList items;
    // Each entry becomes a map of title and path, in the order given; with no recent items an
    // empty list is sent.
    for (const auto& item : recent)
        items.push_back(
            QVariantMap{{QStringLiteral("title"), item.title}, {QStringLiteral("path"), item.path}});
    QVariantMap arguments{{QStringLiteral("paired"), paired}, {QStringLiteral("recent"), items}};
    co_await call(mac_method::setMenuState, arguments);
}

QCoro::Task<QString> MacBridge::notify(QString id, QString title, QString body, QStringList paths) {
    const QString method = mac_method::notify;
    QVariantMap arguments{{QStringLiteral("id"), id},
                          {QStringLiteral("title"), title},
                          {QStringLiteral("body"), body},
                          {QStringLiteral("paths"), QVariant(paths)}};
    const QVariant answer = co_await call(method, arguments);
    co_return statusAnswer(method, answer);
}

// Goes to the channel directly because `call` takes a QVariantMap, which sorts its keys, and would
// turn an empty map into null.
QCoro::Task<QString> MacBridge::showReceivedPopup(ChannelMap content) {
    const QString method = mac_method::showReceivedPopup;
    // Sent as it is, so the map keeps its key order up to the channel.
    auto task = m_channel->invoke(method, QVariant::fromValue(content));
    const QVariant answer = co_await std::move(task);
    co_return statusAnswer(method, answer);
}

QCoro::Task<void> MacBridge::hideReceivedPopup() {
    co_await call(mac_method::hideReceivedPopup);
}

void MacBridge::attach(MacUi* ui) {
    // The channel end is shared and may outlive both objects, so the handler holds guarded
    // pointers; once either is gone, or with a null `ui`, host calls are answered with null.
    QPointer<MacBridge> self(this);
    QPointer<MacUi> target(ui);
    m_channel->setHandler([self, target](QString method, QVariant arguments) -> QCoro::Task<QVariant> {
        if (!self || !target) return []() -> QCoro::Task<QVariant> { co_return QVariant(); }();
        return self->handle(std::move(method), std::move(arguments));
    });
    m_ui = ui;
}

QCoro::Task<QVariant> MacBridge::handle(QString method, QVariant arguments) {
    // Anything but a map counts as no arguments, so the readers give their defaults: a
    // `dragUpdate` sent with null arrives as the point (0, 0).
    const QVariantMap args = arguments.typeId() == QMetaType::QVariantMap ? arguments.toMap() : QVariantMap();
    QPointer<MacUi> ui = m_ui;
    if (!ui) co_return QVariant();
    const auto point = [&] {
        // Both coordinates are read before either is used, so a bad one stops the whole call.
        const double x = channelNumberArg(args, QStringLiteral("x"));
        const double y = channelNumberArg(args, QStringLiteral("y"));
        return QPointF(x, y);
    };
    if (method == mac_method::windowShown) {
        // The property changes first, so the ui's reaction already sees the new visibility.
        setWindowVisible(true);
        ui->onWindowShown();
    } else if (method == mac_method::windowHidden) {
        setWindowVisible(false);
        ui->onWindowHidden();
    } else if (method == mac_method::dragUpdate) {
        ui->onDragUpdate(point());
    } else if (method == mac_method::dragExit) {
        ui->onDragExit();
    } else if (method == mac_method::drop) {
        // Position and paths are both read before `onDrop`, so a malformed list leaves the ui
        // untouched.
        const QPointF at = point();
        const QStringList paths = channelPathsArg(args);
        ui->onDrop(at, paths);
    } else if (method == mac_method::statusDrop) {
        ui->onStatusDrop(channelPathsArg(args), channelStringArg(args, QStringLiteral("source")));
    } else if (method == mac_method::menuSendFiles) {
        ui->onMenuSendFiles();
    } else if (method == mac_method::quitRequested) {
        // The host gets its true only after the ui's quit work has finished; if that work throws,
        // it gets an error reply instead. Neither the bridge nor the ui is used after the wait,
        // when they may be gone.
        auto quitting = ui->onQuitRequested();
        co_await std::move(quitting);
        co_return QVariant(true);
    } else if (method == mac_method::didWake) {
        ui->onDidWake();
    } else if (method == mac_method::receivedPopupOpen) {
        ui->onReceivedPopupOpen(channelStringArg(args, QStringLiteral("id")));
    } else if (method == mac_method::receivedPopupReveal) {
        ui->onReceivedPopupReveal(channelStringArg(args, QStringLiteral("id")));
    }
    co_return QVariant();
}

} // namespace zuvo
