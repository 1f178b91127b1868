#include "zuvo/ui/links/link_create.h"

#include "zuvo/app/controller.h"
#include "zuvo/app/links.h"
#include "zuvo/ui/links/links_view.h"

namespace zuvo {

QString utf16Limit(const QString& text, int limit) {
    if (text.size() <= limit) return text;
    const bool splitsPair = limit > 0 && text.at(limit - 1).isHighSurrogate();
    return text.left(splitsPair ? limit - 1 : limit);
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
    return Page::progress;
}

void LinkCreateFlow::setNote(const QString& note) {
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
        auto mark = links->markAskedName();
        co_await std::move(mark);
    }
    if (!self || !links) co_return;
    auto upload = links->create(m_files, m_expiry, m_note);
    m_creating = false;
    follow(std::move(upload));
}

void LinkCreateFlow::follow(std::shared_ptr<LinkUpload> upload) {
    QObject::disconnect(m_following);
    m_upload = std::move(upload);
    if (m_upload)
        m_following = connect(m_upload.get(), &LinkUpload::changed, this, [this] {
            if (m_upload && m_upload->phase() == LinkUploadPhase::cancelled) drop();
            Q_EMIT changed();
        });
    Q_EMIT changed();
}

void LinkCreateFlow::drop() {
    QObject::disconnect(m_following);
    m_upload.reset();
}

void LinkCreateFlow::cancel() {
    if (m_upload && m_controller) m_controller->cancel(m_upload);
}

void LinkCreateFlow::retry() {
    if (m_upload && m_controller && m_upload->phase() == LinkUploadPhase::failed)
        m_controller->retry(m_upload);
}

void LinkCreateFlow::back() {
    if (!m_upload) return;
    const auto upload = m_upload;
    drop();
    if (m_controller) m_controller->dismiss(upload);
    Q_EMIT changed();
}

} // namespace zuvo
