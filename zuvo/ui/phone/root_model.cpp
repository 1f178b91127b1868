#include "zuvo/ui/phone/root_model.h"

#include "zuvo/app/log.h"
#include "zuvo/app/native.h"
#include "zuvo/ui/phone/messenger.h"
#include "zuvo/ui/phone/navigator.h"
#include "zuvo/ui/phone/phone_settings.h"
#include "zuvo/ui/widgets/offer_dialog.h"
#include "zuvo/ui/widgets/timing.h"
#include "zuvo_core/src/events.h"

namespace zuvo {

PhoneRootModel::PhoneRootModel(QObject* parent) : QObject(parent) {}

PhoneRootModel::~PhoneRootModel() {
    if (m_queue) m_queue->dispose();
    m_queue.reset();
    for (auto& subscription : m_subscriptions)
        subscription.cancel();
}

void PhoneRootModel::setController(ZuvoController* controller) {
    if (m_controller || !controller) return;
    m_controller = controller;
    // Notices become snack bars.
    m_subscriptions.push_back(controller->notices().listen(
        [](const ZuvoNotice& notice) { showNotice(notice.text, notice.error); }));
    // Offers that need an answer, one dialog at a time over the page stack.
    m_queue = std::make_unique<OfferQueue>(
        *controller, [](std::shared_ptr<IncomingOffer> offer) -> QCoro::Task<void> {
            auto* navigator = PhoneNavigator::current();
            auto showing = showOfferDialog(navigator ? navigator->currentItem() : nullptr, std::move(offer));
            co_await std::move(showing);
        });
    // The phone's own settings; a failure leaves their defaults.
    spawn(PhoneSettings::load(*controller->environment().storage), "phone settings");
    m_changes = connect(controller, &ZuvoController::changed, this, &PhoneRootModel::follow);
    follow();
    // Join links the platform hands over while the application runs, then the one it was opened with.
    auto native = ZuvoNative::instance();
    QPointer<PhoneRootModel> self(this);
    m_subscriptions.push_back(native->links().listen([self](const QString& link) {
        if (self) self->onLink(link);
    }));
    spawn(
        [](QPointer<PhoneRootModel> root, std::shared_ptr<ZuvoNative> bridge) -> QCoro::Task<void> {
            std::optional<QString> link;
            try {
                auto taking = bridge->takeInitialLink();
                link = co_await std::move(taking);
            } catch (const std::exception& e) {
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
    if (!link.isEmpty()) properties.insert(QStringLiteral("link"), link);
    auto pushing = navigator->push(phoneQml("AddDeviceScreen.qml"), properties);
    co_await std::move(pushing);
}
} // namespace

void PhoneRootModel::onLink(const std::optional<QString>& text) {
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
    if (paired == m_paired) return;
    m_paired = paired;
    Q_EMIT pairedChanged();
}

} // namespace zuvo
