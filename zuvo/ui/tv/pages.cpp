#include "zuvo/ui/tv/pages.h"

#include <QJSValue>
#include <QKeyEvent>
#include <QPropertyAnimation>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>

#include "zuvo/app/log.h"
#include "zuvo/ui/tv/keys.h"
#include "zuvo/ui/widgets/ancestry.h"
#include "zuvo/ui/widgets/engine.h"
#include "zuvo/ui/widgets/timing.h"

namespace zuvo {

// ---- Route table

QString tvPageFile(const QString& name) {
    // Every full-screen TV page, and the root's two faces, by route name. A page plugs in here by
    // naming its QML file; while a name has none, its route shows the bare page.
    static const std::map<QString, QString> files = {
        // The root's faces.
        {QStringLiteral("home"), QStringLiteral("TvHomeScreen.qml")},
        {QStringLiteral("pairing"), QStringLiteral("TvPairingScreen.qml")},
        // Pages pushed over the root.
        {QStringLiteral("offer"), QStringLiteral("TvOfferScreen.qml")},
        {QStringLiteral("photo"), QStringLiteral("TvPhotoViewer.qml")},
        {QStringLiteral("video"), QStringLiteral("TvVideoScreen.qml")},
        {QStringLiteral("install"), QStringLiteral("TvInstallScreen.qml")},
        {QStringLiteral("saved"), QStringLiteral("TvSavedScreen.qml")},
        {QStringLiteral("settings"), QStringLiteral("TvSettingsScreen.qml")},
        {QStringLiteral("pair"), QStringLiteral("TvPairAnotherScreen.qml")},
        {QStringLiteral("rename"), QStringLiteral("TvRenameScreen.qml")},
        {QStringLiteral("transfers"), QStringLiteral("TvTransferSettingsScreen.qml")},
    };
    const auto it = files.find(name);
    return it == files.end() ? QString() : it->second;
}

namespace {
const QString kBarePage = QStringLiteral("TvBarePage.qml");
const char* const kRootName = "root";

// Takes a page that left the stack out of the scene; it is deleted once the event that removed it
// has ended, as that event may come from the page itself.
void discard(const QPointer<QQuickItem>& page) {
    if (!page) return;
    page->setVisible(false);
    page->setParentItem(nullptr);
    page->deleteLater();
}
} // namespace

QUrl tvPageUrl(const QString& name) {
    const QString file = tvPageFile(name);
    return moduleFile(QStringLiteral("Zuvo.Tv"), file.isEmpty() ? kBarePage : file);
}

QString routeNameOf(const OpenPlan& plan) {
    struct Name {
        QString operator()(const OpenPhotos&) const { return QStringLiteral("photo"); }
        QString operator()(const OpenVideo&) const { return QStringLiteral("video"); }
        QString operator()(const OpenInstall&) const { return QStringLiteral("install"); }
        QString operator()(const OpenSaved&) const { return QStringLiteral("saved"); }
    };
    return std::visit(Name{}, plan);
}

QVariantMap tvRouteArguments(const OpenPlan& plan) {
    struct Arguments {
        QVariantMap operator()(const OpenPhotos& p) const {
            return {{QStringLiteral("photos"), QVariant::fromValue(p.photos)},
                    {QStringLiteral("index"), p.index}};
        }
        QVariantMap operator()(const OpenVideo& p) const {
            return {{QStringLiteral("item"), QVariant::fromValue(p.item)}};
        }
        QVariantMap operator()(const OpenInstall& p) const {
            return {{QStringLiteral("item"), QVariant::fromValue(p.item)}};
        }
        QVariantMap operator()(const OpenSaved& p) const {
            return {{QStringLiteral("items"), QVariant::fromValue(p.items)}};
        }
    };
    return std::visit(Arguments{}, plan);
}

namespace {
// A value as C++ gave it, also when a QML property of type var holds it.
QVariant unwrapped(const QVariant& value) {
    if (value.metaType() == QMetaType::fromType<QJSValue>()) return value.value<QJSValue>().toVariant();
    return value;
}
} // namespace

std::optional<ReceivedItem> receivedItemOf(const QVariant& value) {
    const QVariant given = unwrapped(value);
    if (given.metaType() != QMetaType::fromType<ReceivedItem>()) return std::nullopt;
    return given.value<ReceivedItem>();
}

std::vector<ReceivedItem> receivedItemsOf(const QVariant& value) {
    const QVariant given = unwrapped(value);
    if (given.metaType() == QMetaType::fromType<std::vector<ReceivedItem>>())
        return given.value<std::vector<ReceivedItem>>();
    // QML hands a list back as a list of its elements.
    std::vector<ReceivedItem> items;
    if (!given.canConvert<QVariantList>()) return items;
    for (const QVariant& element : given.value<QVariantList>())
        if (auto item = receivedItemOf(element)) items.push_back(*item);
    return items;
}

// ---- TvPages

TvPages::TvPages(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemIsFocusScope);
    setActiveFocusOnTab(false);
}

TvPages::~TvPages() {
    disconnect(m_focusWatch);
    if (m_keysWindow) m_keysWindow->removeEventFilter(&m_keys);
    // Whoever waits for a page to leave is told: the pages go with the stack.
    for (auto& page : m_pages)
        page.gone.wake();
    m_framedWaker.wake();
}

void TvPages::setFirstPage(QQmlComponent* component) {
    if (m_firstPage == component) return;
    m_firstPage = component;
    Q_EMIT firstPageChanged();
}

QStringList TvPages::names() const {
    QStringList names;
    for (const auto& page : m_pages)
        names << page.name;
    return names;
}

void TvPages::componentComplete() {
    QQuickItem::componentComplete();
    if (!m_firstPage) return;
    if (auto* page = make(*m_firstPage, QString::fromLatin1(kRootName), {}))
        place(page, QString::fromLatin1(kRootName));
}

QQuickItem* TvPages::make(QQmlComponent& component, const QString& name, const QVariantMap& arguments) {
    if (component.isError()) {
        qCWarning(lcApp) << "TV page" << name << "cannot be made:" << component.errorString();
        return nullptr;
    }
    QQmlContext* context = component.creationContext() ? component.creationContext() : qmlContext(this);
    QObject* object = component.beginCreate(context);
    auto* page = qobject_cast<QQuickItem*>(object);
    if (!page) {
        delete object;
        qCWarning(lcApp) << "TV page" << name << "is not an item";
        return nullptr;
    }
    // The stack owns its pages; QML's collector never takes them.
    QQmlEngine::setObjectOwnership(page, QQmlEngine::CppOwnership);
    page->setParent(this);
    // In place before it completes, so the page finds its scopes and can take the focus at once.
    page->setParentItem(this);
    page->setSize(size());
    if (!arguments.isEmpty()) component.setInitialProperties(page, arguments);
    component.completeCreate();
    return page;
}

QQuickItem* TvPages::push(const QString& name, const QVariantMap& arguments) {
    if (!built()) return nullptr;
    const QUrl url = tvPageUrl(name);
    QQmlComponent component(qmlEngine(this), url, QQmlComponent::PreferSynchronous);
    QVariantMap given = arguments;
    // The bare page names its route.
    if (url.fileName() == kBarePage) given.insert(QStringLiteral("routeName"), name);
    return pushPage(&component, name, given);
}

QQuickItem* TvPages::pushPage(QQmlComponent* component, const QString& name, const QVariantMap& arguments) {
    if (!built() || !component) return nullptr;
    QQuickItem* page = make(*component, name, arguments);
    return page ? place(page, name) : nullptr;
}

QQuickItem* TvPages::place(QQuickItem* page, const QString& name) {
    Page entry;
    entry.page = page;
    entry.name = name;
    QQuickItem* below = top();
    if (below && window()) {
        QQuickItem* focused = window()->activeFocusItem();
        if (focused && (focused == below || below->isAncestorOf(focused))) entry.focusBelow = focused;
    }
    page->setProperty("tvRouteName", name);
    // Newer pages draw over every older one, also over a page still fading out.
    static int order = 0;
    page->setZ(++order);
    m_pages.push_back(entry);
    m_topFocus = nullptr;
    m_settleTries = 0;
    if (!page->hasActiveFocus()) page->setFocus(true);
    if (hasActiveFocus() && !page->hasActiveFocus()) page->forceActiveFocus();
    settleAfterFrame();
    if (below) {
        // Fades in over the page below, which is hidden once covered.
        QPointer<QQuickItem> covered(below);
        page->setOpacity(0);
        fade(page, 0, 1, uiTiming().tvPageIn, [this, covered] {
            if (covered && covered != top()) covered->setVisible(false);
        });
    }
    Q_EMIT pagesChanged();
    return page;
}

QCoro::Task<void> TvPages::pushUntilGone(QString name, QVariantMap arguments) {
    QQuickItem* page = push(name, arguments);
    if (!page) co_return;
    Waker gone = m_pages.back().gone;
    co_await gone;
}

void TvPages::pop() {
    if (depth() > 1) takeAt(m_pages.size() - 1);
}

void TvPages::popToFirst() {
    // The pages between go at once; only the top one fades out, over the first page.
    while (depth() > 2)
        takeAt(1);
    pop();
}

void TvPages::remove(QQuickItem* page) {
    for (std::size_t index = 1; index < m_pages.size(); ++index)
        if (m_pages[index].page == page) return takeAt(index);
}

void TvPages::takeAt(std::size_t index) {
    Page entry = m_pages[index];
    m_pages.erase(m_pages.begin() + std::ptrdiff_t(index));
    QPointer<QQuickItem> page = entry.page;
    const bool wasTop = index == m_pages.size();
    if (wasTop) {
        if (page) {
            // It keeps drawing while it fades, but takes no more keys.
            page->setEnabled(false);
            std::erase_if(m_leaving,
                          [](const QPointer<QQuickItem>& gone) { return !gone || !gone->parentItem(); });
            m_leaving.push_back(page);
            fade(page, page->opacity(), 0, uiTiming().tvPageOut, [page] { discard(page); });
        }
        showTop(entry.focusBelow);
    } else {
        // The page above it returns its focus to where this one's came from.
        auto& above = m_pages[index].focusBelow;
        if (!above || (page && (above == page || page->isAncestorOf(above)))) above = entry.focusBelow;
        discard(page);
    }
    entry.gone.wake();
    Q_EMIT pagesChanged();
}

void TvPages::showTop(const QPointer<QQuickItem>& focus) {
    QQuickItem* page = top();
    if (!page) return;
    m_topFocus = nullptr;
    m_settleTries = 0;
    page->setVisible(true);
    page->setFocus(true);
    if (focus && page->isAncestorOf(focus) && focus->isVisible() && focus->isEnabled())
        focus->forceActiveFocus();
    else if (hasActiveFocus() || !window() || !window()->activeFocusItem())
        page->forceActiveFocus();
    settleAfterFrame();
}

void TvPages::faceChanged(QQuickItem* page) {
    if (!page || page != top()) return;
    m_settleTries = 0;
    settleAfterFrame();
}

QQuickItem* TvPages::initialControl(QQuickItem* page) {
    // What the page names; it may not be made yet.
    if (page->metaObject()->indexOfMethod("initialFocus()") >= 0) {
        QVariant named;
        QMetaObject::invokeMethod(page, "initialFocus", Q_RETURN_ARG(QVariant, named));
        auto* item = qobject_cast<QQuickItem*>(named.value<QObject*>());
        return canTakeFocus(item) && page->isAncestorOf(item) ? item : nullptr;
    }
    // Else its first control in tab order.
    return firstControlIn(page);
}

void TvPages::focusTop() {
    QQuickItem* page = top();
    if (!page) return;
    if (canTakeFocus(m_topFocus) && page->isAncestorOf(m_topFocus)) {
        m_topFocus->forceActiveFocus();
        return;
    }
    page->forceActiveFocus();
    if (TvFocusKeeper::lost(window()))
        if (auto* control = initialControl(page)) control->forceActiveFocus();
}

void TvPages::focusMoved() {
    QQuickWindow* shown = window();
    QQuickItem* page = top();
    QQuickItem* focused = shown ? shown->activeFocusItem() : nullptr;
    // A focus outside the stack (a window-wide layer) is none of its business.
    if (!page || !focused || (focused != this && !isAncestorOf(focused))) return;
    if (focused == this) {
        settleAfterFrame();
        return;
    }
    if (focused == page || page->isAncestorOf(focused)) {
        if (TvFocusKeeper::lost(shown))
            settleAfterFrame();
        else
            m_topFocus = focused;
        return;
    }
    // On a page beneath the top one, or on one that is leaving: the top page takes it back. (A page
    // being made is on no list yet; it is placed on top next.)
    const bool leaving =
        std::any_of(m_leaving.begin(), m_leaving.end(),
                    [&](const QPointer<QQuickItem>& gone) { return gone && gone->isAncestorOf(focused); });
    if (pageOf(focused) || leaving) focusTop();
}

void TvPages::settleAfterFrame() {
    QQuickWindow* shown = window();
    if (m_settling || !shown) return;
    m_settling = true;
    if (!shown->isExposed()) {
        QTimer::singleShot(0, this, [this] { settle(); });
        return;
    }
    connect(
        shown, &QQuickWindow::frameSwapped, this, [this] { settle(); }, Qt::SingleShotConnection);
    shown->update();
}

void TvPages::settle() {
    m_settling = false;
    QQuickItem* page = top();
    if (!page || !window()) return;
    QQuickItem* focused = window()->activeFocusItem();
    if (focused && focused != this && !isAncestorOf(focused)) return;
    if (focused && focused != this && focused != page && !page->isAncestorOf(focused)) return focusTop();
    if (focused && !TvFocusKeeper::lost(window())) {
        m_settleTries = 0;
        return;
    }
    // Only a focus lost on the page's own frame (the page, or the face it shows): a focus scope deeper
    // inside (a dialog that is opening) gives its own controls the focus.
    if (focused && focused != this && focused != page && focused->parentItem() != page) return;
    if (auto* control = initialControl(page)) {
        m_settleTries = 0;
        control->forceActiveFocus();
        return;
    }
    // A control the page names may be made with the next frame (a list's first delegate).
    if (page->metaObject()->indexOfMethod("initialFocus()") >= 0 && ++m_settleTries <= 5) settleAfterFrame();
}

void TvPages::fade(QQuickItem* page, double from, double to, std::chrono::milliseconds duration,
                   std::function<void()> then) {
    if (duration.count() <= 0) {
        page->setOpacity(to);
        then();
        return;
    }
    auto* animation = new QPropertyAnimation(page, "opacity", page);
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->setDuration(int(duration.count()));
    connect(animation, &QPropertyAnimation::finished, this, std::move(then));
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

bool TvPages::isTop(QQuickItem* page) const {
    return page && page == top();
}

bool TvPages::isTop(const QQuickItem* page) const {
    return page && page == top();
}

QQuickItem* TvPages::pageOf(const QQuickItem* item) const {
    for (const QQuickItem* at = item; at; at = at->parentItem())
        if (at->parentItem() == this) {
            for (const auto& page : m_pages)
                if (page.page == at) return page.page;
            return nullptr;
        }
    return nullptr;
}

bool TvPages::back() {
    if (depth() <= 1) return false;
    QQuickItem* page = top();
    const QVariant canGoBack = page->property("canGoBack");
    if (canGoBack.isValid() && !canGoBack.toBool()) {
        if (page->metaObject()->indexOfMethod("backRefused()") >= 0)
            QMetaObject::invokeMethod(page, "backRefused");
        return true;
    }
    pop();
    return true;
}

void TvPages::keyPressEvent(QKeyEvent* event) {
    if (tvKeyOf(event->key()) == TvKey::back && !event->isAutoRepeat()) {
        event->setAccepted(back());
        return;
    }
    event->ignore();
}

void TvPages::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    for (auto& page : m_pages)
        if (page.page) page.page->setSize(newGeometry.size());
    for (auto& page : m_leaving)
        if (page) page->setSize(newGeometry.size());
}

void TvPages::itemChange(ItemChange change, const ItemChangeData& value) {
    if (change == ItemSceneChange) {
        if (m_keysWindow) m_keysWindow->removeEventFilter(&m_keys);
        m_keysWindow = value.window;
        if (m_keysWindow) m_keysWindow->installEventFilter(&m_keys);
        disconnect(m_focusWatch);
        if (value.window)
            m_focusWatch =
                connect(value.window, &QQuickWindow::activeFocusItemChanged, this, &TvPages::focusMoved);
        if (m_frameWatch) disconnect(m_frameWatch);
        if (value.window)
            m_frameWatch = connect(value.window, &QQuickWindow::frameSwapped, this, [this] {
                disconnect(m_frameWatch);
                m_framed = true;
                m_framedWaker.wake();
            });
    }
    QQuickItem::itemChange(change, value);
}

QCoro::Task<void> TvPages::firstFrame() {
    // A window that shows nothing draws no frame: nothing is waited for.
    if (m_framed || !window() || !window()->isExposed()) co_return;
    window()->update();
    Waker framed = m_framedWaker;
    co_await framed;
}

QCoro::Task<void> TvPages::showOffer(std::shared_ptr<IncomingOffer> offer) {
    QPointer<TvPages> self(this);
    auto framed = firstFrame();
    co_await std::move(framed);
    if (!self) co_return;
    auto shown =
        self->pushUntilGone(QStringLiteral("offer"), {{QStringLiteral("offer"), QVariant::fromValue(offer)}});
    co_await std::move(shown);
}

TvPages* TvPages::of(const QQuickItem* item) {
    for (QQuickItem* at = item ? item->parentItem() : nullptr; at; at = at->parentItem())
        if (auto* pages = qobject_cast<TvPages*>(at)) return pages;
    return nullptr;
}

TvPagesAttached* TvPages::qmlAttachedProperties(QObject* owner) {
    return new TvPagesAttached(owner);
}

TvPagesAttached::TvPagesAttached(QObject* owner)
    : QObject(owner),
      m_watch(new AncestorWatch(
          owner, [](QObject* object) { return qobject_cast<TvPages*>(object) != nullptr; }, this)) {
    connect(m_watch, &AncestorWatch::foundChanged, this, &TvPagesAttached::stackChanged);
}

TvPages* TvPagesAttached::stack() const {
    return qobject_cast<TvPages*>(m_watch->found());
}

} // namespace zuvo
