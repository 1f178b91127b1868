/*
 * Connects transfers to the TV's screen: it asks for the screen to stay on, queues incoming offers
 * and opens what was received. TvAppState listens to the source from its constructor on and acts
 * on the pages through the navigation it was given. Received items give way to a current offer.
 */
#include "zuvo/ui/tv/tv_app.h"

#include <QGuiApplication>

namespace zuvo {

// ---- Keep-awake

namespace {
// A local static is built on first use, so the hook can be set at any point of startup.
std::function<void()>& keepAwakeHook() {
    static std::function<void()> hook;
    return hook;
}
} // namespace

void setTvKeepAwake(std::function<void()> keepAwake) {
    keepAwakeHook() = std::move(keepAwake);
}

void tvKeepAwake() {
    // Calling an empty std::function throws, so without a hook this does nothing.
    if (keepAwakeHook()) keepAwakeHook()();
}

// ---- Navigation

void PagesNavigation::popToFirst() {
    if (m_pages) m_pages->popToFirst();
}

void PagesNavigation::pushPlan(const OpenPlan& plan) {
    if (m_pages) m_pages->pushPlan(plan);
}

QCoro::Task<void> PagesNavigation::showOffer(std::shared_ptr<IncomingOffer> offer) {
    QPointer<TvPages> pages = m_pages;
    if (!pages) co_return;
    auto shown = pages->showOffer(std::move(offer));
    co_await std::move(shown);
}

// ---- TvAppState

TvAppState::TvAppState(TvTransferSource& source, TvNavigation& navigation, std::function<void()> keepAwake,
                       QObject* parent)
    : QObject(parent), m_source(source), m_navigation(navigation), m_keepAwake(std::move(keepAwake)) {
    // Without a QGuiApplication there is no state to watch, and m_lifecycle stays unconnected.
    if (qGuiApp)
        m_lifecycle = connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                              [this](Qt::ApplicationState state) {
                                  if (state == Qt::ApplicationActive) resumed();
                              });
    // Called without a check, so the function passed in must not be empty.
    m_keepAwake();
    // Read before listening, so that transfers already running at startup count when they end.
    m_wasActive = source.hasActiveTransfers();
    m_changes = source.listenChanges([this] { onController(); });
    m_received = source.received().listen([this](const ReceivedItem& item) { onReceived(item); });
    m_offers = std::make_unique<OfferQueue>(source, [this](std::shared_ptr<IncomingOffer> offer) {
        return m_navigation.showOffer(std::move(offer));
    });
}

TvAppState::~TvAppState() {
    // Incoming events are cut off first, as their handlers use the members that are disposed after
    // them.
    disconnect(m_lifecycle);
    m_changes.cancel();
    m_received.cancel();
    m_offers->dispose();
    if (m_incoming) m_incoming->dispose();
    if (m_outgoing) m_outgoing->dispose();
    m_notices.close();
}

TvIncoming& TvAppState::incoming() {
    // Made on first request, which is why the destructor checks for null.
    if (!m_incoming) m_incoming = std::make_unique<TvIncoming>(m_source);
    return *m_incoming;
}

TvOutgoing& TvAppState::outgoing() {
    if (!m_outgoing) m_outgoing = std::make_unique<TvOutgoing>(m_source);
    return *m_outgoing;
}

void TvAppState::onController() {
    // Only the step from active to idle asks: active, active, idle asks once, and a further idle
    // does not.
    const bool active = m_source.hasActiveTransfers();
    // Transfers keep a TV busy without input: when they end, the screen is asked to stay on again.
    if (m_wasActive && !active) m_keepAwake();
    m_wasActive = active;
}

void TvAppState::onReceived(const ReceivedItem& item) {
    // The id is recorded before the offer check, so a transfer skipped because of an offer stays
    // skipped for its later items.
    const QString id = item.transferId();
    // Only a transfer's first item opens anything.
    if (!m_opened.insert(id).second) return;
    // Nothing opens over an offer, then or later.
    if (m_offers->current()) return;
    const auto history = m_source.history();
    std::vector<ReceivedItem> batch;
    for (const auto& entry : history)
        if (entry.transferId() == id) batch.push_back(entry);
    // The history may not hold the item yet; the plan then gets a batch of just this one.
    if (batch.empty()) batch.push_back(item);
    const OpenPlan plan = planForBatch(batch, history);
    if (!m_navigation.built()) return;
    // Back to the root first, so the plan's pages do not pile up on those of an earlier transfer.
    m_navigation.popToFirst();
    m_navigation.pushPlan(plan);
}

} // namespace zuvo
