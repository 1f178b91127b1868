/*
 * Turns picked paths into a link's files, connects the link pages to the Mac shell, and holds the
 * state behind the home row and the creation page. The row stores no figures of its own: it reads
 * them from the links controller and passes on the controller's and each upload's change signals.
 * The creation page waits until shell state, host and paths have arrived, in whatever order, then
 * gathers once and builds its flow.
 */
#include "zuvo/ui/mac/links_pages.h"

#include <QDir>
#include <QFileInfo>
#include <QQmlEngine>

#include "zuvo/app/delivery.h"
#include "zuvo/app/links.h"
#include "zuvo/app/log.h"
#include "zuvo/ui/mac/drop.h"
#include "zuvo/ui/mac/mac_app.h"

namespace zuvo {

namespace {

// A regular file as a link's source; none when its length cannot be read.
std::optional<SourceFile> sourceOf(const QString& path, std::optional<QString> relativeFolder) {
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) return std::nullopt;
    SourceFile source;
    source.path = path;
    // Without a slash lastIndexOf gives -1, so the name starts at 0 and is the whole path.
    source.name = path.mid(path.lastIndexOf(u'/') + 1);
    source.size = info.size();
    source.mime = mimeForName(source.name);
    source.relativeFolder = std::move(relativeFolder);
    return source;
}

} // namespace

QCoro::Task<std::vector<SourceFile>> macLinkSources(QStringList paths) {
    std::vector<SourceFile> sources;
    for (const auto& raw : paths) {
        if (int(sources.size()) >= kLinkGatherLimit) break;
        // Cleaning drops a trailing slash. With it, the parent of "/a/trip/" would come out as
        // "/a/trip" and the files would lose the picked folder's name.
        const QString path = QDir::cleanPath(raw);
        const QFileInfo info(path);
        if (info.isDir()) {
            // The walk is given only the room that is left: with 499 files gathered, a folder may
            // add 2.
            auto walking = expandDropPaths({path}, kLinkGatherLimit - int(sources.size()));
            const DropFiles found = co_await std::move(walking);
            const QDir parent = QFileInfo(path).dir();
            for (const auto& file : found.files) {
                // For the picked folder /a/trip, the file /a/trip/day1/x.jpg gets "trip/day1" and
                // /a/trip/y.jpg gets "trip".
                auto source = sourceOf(file, parent.relativeFilePath(QFileInfo(file).path()));
                if (source) sources.push_back(std::move(*source));
            }
        } else if (info.isFile()) {
            if (auto source = sourceOf(path, std::nullopt)) sources.push_back(std::move(*source));
        }
    }
    co_return sources;
}

std::unique_ptr<LinkHost> macLinkHost(MacUi& ui, MacAppState& app) {
    auto host = std::make_unique<LinkHost>();
    host->setCanShare(false);
    host->setSelfKind(QStringLiteral("mac"));
    // The callbacks hold guarded pointers, so a call made after the shell state or the root item
    // is gone does nothing.
    host->setNotice([ui = QPointer<MacUi>(&ui)](const QString& text, bool error) {
        if (ui && ui->noticeFn()) ui->noticeFn()(text, error);
    });
    QPointer<MacAppState> root(&app);
    host->setOpenLinks([root] {
        if (root) root->openLinks();
    });
    host->setPickLink([root] {
        if (root) spawn(root->pickLink(), "pick files for a link");
    });
    return host;
}

// ---- "Shared links" row ----

MacLinksRowState::MacLinksRowState(QObject* parent) : QObject(parent) {}

void MacLinksRowState::setUi(MacUi* ui) {
    if (m_ui || !ui) return;
    m_ui = ui;
    m_links = &LinksController::of(ui->controller());
    connect(m_links, &LinksController::changed, this, [this] {
        // The controller's list may hold different uploads now, so the watches are rebuilt before
        // the row announces the change.
        watchUploads();
        Q_EMIT changed();
    });
    connect(&ui->bridge(), &MacBridge::windowVisibleChanged, this, &MacLinksRowState::onVisible);
    watchUploads();
    Q_EMIT changed();
}

void MacLinksRowState::watchUploads() {
    // Old connections go first; otherwise an upload that stays in the list would be connected
    // again at each change and signal the row several times.
    for (const auto& watch : m_uploadWatches)
        disconnect(watch);
    m_uploadWatches.clear();
    if (!m_links) return;
    for (const auto& upload : m_links->uploads())
        m_uploadWatches.push_back(
            connect(upload.get(), &LinkUpload::changed, this, &MacLinksRowState::changed));
}

bool MacLinksRowState::available() const {
    return m_links && m_links->available();
}

QString MacLinksRowState::subtitle() const {
    if (!m_links) return {};
    int running = 0;
    // The comparison adds 1 or 0, so uploads in other phases stay in the list without being
    // counted.
    for (const auto& upload : m_links->uploads())
        running += upload->phase() == LinkUploadPhase::running;
    if (running == 0) return QStringLiteral("For people without zuvo");
    if (running == 1) return QStringLiteral("1 link is uploading");
    return QString::number(running) + QStringLiteral(" links are uploading");
}

int MacLinksRowState::count() const {
    return m_links ? m_links->count() : 0;
}

void MacLinksRowState::setShown(bool shown) {
    // This is only recorded; a listing waits for the next call of onVisible.
    m_shown = shown;
}

void MacLinksRowState::onVisible() {
    // The window's state is read here, so a signal for a window that was hidden lists nothing.
    // available() also ensures that m_links is set for the next line.
    if (!m_shown || !available() || !m_ui || !m_ui->bridge().windowVisible()) return;
    spawn(m_links->refreshIfStale(), "links listing");
}

// ---- Creation page ----

MacLinkCreateState::MacLinkCreateState(QObject* parent) : QObject(parent) {}

void MacLinkCreateState::setUi(MacUi* ui) {
    if (m_ui || !ui) return;
    m_ui = ui;
    startWhenReady();
}

void MacLinkCreateState::setHost(LinkHost* host) {
    if (m_host || !host) return;
    m_host = host;
    startWhenReady();
}

void MacLinkCreateState::setPaths(const QStringList& paths) {
    // A flag marks the paths as given because an empty list is valid input: the page then finishes
    // without a flow.
    if (m_pathsSet) return;
    m_pathsSet = true;
    m_paths = paths;
    startWhenReady();
}

void MacLinkCreateState::startWhenReady() {
    // Each setter calls this, and the one that supplies the last missing input gets past the
    // check.
    if (m_started || !m_ui || !m_host || !m_pathsSet) return;
    m_started = true;
    // The setters emit nothing themselves, so this signal announces ui, host and paths together.
    Q_EMIT changed();
    spawn(gather(), "gather link files");
}

QCoro::Task<void> MacLinkCreateState::gather() {
    // The page can be destroyed while the walk is suspended, so members are reached through this
    // pointer afterwards.
    QPointer<MacLinkCreateState> self(this);
    auto gathering = macLinkSources(m_paths);
    const auto sources = co_await std::move(gathering);
    // Gathered for a page that is gone: nothing to show them on.
    if (!self || !self->m_ui) co_return;
    self->m_files = linkFilesOf(sources);
    if (!self->m_files.empty()) {
        self->m_flow = std::make_unique<LinkCreateFlow>(
            self->m_files, LinksController::of(self->m_ui->controller()), self->m_host);
        // The unique_ptr owns the flow, so the QML engine must not delete it.
        QQmlEngine::setObjectOwnership(self->m_flow.get(), QQmlEngine::CppOwnership);
    }
    // Set even when no files were found: gathered with a null flow means there is nothing to link,
    // not that the walk is still running.
    self->m_gathered = true;
    Q_EMIT self->changed();
}

} // namespace zuvo
