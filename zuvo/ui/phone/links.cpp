/*
 * Share links on the phone start here: one process-wide host routes notices, the links page and
 * the pick sheet to the phone's own messenger and page stack. Starting a link is one coroutine
 * that goes from the pick sheet to the source picker and then to the creation page. Pages can
 * close while it waits, so what it needs later is held in QPointers and tested again after the
 * picks.
 */
#include "zuvo/ui/phone/links.h"

#include <QQmlEngine>

#include "zuvo/app/links.h"
#include "zuvo/app/log.h"
#include "zuvo/ui/links/link_create.h"
#include "zuvo/ui/phone/messenger.h"
#include "zuvo/ui/phone/navigator.h"

namespace zuvo {

LinkHost* phoneLinkHost() {
    static LinkHost* host = [] {
        auto* made = new LinkHost;
        QQmlEngine::setObjectOwnership(made, QQmlEngine::CppOwnership);
        made->setCanShare(true);
        made->setSelfKind(QStringLiteral("phone"));
        made->setNotice([](const QString& text, bool error) { showNotice(text, error); });
        made->setOpenLinks([] { openPhoneLinks(); });
        made->setPickLink([] {
            auto* navigator = PhoneNavigator::current();
            if (navigator) spawn(startPhoneLink(navigator->currentItem()), "share a link");
        });
        return made;
    }();
    return host;
}

void openPhoneLinks() {
    if (auto* navigator = PhoneNavigator::current()) navigator->open(phoneQml("LinksListScreen.qml"), true);
}

QCoro::Task<void> startPhoneLink(QQuickItem* context) {
    QPointer<QQuickItem> asking(context);
    QPointer<ZuvoController> controller = context ? phoneController(context) : nullptr;
    if (!controller) co_return;

    QPointer<PickSheetModel> model = new PickSheetModel;
    auto showing = showModal(sheetParent(context), "PickSheet", model);
    co_await std::move(showing);
    const std::optional<LinkPick> pick = model ? model->pick() : std::nullopt;
    if (!pick || !asking) co_return;

    auto picking = pickSourceFiles(
        *pick,
        PickSentences{QStringLiteral("A link can hold up to 500 files. Choose a smaller folder."), true});
    const auto sources = co_await std::move(picking);
    auto* navigator = PhoneNavigator::current();
    if (!sources || !asking || !controller || !navigator) co_return;

    // The page owns the flow; a page that could not be made leaves it to be deleted here.
    QPointer<LinkCreateFlow> flow =
        new LinkCreateFlow(linkFilesOf(*sources), LinksController::of(*controller), phoneLinkHost());
    QQmlEngine::setObjectOwnership(flow, QQmlEngine::CppOwnership);
    auto pushing = navigator->push(phoneQml("LinkCreateScreen.qml"),
                                   {{QStringLiteral("flow"), QVariant::fromValue(flow.data())}});
    // push runs up to its first wait as soon as it is called, so the new page is already on top
    // here. The property test tells it apart from the page that stays on top when the push failed;
    // the flow is then deleted because nobody would own it.
    QQuickItem* page = navigator->currentItem();
    if (page && page->property("flow").value<QObject*>() == flow)
        flow->setParent(page);
    else
        delete flow;
    co_await std::move(pushing);
}

void PickSheetModel::choose(const QString& pick) {
    // The first choice that resolves wins; a name that does not resolve leaves the sheet open for
    // another.
    if (m_pick) return;
    m_pick = pickNamed(pick);
    if (m_pick) Q_EMIT closeRequested();
}

QString phoneLinksSubtitle(int running, int stopped) {
    // Running uploads hide stopped ones: 2 running and 3 stopped gives "2 links are uploading".
    if (running == 1) return QStringLiteral("1 link is uploading");
    if (running > 1) return QString::number(running) + QStringLiteral(" links are uploading");
    if (stopped == 1) return QStringLiteral("1 upload stopped");
    if (stopped > 1) return QString::number(stopped) + QStringLiteral(" uploads stopped");
    return {};
}

} // namespace zuvo
