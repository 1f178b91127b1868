/*
 * Presents the links controller's shares and uploads as rows and turns actions on a row into
 * controller calls. LinksModel::watch subscribes to the controller and its uploads; their changes
 * lead to update, which rebuilds both row lists and then emits changed. Without a controller the
 * lists are empty and the getters give zero, false or an empty string. An action first looks its
 * row up by id, so it does nothing when the share or upload is no longer listed. Copying, deleting
 * and e-mailing run as coroutines that report through LinkHost if it still exists.
 */
#include "zuvo/ui/links/links_view.h"

#include "zuvo/app/controller.h"
#include "zuvo/app/format.h"
#include "zuvo/app/link_texts.h"
#include "zuvo/app/links.h"
#include "zuvo/app/messages.h"
#include "zuvo/ui/links/link_dialogs.h"
#include "zuvo_core/src/events.h"

namespace zuvo {

void LinkHost::setCanShare(bool on) {
    if (on == m_canShare) return;
    m_canShare = on;
    Q_EMIT changed();
}

void LinkHost::setSelfKind(const QString& kind) {
    if (kind == m_selfKind) return;
    m_selfKind = kind;
    Q_EMIT changed();
}

void LinkHost::notice(const QString& text, bool error) {
    // A host without this callback drops the notice; the two methods below treat theirs the same
    // way.
    if (m_notice) m_notice(text, error);
}

void LinkHost::openLinks() {
    if (m_openLinks) m_openLinks();
}

void LinkHost::pickLink() {
    if (m_pickLink) m_pickLink();
}

double linkProgressValue(const ShareProgress& p) {
    // Both sides become double before dividing, as whole numbers would give 0 until the end: 50 of
    // 200 gives 0.25. A total of 0 skips the division and reads 0 until the upload is done, then
    // 1.
    if (p.total > 0) return double(p.sent) / double(p.total);
    return p.state == ShareUploadState::done ? 1.0 : 0.0;
}

QCoro::Task<void> copyLink(LinksController& controller, Share share, QPointer<LinkHost> host) {
    // The outcome is kept in a flag so that both cases share the host check after the await,
    // during which the host may have been destroyed.
    bool copied = true;
    try {
        co_await controller.copy(std::move(share));
    } catch (const std::exception&) {
        copied = false;
    }
    if (!host) co_return;
    if (copied)
        host->notice(QStringLiteral("Link copied."));
    else
        host->notice(QStringLiteral("zuvo could not copy the link."), true);
}

QCoro::Task<void> deleteLink(LinksController& controller, Share share, QPointer<LinkHost> host) {
    // Read before the call below, which moves the share away. Removing an expired link succeeds
    // without a notice, while a problem is reported for expired links too.
    const bool expired = controller.isExpired(share);
    const std::optional<QString> problem = co_await controller.deleteShare(std::move(share));
    if (!host) co_return;
    if (problem)
        host->notice(*problem, true);
    else if (!expired)
        host->notice(QStringLiteral("Link deleted."));
}

LinksModel::LinksModel(QObject* parent)
    : QObject(parent),
      m_shareRows({QStringLiteral("title"), QStringLiteral("sizeLine"), QStringLiteral("statusLine"),
                   QStringLiteral("expired"), QStringLiteral("unfinished")}),
      m_uploadRows({QStringLiteral("failed"), QStringLiteral("title"), QStringLiteral("status"),
                    QStringLiteral("error"), QStringLiteral("progress"), QStringLiteral("progressText")}) {}

void LinksModel::update() {
    // Both lists are replaced before the signal, so whoever reacts to it finds the new rows.
    m_uploadRows.setRows(uploads());
    m_shareRows.setRows(shares());
    Q_EMIT changed();
}

void LinksModel::setController(ZuvoController* controller) {
    if (controller == m_controller) return;
    m_controller = controller;
    // Moves the subscriptions to the new controller before the rows are read from it. With a null
    // controller this only drops the old ones, and update() then empties both lists.
    watch();
    Q_EMIT controllerChanged();
    update();
}

void LinksModel::setHost(LinkHost* host) {
    if (host == m_host) return;
    m_host = host;
    // The host has no signal of its own and shares this one. The rows do not depend on it, so they
    // are not rebuilt.
    Q_EMIT controllerChanged();
}

LinksController* LinksModel::links() const {
    return m_controller ? &LinksController::of(*m_controller) : nullptr;
}

// Follows the links controller and each of its uploads; the upload list itself changes only with a
// change of the controller, so the uploads are watched again then.
void LinksModel::watch() {
    // Old connections go first, since this runs again on each controller change; otherwise they
    // would pile up and one change would call update several times. On the first run the handle is
    // empty and disconnecting it does nothing.
    QObject::disconnect(m_linksChanged);
    for (const auto& c : m_uploadsChanged)
        QObject::disconnect(c);
    m_uploadsChanged.clear();
    LinksController* l = links();
    if (!l) return;
    m_linksChanged = connect(l, &LinksController::changed, this, [this] {
        watch();
        update();
    });
    for (const auto& upload : l->uploads())
        m_uploadsChanged.push_back(connect(upload.get(), &LinkUpload::changed, this, &LinksModel::update));
}

bool LinksModel::available() const {
    const LinksController* l = links();
    return l && l->available();
}

int LinksModel::count() const {
    const LinksController* l = links();
    return l ? l->count() : 0;
}

namespace {
int uploadsIn(const LinksController* links, LinkUploadPhase phase) {
    int n = 0;
    if (links)
        for (const auto& upload : links->uploads())
            n += upload->phase() == phase;
    return n;
}
} // namespace

int LinksModel::runningUploads() const {
    return uploadsIn(links(), LinkUploadPhase::running);
}

int LinksModel::stoppedUploads() const {
    return uploadsIn(links(), LinkUploadPhase::failed);
}

bool LinksModel::refreshing() const {
    const LinksController* l = links();
    return l && l->refreshing();
}

QString LinksModel::error() const {
    const LinksController* l = links();
    // No error and an error with an empty text look the same here; hasError() tells them apart.
    return l && l->error() ? *l->error() : QString();
}

bool LinksModel::hasError() const {
    const LinksController* l = links();
    return l && l->error().has_value();
}

bool LinksModel::everListed() const {
    const LinksController* l = links();
    // Lets an empty list after a refresh be told from one that was not fetched yet.
    return l && l->lastRefreshed().has_value();
}

QList<QVariantMap> LinksModel::shares() const {
    QList<QVariantMap> list;
    const LinksController* l = links();
    if (!l) return list;
    // Taken once, so the expiry texts of all rows are measured from the same moment.
    const QDateTime now = l->now();
    for (const Share& share : l->shares()) {
        const bool expired = l->isExpired(share);
        const bool unfinished = share.state == ShareState::uploading;
        // An unfinished share shows neither expiry nor opens, but its expired flag is still set on
        // its own.
        const QString status =
            unfinished ? QStringLiteral("Upload not finished")
                       : expiresInText(share.expires, now) + QStringLiteral(" · ") + opensText(share.opens);
        list << QVariantMap{{QStringLiteral("id"), share.id},
                            {QStringLiteral("title"), linkTitle(share)},
                            {QStringLiteral("sizeLine"), linkSizeLine(share)},
                            {QStringLiteral("statusLine"), status},
                            {QStringLiteral("expired"), expired},
                            {QStringLiteral("unfinished"), unfinished}};
    }
    return list;
}

namespace {
// An upload's row id: the upload object's address, which stays while the upload is listed.
QString uploadId(const LinkUpload* upload) {
    // Written in hexadecimal, so address 0x1f40 gives "1f40". A later upload may get the address
    // of a freed one, so an id has meaning only against the current list.
    return QString::number(quintptr(upload), 16);
}
} // namespace

QList<QVariantMap> LinksModel::uploads() const {
    QList<QVariantMap> list;
    const LinksController* l = links();
    if (!l) return list;
    for (const auto& upload : l->uploads()) {
        const bool failed = upload->phase() == LinkUploadPhase::failed;
        const QString note = upload->note();
        // A row has room for one title line: the note "Plans\nfor Monday" gives "Plans", and
        // without a note the file names are used.
        const QString title =
            note.isEmpty() ? filesLabel(upload->names()) : note.section(QLatin1Char('\n'), 0, 0);
        const ShareProgress p = upload->progress();
        list << QVariantMap{{QStringLiteral("id"), uploadId(upload.get())},
                            {QStringLiteral("failed"), failed},
                            {QStringLiteral("title"), title},
                            {QStringLiteral("status"),
                             failed ? QStringLiteral("Upload stopped") : QStringLiteral("Uploading")},
                            {QStringLiteral("error"), upload->error().value_or(QString())},
                            {QStringLiteral("progress"), linkProgressValue(p)},
                            {QStringLiteral("progressText"), formatProgress(p.sent, p.total)}};
    }
    return list;
}

QString LinksModel::senderName() const {
    const LinksController* l = links();
    return l ? l->senderName() : QString();
}

QString LinksModel::replyTo() const {
    const LinksController* l = links();
    return l ? l->replyTo() : QString();
}

QString LinksModel::nameHelp() const {
    return linkNameHelp(senderName());
}

QString LinksModel::replyToProblem(const QString& text) const {
    // The qualifier is needed because this method hides the free function of the same name. An
    // empty result means the text is accepted.
    return zuvo::replyToProblem(text).value_or(QString());
}

void LinksModel::setSenderName(const QString& name) {
    if (LinksController* l = links()) spawn(l->setSenderName(name), "storing the sender name");
}

void LinksModel::setReplyTo(const QString& address) {
    LinksController* l = links();
    if (!l) return;
    // The lambda captures nothing and takes its values as parameters, which are kept in the
    // coroutine's frame; captures would be gone once this method returns. What the awaited call
    // returns is not used.
    auto task = [](LinksController& c, QString a) -> QCoro::Task<void> {
        co_await c.setReplyTo(std::move(a));
    };
    spawn(task(*l, address), "storing the reply-to address");
}

void LinksModel::emailLink(const QString& shareId, QQuickItem* context) {
    LinksController* l = links();
    const auto share = findShare(shareId);
    if (l && share) spawn(showLinkEmailDialog(context, *l, *share, m_host), "e-mailing a link");
}

// Returns a copy, so a coroutine started with it does not depend on the controller's list staying
// unchanged.
std::optional<Share> LinksModel::findShare(const QString& id) const {
    if (const LinksController* l = links())
        for (const Share& share : l->shares())
            if (share.id == id) return share;
    return std::nullopt;
}

void LinksModel::refresh() {
    if (LinksController* l = links()) spawn(l->refresh(), "refreshing links");
}

void LinksModel::refreshIfStale() {
    if (LinksController* l = links()) spawn(l->refreshIfStale(), "refreshing links");
}

void LinksModel::copyLink(const QString& shareId) {
    LinksController* l = links();
    const auto share = findShare(shareId);
    if (l && share) spawn(zuvo::copyLink(*l, *share, m_host), "copying a link");
}

void LinksModel::shareLink(const QString& shareId) {
    LinksController* l = links();
    const auto share = findShare(shareId);
    if (!l || !share) return;
    // The host is not passed on, so sharing gives no notice of its own, unlike copying and
    // deleting.
    auto task = [](LinksController& c, Share s) -> QCoro::Task<void> { co_await c.shareSheet(std::move(s)); };
    spawn(task(*l, *share), "sharing a link");
}

void LinksModel::deleteLink(const QString& shareId) {
    LinksController* l = links();
    const auto share = findShare(shareId);
    if (l && share) spawn(zuvo::deleteLink(*l, *share, m_host), "deleting a link");
}

std::shared_ptr<LinkUpload> LinksModel::findUpload(const QString& id) const {
    if (const LinksController* l = links())
        for (const auto& upload : l->uploads())
            if (uploadId(upload.get()) == id) return upload;
    return nullptr;
}

void LinksModel::cancelUpload(const QString& id) {
    LinksController* l = links();
    if (const auto upload = findUpload(id); l && upload) l->cancel(upload);
}

void LinksModel::retryUpload(const QString& id) {
    LinksController* l = links();
    // The phase is not looked at here: the controller gets whichever listed upload the id names.
    if (const auto upload = findUpload(id); l && upload) l->retry(upload);
}

} // namespace zuvo
