/*
 * Turns the controller's state into the rows and status of the home page and carries out the focus
 * moves its rules ask for. Each controller change runs `refresh`, which builds the new rows, shows
 * their ids to `m_focus` and only then replaces the models. The focus rules call back through
 * `focusedTile`, `onTop`, `focusTile` and `afterFrame`, so moves they schedule land after the new
 * tiles had a frame to appear. A change of the window's focus item also wakes a newest item that
 * was waiting for the page to be on top.
 */
#include "zuvo/ui/tv/home_screen.h"

#include <algorithm>

#include <QQuickWindow>
#include <QTimer>

#include "zuvo/app/messages.h"
#include "zuvo/ui/tv/focus_keeper.h"
#include "zuvo/ui/tv/media.h"
#include "zuvo/ui/tv/pages.h"
#include "zuvo/ui/tv/photo_viewer.h"
#include "zuvo/ui/widgets/cards.h"
#include "zuvo/ui/widgets/palette.h"
#include "zuvo/ui/widgets/theme.h"

namespace zuvo {

namespace {

QString mediaKindWord(MediaKind kind) {
    switch (kind) {
    case MediaKind::photo:
        return QStringLiteral("photo");
    case MediaKind::video:
        return QStringLiteral("video");
    case MediaKind::apk:
        return QStringLiteral("apk");
    case MediaKind::folder:
        return QStringLiteral("folder");
    case MediaKind::other:
        break;
    }
    return QStringLiteral("other");
}

// For a device "Desk" of kind "phone" in state "Ready", the caption is "Phone, Ready" and the
// label "Desk, phone, Ready".
QVariantMap deviceRow(const DeviceEntry& entry) {
    const QString kind = kindWord(entry.device.kind);
    const QString state = deviceStateLabel(entry.state);
    return {
        {QStringLiteral("id"), entry.device.id},
        {QStringLiteral("name"), entry.device.name},
        {QStringLiteral("icon"), deviceKindIcon(entry.device.kind)},
        // The state dot reads the state's word ("ready"), not the label shown beside it ("Ready").
        {QStringLiteral("state"), deviceStateWord(entry.state)},
        {QStringLiteral("offline"), entry.state == DeviceState::offline},
        {QStringLiteral("caption"), kind.left(1).toUpper() + kind.mid(1) + QStringLiteral(", ") + state},
        {QStringLiteral("label"), QStringList({entry.device.name, kind, state}).join(QStringLiteral(", "))}};
}

QVariantMap recentRowOf(const ReceivedItem& item) {
    const MediaKind kind = ReceivedItemTv::kind(item);
    // Only photos have a picture; every other kind shows its placeholder.
    const QString image = kind == MediaKind::photo ? thumbImageFor(item).toString() : QString();
    return {{QStringLiteral("id"), item.id},
            {QStringLiteral("label"), receivedLabel(item)},
            {QStringLiteral("kind"), mediaKindWord(kind)},
            {QStringLiteral("image"), image}};
}

} // namespace

// Connecting and online get fixed words; the other states pass the controller's own text through.
// The return after the switch covers a value that matches no enumerator.
HomeStatus homeStatus(ConnectionStatus status, const QString& statusText) {
    switch (status) {
    case ConnectionStatus::offline:
        return {palette::textDim, true, statusText};
    case ConnectionStatus::noGroup:
        return {palette::textDim, false, statusText};
    case ConnectionStatus::connecting:
        return {palette::indigo, false, QStringLiteral("Connecting")};
    case ConnectionStatus::online:
        return {palette::cyan, false, QStringLiteral("Ready to receive")};
    case ConnectionStatus::waitingToRetry:
        return {palette::indigo, false, statusText};
    case ConnectionStatus::replaced:
    case ConnectionStatus::unauthorized:
    case ConnectionStatus::enrollmentClosed:
    case ConnectionStatus::tooManyDevices:
        return {palette::warning, true, statusText};
    case ConnectionStatus::groupDeleted:
        return {palette::warning, false, statusText};
    }
    return {palette::textDim, false, statusText};
}

// --- TvHomeView

TvHomeView::TvHomeView(QQuickItem* parent)
    : QQuickItem(parent),
      m_devices({QStringLiteral("name"), QStringLiteral("icon"), QStringLiteral("state"),
                 QStringLiteral("offline"), QStringLiteral("caption"), QStringLiteral("label")}),
      m_recent({QStringLiteral("label"), QStringLiteral("kind"), QStringLiteral("image")}) {}

// QObject would drop these connections only in its own destructor, after `m_focus` and the row
// models are gone. A focus change while the item is torn down would then run the handler on
// destroyed members.
TvHomeView::~TvHomeView() {
    disconnect(m_changes);
    disconnect(m_focusWatch);
}

void TvHomeView::setController(ZuvoController* controller) {
    if (m_controller == controller) return;
    // The old controller is let go first, or its changes would go on refreshing this page. With a
    // null controller `refresh` returns early, so the last rows stay as they were.
    disconnect(m_changes);
    m_controller = controller;
    if (controller) m_changes = connect(controller, &ZuvoController::changed, this, &TvHomeView::refresh);
    Q_EMIT controllerChanged();
    refresh();
}

void TvHomeView::setRecentRow(QQuickItem* row) {
    if (m_recentRow == row) return;
    m_recentRow = row;
    Q_EMIT recentRowChanged();
}

// The cut comes after the ordering, so the items at the end of that order drop out. The focus
// rules see only the shortened list: an item pushed past the limit by a new arrival counts as
// removed.
std::vector<ReceivedItem> TvHomeView::recentOf(const std::vector<ReceivedItem>& history) {
    auto recent = recentOrder(history);
    if (recent.size() > std::size_t(kHomeRecentLimit)) recent.resize(std::size_t(kHomeRecentLimit));
    return recent;
}

void TvHomeView::refresh() {
    // Returning before `m_started` is set matters: the first row built with a node is the one that
    // goes to `start`, so items already in the history are not taken for new arrivals.
    if (!m_controller || !m_controller->hasNode()) return;
    m_name = m_controller->self().name;
    m_status = homeStatus(m_controller->status(), m_controller->statusText());

    QList<QVariantMap> devices;
    for (const auto& entry : m_controller->devices())
        devices << deviceRow(entry);
    m_items = recentOf(m_controller->history());
    QList<QVariantMap> recent;
    QStringList ids;
    for (const auto& item : m_items) {
        recent << recentRowOf(item);
        ids << item.id;
    }

    // The rules look at the focus while the old tiles are still there.
    if (!m_started) {
        m_started = true;
        m_focus.start(ids);
    } else {
        // Any focus move decided here is put off through `afterFrame`, so it runs once the models
        // below hold the new ids and `focusTile` can find them.
        m_focus.update(ids);
    }
    m_devices.setRows(devices);
    m_recent.setRows(recent);
    Q_EMIT changed();
}

// Searches only the items of the current row; an id that has left it gives an invalid value.
QVariant TvHomeView::item(const QString& id) const {
    for (const auto& item : m_items)
        if (item.id == id) return QVariant::fromValue(item);
    return {};
}

// Not const, because the focus rules may note the first tile as made while answering. With recent
// items the answer is a tile and its id; with none but one device it is "device", and with neither
// "settings".
QVariantMap TvHomeView::preferred() {
    const TvHomeTarget target = m_focus.preferred(m_devices.count() > 0);
    switch (target.kind) {
    case TvHomeTarget::Kind::tile:
        return {{QStringLiteral("kind"), QStringLiteral("tile")}, {QStringLiteral("id"), target.tile}};
    case TvHomeTarget::Kind::firstDevice:
        return {{QStringLiteral("kind"), QStringLiteral("device")}};
    case TvHomeTarget::Kind::settings:
        break;
    }
    return {{QStringLiteral("kind"), QStringLiteral("settings")}};
}

void TvHomeView::reconnect() {
    if (m_controller) m_controller->reconnect();
}

void TvHomeView::itemChange(ItemChange change, const ItemChangeData& value) {
    if (change == ItemSceneChange) {
        // The item may move to another window or to none; without this the old window's focus
        // would keep waking the rules.
        disconnect(m_focusWatch);
        m_window = value.window;
        // The focus entering the page is how it shows that it is on top again (a page above it was
        // closed); a newest item that waited for that takes the focus then.
        if (m_window)
            m_focusWatch = connect(m_window, &QQuickWindow::activeFocusItemChanged, this,
                                   [this] { m_focus.maybeFocusNewest(); });
    }
    QQuickItem::itemChange(change, value);
}

std::optional<QString> TvHomeView::focusedTile() const {
    if (!m_window || !m_recentRow) return std::nullopt;
    // Climbs from the focused item because the focus may sit on a control inside a tile, which has
    // no `tileId` of its own. The ancestor test rejects items with such an id outside the recent
    // row, and focus on the row itself counts as no tile.
    for (QQuickItem* at = m_window->activeFocusItem(); at && at != m_recentRow; at = at->parentItem()) {
        const QString id = at->property("tileId").toString();
        if (!id.isEmpty() && m_recentRow->isAncestorOf(at)) return id;
    }
    return std::nullopt;
}

bool TvHomeView::onTop() const {
    const auto* stack = TvPageStack::current();
    if (!stack) return true;
    const QQuickItem* page = stack->pageOf(this);
    // A view that lies on none of the stack's pages counts as on top; otherwise a new arrival
    // would wait for a page change that cannot concern it.
    return !page || stack->isTop(page);
}

bool TvHomeView::focusTile(const QString& id) {
    if (!m_recentRow) return false;
    const auto row = m_recent.ids().indexOf(id);
    if (row < 0) return false;
    // The row's current item is where its arrows move from: the focused tile becomes it.
    m_recentRow->setProperty("currentIndex", int(row));
    // Read back only after the index was set, since that is what makes the row switch its current
    // item. The id is compared because the row may have no tile there yet or one for another item,
    // and focusing that would send the remote to the wrong place.
    auto* tile = m_recentRow->property("currentItem").value<QQuickItem*>();
    if (!tile || tile->property("tileId").toString() != id) return false;
    tile->forceActiveFocus();
    return true;
}

void TvHomeView::afterFrame(std::function<void()> work) {
    if (!m_window) {
        // Without a window no frame will come, so the work runs on the next pass of the event
        // loop. Here and below `this` is the context, which drops the work if the view is
        // destroyed first.
        QTimer::singleShot(0, this, std::move(work));
        return;
    }
    connect(m_window, &QQuickWindow::frameSwapped, this, std::move(work), Qt::SingleShotConnection);
    // An idle scene draws no frames, so one is requested; otherwise the work could wait until
    // something else changes. The single-shot connection keeps it from running again on later
    // frames.
    m_window->update();
}

} // namespace zuvo
