/*
 * Backs the page that turns chosen files into a shareable link, from the form through the upload
 * to the result. `create` starts the coroutine `run`, which may first store the sender's name,
 * then has the controller begin an upload and hands it to `follow`. The page shown is derived from
 * the upload's phase rather than stored, and a single `changed` signal tells the views to read
 * everything again. `LinkResult` holds the finished share with the actions on it, and `Utf16Limit`
 * keeps a text field within a length counted in UTF-16 units.
 */
#include "zuvo/ui/links/link_create.h"

#include <QGuiApplication>
#include <QInputMethod>
#include <QQuickItem>

#include "zuvo/app/controller.h"
#include "zuvo/app/format.h"
#include "zuvo/app/links.h"
#include "zuvo/app/messages.h"
#include "zuvo/ui/links/link_dialogs.h"
#include "zuvo/ui/links/links_view.h"

namespace zuvo {

// A character outside the basic plane takes two units, and cutting between them would leave half a
// character. Two letters and an emoji are 4 units: limit 3 would end on the emoji's first half, so
// only the 2 letters are returned. The test for a positive limit keeps the index from going below
// zero.
QString utf16Limit(const QString& text, int limit) {
    if (text.size() <= limit) return text;
    const bool splitsPair = limit > 0 && text.at(limit - 1).isHighSurrogate();
    return text.left(splitsPair ? limit - 1 : limit);
}

QDate linkPickerStart(const LinkExpiry& value, const QDateTime& now) {
    const LinkDateRange range = linkDateRange(now);
    const auto chosen = value.date();
    // Without a chosen date the picker opens a week from today in local time. The result is then
    // clamped, so a stored date that has since fallen out of the allowed range moves to its
    // nearest end.
    const QDate start = chosen ? chosen->date() : now.toLocalTime().date().addDays(7);
    return std::clamp(start, range.first, range.last);
}

void Utf16Limit::setTarget(QQuickItem* target) {
    if (target == m_target) return;
    // Without this the previous field's edits would go on calling `edited` for the new target.
    QObject::disconnect(m_edits);
    m_target = target;
    // Text fields and text areas both announce their edits as textChanged().
    if (m_target) m_edits = connect(m_target, SIGNAL(textChanged()), this, SLOT(edited()));
    // The new field may already hold text that is too long, and no edit would announce it.
    apply();
    Q_EMIT changed();
}

// A shorter limit cuts the present text at once; zero or less turns the limit off.
void Utf16Limit::setLimit(int limit) {
    if (limit == m_limit) return;
    m_limit = limit;
    apply();
    Q_EMIT changed();
}

// The field announces an edit before it has finished it (a paste still places the caret after its
// text): the cut comes right after, once the edit is over.
void Utf16Limit::edited() {
    // While a cut is queued further edits add no second one. The edit that `apply` itself causes
    // ends here too, since its text is within the limit.
    if (m_pending || !m_target || m_limit <= 0 || m_target->property("text").toString().size() <= m_limit)
        return;
    m_pending = true;
    QMetaObject::invokeMethod(this, &Utf16Limit::apply, Qt::QueuedConnection);
}

void Utf16Limit::apply() {
    m_pending = false;
    if (!m_target || m_limit <= 0) return;
    // Read afresh, because the text, the target or the limit may have changed while the call was
    // queued.
    const QString text = m_target->property("text").toString();
    if (text.size() <= m_limit) return;
    const QString cut = utf16Limit(text, m_limit);
    // A half-composed word would be committed after the cut, past the limit.
    if (m_target->hasActiveFocus()) QGuiApplication::inputMethod()->reset();
    m_target->setProperty("text", cut);
    // The caret goes to the end of what was kept, which can be one unit short of the limit when a
    // surrogate pair was dropped.
    m_target->setProperty("cursorPosition", int(cut.size()));
}

LinkResult::LinkResult(Share share, LinksController& controller, QPointer<LinkHost> host, QObject* parent)
    : QObject(parent), m_share(std::move(share)), m_controller(&controller), m_host(std::move(host)) {
    // Whether sharing is possible is read from the host, so a change there is passed on as a
    // change of this object. The host may be null.
    if (m_host) connect(m_host, &LinkHost::changed, this, &LinkResult::changed);
}

QString LinkResult::sizeLine() const {
    return fileCountText(std::int64_t(m_share.files.size())) + QStringLiteral(", ") +
           formatBytes(m_share.totalBytes());
}

QString LinkResult::expiryLine() const {
    return linkExpiryLine(m_share.expires);
}

bool LinkResult::canShare() const {
    return m_host && m_host->canShare();
}

void LinkResult::copy() {
    if (m_controller) spawn(copyLink(*m_controller, m_share, m_host), "copying a link");
}

void LinkResult::shareSheet() {
    if (!m_controller) return;
    // The lambda captures nothing on purpose: a coroutine's parameters are kept in its frame,
    // while captures would die with the lambda object when this method returns. The share is taken
    // by value so that it outlasts this result.
    auto task = [](LinksController& c, Share s) -> QCoro::Task<void> { co_await c.shareSheet(std::move(s)); };
    spawn(task(*m_controller, m_share), "sharing a link");
}

void LinkResult::email(QQuickItem* context) {
    if (m_controller) spawn(showLinkEmailDialog(context, *m_controller, m_share, m_host), "e-mailing a link");
}

void LinkResult::openLinks() {
    if (m_host) m_host->openLinks();
}

LinkCreateFlow::LinkCreateFlow(std::vector<OutgoingFile> files, LinksController& controller,
                               QPointer<LinkHost> host, QObject* parent)
    : QObject(parent), m_files(std::move(files)), m_controller(&controller), m_host(std::move(host)) {}

LinkCreateFlow::Page LinkCreateFlow::page() const {
    if (!m_upload) return Page::form;
    switch (m_upload->phase()) {
    case LinkUploadPhase::failed:
        return Page::failed;
    case LinkUploadPhase::done:
        return Page::result;
    case LinkUploadPhase::running:
    case LinkUploadPhase::cancelled:
        break;
    }
    // A cancelled upload counts as progress just until `follow` sees the phase and drops it, which
    // leads back to the form.
    return Page::progress;
}

void LinkCreateFlow::setNote(const QString& note) {
    // Cut before comparing, so typing beyond the limit leaves the stored note equal and emits
    // nothing.
    const QString cut = utf16Limit(note, kNoteLimit);
    if (cut == m_note) return;
    m_note = cut;
    Q_EMIT changed();
}

void LinkCreateFlow::setName(const QString& name) {
    const QString cut = utf16Limit(name, kNameLimit);
    if (cut == m_name) return;
    m_name = cut;
    Q_EMIT changed();
}

void LinkCreateFlow::setExpiry(const LinkExpiry& expiry) {
    if (expiry == m_expiry) return;
    m_expiry = expiry;
    Q_EMIT changed();
}

// The first answer obtained with a controller is kept for the life of this flow. `run` stores the
// name and marks the question as asked, and a fresh answer would then make the name field vanish
// while the form is still shown.
bool LinkCreateFlow::askName() const {
    if (!m_askName && m_controller)
        m_askName = m_controller->settingsLoaded() && m_controller->senderName().isEmpty() &&
                    !m_controller->askedName();
    return m_askName.value_or(false);
}

std::optional<QString> LinkCreateFlow::problem() const {
    std::vector<std::int64_t> sizes;
    for (const auto& file : m_files)
        sizes.push_back(file.size());
    return linkSelectionProblem(sizes);
}

void LinkCreateFlow::create() {
    // One press makes one link: the name may take a moment to store, and a second press meanwhile
    // would start a second upload of the same files.
    if (m_creating || m_upload || !m_controller || problem()) return;
    m_creating = true;
    Q_EMIT changed();
    spawn(run(), "creating a link");
}

// Either the flow or the controller can be destroyed during a wait. The guards live in the
// coroutine's frame and are tested after the waits, before any member is touched again.
QCoro::Task<void> LinkCreateFlow::run() {
    QPointer<LinkCreateFlow> self(this);
    QPointer<LinksController> links = m_controller;
    if (askName()) {
        const QString name = m_name.trimmed();
        if (!name.isEmpty()) {
            auto store = links->setSenderName(name);
            co_await std::move(store);
        }
        if (!self || !links) co_return;
        // Marked even when the name was left empty, so leaving it blank also counts as an answer.
        auto mark = links->markAskedName();
        co_await std::move(mark);
    }
    if (!self || !links) co_return;
    // Expiry and note are read after the waits, so a change made while the name was being stored
    // still counts.
    auto upload = links->create(m_files, m_expiry, m_note);
    // Cleared without a signal of its own: `follow` sets the upload and then emits `changed`, so
    // views go from creating straight to progress.
    m_creating = false;
    follow(std::move(upload));
}

void LinkCreateFlow::follow(std::shared_ptr<LinkUpload> upload) {
    // An upload followed earlier must no longer drive this page.
    QObject::disconnect(m_following);
    m_upload = std::move(upload);
    if (m_upload)
        m_following = connect(m_upload.get(), &LinkUpload::changed, this, [this] {
            if (m_upload && m_upload->phase() == LinkUploadPhase::cancelled) drop();
            Q_EMIT changed();
        });
    Q_EMIT changed();
}

// Returns the flow to the form but emits nothing; both callers emit `changed` afterwards. The
// result is deleted later because QML may still be running one of its handlers, while the pointer
// is cleared at once.
void LinkCreateFlow::drop() {
    QObject::disconnect(m_following);
    m_upload.reset();
    if (m_result) m_result->deleteLater();
    m_result = nullptr;
}

QString LinkCreateFlow::summary() const {
    std::int64_t bytes = 0;
    for (const auto& file : m_files)
        bytes += file.size();
    return fileCountText(std::int64_t(m_files.size())) + QStringLiteral(", ") + formatBytes(bytes);
}

QString LinkCreateFlow::filesLabel() const {
    QStringList names;
    for (const auto& file : m_files)
        names << file.name();
    // Qualified because the plain name would find this method, which takes no arguments.
    return zuvo::filesLabel(names);
}

QString LinkCreateFlow::encryptionLine() const {
    const QString kind = m_host ? m_host->selfKind() : QString();
    // Any other kind, including the empty one when there is no host, reads as a phone.
    const QString place = kind == QLatin1String("mac")  ? QStringLiteral("Mac")
                          : kind == QLatin1String("tv") ? QStringLiteral("TV")
                                                        : QStringLiteral("phone");
    return QStringLiteral("The files are encrypted on this ") + place +
           QStringLiteral(" before they leave it.");
}

QString LinkCreateFlow::progressTitle() const {
    if (!m_upload) return {};
    switch (m_upload->progress().state) {
    case ShareUploadState::creating:
        return QStringLiteral("Starting");
    case ShareUploadState::completing:
        return QStringLiteral("Finishing");
    default:
        return QStringLiteral("Uploading");
    }
}

QString LinkCreateFlow::uploadLabel() const {
    return m_upload ? zuvo::filesLabel(m_upload->names()) : QString();
}

double LinkCreateFlow::progressValue() const {
    return m_upload ? linkProgressValue(m_upload->progress()) : 0.0;
}

QString LinkCreateFlow::progressText() const {
    if (!m_upload) return {};
    const ShareProgress p = m_upload->progress();
    return formatProgress(p.sent, p.total);
}

QString LinkCreateFlow::errorSentence() const {
    if (!m_upload) return {};
    if (const auto& error = m_upload->error()) return *error;
    // A failure that carries no sentence of its own borrows the one for `bad_request`, or stays
    // empty if there is none.
    return linkErrorSentence(QStringLiteral("bad_request")).value_or(QString());
}

// Made on the first read after the upload is done and has a share, null before that. Later reads
// return the same object, so bindings stay on it until `drop`; as a child it goes with the flow.
LinkResult* LinkCreateFlow::result() {
    if (!m_result && m_upload && m_controller && m_upload->phase() == LinkUploadPhase::done &&
        m_upload->share())
        m_result = new LinkResult(*m_upload->share(), *m_controller, m_host, this);
    return m_result;
}

void LinkCreateFlow::chooseDays(int days) {
    if (days > 0) setExpiry(LinkExpiry(days));
}

void LinkCreateFlow::chooseDate(int year, int month, int day) {
    const QDate date(year, month, day);
    // An impossible date such as 30 February is ignored and the earlier expiry stays.
    if (date.isValid()) setExpiry(LinkExpiry::until(date));
}

QVariantMap LinkCreateFlow::pickerDates() const {
    // One reading of the clock serves the range and the initial date, so they cannot fall on
    // different sides of midnight. Months count from 1, as in QDate, not from 0 as in a JavaScript
    // Date.
    const QDateTime now = m_controller ? m_controller->now() : QDateTime::currentDateTime();
    const LinkDateRange range = linkDateRange(now);
    const auto day = [](QDate d) {
        return QVariantMap{{QStringLiteral("year"), d.year()},
                           {QStringLiteral("month"), d.month()},
                           {QStringLiteral("day"), d.day()}};
    };
    return {{QStringLiteral("initial"), day(linkPickerStart(m_expiry, now))},
            {QStringLiteral("first"), day(range.first)},
            {QStringLiteral("last"), day(range.last)}};
}

void LinkCreateFlow::cancel() {
    // The page does not change here; it returns to the form when the upload reports the cancelled
    // phase to `follow`.
    if (m_upload && m_controller) m_controller->cancel(m_upload);
}

void LinkCreateFlow::retry() {
    if (m_upload && m_controller && m_upload->phase() == LinkUploadPhase::failed)
        m_controller->retry(m_upload);
}

void LinkCreateFlow::back() {
    if (!m_upload) return;
    // This copy keeps the upload alive after `drop` releases the member. Dropping first also
    // disconnects it, so whatever `dismiss` makes it announce no longer reaches this flow, and
    // `changed` is emitted once at the end.
    const auto upload = m_upload;
    drop();
    if (m_controller) m_controller->dismiss(upload);
    Q_EMIT changed();
}

} // namespace zuvo
