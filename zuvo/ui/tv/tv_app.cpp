#include "zuvo/ui/tv/tv_app.h"

namespace zuvo {

QString routeNameOf(const OpenPlan& plan) {
    struct Name {
        QString operator()(const OpenPhotos&) const { return QStringLiteral("photo"); }
        QString operator()(const OpenVideo&) const { return QStringLiteral("video"); }
        QString operator()(const OpenInstall&) const { return QStringLiteral("install"); }
        QString operator()(const OpenSaved&) const { return QStringLiteral("saved"); }
    };
    return std::visit(Name{}, plan);
}

TvAppState::TvAppState(TvTransferSource& source, TvNavigation& navigation, std::function<void()> keepAwake,
                       QObject* parent)
    : QObject(parent), m_source(source), m_navigation(navigation), m_keepAwake(std::move(keepAwake)) {
    m_keepAwake();
    m_wasActive = source.hasActiveTransfers();
    m_changes = source.listenChanges([this] { onController(); });
    m_received = source.received().listen([this](const ReceivedItem& item) { onReceived(item); });
    m_offers = std::make_unique<OfferQueue>(source, [this](std::shared_ptr<IncomingOffer> offer) {
        return m_navigation.showOffer(std::move(offer));
    });
}

TvAppState::~TvAppState() {
    m_changes.cancel();
    m_received.cancel();
    m_offers->dispose();
}

void TvAppState::onController() {
    const bool active = m_source.hasActiveTransfers();
    // Transfers keep a TV busy without input: when they end, the screen is asked to stay on again.
    if (m_wasActive && !active) m_keepAwake();
    m_wasActive = active;
}

void TvAppState::onReceived(const ReceivedItem& item) {
    const QString id = item.transferId();
    // Only a transfer's first item opens anything.
    if (!m_opened.insert(id).second) return;
    // Nothing opens over an offer, then or later.
    if (m_offers->current()) return;
    const auto history = m_source.history();
    std::vector<ReceivedItem> batch;
    for (const auto& entry : history)
        if (entry.transferId() == id) batch.push_back(entry);
    if (batch.empty()) batch.push_back(item);
    const OpenPlan plan = planForBatch(batch, history);
    if (!m_navigation.built()) return;
    m_navigation.popToFirst();
    m_navigation.pushPlan(plan);
}

} // namespace zuvo
