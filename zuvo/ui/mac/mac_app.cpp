#include "zuvo/ui/mac/mac_app.h"

#include <QCoreApplication>
#include <QQmlEngine>
#include <QQuickWindow>

#include "zuvo/app/log.h"
#include "zuvo/ui/mac/home.h"
#include "zuvo/ui/mac/install_tv_page.h"
#include "zuvo/ui/mac/links_pages.h"
#include "zuvo/ui/mac/pairing.h"
#include "zuvo/ui/mac/settings.h"
#include "zuvo/ui/widgets/offer_dialog.h"

namespace zuvo {

namespace {

// A notice before the first frame is tried again after at most this many frames.
constexpr int kNoticeFrames = 10;

} // namespace

MacAppTiming& macAppTiming() {
    static MacAppTiming timing;
    return timing;
}

MacAppPlatform& macAppPlatform() {
    static MacAppPlatform platform;
    return platform;
}

// ---- Root state ----

MacAppState::MacAppState(QQuickItem* parent) : QQuickItem(parent) {}

MacAppState::~MacAppState() {
    if (m_controller) disconnect(m_controller, nullptr, this, nullptr);
    if (m_offerQueue) m_offerQueue->dispose();
    if (m_ui) m_ui->dispose();
    // The shell state goes before the bridge it refers to.
    m_ui.reset();
}

void MacAppState::setController(ZuvoController* controller) {
    if (m_controller || !controller) return;
    m_controller = controller;
    if (isComponentComplete()) start();
}

void MacAppState::setStack(QQuickItem* stack) {
    if (m_stack == stack) return;
    m_stack = stack;
    Q_EMIT stackChanged();
}

void MacAppState::componentComplete() {
    QQuickItem::componentComplete();
    if (m_controller) start();
}

void MacAppState::start() {
    if (m_ui) return;
    // 1. The channel's application side, on the end the host left with the engine.
    MacChannelEndPtr channel;
    if (auto* engine = qmlEngine(this)) channel = macChannelOf(*engine);
    if (!channel) {
        auto [host, app] = MacChannelEnd::createPair();
        m_hostEnd = host;
        channel = app;
    }
    m_bridge = std::make_unique<MacBridge>(channel);
    // 2. The login item: a launch agent for a bundle, an autostart entry for a plain program.
    if (const auto& make = macAppPlatform().launchAgent)
        m_agent = make();
    else
        m_agent = std::make_unique<LaunchAgent>(
            LaunchAgent::forProgram(QCoreApplication::applicationFilePath(), processEnvironment()));
    // 3. The shell state.
    QPointer<MacAppState> self(this);
    m_ui = std::make_unique<MacUi>(
        *m_bridge, *m_controller, m_agent.get(),
        [self] {
            if (self) self->showHome();
        },
        [self](const QString& text, bool error) {
            if (self) self->showNotice(text, error);
        },
        macAppTiming().shell);
    QQmlEngine::setObjectOwnership(m_ui.get(), QQmlEngine::CppOwnership);
    m_linkHost = macLinkHost(*m_ui, *this);
    QQmlEngine::setObjectOwnership(m_linkHost.get(), QQmlEngine::CppOwnership);
    // 4. Leaving the group closes every pushed page.
    m_lastPaired = m_controller->hasNode() && m_controller->paired();
    connect(m_controller, &ZuvoController::changed, this, &MacAppState::onController);
    // 5. Offers are prompted for once the page stack has drawn its first frame (see onFirstFrame).
    auto watchFrames = [this] {
        if (!window() || m_framed) return;
        m_frameWatch = connect(window(), &QQuickWindow::frameSwapped, this, &MacAppState::onFirstFrame,
                               Qt::UniqueConnection);
        window()->update();
    };
    connect(this, &QQuickItem::windowChanged, this, watchFrames);
    watchFrames();
    Q_EMIT started();
    Q_EMIT pairedChanged();
}

void MacAppState::onFirstFrame() {
    if (m_framed || !m_stack) return;
    m_framed = true;
    disconnect(m_frameWatch);
    // Made only now: its first look at the open offers must find a page stack to show them over, or
    // an offer that is open at start-up would be shown into nothing and asked for again at once.
    QPointer<MacAppState> self(this);
    m_offerQueue = std::make_unique<OfferQueue>(
        *m_controller, [self](std::shared_ptr<IncomingOffer> offer) -> QCoro::Task<void> {
            if (!self || !self->m_stack) co_return;
            self->m_offerOpen = true;
            self->m_offerShows++;
            auto showing = showOfferDialog(self->m_stack, std::move(offer));
            co_await std::move(showing);
            if (self) self->m_offerOpen = false;
        });
}

void MacAppState::onController() {
    const bool paired = m_controller && m_controller->hasNode() && m_controller->paired();
    if (m_lastPaired && !paired) showHome();
    if (paired != m_lastPaired) {
        m_lastPaired = paired;
        Q_EMIT pairedChanged();
    }
}

int MacAppState::stackDepth() const {
    return m_stack ? m_stack->property("depth").toInt() : 0;
}

void MacAppState::showHome() {
    if (m_stack) Q_EMIT popToFirst();
}

void MacAppState::push(const QString& page, const QVariantMap& properties) {
    if (m_stack) Q_EMIT pushPage(page, properties);
}

void MacAppState::openLinks() {
    if (!m_stack) return;
    Q_EMIT popToFirst();
    Q_EMIT pushPage(QStringLiteral("MacLinksPage"), {});
}

QCoro::Task<void> MacAppState::pickLink() {
    if (!m_bridge || !m_stack) co_return;
    QPointer<MacAppState> self(this);
    QPointer<QObject> asking = m_stack->property("currentItem").value<QObject*>();
    QStringList paths;
    try {
        auto picking = m_bridge->pickFiles(QStringLiteral("Choose files for a link."));
        paths = co_await std::move(picking);
    } catch (const std::exception& e) {
        // A picker that failed is the same as one the user closed.
        qCInfo(lcApp).noquote() << "file picker failed:" << e.what();
        co_return;
    }
    if (!self || paths.isEmpty() || !asking || !self->m_stack) co_return;
    if (self->m_stack->property("currentItem").value<QObject*>() != asking) co_return;
    QVariantMap properties;
    properties.insert(QStringLiteral("paths"), paths);
    self->push(QStringLiteral("MacLinkCreatePage"), properties);
}

void MacAppState::pop() {
    if (stackDepth() > 1) Q_EMIT popTop();
}

void MacAppState::escape() {
    if (m_offerOpen) return;
    if (stackDepth() > 1) {
        Q_EMIT popTop();
        return;
    }
    if (m_bridge) spawn(m_bridge->hideWindow(), "hide window");
}

void MacAppState::showNotice(const QString& text, bool error, int wait) {
    if (m_framed) {
        qCInfo(lcApp).noquote() << "notice:" << text;
        m_noticeText = text;
        m_noticeError = error;
        m_noticeShown = true;
        Q_EMIT noticeChanged();
        QPointer<MacAppState> self(this);
        // Replacing the wait cancels the one of the notice shown before.
        m_noticeWait = macAppTiming().timers->start(macAppTiming().noticeDuration, [self] {
            if (!self) return;
            self->m_noticeShown = false;
            Q_EMIT self->noticeChanged();
        });
        return;
    }
    if (wait >= kNoticeFrames || !window()) {
        qCInfo(lcApp).noquote() << "notice dropped before the window was drawn:" << text;
        return;
    }
    QPointer<MacAppState> self(this);
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(window(), &QQuickWindow::frameSwapped, this, [self, once, text, error, wait] {
        QObject::disconnect(*once);
        // After the frame's own handlers, so the first frame counts as drawn.
        QMetaObject::invokeMethod(
            self.data(),
            [self, text, error, wait] {
                if (self) self->showNotice(text, error, wait + 1);
            },
            Qt::QueuedConnection);
    });
    window()->update();
}

} // namespace zuvo
