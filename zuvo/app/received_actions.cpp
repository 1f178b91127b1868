/*
 * Takes a received item from the list of actions it offers to the outcome the user sees.
 * receivedActionsFor() picks the actions, ReceivedActionList turns them into rows and takes one
 * choice back by name, and ReceivedActions::run() carries an action out. Apart from deletion and
 * removal from the list, an action first goes through present(), which offers to remove an entry
 * whose item is gone. Existence checks, sharing and deletion go through ReceivedFiles, prompts and
 * notices through the host, and list changes and sends through the controller, which can disappear
 * during a wait.
 */
#include "zuvo/app/received_actions.h"

#include <array>
#include <functional>

#include <QVariantMap>

#include "zuvo/app/delivery.h"
#include "zuvo/app/log.h"
#include "zuvo/app/messages.h"

namespace zuvo {

namespace {

// Matched whole and case-sensitively against extensionOf(), so entries are in lower case.
constexpr std::array<const char*, 23> kTextExtensions = {
    "conf", "cfg",  "cnf", "ini",  "txt",        "text", "log", "md",   "markdown", "csv", "tsv", "json",
    "xml",  "yaml", "yml", "toml", "properties", "env",  "sh",  "ovpn", "srt",      "vtt", "nfo"};

const QString kOctetStream = QStringLiteral("application/octet-stream");

// The comparison is exact, so callers pass the type trimmed and in lower case. An empty type
// counts as generic.
bool isGenericType(const QString& type) {
    return type.isEmpty() || type == kOctetStream || type == QLatin1String("binary/octet-stream");
}

bool isTextLike(const QString& name) {
    const QString extension = extensionOf(name);
    return std::any_of(kTextExtensions.begin(), kTextExtensions.end(),
                       [&](const char* e) { return extension == QLatin1String(e); });
}

// A list of one text (a braced list inside a coroutine trips g++ 12).
QStringList one(const QString& text) {
    return QStringList{text};
}

// The item's file as the platform described it, under the item's own name.
std::vector<SourceFile> describedSource(const SourceFile& found, const ReceivedItem& item,
                                        std::shared_ptr<ZuvoNative> native) {
    // A generic type from the platform says less than the type the item arrived with.
    const bool keepOwn =
        isGenericType(found.mime.trimmed().toLower()) && !isGenericType(item.mime.trimmed().toLower());
    // An item that arrived as "text/csv" keeps that type when the platform reports only
    // "application/octet-stream". If both are generic, or the platform's type is specific, the
    // platform's type is used.
    return {SourceFile{found.path, item.name, found.size, keepOwn ? item.mime : found.mime, std::nullopt,
                       std::move(native)}};
}

} // namespace

// These strings are what choose() compares with, so they must stay distinct. The one for
// deleteItem is "delete", not the enumerator's name.
QString receivedActionName(ReceivedAction action) {
    switch (action) {
    case ReceivedAction::open:
        return QStringLiteral("open");
    case ReceivedAction::openWith:
        return QStringLiteral("openWith");
    case ReceivedAction::share:
        return QStringLiteral("share");
    case ReceivedAction::sendTo:
        return QStringLiteral("sendTo");
    case ReceivedAction::installAgain:
        return QStringLiteral("installAgain");
    case ReceivedAction::deleteItem:
        return QStringLiteral("delete");
    case ReceivedAction::removeFromList:
        break;
    }
    return QStringLiteral("removeFromList");
}

ReceivedActionLook receivedActionLook(ReceivedAction action) {
    switch (action) {
    case ReceivedAction::open:
        return {QStringLiteral("Open"), QStringLiteral("open_in_new")};
    case ReceivedAction::openWith:
        return {QStringLiteral("Open with…"), QStringLiteral("apps")};
    case ReceivedAction::share:
        return {QStringLiteral("Share…"), QStringLiteral("share")};
    case ReceivedAction::sendTo:
        return {QStringLiteral("Send to…"), QStringLiteral("send")};
    case ReceivedAction::installAgain:
        return {QStringLiteral("Install again"), QStringLiteral("android")};
    case ReceivedAction::deleteItem:
        return {QStringLiteral("Delete"), QStringLiteral("delete_outline")};
    case ReceivedAction::removeFromList:
        break;
    }
    return {QStringLiteral("Remove from list"), QStringLiteral("playlist_remove")};
}

ReceivedActionList::ReceivedActionList(ReceivedItem item, std::vector<ReceivedAction> actions,
                                       QString keyPrefix, QObject* parent)
    : QObject(parent), m_item(std::move(item)), m_actions(std::move(actions)),
      m_keyPrefix(std::move(keyPrefix)) {}

QVariantList ReceivedActionList::rows() const {
    QVariantList rows;
    for (const auto action : m_actions) {
        const auto look = receivedActionLook(action);
        const QString name = receivedActionName(action);
        // With the prefix "menu." the row for open has the key "menu.open", while its name stays
        // "open". choose() expects the name, not the key.
        rows << QVariantMap{{QStringLiteral("key"), m_keyPrefix + name},
                            {QStringLiteral("name"), name},
                            {QStringLiteral("label"), look.label},
                            {QStringLiteral("icon"), look.icon},
                            {QStringLiteral("danger"), action == ReceivedAction::deleteItem}};
    }
    return rows;
}

// Only a name among this list's own actions is accepted. Any other leaves m_chosen empty and the
// list open, so a later valid choice still works.
void ReceivedActionList::choose(const QString& name) {
    if (m_chosen) return;
    for (const auto action : m_actions)
        if (receivedActionName(action) == name) {
            // Set before the signal, so a directly connected slot can already read chosen().
            m_chosen = action;
            Q_EMIT closeRequested();
            return;
        }
}

// The order of the pushes is the order on screen. An apk on a phone gets all seven actions; a
// plain file on another kind of device gets five, without share and installAgain. A folder has a
// fixed list of four, since the actions that need a single file do not apply to it.
std::vector<ReceivedAction> receivedActionsFor(const ReceivedItem& item, DeviceKind kind) {
    using A = ReceivedAction;
    if (item.isFolder()) return {A::open, A::sendTo, A::deleteItem, A::removeFromList};
    std::vector<A> actions = {A::open, A::openWith};
    if (kind == DeviceKind::phone) actions.push_back(A::share);
    actions.push_back(A::sendTo);
    if (isApkItem(item)) actions.push_back(A::installAgain);
    actions.push_back(A::deleteItem);
    actions.push_back(A::removeFromList);
    return actions;
}

// Either sign is enough: a package that arrived with a generic type is still recognised by its
// "apk" extension.
bool isApkItem(const ReceivedItem& item) {
    if (item.isFolder()) return false;
    return item.mime.trimmed().toLower() == QLatin1String("application/vnd.android.package-archive") ||
           extensionOf(item.name) == QLatin1String("apk");
}

// The arrived type stays primary unless it is generic; then the name decides. For "site.conf" with
// an empty type, if mimeForName() knows nothing better than octet-stream, the text extension makes
// the primary "text/plain" and octet-stream becomes the only extra.
OpenWithTypes openWithTypes(const ReceivedItem& item) {
    const QString type = item.mime.trimmed().toLower();
    const bool generic = isGenericType(type);
    const QString byName = mimeForName(item.name);
    const bool textLike = isTextLike(item.name);
    QString primary = type;
    if (generic)
        primary = byName != kOctetStream ? byName : textLike ? QStringLiteral("text/plain") : kOctetStream;

    QStringList extra;
    const bool texty = textLike || primary.startsWith(QLatin1String("text/")) ||
                       primary == QLatin1String("application/json") ||
                       primary == QLatin1String("application/xml");
    // Text in a more specific type also gets the plain one: "application/json" stays primary and
    // "text/plain" becomes an extra.
    if (texty && primary != QLatin1String("text/plain")) extra << QStringLiteral("text/plain");
    // A primary type inferred from the name is a guess, so the generic type is kept beside it.
    if (generic && primary != kOctetStream && !extra.contains(kOctetStream)) extra << kOctetStream;
    return {extra, primary};
}

// ---- Through the native bridge ----

QCoro::Task<bool> NativeReceivedFiles::exists(ReceivedItem item) {
    // The local copy keeps the bridge alive across the wait even if this object is destroyed; the
    // other methods here do the same.
    const auto native = m_native;
    const auto present = co_await native->mediaExists(one(item.target));
    // An empty answer counts as not there.
    co_return !present.empty() && present.front();
}

// A folder yields its listed files, a file yields one described source. An empty listing, an
// absent file and a missing description all give nullopt, which sendTo() treats as a missing item.
QCoro::Task<std::optional<std::vector<SourceFile>>> NativeReceivedFiles::sources(ReceivedItem item) {
    const auto native = m_native;
    if (item.isFolder()) {
        auto listed = co_await native->listMediaFolder(item.target);
        if (listed.empty()) co_return std::nullopt;
        co_return listed;
    }
    auto checking = exists(item);
    if (!co_await std::move(checking)) co_return std::nullopt;
    const auto described = co_await native->describe(one(item.target));
    if (described.empty() || !described.front()) co_return std::nullopt;
    co_return describedSource(*described.front(), item, native);
}

QCoro::Task<bool> NativeReceivedFiles::share(ReceivedItem item) {
    const auto native = m_native;
    co_return co_await native->shareFiles(one(item.target), one(openWithTypes(item).primary));
}

QCoro::Task<bool> NativeReceivedFiles::openWith(ReceivedItem item) {
    const auto native = m_native;
    co_return co_await native->openWith(QStringLiteral("Open ") + item.name + QStringLiteral(" with"));
}

QCoro::Task<ItemDeleteOutcome> NativeReceivedFiles::deleteItem(ReceivedItem item) {
    const auto native = m_native;
    const MediaDeleteResult result = co_await native->deleteMediaItems(one(item.target));
    if (result.deleted.contains(item.target)) co_return ItemDeleteOutcome::deleted;
    if (result.missing.contains(item.target)) co_return ItemDeleteOutcome::missing;
    // The system is asked only when the first attempt says a request is needed; an item in none of
    // the three lists is refused without a prompt.
    if (!result.needsRequest.contains(item.target)) co_return ItemDeleteOutcome::refused;
    const auto answer =
        co_await native->requestDeleteMediaItems(one(item.target), one(openWithTypes(item).primary));
    switch (answer) {
    case DeleteRequestResult::deleted:
        co_return ItemDeleteOutcome::deleted;
    case DeleteRequestResult::denied:
        co_return ItemDeleteOutcome::denied;
    default:
        co_return ItemDeleteOutcome::refused;
    }
}

QCoro::Task<InstallState> NativeReceivedFiles::install(ReceivedItem item) {
    const auto native = m_native;
    co_return co_await native->installApk(item.target);
}

// ---- Running an action ----

DeviceKind ReceivedActions::selfKind() const {
    // Falls back to phone once the controller is gone.
    return m_controller ? m_controller->selfKind() : DeviceKind::phone;
}

// The item is taken by value, so it lives in this coroutine's frame while the helpers, each
// awaited here, hold references to it. The host is only referenced and must outlive the whole run.
QCoro::Task<void> ReceivedActions::run(ReceivedAction action, ReceivedItem item, ReceivedMenuHost& host) {
    const auto files = m_files;
    switch (action) {
    case ReceivedAction::open: {
        auto checking = present(item, host);
        if (co_await std::move(checking)) co_await host.open(item);
        break;
    }
    case ReceivedAction::openWith: {
        auto opening = whenPresent(
            item, host, [files, item] { return files->openWith(item); },
            noAppOpensItemSentence(item.name, selfKind()));
        co_await std::move(opening);
        break;
    }
    case ReceivedAction::share: {
        auto sharing = whenPresent(
            item, host, [files, item] { return files->share(item); },
            QStringLiteral("Could not open the share sheet."));
        co_await std::move(sharing);
        break;
    }
    case ReceivedAction::sendTo: {
        auto sending = sendTo(item, host);
        co_await std::move(sending);
        break;
    }
    case ReceivedAction::installAgain: {
        auto checking = present(item, host);
        if (co_await std::move(checking)) co_await host.installAgain(item);
        break;
    }
    case ReceivedAction::deleteItem: {
        auto deleting = deleteItem(item, host);
        co_await std::move(deleting);
        break;
    }
    case ReceivedAction::removeFromList: {
        // Without a controller nothing is removed, so no notice claims it was.
        if (!m_controller) break;
        co_await m_controller->removeFromList(item);
        host.notice(removedFromListSentence(item));
        break;
    }
    }
}

QCoro::Task<void> ReceivedActions::whenPresent(const ReceivedItem& item, ReceivedMenuHost& host,
                                               std::function<QCoro::Task<bool>()> operation,
                                               QString failure) {
    auto checking = present(item, host);
    // A missing item ends here without the failure notice, because present() has already dealt
    // with it.
    if (!co_await std::move(checking)) co_return;
    auto running = answerOrFalse(std::move(operation), "a received-item operation");
    if (!co_await std::move(running)) host.notice(failure, true);
}

// False means the offer to remove the entry has already been made and answered, so callers just
// stop.
QCoro::Task<bool> ReceivedActions::present(const ReceivedItem& item, ReceivedMenuHost& host) {
    const auto files = m_files;
    bool there = true;
    try {
        auto checking = files->exists(item);
        there = co_await std::move(checking);
    } catch (const std::exception& e) {
        // A check that cannot answer lets the action go ahead; the action's own failure handling applies.
        qCDebug(lcApp) << "cannot tell whether" << item.target << "exists:" << e.what();
    }
    if (there) co_return true;
    auto offering = offerRemoveMissing(item, host);
    co_await std::move(offering);
    co_return false;
}

QCoro::Task<void> ReceivedActions::offerRemoveMissing(const ReceivedItem& item, ReceivedMenuHost& host) {
    const bool remove =
        co_await host.offerRemove(QStringLiteral("Remove it from the list?"), missingItemSentence(item));
    // The controller is tested after the prompt, since it can go away while the prompt is open.
    if (remove && m_controller) co_await m_controller->removeFromList(item);
}

QCoro::Task<void> ReceivedActions::sendTo(const ReceivedItem& item, ReceivedMenuHost& host) {
    const auto files = m_files;
    auto checking = present(item, host);
    if (!co_await std::move(checking)) co_return;
    const auto entry = co_await host.pickDevice(item);
    if (!entry) co_return;
    std::optional<std::vector<SourceFile>> sources;
    try {
        // Read only after a device is picked, so a cancelled picker costs no listing. The item can
        // vanish while the picker is open, hence the second handling of a missing item below.
        auto reading = files->sources(item);
        sources = co_await std::move(reading);
    } catch (const std::exception& e) {
        qCDebug(lcApp) << "cannot read the sources of" << item.target << ":" << e.what();
        host.notice(cannotReadItemSentence(item), true);
        co_return;
    }
    if (!sources || sources->empty()) {
        auto offering = offerRemoveMissing(item, host);
        co_await std::move(offering);
        co_return;
    }
    // Exactly 500 files pass; 501 are refused as a whole, not cut down to the limit.
    if (sources->size() > std::size_t(kSendLimit)) {
        host.notice(QStringLiteral("That folder has more than 500 files. zuvo sends up to 500 at a time."),
                    true);
        co_return;
    }
    // Tested before beforeSend(), so the host is not told of a send that cannot start.
    if (!m_controller) co_return;
    host.beforeSend();
    // Sending again later asks whether the item is still there.
    auto available = [files, item]() -> QCoro::Task<bool> { return files->exists(item); };
    // The callback holds its own copies of files and item, so it stays usable after this coroutine
    // has ended.
    m_controller->sendFiles(entry->device.id, outgoingFilesOf(*sources), available);
}

QCoro::Task<void> ReceivedActions::deleteItem(const ReceivedItem& item, ReceivedMenuHost& host) {
    const auto files = m_files;
    if (!co_await host.confirmDelete(item)) co_return;
    // Starting from refused means an exception during deletion leads to the same offer as a
    // platform refusal.
    ItemDeleteOutcome outcome = ItemDeleteOutcome::refused;
    try {
        auto deleting = files->deleteItem(item);
        outcome = co_await std::move(deleting);
    } catch (const std::exception& e) {
        qCDebug(lcApp) << "cannot delete" << item.target << ":" << e.what();
    }
    switch (outcome) {
    case ItemDeleteOutcome::deleted:
        if (m_controller) co_await m_controller->removeFromList(item);
        host.notice(deletedItemSentence(item));
        break;
    case ItemDeleteOutcome::missing:
        // The file was gone before the attempt, so the entry is dropped just as after a deletion;
        // only the sentence differs.
        if (m_controller) co_await m_controller->removeFromList(item);
        host.notice(deletedMissingSentence(item));
        break;
    // The user has just said no to the system's request, so the entry stays and nothing more is
    // shown.
    case ItemDeleteOutcome::denied:
        break;
    case ItemDeleteOutcome::refused: {
        const bool remove = co_await host.offerRemove(
            QStringLiteral("Android did not let zuvo delete it. You can remove it from the list instead."),
            couldNotDeleteTitle(item));
        // The file itself is still there; only its entry in the list goes, and only if the user
        // agrees.
        if (remove && m_controller) co_await m_controller->removeFromList(item);
        break;
    }
    }
}

} // namespace zuvo
