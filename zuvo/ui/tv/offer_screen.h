#pragma once

// The TV's full-screen offer: who sends what, the first names, a bar and a countdown that run out
// with the offer, and Accept or Decline on the remote. The screen asks to leave the page stack
// exactly once: when it is answered here, or when the offer is settled in any other way (answered
// elsewhere, timed out, withdrawn), and right after its first frame when it was settled already.

#include <QtQml/qqmlregistration.h>
#include <memory>
#include <vector>

#include "zuvo/app/controller.h"
#include "zuvo/ui/widgets/offer_dialog.h"

namespace zuvo {

// The kind of the offer's sender among the group's devices; a phone when it is not among them.
DeviceKind kindOf(const std::vector<DeviceEntry>& devices, const QString& peerId);

class TvOfferModel : public zuvo::OfferDialogModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made for each offer by the TV application")
    // The icon of the sender's kind: "smartphone", "tv" or "laptop".
    Q_PROPERTY(QString kindIcon READ kindIcon CONSTANT)
    Q_PROPERTY(bool closed READ closed NOTIFY closePage)
public:
    TvOfferModel(std::shared_ptr<IncomingOffer> offer, DeviceKind senderKind, OfferDialogTiming timing = {},
                 QObject* parent = nullptr);

    QString kindIcon() const;
    bool closed() const { return m_closed; }

    // Back on the remote declines the offer.
    Q_INVOKABLE void back() { answer(false); }
    // After the screen's first frame: closes it when the offer was settled before it showed.
    Q_INVOKABLE void firstFrame() { closeIfResolvedAtStart(); }

Q_SIGNALS:
    // The screen's page should leave the page stack; emitted once.
    void closePage();

private:
    DeviceKind m_kind;
    bool m_closed = false;
};

// `TvOfferModels` in QML: makes the state of an offer's page from the route's argument.
class TvOfferModels : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;
    // The state for `offer` (a std::shared_ptr<IncomingOffer> QVariant), owned by `owner`, with the
    // sender's kind looked up in the controller's devices; null for anything else.
    Q_INVOKABLE zuvo::TvOfferModel* make(const QVariant& offer, zuvo::ZuvoController* controller,
                                         QObject* owner) const;
};

} // namespace zuvo
