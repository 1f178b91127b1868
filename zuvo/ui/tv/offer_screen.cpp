/*
 * Builds the state of an offer's page and lets it ask to close only once. The factory unwraps the
 * offer and looks up the sender's kind a single time, so the icon stays as it was when the page
 * was made.
 */
#include "zuvo/ui/tv/offer_screen.h"

#include "zuvo/ui/tv/pages.h"
#include "zuvo/ui/widgets/theme.h"

namespace zuvo {

DeviceKind kindOf(const std::vector<DeviceEntry>& devices, const QString& peerId) {
    for (const auto& entry : devices)
        if (entry.device.id == peerId) return entry.device.kind;
    return DeviceKind::phone;
}

TvOfferModel::TvOfferModel(std::shared_ptr<IncomingOffer> offer, DeviceKind senderKind,
                           OfferDialogTiming timing, QObject* parent)
    : OfferDialogModel(std::move(offer), std::move(timing), parent), m_kind(senderKind) {
    // Answering here and the offer resolving both ask to close; the page goes once.
    connect(this, &OfferDialogModel::closeRequested, this, [this] {
        if (m_closed) return;
        // Set before the signal, whose listeners read `closed` and may cause another close
        // request.
        m_closed = true;
        Q_EMIT closePage();
    });
}

QString TvOfferModel::kindIcon() const {
    return deviceKindIcon(m_kind);
}

TvOfferModel* TvOfferModels::make(const QVariant& offer, ZuvoController* controller, QObject* owner) const {
    if (!offer.canConvert<std::shared_ptr<IncomingOffer>>()) return nullptr;
    auto shared = offer.value<std::shared_ptr<IncomingOffer>>();
    // The variant can hold the right type and still an empty pointer, which the peer lookup would
    // dereference.
    if (!shared) return nullptr;
    const DeviceKind kind = controller ? kindOf(controller->devices(), shared->peerId) : DeviceKind::phone;
    return new TvOfferModel(std::move(shared), kind, {}, owner);
}

} // namespace zuvo
