/*
 * Decides whether the TV's root page shows pairing or home, and carries the home's actions to the
 * page stack. follow() runs on each controller change and settles m_showPairing, from which
 * face(), faceUrl() and faceBare() are worked out. After the first reading, follow() only moves
 * home to pairing, and done() is the step that moves to home. Opening and installing find the page
 * stack through m_page, so they do nothing until the page is set.
 */
#include "zuvo/ui/tv/root_model.h"

#include <QQuickWindow>

#include "zuvo/ui/tv/received_menu.h"

namespace zuvo {

TvRootModel::TvRootModel(QObject* parent) : QObject(parent) {}

void TvRootModel::setController(ZuvoController* controller) {
    // The first controller stays for as long as it lives: a null or a second one is ignored.
    if (m_controller || !controller) return;
    m_controller = controller;
    connect(controller, &ZuvoController::changed, this, &TvRootModel::follow);
    // The controller may already know its pairing, so it is read now and not only at its next
    // change.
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
    // An empty value means no reading yet. The first one picks the face directly: paired false
    // stores true, which is pairing, and nothing needs popping.
    if (!m_showPairing) {
        m_showPairing = !paired;
        Q_EMIT changed();
        return;
    }
    // Past this line the TV is unpaired and home was showing. Further changes while unpaired stop
    // here, so the pages are popped once per loss.
    if (paired || *m_showPairing) return;
    // The group was lost while the home showed: pairing again, with nothing left above the root.
    m_showPairing = true;
    Q_EMIT changed();
    // The posted pop is not tied to this object's lifetime, so it has to check that the model
    // still exists.
    QPointer<TvRootModel> self(this);
    auto popAbove = [self] {
        if (self && self->m_page)
            if (auto* pages = self->pages()) pages->popToFirst();
    };
    QQuickWindow* window = m_page ? m_page->window() : nullptr;
    // Without a window no frame will be swapped, so the pop waits for the event loop instead.
    if (!window) {
        postToLoop(popAbove);
        return;
    }
    // After the frame that shows the pairing screen.
    connect(window, &QQuickWindow::frameSwapped, this, popAbove, Qt::SingleShotConnection);
    // Asks for a frame, since an idle window might not swap one and the pop would keep waiting.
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
    // An empty optional is not equal to false, so only a home that is already showing returns
    // here.
    if (m_showPairing == false) return;
    m_showPairing = false;
    Q_EMIT changed();
}

TvPages* TvRootModel::pages() const {
    return TvPages::of(m_page);
}

std::optional<ReceivedItem> TvRootModel::itemOf(const QVariant& item) const {
    // A whole item is taken as it is, without a controller. Anything else is read as an id, and an
    // empty or unknown id gives no item.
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
    // Wraps a member function as a menu callback. The picked item travels as a QVariant, the form
    // that open() and install() take.
    const auto through = [self](void (TvRootModel::*operation)(const QVariant&)) -> TvItemCallback {
        return [self, operation](const ReceivedItem& picked) {
            if (self) (self.data()->*operation)(QVariant::fromValue(picked));
        };
    };
    spawn(runTvReceivedMenu(page, *chosen, through(&TvRootModel::install), through(&TvRootModel::open)),
          "received menu");
}

} // namespace zuvo
