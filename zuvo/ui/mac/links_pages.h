#pragma once

// The Mac side of share links: the home page's "Shared links" row, the creation page's gathering of
// picked or staged paths into a link's files (folders expanded, at most one file more than a link
// takes), and the Mac's link host, which opens the links page and picks files for a new link.

#include <memory>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "zuvo/app/native.h"
#include "zuvo/ui/links/link_create.h"
#include "zuvo/ui/links/links_view.h"
#include "zuvo/ui/mac/mac_state.h"

namespace zuvo {

class LinksController;
class MacAppState;

// A link takes at most 500 files; gathering stops at one more, so the creation flow can say that
// there are too many.
inline constexpr int kLinkGatherLimit = 501;

// The files the paths stand for, in order: a file as itself without a folder, a folder walked as a
// drop is (depth first by name, hidden names, links and unreadable folders left out), each found file
// carrying its folder relative to the picked folder's parent (so starting with the picked folder's
// name); paths that are gone or are neither file nor folder, and files whose length cannot be read,
// are left out. Stops once 501 files are gathered.
QCoro::Task<std::vector<SourceFile>> macLinkSources(QStringList paths);

// The Mac's link host: notices through the shell state, no share sheet, "mac" as its kind, the links
// page and the file picker of `app`.
std::unique_ptr<LinkHost> macLinkHost(MacUi& ui, MacAppState& app);

// The "Shared links" row of the home page: lists again when the window is shown (unless the last
// listing is fresh), says how many uploads run, and counts the links.
class MacLinksRowState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::MacUi* ui READ ui WRITE setUi NOTIFY changed)
    Q_PROPERTY(bool available READ available NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    Q_PROPERTY(int count READ count NOTIFY changed)
public:
    explicit MacLinksRowState(QObject* parent = nullptr);

    MacUi* ui() const { return m_ui; }
    // Taken once: the row keeps the first shell state and its links controller.
    void setUi(MacUi* ui);
    bool available() const;
    QString subtitle() const;
    int count() const;
    // Whether the row is on screen; set by the row.
    Q_INVOKABLE void setShown(bool shown);
    // Lists again when the row is shown, links are available and the window is visible.
    Q_INVOKABLE void onVisible();

Q_SIGNALS:
    void changed();

private:
    void watchUploads();

    QPointer<MacUi> m_ui;
    QPointer<LinksController> m_links;
    bool m_shown = false;
    std::vector<QMetaObject::Connection> m_uploadWatches;
};

// The creation page: gathers the paths' files once, then holds the creation flow over them (none
// when there is nothing to put in a link).
class MacLinkCreateState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::MacUi* ui READ ui WRITE setUi NOTIFY changed)
    Q_PROPERTY(zuvo::LinkHost* host READ host WRITE setHost NOTIFY changed)
    Q_PROPERTY(QStringList paths READ paths WRITE setPaths NOTIFY changed)
    Q_PROPERTY(bool gathered READ gathered NOTIFY changed)
    Q_PROPERTY(zuvo::LinkCreateFlow* flow READ flow NOTIFY changed)
public:
    explicit MacLinkCreateState(QObject* parent = nullptr);

    MacUi* ui() const { return m_ui; }
    void setUi(MacUi* ui);
    LinkHost* host() const { return m_host; }
    void setHost(LinkHost* host);
    const QStringList& paths() const { return m_paths; }
    void setPaths(const QStringList& paths);
    bool gathered() const { return m_gathered; }
    LinkCreateFlow* flow() const { return m_flow.get(); }
    // The files gathered, for tests.
    const std::vector<OutgoingFile>& files() const { return m_files; }

Q_SIGNALS:
    void changed();

private:
    void startWhenReady();
    QCoro::Task<void> gather();

    QPointer<MacUi> m_ui;
    QPointer<LinkHost> m_host;
    QStringList m_paths;
    bool m_pathsSet = false;
    bool m_started = false;
    bool m_gathered = false;
    std::vector<OutgoingFile> m_files;
    std::unique_ptr<LinkCreateFlow> m_flow;
};

} // namespace zuvo
