#include "zuvo/ui/tv/tv_app.h"

#include <QGuiApplication>
#include <QQuickWindow>

#include "zuvo/app/widgets/ancestry.h"
#include "zuvo/ui/tv/received_menu.h"

namespace zuvo {

// ---- Keep-awake

namespace {
std::function<void()>& keepAwakeHook() {
    static std::function<void()> hook;
    return hook;
}
} // namespace

void setTvKeepAwake(std::function<void()> keepAwake) {
    keepAwakeHook() = std::move(keepAwake);
}

void tvKeepAwake() {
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
    if (qGuiApp)
        m_lifecycle = connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                              [this](Qt::ApplicationState state) {
                                  if (state == Qt::ApplicationActive) resumed();
                              });
    m_keepAwake();
    m_wasActive = source.hasActiveTransfers();
    m_changes = source.listenChanges([this] { onController(); });
    m_received = source.received().listen([this](const ReceivedItem& item) { onReceived(item); });
    m_offers = std::make_unique<OfferQueue>(source, [this](std::shared_ptr<IncomingOffer> offer) {
        return m_navigation.showOffer(std::move(offer));
    });
}

TvAppState::~TvAppState() {
    disconnect(m_lifecycle);
    m_changes.cancel();
    m_received.cancel();
    m_offers->dispose();
    if (m_incoming) m_incoming->dispose();
    if (m_outgoing) m_outgoing->dispose();
    m_notices.close();
}

TvIncoming& TvAppState::incoming() {
    if (!m_incoming) m_incoming = std::make_unique<TvIncoming>(m_source);
    return *m_incoming;
}

TvOutgoing& TvAppState::outgoing() {
    if (!m_outgoing) m_outgoing = std::make_unique<TvOutgoing>(m_source);
    return *m_outgoing;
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

// ---- TvAppModel

TvAppModel::TvAppModel(QObject* parent) : QObject(parent) {}

TvAppModel::~TvAppModel() {
    m_state.reset();
}

void TvAppModel::setController(ZuvoController* controller) {
    if (m_controller || !controller) return;
    m_controller = controller;
    start();
}

void TvAppModel::setPages(TvPages* pages) {
    if (m_pages == pages) return;
    m_pages = pages;
    m_navigation.setPages(pages);
    start();
}

void TvAppModel::componentComplete() {
    m_complete = true;
    start();
}

void TvAppModel::start() {
    if (m_state || !m_complete || !m_controller) return;
    m_source = std::make_unique<ControllerTransferSource>(*m_controller);
    m_state = std::make_unique<TvAppState>(*m_source, m_navigation, [] { tvKeepAwake(); });
    // The trackers exist from the start: the overlay shows them at once.
    m_state->incoming();
    m_state->outgoing();
    Q_EMIT started();
}

// ---- Scopes

void TvIncomingScope::setIncoming(TvIncoming* incoming) {
    if (m_incoming == incoming) return;
    m_incoming = incoming;
    Q_EMIT incomingChanged();
}

void TvIncomingScope::setCardsHeight(qreal height) {
    if (qFuzzyCompare(m_cardsHeight + 1, height + 1)) return;
    m_cardsHeight = height;
    Q_EMIT cardsHeightChanged();
}

TvIncoming* TvIncomingScope::maybeOf(const QQuickItem* item) {
    for (const QQuickItem* at = item; at; at = at->parentItem())
        if (const auto* scope = qobject_cast<const TvIncomingScope*>(at)) return scope->incoming();
    return nullptr;
}

TvIncomingScopeAttached* TvIncomingScope::qmlAttachedProperties(QObject* owner) {
    return new TvIncomingScopeAttached(owner);
}

TvIncomingScopeAttached::TvIncomingScopeAttached(QObject* owner)
    : QObject(owner),
      m_watch(new AncestorWatch(
          owner, [](QObject* o) { return qobject_cast<TvIncomingScope*>(o) != nullptr; }, this)) {
    connect(m_watch, &AncestorWatch::foundChanged, this, &TvIncomingScopeAttached::follow);
    follow();
}

void TvIncomingScopeAttached::follow() {
    if (m_scope) disconnect(m_scope, nullptr, this, nullptr);
    m_scope = qobject_cast<TvIncomingScope*>(m_watch->found());
    if (m_scope) {
        connect(m_scope, &TvIncomingScope::incomingChanged, this, &TvIncomingScopeAttached::incomingChanged);
        connect(m_scope, &TvIncomingScope::cardsHeightChanged, this,
                &TvIncomingScopeAttached::cardsHeightChanged);
    }
    Q_EMIT incomingChanged();
    Q_EMIT cardsHeightChanged();
}

qreal TvIncomingScopeAttached::cardsHeight() const {
    return m_scope ? m_scope->cardsHeight() : 0;
}

TvIncoming* TvIncomingScopeAttached::incoming() const {
    return m_scope ? m_scope->incoming() : nullptr;
}

void TvNoticesScope::setNotices(TvNotices* notices) {
    if (m_notices == notices) return;
    m_notices = notices;
    Q_EMIT noticesChanged();
}

std::function<void(const ZuvoNotice&)> TvNoticesScope::maybeOf(const QQuickItem* item) {
    for (const QQuickItem* at = item; at; at = at->parentItem())
        if (const auto* scope = qobject_cast<const TvNoticesScope*>(at)) {
            QPointer<TvNotices> notices = scope->notices();
            if (!notices) return {};
            return [notices](const ZuvoNotice& notice) {
                if (notices) notices->post(notice.text, notice.error);
            };
        }
    return {};
}

TvNoticesScopeAttached* TvNoticesScope::qmlAttachedProperties(QObject* owner) {
    return new TvNoticesScopeAttached(owner);
}

TvNoticesScopeAttached::TvNoticesScopeAttached(QObject* owner) : QObject(owner), m_owner(owner) {}

void TvNoticesScopeAttached::post(const QString& text, bool error) {
    for (QObject* at = m_owner; at; at = parentOf(at))
        if (auto* scope = qobject_cast<TvNoticesScope*>(at)) {
            if (auto* notices = scope->notices()) notices->post(text, error);
            return;
        }
}

// ---- TvRootModel

TvRootModel::TvRootModel(QObject* parent) : QObject(parent) {}

void TvRootModel::setController(ZuvoController* controller) {
    if (m_controller || !controller) return;
    m_controller = controller;
    connect(controller, &ZuvoController::changed, this, &TvRootModel::follow);
    follow();
}

void TvRootModel::setPage(QQuickItem* page) {
    if (m_page == page) return;
    m_page = page;
    Q_EMIT changed();
}

void TvRootModel::follow() {
    if (!m_controller) return;
    const bool paired = m_controller->paired();
    if (!m_showPairing) {
        m_showPairing = !paired;
        Q_EMIT changed();
        return;
    }
    if (paired || *m_showPairing) return;
    // The group was lost while the home showed: pairing again, with nothing left above the root.
    m_showPairing = true;
    Q_EMIT changed();
    QPointer<TvRootModel> self(this);
    auto popAbove = [self] {
        if (self && self->m_page)
            if (auto* pages = self->pages()) pages->popToFirst();
    };
    QQuickWindow* window = m_page ? m_page->window() : nullptr;
    if (!window) {
        postToLoop(popAbove);
        return;
    }
    // After the frame that shows the pairing screen.
    connect(window, &QQuickWindow::frameSwapped, this, popAbove, Qt::SingleShotConnection);
    window->update();
}

QString TvRootModel::face() const {
    if (!m_showPairing) return {};
    return *m_showPairing ? QStringLiteral("pairing") : QStringLiteral("home");
}

QUrl TvRootModel::faceUrl() const {
    return m_showPairing ? tvPageUrl(face()) : QUrl();
}

bool TvRootModel::faceBare() const {
    return m_showPairing && tvPageFile(face()).isEmpty();
}

void TvRootModel::done() {
    if (!m_page || !m_controller || !m_controller->paired()) return;
    if (m_showPairing == false) return;
    m_showPairing = false;
    Q_EMIT changed();
}

TvPages* TvRootModel::pages() const {
    return TvPages::of(m_page);
}

std::optional<ReceivedItem> TvRootModel::itemOf(const QVariant& item) const {
    if (auto given = receivedItemOf(item)) return given;
    if (!m_controller) return std::nullopt;
    const QString id = item.toString();
    if (id.isEmpty()) return std::nullopt;
    for (const auto& entry : m_controller->history())
        if (entry.id == id) return entry;
    return std::nullopt;
}

void TvRootModel::open(const QVariant& item) {
    auto* pages = this->pages();
    const auto chosen = itemOf(item);
    if (!pages || !chosen || !m_controller) return;
    pages->pushPlan(planForItem(*chosen, m_controller->history()));
}

void TvRootModel::install(const QVariant& item) {
    auto* pages = this->pages();
    const auto chosen = itemOf(item);
    if (!pages || !chosen) return;
    pages->push(QStringLiteral("install"), tvRouteArguments(OpenInstall{*chosen}));
}

void TvRootModel::openSettings() {
    if (auto* pages = this->pages()) pages->push(QStringLiteral("settings"));
}

void TvRootModel::hold(const QVariant& item, QQuickItem* context) {
    const auto chosen = itemOf(item);
    QQuickItem* page = context ? context : m_page.data();
    if (!chosen || !page) return;
    // The menu's open and install go through the root, while it is there.
    QPointer<TvRootModel> self(this);
    const auto through = [self](void (TvRootModel::*operation)(const QVariant&)) -> TvItemCallback {
        return [self, operation](const ReceivedItem& picked) {
            if (self) (self.data()->*operation)(QVariant::fromValue(picked));
        };
    };
    spawn(runTvReceivedMenu(page, *chosen, through(&TvRootModel::install), through(&TvRootModel::open)),
          "received menu");
}

} // namespace zuvo
