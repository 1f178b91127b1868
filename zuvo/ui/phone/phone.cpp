/*
 * Backs the phone's QML with its snack bar, page stack, gallery setting and the models of the root
 * and home screens. The root model takes a controller once and from then on turns its notices into
 * snack bars, its offers into dialogs and join links into pages for adding a device. The home
 * model keeps no copies: its lists are built from the controller at each read, and one changed
 * signal announces that they may differ. Cards and rows pass an id back, which is looked up in the
 * controller's current lists.
 */
#include "zuvo/ui/phone/phone.h"

#include <QDateTime>
#include <QQmlEngine>
#include <QtQml/qqml.h>

#include "zuvo/app/format.h"
#include "zuvo/app/log.h"
#include "zuvo/app/messages.h"
#include "zuvo/app/widgets/cards.h"
#include "zuvo/app/widgets/offer_dialog.h"
#include "zuvo/app/widgets/qr.h"
#include "zuvo/app/widgets/scope.h"
#include "zuvo/app/widgets/theme.h"
#include "zuvo/ui/install/install_page.h"
#include "zuvo/ui/phone/add_device.h"
#include "zuvo/ui/phone/links.h"
#include "zuvo/ui/phone/picking.h"
#include "zuvo/ui/phone/received_sheet.h"
#include "zuvo/ui/phone/scanner.h"
#include "zuvo/ui/phone/settings.h"
#include "zuvo/ui/phone/show_code.h"

namespace zuvo {

// ---- Gallery setting ----

PhoneSettings& PhoneSettings::instance() {
    static PhoneSettings settings;
    return settings;
}

void PhoneSettings::set(bool value) {
    if (m_gallery == value) return;
    m_gallery = value;
    Q_EMIT galleryChanged();
}

QCoro::Task<void> PhoneSettings::load(AppStorage& storage) {
    auto reading = GallerySetting::read(storage);
    // When the read throws, set is not reached and the value in memory stays as it was.
    const bool value = co_await std::move(reading);
    instance().set(value);
}

QCoro::Task<void> PhoneSettings::setGallery(AppStorage& storage, bool value) {
    // Set before the write, so bindings on the setting follow at once and do not wait for storage.
    instance().set(value);
    auto writing = GallerySetting::write(storage, value);
    co_await std::move(writing);
}

// Sets the value in memory to true; storage is not touched, so a later load can bring a stored
// false back.
void PhoneSettings::reset() {
    instance().set(true);
}

// ---- Messenger ----

namespace {
QPointer<PhoneMessenger>& currentMessenger() {
    static QPointer<PhoneMessenger> messenger;
    return messenger;
}
QPointer<PhoneNavigator>& currentNavigator() {
    static QPointer<PhoneNavigator> navigator;
    return navigator;
}
} // namespace

PhoneMessenger::PhoneMessenger(QObject* parent) : QObject(parent) {
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &PhoneMessenger::hide);
    currentMessenger() = this;
}

PhoneMessenger::~PhoneMessenger() = default;

PhoneMessenger* PhoneMessenger::current() {
    return currentMessenger();
}

void PhoneMessenger::show(const QString& text, bool error) {
    // The bar on screen goes at once; the new one keeps its own time.
    m_text = text;
    m_error = error;
    m_shown = true;
    ++m_serial;
    m_timer.start(error ? uiTiming().phoneErrorNotice : uiTiming().phoneNotice);
    Q_EMIT changed();
}

void PhoneMessenger::hide() {
    // A hide from QML can come before the time is up; the timer is stopped so it does not fire for
    // a bar already gone. The text stays set, so a view can still draw it while the bar leaves.
    m_timer.stop();
    if (!m_shown) return;
    m_shown = false;
    Q_EMIT changed();
}

QUrl phoneQml(const char* file) {
    return QUrl(QStringLiteral("qrc:/qt/qml/Zuvo/Phone/") + QString::fromLatin1(file));
}

void showNotice(const QString& text, bool error) {
    if (auto* messenger = PhoneMessenger::current()) messenger->show(text, error);
}

ZuvoController* phoneController(QQuickItem* context) {
    if (!context) return nullptr;
    // With true, the attached object is created on context when it has none yet, so asking for the
    // controller can add an object to the item.
    auto* scope = qobject_cast<ZuvoScopeAttached*>(qmlAttachedPropertiesObject<ZuvoScope>(context, true));
    return scope ? scope->controller() : nullptr;
}

QQuickItem* sheetParent(QQuickItem* context) {
    auto* navigator = PhoneNavigator::current();
    if (navigator && navigator->stack() && (!context || navigator->stack()->window() == context->window()))
        return navigator->stack();
    return context;
}

// ---- Navigator ----

PhoneNavigator::PhoneNavigator(QObject* parent) : QObject(parent) {
    currentNavigator() = this;
}

PhoneNavigator::~PhoneNavigator() {
    // Pushes still waiting get an empty result here; otherwise their coroutines would stay
    // suspended after the navigator is gone.
    for (auto& [page, result] : m_results)
        result.complete(QVariant());
}

PhoneNavigator* PhoneNavigator::current() {
    return currentNavigator();
}

void PhoneNavigator::setStack(QQuickItem* stack) {
    if (m_stack == stack) return;
    m_stack = stack;
    Q_EMIT stackChanged();
}

QQuickItem* PhoneNavigator::currentItem() const {
    // The stack is known here only by the names of its properties and functions, so a change to
    // currentItem, depth, pushPage, pageAt, popPage or popToFirstPage on the QML side shows up at
    // run time, not when compiling.
    return m_stack ? m_stack->property("currentItem").value<QQuickItem*>() : nullptr;
}

int PhoneNavigator::depth() const {
    return m_stack ? m_stack->property("depth").toInt() : 0;
}

QQuickItem* PhoneNavigator::pushItem(const QVariant& page, const QVariantMap& properties) {
    if (!m_stack) return nullptr;
    QVariant pushed;
    QMetaObject::invokeMethod(m_stack, "pushPage", Q_RETURN_ARG(QVariant, pushed), Q_ARG(QVariant, page),
                              Q_ARG(QVariant, QVariant(properties)));
    auto* item = pushed.value<QQuickItem*>();
    if (!item) return nullptr;
    // Keyed by the page's address. emplace keeps an existing entry, so a page's entry has to be
    // gone before a new page can reuse that address; the destroyed handler below sees to pages
    // that were never popped.
    m_results.emplace(item, Completion<QVariant>());
    // A page that goes without a pop (removed or destroyed with the stack) completes empty.
    connect(item, &QObject::destroyed, this, [this, item] { finish(item, QVariant()); });
    return item;
}

QCoro::Task<QVariant> PhoneNavigator::push(const QVariant& page, const QVariantMap& properties) {
    auto* item = pushItem(page, properties);
    if (!item) co_return QVariant();
    auto result = m_results.at(item);
    co_return co_await result;
}

QCoro::Task<QVariant> PhoneNavigator::pushAfterFirst(const QVariant& page, const QVariantMap& properties) {
    popToFirst();
    auto pushing = push(page, properties);
    co_return co_await std::move(pushing);
}

void PhoneNavigator::open(const QVariant& page, bool afterFirst) {
    // The task is passed as a parameter, which lives in the coroutine's frame. A capture would
    // belong to the lambda, which is gone when open returns.
    auto waiting = [](QCoro::Task<QVariant> pushed) -> QCoro::Task<void> { co_await std::move(pushed); };
    spawn(waiting(afterFirst ? pushAfterFirst(page) : push(page)), "page");
}

void PhoneNavigator::finish(QQuickItem* page, const QVariant& result) {
    const auto it = m_results.find(page);
    if (it == m_results.end()) return;
    auto completion = it->second;
    // Out of the map before completing: code that resumes from the completion may push or pop and
    // so change the map, and a destroyed signal that follows a pop finds no entry and returns.
    m_results.erase(it);
    completion.complete(result);
}

void PhoneNavigator::finishAbove(int keep) {
    // Pages from the top down to the one at `keep` (0-based) complete without a value.
    for (int index = depth() - 1; index >= keep; --index) {
        QVariant page;
        QMetaObject::invokeMethod(m_stack, "pageAt", Q_RETURN_ARG(QVariant, page), Q_ARG(QVariant, index));
        finish(page.value<QQuickItem*>(), QVariant());
    }
}

void PhoneNavigator::pop(const QVariant& result) {
    if (!m_stack || depth() <= 1) return;
    auto* top = currentItem();
    QMetaObject::invokeMethod(m_stack, "popPage");
    finish(top, result);
}

void PhoneNavigator::popToFirst() {
    if (!m_stack || depth() <= 1) return;
    // Runs first because pageAt can reach only pages still on the stack. At depth 3 it finishes
    // indexes 2 and 1 and leaves the first page alone.
    finishAbove(1);
    QMetaObject::invokeMethod(m_stack, "popToFirstPage");
}

// ---- Screens ----

PhoneScreens& PhoneScreens::instance() {
    static PhoneScreens screens;
    return screens;
}

LinkHost* PhoneScreens::linkHost() const {
    return phoneLinkHost();
}

void PhoneScreens::open(const QString& screen) {
    auto* navigator = PhoneNavigator::current();
    if (!navigator) return;
    const QByteArray file = (screen + QStringLiteral(".qml")).toLatin1();
    navigator->open(phoneQml(file.constData()));
}

void PhoneScreens::back() {
    if (auto* navigator = PhoneNavigator::current()) navigator->pop();
}

void PhoneScreens::openLinks() {
    openPhoneLinks();
}

void PhoneScreens::startLink(QQuickItem* context) {
    spawn(startPhoneLink(context), "share a link");
}

// ---- Root ----

PhoneRootModel::PhoneRootModel(QObject* parent) : QObject(parent) {}

PhoneRootModel::~PhoneRootModel() {
    // The queue was built on the controller and is shut down before it is freed; cancelling the
    // subscriptions then ends the notice and link callbacks.
    if (m_queue) m_queue->dispose();
    m_queue.reset();
    for (auto& subscription : m_subscriptions)
        subscription.cancel();
}

void PhoneRootModel::setController(ZuvoController* controller) {
    // Only the first non-null controller is taken. A second pass would add the listeners again and
    // show each notice twice.
    if (m_controller || !controller) return;
    m_controller = controller;
    // Notices become snack bars.
    m_subscriptions.push_back(controller->notices().listen(
        [](const ZuvoNotice& notice) { showNotice(notice.text, notice.error); }));
    // Offers that need an answer, one dialog at a time over the page stack.
    m_queue = std::make_unique<OfferQueue>(
        *controller, [](std::shared_ptr<IncomingOffer> offer) -> QCoro::Task<void> {
            // Looked up for each offer, not when the queue is made, so the dialog opens over the
            // page that is on top at that moment.
            auto* navigator = PhoneNavigator::current();
            auto showing = showOfferDialog(navigator ? navigator->currentItem() : nullptr, std::move(offer));
            co_await std::move(showing);
        });
    // The phone's own settings; a failure leaves their defaults.
    spawn(PhoneSettings::load(*controller->environment().storage), "phone settings");
    m_changes = connect(controller, &ZuvoController::changed, this, &PhoneRootModel::follow);
    // connect reports later changes only; this call picks up the pairing state the controller
    // already has.
    follow();
    // Join links the platform hands over while the application runs, then the one it was opened with.
    auto native = ZuvoNative::instance();
    QPointer<PhoneRootModel> self(this);
    m_subscriptions.push_back(native->links().listen([self](const QString& link) {
        if (self) self->onLink(link);
    }));
    // The lambda captures nothing: it is destroyed at the end of this statement while its
    // coroutine may still wait, and only the parameters are kept in the frame. The bridge is
    // passed as a shared pointer, which keeps it alive until the link has been taken.
    spawn(
        [](QPointer<PhoneRootModel> root, std::shared_ptr<ZuvoNative> bridge) -> QCoro::Task<void> {
            std::optional<QString> link;
            try {
                auto taking = bridge->takeInitialLink();
                link = co_await std::move(taking);
            } catch (const std::exception& e) {
                // A failure only costs the opening link: link stays empty and onLink ignores it.
                qCInfo(lcApp) << "no initial link:" << e.what();
            }
            if (root) root->onLink(link);
        }(self, native),
        "initial link");
    Q_EMIT controllerChanged();
}

namespace {
QCoro::Task<void> pushAddDevice(QString link) {
    auto* navigator = PhoneNavigator::current();
    if (!navigator) co_return;
    QVariantMap properties;
    // Without a link the property is left out, so the page keeps its own default instead of
    // getting an empty text.
    if (!link.isEmpty()) properties.insert(QStringLiteral("link"), link);
    auto pushing =
        navigator->push(QUrl(QStringLiteral("qrc:/qt/qml/Zuvo/Phone/AddDeviceScreen.qml")), properties);
    co_await std::move(pushing);
}
} // namespace

void PhoneRootModel::onLink(const std::optional<QString>& text) {
    // A missing link and text that is not a join payload both end here. What passes is copied into
    // the posted call, since text refers to a value of the caller that may be gone by then.
    if (!text || !ZuvoNode::isJoinPayload(*text)) return;
    // After the current event: the link the application was opened with arrives while the page stack
    // is still placing its first page.
    postToLoop([link = *text] { spawn(pushAddDevice(link), "join link"); });
}

void PhoneRootModel::addDevice() {
    spawn(pushAddDevice(QString()), "add device");
}

int PhoneRootModel::fadeMs() const {
    return int(uiTiming().rootFade.count());
}

void PhoneRootModel::follow() {
    const bool paired = m_controller && m_controller->paired();
    // The controller's changed signal is not limited to pairing; the comparison lets pairedChanged
    // through only when the pairing state flips.
    if (paired == m_paired) return;
    m_paired = paired;
    Q_EMIT pairedChanged();
}

// ---- Home ----

QString mimeIcon(const QString& mime) {
    // The comparisons are case-sensitive. image/png gives "image"; application/zip or an empty
    // type reaches the last line and gets the plain file icon.
    if (mime == QLatin1String("inode/directory")) return QStringLiteral("folder");
    if (mime.startsWith(QLatin1String("image/"))) return QStringLiteral("image");
    if (mime.startsWith(QLatin1String("video/"))) return QStringLiteral("movie");
    if (mime.startsWith(QLatin1String("audio/"))) return QStringLiteral("music_note");
    if (mime == QLatin1String("application/vnd.android.package-archive")) return QStringLiteral("android");
    if (mime == QLatin1String("application/pdf")) return QStringLiteral("picture_as_pdf");
    return QStringLiteral("insert_drive_file");
}

PhoneHomeModel::PhoneHomeModel(QObject* parent) : QObject(parent) {}

void PhoneHomeModel::setController(ZuvoController* controller) {
    if (m_controller == controller) return;
    // The old controller's signal is cut before the switch, so it can no longer announce changes
    // for the new one. A null controller is accepted and leaves the lists empty.
    disconnect(m_changes);
    m_controller = controller;
    if (controller) m_changes = connect(controller, &ZuvoController::changed, this, &PhoneHomeModel::changed);
    Q_EMIT changed();
}

// waitingToRetry shares its colour with connecting, although reconnectShownFor offers the button
// only for waitingToRetry. A status without a case here gets the warning colour.
QColor PhoneHomeModel::dotColorOf(ConnectionStatus status) {
    switch (status) {
    case ConnectionStatus::online:
        return palette::cyan;
    case ConnectionStatus::connecting:
    case ConnectionStatus::waitingToRetry:
        return palette::indigo;
    case ConnectionStatus::offline:
    case ConnectionStatus::noGroup:
        return palette::textDim;
    default:
        return palette::warning;
    }
}

bool PhoneHomeModel::reconnectShownFor(ConnectionStatus status) {
    switch (status) {
    case ConnectionStatus::online:
    case ConnectionStatus::connecting:
    case ConnectionStatus::noGroup:
        return false;
    default:
        return true;
    }
}

// timeUs is in microseconds and Qt wants milliseconds, so 1,500,999 becomes 1,500 and the rest is
// cut. now comes from the caller, so that the rows of one list are measured against the same
// moment.
QString PhoneHomeModel::rowLine(const ReceivedItem& item, const QDateTime& now) {
    return QStringLiteral("From ") + item.from + QStringLiteral(", ") + formatBytes(item.size) +
           QStringLiteral(", ") + formatWhen(QDateTime::fromMSecsSinceEpoch(item.timeUs / 1000), now);
}

QString PhoneHomeModel::status() const {
    return m_controller ? toString(m_controller->status()) : QString();
}

QString PhoneHomeModel::statusText() const {
    return m_controller ? m_controller->statusText() : QString();
}

QColor PhoneHomeModel::dotColor() const {
    // Without a controller the dot is that of offline, but showReconnect stays false, since there
    // is nothing to reconnect.
    return dotColorOf(m_controller ? m_controller->status() : ConnectionStatus::offline);
}

bool PhoneHomeModel::showReconnect() const {
    return m_controller && reconnectShownFor(m_controller->status());
}

QVariantList PhoneHomeModel::devices() const {
    QVariantList list;
    if (!m_controller) return list;
    for (const auto& entry : m_controller->devices())
        list << deviceEntryValue(entry);
    return list;
}

namespace {
// Wraps an entry with the key its card is known by. Transfers use the bare id while retries and
// failed sends add a prefix, so a transfer with id 7 is "7", "retry-7" or "failed-7" and the three
// lists keep their keys apart. The cancel, send and dismiss methods rebuild the same text to find
// the entry, so a prefix has to change in both places.
QVariantMap card(const QString& key, const QVariant& value) {
    return {{QStringLiteral("key"), key}, {QStringLiteral("value"), value}};
}
} // namespace

QVariantList PhoneHomeModel::transfers() const {
    QVariantList list;
    if (!m_controller) return list;
    for (const auto& transfer : m_controller->transfers())
        list << card(transfer->id(), transferValue(transfer));
    return list;
}

QVariantList PhoneHomeModel::retries() const {
    QVariantList list;
    if (!m_controller) return list;
    for (const auto& retry : m_controller->incomingRetries())
        list << card(QStringLiteral("retry-") + retry->transfer->id(), transferValue(retry->transfer));
    return list;
}

QVariantList PhoneHomeModel::failedSends() const {
    QVariantList list;
    if (!m_controller) return list;
    for (const auto& failed : m_controller->failedSends())
        list << card(QStringLiteral("failed-") + failed->transfer->id(), failedSendValue(failed));
    return list;
}

bool PhoneHomeModel::inProgress() const {
    return m_controller && (!m_controller->transfers().empty() || !m_controller->incomingRetries().empty() ||
                            !m_controller->failedSends().empty());
}

QVariantList PhoneHomeModel::rows() const {
    QVariantList list;
    if (!m_controller) return list;
    const auto now = QDateTime::currentDateTime();
    const auto& history = m_controller->history();
    for (std::size_t i = 0; i < history.size() && i < std::size_t(kRows); ++i) {
        const auto& item = history[i];
        list << QVariantMap{{QStringLiteral("id"), item.id},
                            {QStringLiteral("label"), receivedLabel(item)},
                            {QStringLiteral("line"), rowLine(item, now)},
                            {QStringLiteral("icon"), mimeIcon(item.mime)},
                            {QStringLiteral("path"), item.via ? transferPathWord(*item.via) : QString()}};
    }
    return list;
}

void PhoneHomeModel::reconnect() {
    if (m_controller) m_controller->reconnect();
}

void PhoneHomeModel::cancelTransfer(const QString& id) {
    if (!m_controller) return;
    for (const auto& transfer : m_controller->transfers())
        if (transfer->id() == id) spawn(transfer->cancel(), "cancel");
}

void PhoneHomeModel::cancelRetry(const QString& id) {
    if (!m_controller) return;
    for (const auto& retry : m_controller->incomingRetries())
        if (QStringLiteral("retry-") + retry->transfer->id() == id) m_controller->cancelIncomingRetry(retry);
}

namespace {
// Both parameters are taken by value: the frame then holds the failed entry even after it leaves
// the controller's list, and the QPointer shows whether the controller still exists.
QCoro::Task<void> sendAgainOf(QPointer<ZuvoController> controller, std::shared_ptr<FailedSend> failed) {
    if (!controller) co_return;
    auto sending = controller->sendAgain(std::move(failed));
    co_await std::move(sending);
}
} // namespace

void PhoneHomeModel::sendAgain(const QString& id) {
    if (!m_controller) return;
    for (const auto& failed : m_controller->failedSends())
        if (QStringLiteral("failed-") + failed->transfer->id() == id) {
            spawn(sendAgainOf(m_controller, failed), "send again");
            // Leaves the loop at once, because sending again may change the list being walked.
            return;
        }
}

void PhoneHomeModel::dismissFailed(const QString& id) {
    if (!m_controller) return;
    for (const auto& failed : m_controller->failedSends())
        if (QStringLiteral("failed-") + failed->transfer->id() == id) {
            m_controller->dismissFailed(failed);
            return;
        }
}

void PhoneHomeModel::openDevice(QQuickItem* context, const QString& id) {
    if (!m_controller) return;
    for (const auto& entry : m_controller->devices())
        if (entry.device.id == id) {
            spawn(showDeviceSheet(context, entry), "device sheet");
            return;
        }
}

namespace {
// Returns a copy, so the item stays valid while a sheet or an opening is under way, even if the
// history changes meanwhile. An id no longer in the history gives none, and the callers then do
// nothing.
std::optional<ReceivedItem> historyItem(const ZuvoController* controller, const QString& id) {
    if (!controller) return std::nullopt;
    for (const auto& item : controller->history())
        if (item.id == id) return item;
    return std::nullopt;
}

QCoro::Task<void> openRowOf(QPointer<ZuvoController> controller, ReceivedItem item) {
    if (!controller) co_return;
    auto opening = openReceived(*controller, std::move(item));
    co_await std::move(opening);
}
} // namespace

void PhoneHomeModel::openRow(const QString& id) {
    if (auto item = historyItem(m_controller, id)) spawn(openRowOf(m_controller, std::move(*item)), "open");
}

void PhoneHomeModel::showRowSheet(QQuickItem* context, const QString& id) {
    if (auto item = historyItem(m_controller, id))
        spawn(showReceivedSheet(context, std::move(*item)), "received sheet");
}

// Has to run before an engine loads QML that uses these types, which would otherwise fail to
// resolve their names.
void registerPhoneTypes() {
    const char* uri = "Zuvo";
    qmlRegisterType<PhoneMessenger>(uri, 1, 0, "PhoneMessenger");
    qmlRegisterType<PhoneNavigator>(uri, 1, 0, "PhoneNavigator");
    qmlRegisterType<PhoneRootModel>(uri, 1, 0, "PhoneRootModel");
    qmlRegisterType<PhoneHomeModel>(uri, 1, 0, "PhoneHomeModel");
    qmlRegisterType<AddDeviceModel>(uri, 1, 0, "AddDeviceModel");
    qmlRegisterType<ShowCodeModel>(uri, 1, 0, "ShowCodeModel");
    qmlRegisterType<ScanPicture>(uri, 1, 0, "ScanPicture");
    qmlRegisterType<PhoneSettingsModel>(uri, 1, 0, "PhoneSettingsModel");
    qmlRegisterType<PhoneLinksEntryModel>(uri, 1, 0, "PhoneLinksEntryModel");
    qmlRegisterType<PhoneInstallOnTvState>(uri, 1, 0, "PhoneInstallOnTvState");
    qmlRegisterUncreatableType<PickSheetModel>(uri, 1, 0, "PickSheetModel",
                                               QStringLiteral("made by the link's start"));
    qmlRegisterSingletonType<PhoneScreens>(
        uri, 1, 0, "PhoneScreens", [](QQmlEngine*, QJSEngine*) -> QObject* {
            auto* screens = &PhoneScreens::instance();
            // The object is a function-local static. An engine that owned it would delete it at
            // shutdown, though it was not made with new and another engine may still use it.
            QQmlEngine::setObjectOwnership(screens, QQmlEngine::CppOwnership);
            return screens;
        });
    // One process-wide object for every engine; no engine owns it.
    qmlRegisterSingletonType<PhoneSettings>(
        uri, 1, 0, "PhoneSettings", [](QQmlEngine*, QJSEngine*) -> QObject* {
            auto* settings = &PhoneSettings::instance();
            QQmlEngine::setObjectOwnership(settings, QQmlEngine::CppOwnership);
            return settings;
        });
}

} // namespace zuvo
