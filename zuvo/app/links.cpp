/*
 * Mirrors the service's list of a group's share links and drives the uploads that add to it, with
 * the settings that accompany links. An upload goes from create() or retry() through start(),
 * which hands the files to the share client, and its outcome comes back to finish(), which moves
 * it into the listed shares, drops it or marks it failed. Listings run through refresh() and
 * runListing() and replace the shares as a whole. Uploads and listings remember the group they
 * began under, because checkGroup() empties the lists when the group changes and a late result
 * must not land in the new one. Coroutines that touch the controller after waiting first check
 * that it still exists.
 */
#include "zuvo/app/links.h"

#include <algorithm>

#include <QPointer>

#include "zuvo/app/controller.h"
#include "zuvo/app/log.h"
#include "zuvo_core/src/errors.h"

namespace zuvo {

namespace {

const QString kPairFirst = QStringLiteral("Pair a device first.");
constexpr std::int64_t kStaleAfterMs = 60'000;

// The dereference relies on "bad_request" having a sentence; without one this would read an empty
// optional.
QString generalSentence() {
    return *linkErrorSentence(QStringLiteral("bad_request"));
}

// Matches the C0 and C1 control characters with DEL, the line and paragraph separators with the
// embedding and override marks (U+2028 to U+202E), and the isolate marks (U+2066 to U+2069). A
// direction mark left in a name could reorder the text shown after it. No range touches
// surrogates, so testing single UTF-16 units is enough.
bool replacedBySpace(char16_t c) {
    return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || (c >= 0x2028 && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

// A setting stored as null, or as another JSON type, reads as an empty string instead of throwing.
QString stringOf(const Json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

} // namespace

// Replacement goes unit for unit and so keeps the length. Trimming comes before the length check,
// so that surrounding blanks do not use up the limit.
QString cleanSenderName(const QString& name, int maxUnits) {
    QString text = name;
    for (auto& c : text)
        if (replacedBySpace(c.unicode())) c = u' ';
    text = text.trimmed();
    if (text.size() > maxUnits) {
        // Cutting between the two halves of a surrogate pair would store half a character, which is
        // not valid text: the cut moves before the pair.
        qsizetype cut = maxUnits;
        // With a limit of 60, 59 letters and one emoji make 61 units: unit 59 is the high half and
        // unit 60 the low half, so the cut moves to 59 and the emoji goes as a whole. Reading
        // text[cut] is in range because the text is longer than the limit here.
        if (text[cut - 1].isHighSurrogate() && text[cut].isLowSurrogate()) --cut;
        // The cut can leave a blank at the end, hence the second trim.
        text = text.left(cut).trimmed();
    }
    return text;
}

// ---- LinkUpload ----

LinkUpload::LinkUpload(std::vector<OutgoingFile> files, QString note, LinkExpiry expiry)
    : m_files(std::move(files)), m_note(std::move(note)), m_expiry(std::move(expiry)) {}

QStringList LinkUpload::names() const {
    QStringList names;
    for (const auto& file : m_files)
        names << file.name();
    return names;
}

// Sums the plain file sizes, without the per-chunk tags that linkStoredBytes() counts.
std::int64_t LinkUpload::totalBytes() const {
    std::int64_t total = 0;
    for (const auto& file : m_files)
        total += file.size();
    return total;
}

ShareProgress LinkUpload::progress() const {
    if (m_upload) return m_upload->progress();
    return {0, totalBytes(), ShareUploadState::creating};
}

// ---- LinksController ----

LinksController& LinksController::of(ZuvoController& controller) {
    // A child of the application controller: found again on every call, deleted with it.
    if (auto* existing = controller.findChild<LinksController*>(QString(), Qt::FindDirectChildrenOnly))
        return *existing;
    return *new LinksController(controller);
}

// The group is read before connecting, so the first `changed` from the application controller
// counts as a group change only if the group really differs. Settings load in the background;
// until then the getters give the members' initial values.
LinksController::LinksController(ZuvoController& controller)
    : QObject(&controller), m_controller(controller), m_platform(std::make_shared<SystemLinkPlatform>()) {
    m_group = currentGroup();
    connect(&controller, &ZuvoController::changed, this, &LinksController::checkGroup);
    spawn(loadSettings(), "links: loading settings");
}

QDateTime LinksController::now() const {
    return QDateTime::fromMSecsSinceEpoch(m_clock());
}

DeviceKind LinksController::selfKind() const {
    return m_controller.selfKind();
}

// Also the guard for node(): currentGroup() and shareClient() reach for the node only after this
// returned true.
bool LinksController::available() const {
    return m_controller.started() && m_controller.hasNode() && m_controller.paired();
}

// Failed uploads stay in uploads() but are not counted: 3 listed shares, 1 running and 1 failed
// upload give 4.
int LinksController::count() const {
    const auto running = std::count_if(m_uploads.begin(), m_uploads.end(),
                                       [](const auto& u) { return u->phase() == LinkUploadPhase::running; });
    return int(m_shares.size() + running);
}

std::optional<QString> LinksController::currentGroup() const {
    if (!available()) return std::nullopt;
    return m_controller.node().groupId();
}

std::shared_ptr<ShareClient> LinksController::shareClient() const {
    return available() ? m_controller.node().shares() : nullptr;
}

void LinksController::notify() {
    Q_EMIT changed();
}

// Runs on every `changed` of the application controller, so an unchanged group must return early
// without a signal. Losing the group, for example by unpairing, counts as a change too.
void LinksController::checkGroup() {
    const auto group = currentGroup();
    if (group == m_group) return;
    m_group = group;
    // Moved to a local first, so that whatever cancel() sets off finds the list already empty and
    // cannot disturb the loop below.
    const auto uploads = std::move(m_uploads);
    m_uploads.clear();
    // Links of another group must not be finished under this one; the share upload deletes what it
    // already sent.
    for (const auto& upload : uploads)
        if (upload->m_phase == LinkUploadPhase::running && upload->m_upload) upload->m_upload->cancel();
    m_shares.clear();
    m_error.reset();
    m_lastRefreshed.reset();
    notify();
}

// Takes over each value as soon as it is read, so a failure part way keeps the earlier ones and
// leaves the rest at their initial values.
QCoro::Task<void> LinksController::loadSettings() {
    QPointer<LinksController> self(this);
    const auto storage = m_controller.environment().storage;
    try {
        auto name = storage->readApp(QString::fromLatin1(kNameKey));
        const Json storedName = co_await std::move(name);
        if (!self) co_return;
        m_senderName = stringOf(storedName);
        auto replyTo = storage->readApp(QString::fromLatin1(kReplyToKey));
        const Json storedReplyTo = co_await std::move(replyTo);
        if (!self) co_return;
        m_replyTo = stringOf(storedReplyTo);
        auto flag = m_controller.flag(QString::fromLatin1(kAskedNameFlag));
        const bool asked = co_await std::move(flag);
        if (!self) co_return;
        m_askedName = asked;
    } catch (const std::exception& e) {
        qCWarning(lcApp) << "links: settings could not be read:" << e.what();
    }
    if (!self) co_return;
    // Set after a failed read as well: it tells that loading has ended, not that each value was
    // found.
    m_settingsLoaded = true;
    notify();
}

// ---- Listing ----

QCoro::Task<void> LinksController::refresh() {
    if (m_listing) {
        // A copy, because the listing that is being joined resets m_listing before it completes.
        const auto running = *m_listing;
        co_await running;
        co_return;
    }
    QPointer<LinksController> self(this);
    Completion<bool> done;
    m_listing = done;
    auto listing = runListing();
    co_await std::move(listing);
    // Reset before completing, so that a caller woken by the completion who refreshes again starts
    // a new listing instead of joining the finished one. The completion is held locally and is
    // thus fulfilled even when the controller went away meanwhile.
    if (self) m_listing.reset();
    done.complete(true);
}

QCoro::Task<void> LinksController::runListing() {
    QPointer<LinksController> self(this);
    const auto client = shareClient();
    if (!client) {
        m_shares.clear();
        m_error.reset();
        notify();
        co_return;
    }
    // Group and device kind are taken before the wait: the group to compare with afterwards, the
    // kind because the controller may be gone when the error sentence is built.
    const auto group = m_group;
    const DeviceKind kind = selfKind();
    m_refreshing = true;
    notify();

    std::optional<std::vector<Share>> listed;
    std::optional<QString> failure;
    try {
        auto task = client->list();
        listed = co_await std::move(task);
    } catch (const ShareError& e) {
        // linkErrorSentence() has no sentence for "cancelled"; the general one stands in, so a
        // failed listing always leaves a text to show.
        failure = linkErrorSentence(e.code(), false, kind).value_or(generalSentence());
    } catch (const std::exception& e) {
        qCWarning(lcApp) << "links: listing failed:" << e.what();
        failure = generalSentence();
    }
    if (!self) co_return;
    m_refreshing = false;
    // A listing of another group is dropped, and its failure is not this group's.
    if (group == m_group) {
        if (listed) {
            // Links whose upload still runs are shown by their upload, not as a listed share.
            std::vector<Share> shares;
            for (auto& share : *listed) {
                const bool uploading = std::any_of(m_uploads.begin(), m_uploads.end(), [&](const auto& u) {
                    return u->m_phase == LinkUploadPhase::running && u->m_upload &&
                           u->m_upload->id() == share.id;
                });
                if (!uploading) shares.push_back(std::move(share));
            }
            m_shares = std::move(shares);
            m_error.reset();
            m_lastRefreshed = now();
        } else {
            // The shares of the last good listing stay visible beside the error, and
            // m_lastRefreshed keeps its time.
            m_error = failure;
        }
    }
    // Needed for a dropped listing too, since refreshing() has changed.
    notify();
}

QCoro::Task<void> LinksController::refreshIfStale() {
    // A listing that ended 59,999 ms ago is still fresh, one of 60,000 ms is not. After a failure
    // the age does not matter and the list is fetched again.
    if (m_lastRefreshed && !m_error && m_lastRefreshed->msecsTo(now()) < kStaleAfterMs) co_return;
    auto task = refresh();
    co_await std::move(task);
}

// ---- Uploads ----

std::shared_ptr<LinkUpload> LinksController::create(std::vector<OutgoingFile> files, LinkExpiry expiry,
                                                    QString note) {
    auto upload = std::make_shared<LinkUpload>(std::move(files), note.trimmed(), std::move(expiry));
    // Listed before it starts, so an upload that fails at once inside start() is already there to
    // be shown and retried.
    m_uploads.insert(m_uploads.begin(), upload);
    start(upload);
    return upload;
}

// The upload stays in m_uploads, where it can be retried or dismissed.
void LinksController::fail(LinkUpload& upload, const QString& sentence) {
    upload.m_phase = LinkUploadPhase::failed;
    upload.m_error = sentence;
    Q_EMIT upload.changed();
    notify();
}

// Begins one attempt, the first or a repeated one, by clearing what the previous attempt left. Too
// large a selection or a missing client ends it as failed before anything is asked of the share
// client.
void LinksController::start(const std::shared_ptr<LinkUpload>& upload) {
    LinkUpload& u = *upload;
    u.m_phase = LinkUploadPhase::running;
    u.m_error.reset();
    u.m_share.reset();
    u.m_upload.reset();
    u.m_progress.cancel();

    std::vector<std::int64_t> sizes;
    for (const auto& file : u.m_files)
        sizes.push_back(file.size());
    if (const auto problem = linkSelectionProblem(sizes)) return fail(u, *problem);
    const auto client = shareClient();
    if (!client) return fail(u, kPairFirst);

    std::shared_ptr<ShareUpload> shareUpload;
    try {
        // The lifetime is worked out anew for each attempt: a 7-day link retried two days later
        // gets 7 days from the retry. The sender name is likewise the one set at this moment.
        shareUpload = client->create(u.m_files, u.m_expiry.lifetime(now()), m_senderName, u.m_note);
    } catch (const ArgumentError& e) {
        qCWarning(lcApp) << "links: the share client refused the link:" << e.what();
        return fail(u, generalSentence());
    } catch (...) {
        // The caller hears of it; the upload must not stay "running" with nothing behind it.
        fail(u, generalSentence());
        throw;
    }
    // Must be set before the outcome handler is attached, because the handler compares it with its
    // own attempt and ignores the result if they differ.
    u.m_upload = shareUpload;
    QPointer<LinkUpload> target(&u);
    // Carries no value: listeners read progress() themselves. The guarded pointer covers an upload
    // that is destroyed while progress still arrives.
    u.m_progress = shareUpload->progressStream().listen([target](const ShareProgress&) {
        if (target) Q_EMIT target->changed();
    });
    const auto group = m_group;
    Q_EMIT u.changed();
    notify();

    QPointer<LinksController> self(this);
    // Weak, so that the handler does not keep the upload alive: the upload owns the share upload,
    // and a strong pointer in the handler of its outcome could close a cycle.
    std::weak_ptr<LinkUpload> weak = upload;
    std::weak_ptr<ShareUpload> attempt = shareUpload;
    shareUpload->outcome().then([self, weak, attempt, group](const ShareOutcome& outcome) {
        const auto linkUpload = weak.lock();
        if (!self || !linkUpload) return;
        // A later attempt of the same upload makes this result stale.
        if (linkUpload->m_upload != attempt.lock()) return;
        self->finish(linkUpload, outcome, group);
    });
}

// Settles the attempt as done, cancelled or failed. The lists are brought up to date before the
// signals go out, so listeners do not see the link both as an upload and as a share.
void LinksController::finish(const std::shared_ptr<LinkUpload>& upload, const ShareOutcome& outcome,
                             const std::optional<QString>& group) {
    LinkUpload& u = *upload;
    if (outcome.share) {
        u.m_phase = LinkUploadPhase::done;
        u.m_share = outcome.share;
        removeUpload(upload);
        // A link made for a group this device has left is not shown with the new group's links.
        if (group == m_group) {
            // A listing may already have brought this share; removing it first avoids a duplicate
            // and puts it in front: A, B with B just finished becomes B, A.
            std::erase_if(m_shares, [&](const Share& s) { return s.id == outcome.share->id; });
            m_shares.insert(m_shares.begin(), *outcome.share);
        }
        Q_EMIT u.changed();
        notify();
        // A finished upload does not clear the error of an earlier listing by itself; listing
        // again gives it the chance to go.
        if (m_error) spawn(refresh(), "links: listing after an upload");
        return;
    }
    // An outcome with neither share nor error is treated as an "io" failure.
    const QString code = outcome.error ? outcome.error->code() : QStringLiteral("io");
    if (code == u"cancelled") {
        u.m_phase = LinkUploadPhase::cancelled;
        removeUpload(upload);
        Q_EMIT u.changed();
        notify();
        return;
    }
    fail(u, linkErrorSentence(code, false, selfKind()).value_or(generalSentence()));
}

bool LinksController::isListed(const std::shared_ptr<LinkUpload>& upload) const {
    return std::find(m_uploads.begin(), m_uploads.end(), upload) != m_uploads.end();
}

// Compares by pointer and does nothing for an upload no longer listed, as after a group change.
void LinksController::removeUpload(const std::shared_ptr<LinkUpload>& upload) {
    std::erase(m_uploads, upload);
}

void LinksController::cancel(const std::shared_ptr<LinkUpload>& upload) {
    if (!upload) return;
    if (upload->m_phase == LinkUploadPhase::running && upload->m_upload) {
        // The phase changes when the share upload reports "cancelled".
        upload->m_upload->cancel();
        return;
    }
    dismiss(upload);
}

// A running upload is refused: it has to go through cancel(), or it would carry on unseen.
void LinksController::dismiss(const std::shared_ptr<LinkUpload>& upload) {
    if (!upload || upload->m_phase == LinkUploadPhase::running || !isListed(upload)) return;
    removeUpload(upload);
    notify();
}

void LinksController::retry(const std::shared_ptr<LinkUpload>& upload) {
    if (!upload || upload->m_phase != LinkUploadPhase::failed) return;
    if (!isListed(upload)) m_uploads.insert(m_uploads.begin(), upload);
    // Read before start(), which resets m_upload and with it the only way to the old attempt's id.
    const std::optional<QString> previous =
        upload->m_upload ? std::optional<QString>(upload->m_upload->id()) : std::nullopt;
    const auto client = shareClient();
    start(upload);
    if (!previous || !client) return;
    // The failed attempt's share is of no use: it goes from the service and from the list.
    QPointer<LinksController> self(this);
    // The coroutine gets its values as parameters, which are kept in its frame. Captures would
    // live in the lambda object, which is gone once retry() returns while the deletion may still
    // be waiting.
    auto removal = [](QPointer<LinksController> links, std::shared_ptr<ShareClient> shares,
                      QString id) -> QCoro::Task<void> {
        try {
            auto task = shares->deleteShare(id);
            co_await std::move(task);
        } catch (const std::exception& e) {
            // Only logged: the new attempt does not depend on this deletion, and the old share
            // stays listed if it was there.
            qCWarning(lcApp) << "links: the failed attempt's link was not deleted:" << e.what();
            co_return;
        }
        if (links) links->forget(id);
    };
    spawn(removal(self, client, *previous), "links: deleting a failed attempt's link");
}

void LinksController::forget(const QString& shareId) {
    const auto before = m_shares.size();
    std::erase_if(m_shares, [&](const Share& s) { return s.id == shareId; });
    // Signals only when something was really removed.
    if (m_shares.size() != before) notify();
}

// ---- Actions on a link ----

QCoro::Task<std::optional<QString>> LinksController::deleteShare(Share share) {
    QPointer<LinksController> self(this);
    const auto client = shareClient();
    if (!client) co_return kPairFirst;
    // Taken before the wait, since the catch block must not reach for a controller that may be
    // gone.
    const DeviceKind kind = selfKind();
    try {
        auto task = client->deleteShare(share.id);
        co_await std::move(task);
    } catch (const ShareError& e) {
        co_return linkErrorSentence(e.code(), false, kind).value_or(generalSentence());
    }
    // Deleted now or gone before: either way it is not a link any more.
    if (self) forget(share.id);
    co_return std::nullopt;
}

QString LinksController::senderAddress() const {
    return m_controller.environment().linkSender;
}

QCoro::Task<LinkEmailResult> LinksController::email(Share share, QStringList recipients) {
    QPointer<LinksController> self(this);
    const auto client = shareClient();
    if (!client) co_return LinkEmailFailed{kPairFirst};
    // Unset texts go to the client as absent, not as empty strings.
    const auto orNone = [](const QString& text) {
        return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
    };
    const auto from = orNone(m_senderName);
    const auto replyTo = orNone(m_replyTo);
    const auto note = orNone(share.note.trimmed());
    const auto count = recipients.size();
    const DeviceKind kind = selfKind();
    try {
        auto task = client->email(share, recipients, from, note, replyTo);
        const int sent = co_await std::move(task);
        co_return LinkEmailSent{sent, count};
    } catch (const ArgumentError&) {
        co_return LinkEmailFailed{QStringLiteral("Enter 1 to 10 email addresses.")};
    } catch (const ShareError& e) {
        const QString code = e.code();
        // Checked before the sentences: this code is not shown as a failure but makes the caller
        // offer the mail application.
        if (code == u"email_unavailable") co_return LinkEmailUseMailApp{};
        // The service no longer has it: the list must not offer it again.
        if ((code == u"not_found" || code == u"gone") && self) self->forget(share.id);
        co_return LinkEmailFailed{linkErrorSentence(code, true, kind).value_or(generalSentence())};
    }
}

QCoro::Task<bool> LinksController::openMailApp(Share share, QStringList recipients) {
    // Without a sender name set here, the name stored in the link itself is used for the subject.
    const QString sender = m_senderName.isEmpty() ? share.from : m_senderName;
    const QString subject = linkEmailSubject(sender, std::int64_t(share.files.size()));
    // The local copy keeps the platform alive during the wait, even if the controller is deleted
    // or given another one. Nothing after the wait uses the controller, so no guard is needed.
    const auto platform = m_platform;
    auto task = platform->openMail(linkMailto(recipients, linkEmailBody(share), subject));
    co_return co_await std::move(task);
}

QCoro::Task<bool> LinksController::shareSheet(Share share) {
    const QString sender = m_senderName.isEmpty() ? share.from : m_senderName;
    const QString subject = linkEmailSubject(sender, std::int64_t(share.files.size()));
    const auto platform = m_platform;
    auto task = platform->shareSheet(share.url, subject);
    co_return co_await std::move(task);
}

QCoro::Task<void> LinksController::copy(Share share) {
    const auto platform = m_platform;
    auto task = platform->copy(share.url);
    co_await std::move(task);
}

// The moment of expiry itself already counts as expired.
bool LinksController::isExpired(const Share& share) const {
    return share.expires <= now();
}

// ---- Settings ----

QCoro::Task<void> LinksController::setSenderName(QString name) {
    QPointer<LinksController> self(this);
    const QString text = cleanSenderName(name);
    const auto storage = m_controller.environment().storage;
    // An empty name is stored as null, which loadSettings() reads back as empty. The member
    // changes only after the write, so a write that throws leaves the old name in use and sends no
    // signal.
    auto write =
        storage->writeApp(QString::fromLatin1(kNameKey), text.isEmpty() ? Json() : Json(text.toStdString()));
    co_await std::move(write);
    if (!self) co_return;
    m_senderName = text;
    notify();
}

QCoro::Task<bool> LinksController::setReplyTo(QString address) {
    QPointer<LinksController> self(this);
    const QString text = address.trimmed();
    if (!text.isEmpty() && !isEmailAddress(text)) co_return false;
    const auto storage = m_controller.environment().storage;
    auto write = storage->writeApp(QString::fromLatin1(kReplyToKey),
                                   text.isEmpty() ? Json() : Json(text.toStdString()));
    co_await std::move(write);
    // The address has been stored by now, so the answer is true even without a controller left to
    // show it.
    if (!self) co_return true;
    m_replyTo = text;
    notify();
    co_return true;
}

QCoro::Task<void> LinksController::markAskedName() {
    if (m_askedName) co_return;
    QPointer<LinksController> self(this);
    // Set before the wait, so a second call during the write returns at once instead of storing
    // again.
    m_askedName = true;
    auto store = m_controller.setFlag(QString::fromLatin1(kAskedNameFlag));
    co_await std::move(store);
    if (self) notify();
}

} // namespace zuvo
