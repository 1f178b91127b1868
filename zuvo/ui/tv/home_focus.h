#pragma once

// The focus rules of the TV's home that keep the remote usable as items come and go: the newest item
// takes the focus when it arrives (once the home is the top page), a removed focused tile hands the
// focus to the tile now at its place, and the focus keeper gets a sensible control when nothing
// holds the focus.

#include <functional>
#include <optional>

#include <QSet>
#include <QString>
#include <QStringList>

namespace zuvo {

// What the home's focus rules ask of the page.
class TvHomeFocusHost {
public:
    virtual ~TvHomeFocusHost() = default;
    // The recent tile that holds the focus now, if one does.
    virtual std::optional<QString> focusedTile() const = 0;
    // Whether the home's page is the top page (true when it lies on no page stack).
    virtual bool onTop() const = 0;
    // Focuses the tile and makes it its row's current item, so the next arrow moves from it; false
    // when the row has no tile of that id.
    virtual bool focusTile(const QString& id) = 0;
    // Runs `work` after the next frame, unless the page has gone by then.
    virtual void afterFrame(std::function<void()> work) = 0;
};

// Where the focus belongs when nothing holds it.
struct TvHomeTarget {
    enum class Kind { tile, firstDevice, settings };
    Kind kind = Kind::settings;
    // The tile's item id, for `tile`.
    QString tile;
    bool operator==(const TvHomeTarget&) const = default;
};

// The focus rules of the home, over the ids of its recent row.
class TvHomeFocus {
public:
    explicit TvHomeFocus(TvHomeFocusHost& host) : m_host(host) {}

    // The first row the page shows: its newest item counts as seen, and nothing moves the focus.
    void start(const QStringList& recent);
    // Every later row: a new newest item takes the focus; a focused tile that went hands it to the
    // tile now at its place; tiles that went are forgotten. Call while the old tiles are still on
    // screen.
    void update(const QStringList& recent);
    // Runs whenever the page may have become the top page again: a newest item that waited takes the
    // focus now.
    void maybeFocusNewest();
    // The control to focus when nothing holds the focus: the tile that takes over a removed one, else
    // the first recent tile, else the first device, else Settings.
    TvHomeTarget preferred(bool hasDevices);
    // A tile of the row was made.
    void tileMade(const QString& id) { m_tiles.insert(id); }

    const QStringList& recent() const { return m_recent; }
    std::optional<QString> newest() const { return m_newest; }
    bool focusNewestPending() const { return m_focusNewestPending; }
    std::optional<QString> restoreTarget() const { return m_restoreTarget; }
    const QSet<QString>& tiles() const { return m_tiles; }

private:
    void restoreFocus();

    TvHomeFocusHost& m_host;
    QStringList m_recent;
    std::optional<QString> m_newest;
    bool m_focusNewestPending = false;
    std::optional<QString> m_restoreTarget;
    QSet<QString> m_tiles;
};

} // namespace zuvo
