/*
 * Takes a received item from the QML call to the finished action. `run` finds the item in the
 * controller's history and spawns `runTvReceivedMenu`, which shows the panel, waits for a choice
 * and hands it to `ReceivedActions` along with a `TvMenuHost`. That host answers the action's
 * questions by opening further overlays over the same page. The panels shown here keep their model
 * in the coroutine's frame and read the answer after the overlay's task ends. A page can go during
 * a wait, so it is held by QPointer and tested again before it is used.
 */
#include "zuvo/ui/tv/received_menu.h"

#include <QtQml/qqml.h>

#include "zuvo/app/format.h"
#include "zuvo/app/log.h"
#include "zuvo/app/messages.h"
#include "zuvo/app/native.h"
#include "zuvo/ui/tv/confirm.h"
#include "zuvo/ui/tv/device_picker.h"
#include "zuvo/ui/tv/media.h"
#include "zuvo/ui/tv/notices.h"
#include "zuvo/ui/tv/notices_scope.h"
#include "zuvo/ui/tv/overlay.h"
#include "zuvo/ui/tv/transfer_settings_screen.h"
#include "zuvo/ui/widgets/cards.h"
#include "zuvo/ui/widgets/scope.h"
#include "zuvo/ui/widgets/theme.h"

namespace zuvo {

namespace {

ZuvoController* controllerOf(QQuickItem* context) {
    if (!context) return nullptr;
    // `true` creates the attached scope object when the item has none yet, so an item that never
    // mentions the scope can still be asked. The result is null for a null item, a failed cast or
    // a scope without a controller, and callers test for that.
    auto* scope = qobject_cast<ZuvoScopeAttached*>(qmlAttachedPropertiesObject<ZuvoScope>(context, true));
    return scope ? scope->controller() : nullptr;
}

QString kindIcon(MediaKind kind) {
    switch (kind) {
    case MediaKind::photo:
        return QStringLiteral("image");
    case MediaKind::video:
        return QStringLiteral("play_arrow");
    case MediaKind::apk:
        return QStringLiteral("android");
    case MediaKind::folder:
        return QStringLiteral("folder");
    case MediaKind::other:
        // Leaves the switch for the fallback icon, which also covers a value outside the
        // enumerators. Without a default label, a compiler can still warn when a new kind gets no
        // case.
        break;
    }
    return QStringLiteral("insert_drive_file");
}

// The TV's side of the received-item actions, over the page that opened the menu; once that page has
// gone, nothing is shown and every question answers no.
class TvMenuHost : public ReceivedMenuHost {
public:
    TvMenuHost(QQuickItem* context, TvItemCallback open, TvItemCallback install);

    QCoro::Task<void> open(ReceivedItem item) override;
    void notice(QString text, bool error = false) override;
    QCoro::Task<void> installAgain(ReceivedItem item) override;
    QCoro::Task<bool> confirmDelete(ReceivedItem item) override;
    QCoro::Task<std::optional<DeviceEntry>> pickDevice(ReceivedItem item) override;
    QCoro::Task<bool> offerRemove(QString body, QString title) override;
    void beforeSend() override {}

private:
    // Turns null when the page is destroyed; the host stays alive across waits in which that can
    // happen.
    QPointer<QQuickItem> m_context;
    TvItemCallback m_open;
    TvItemCallback m_install;
};

} // namespace

QString joinPathBreaks(const QString& text) {
    QString joined = text;
    // Adds one character per slash: "/a b/c" grows from 6 to 8. The result is for display and no
    // longer equals the path it came from.
    joined.replace(u'/', QStringLiteral("/\u2060"));
    return joined;
}

// ---- Menu ----

TvReceivedMenuModel::TvReceivedMenuModel(ReceivedItem item, std::vector<ReceivedAction> actions,
                                         QObject* parent)
    : ReceivedActionList(std::move(item), std::move(actions), QStringLiteral("menu-"), parent) {}

QString TvReceivedMenuModel::icon() const {
    return kindIcon(ReceivedItemTv::kind(item()));
}

QString TvReceivedMenuModel::label() const {
    return receivedLabel(item());
}

QString TvReceivedMenuModel::line() const {
    return QStringLiteral("From ") + item().from + QStringLiteral(" · ") + formatBytes(item().size);
}

QCoro::Task<std::optional<ReceivedAction>> showTvReceivedMenu(QPointer<QQuickItem> context,
                                                              ReceivedItem item) {
    if (!tvMounted(context)) co_return std::nullopt;
    // The overlay gets a bare pointer to this model, so the coroutine owns it until the wait below
    // is over and the choice has been read.
    auto model = std::make_unique<TvReceivedMenuModel>(item, receivedActionsFor(item, DeviceKind::tv));
    auto showing =
        showTvOverlay(context, tvQml("TvReceivedMenu.qml"), model.get(), QStringLiteral("received-menu"));
    co_await std::move(showing);
    co_return model->chosen();
}

// ---- Device picker ----

QCoro::Task<std::optional<DeviceEntry>> showTvDevicePicker(QPointer<QQuickItem> context, ReceivedItem item) {
    auto* controller = tvMounted(context) ? controllerOf(context) : nullptr;
    // The picker's model takes the controller by reference, so a missing page or controller has to
    // end here, before the dereference.
    if (!controller) co_return std::nullopt;
    auto model = std::make_unique<TvDevicePickerModel>(*controller, std::move(item));
    auto showing =
        showTvOverlay(context, tvQml("TvDevicePicker.qml"), model.get(), QStringLiteral("device-picker"));
    co_await std::move(showing);
    co_return model->chosen();
}

// ---- Removal dialog ----

QCoro::Task<bool> offerRemoveTv(QPointer<QQuickItem> context, QString body, QString title) {
    if (!tvMounted(context)) co_return false;
    // Only the title gets the word joiners; the body is passed on as it came.
    auto model = std::make_unique<TvConfirmModel>(joinPathBreaks(title), std::move(body),
                                                  QStringLiteral("Remove from list"));
    auto showing =
        showTvOverlay(context, tvQml("TvOfferRemove.qml"), model.get(), QStringLiteral("offer-remove"));
    co_await std::move(showing);
    co_return model->answer();
}

// ---- Host ----

TvMenuHost::TvMenuHost(QQuickItem* context, TvItemCallback open, TvItemCallback install)
    : m_context(context), m_open(std::move(open)), m_install(std::move(install)) {}

QCoro::Task<void> TvMenuHost::open(ReceivedItem item) {
    // The task ends as soon as the callback returns: it does not wait for anything the callback
    // started. An empty callback makes this a no-op.
    if (m_open) m_open(item);
    co_return;
}

void TvMenuHost::notice(QString text, bool error) {
    if (!tvMounted(m_context)) return;
    // Without a notices scope there is nothing to post to, and the notice is dropped.
    if (const auto post = TvNoticesScope::maybeOf(m_context)) post({text, error});
}

QCoro::Task<void> TvMenuHost::installAgain(ReceivedItem item) {
    if (m_install) m_install(item);
    co_return;
}

QCoro::Task<bool> TvMenuHost::confirmDelete(ReceivedItem item) {
    if (!tvMounted(m_context)) co_return false;
    // The order here is body, button, title, while `TvConfirmModel` above takes the title first.
    auto asking = confirmTv(m_context, deleteItemBody(item, DeviceKind::tv), QStringLiteral("Delete"),
                            deleteItemTitle(item));
    co_return co_await std::move(asking);
}

QCoro::Task<std::optional<DeviceEntry>> TvMenuHost::pickDevice(ReceivedItem item) {
    if (!tvMounted(m_context)) co_return std::nullopt;
    auto picking = showTvDevicePicker(m_context, std::move(item));
    co_return co_await std::move(picking);
}

QCoro::Task<bool> TvMenuHost::offerRemove(QString body, QString title) {
    if (!tvMounted(m_context)) co_return false;
    auto asking = offerRemoveTv(m_context, std::move(body), std::move(title));
    co_return co_await std::move(asking);
}

// ---- Running the menu ----

QCoro::Task<void> runTvReceivedMenu(QPointer<QQuickItem> context, ReceivedItem item, TvItemCallback install,
                                    TvItemCallback open) {
    // The controller, read once without following it.
    QPointer<ZuvoController> controller = controllerOf(context);
    if (!controller) co_return;
    auto showing = showTvReceivedMenu(context, item);
    const auto action = co_await std::move(showing);
    // The menu may have been open for long: the page or the controller can have gone since the
    // first test, and both are needed from here on.
    if (!action || !tvMounted(context) || !controller) co_return;
    TvMenuHost host(context, std::move(open), std::move(install));
    ReceivedActions actions(*controller, std::make_shared<NativeReceivedFiles>(ZuvoNative::instance()));
    auto running = actions.run(*action, item, host);
    // Waiting here keeps `host` and `actions`, both locals of this coroutine, alive until the
    // action has finished with them.
    co_await std::move(running);
}

void TvReceivedMenusApi::run(QQuickItem* context, const QString& itemId, const QJSValue& install,
                             const QJSValue& open) const {
    auto* controller = controllerOf(context);
    if (!controller) return;
    for (const auto& item : controller->history())
        if (item.id == itemId) {
            // The root's callbacks take the item's identifier.
            const auto callback = [](QJSValue fn) -> TvItemCallback {
                // A value that is not a function, such as undefined, becomes an empty callback,
                // which the host tests for before calling.
                if (!fn.isCallable()) return {};
                return [fn](const ReceivedItem& chosen) mutable { fn.call({QJSValue(chosen.id)}); };
            };
            // The coroutine takes the item by value, so it does not depend on the history entry
            // once this loop has returned. An identifier that matches nothing opens no menu.
            spawn(runTvReceivedMenu(context, item, callback(install), callback(open)), "received menu");
            return;
        }
}

} // namespace zuvo
