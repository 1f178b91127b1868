#pragma once

// The TV's home page behind its QML: the status line, the rows of devices and of recently received
// items as list models that change row by row (so a tile that stays keeps its focus across a
// reload), and the focus rules that keep the remote usable as items come and go: the newest item
// takes the focus when it arrives (once the home is the top page), a removed focused tile hands the
// focus to the tile now at its place, and the focus keeper gets a sensible control when nothing
// holds the focus.

#include <functional>
#include <memory>
#include <optional>

#include <QColor>
#include <QPointer>
#include <QQuickItem>
#include <QSet>
#include <QtQml/qqmlregistration.h>

#include "zuvo/app/controller.h"
#include "zuvo/app/widgets/rows_model.h"

namespace zuvo {

// The status line: the dot's colour, whether "Try again" shows, and the text.
struct HomeStatus {
    QColor color;
    bool retry = false;
    QString text;
    bool operator==(const HomeStatus&) const = default;
};
HomeStatus homeStatus(ConnectionStatus status, const QString& statusText);

// At most this many recent items show on the home.
inline constexpr int kHomeRecentLimit = 40;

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

// The shared rows model under the TV's own QML type name.
class TvRowsModel : public RowsModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the TV's views")
public:
    using RowsModel::RowsModel;
};

// The home's view of the controller, read again at every change, with the focus rules. It sits on
// the home's page (it takes no room), which tells it its window and its page.
class TvHomeView : public QQuickItem, private TvHomeFocusHost {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::ZuvoController* controller READ controller WRITE setController NOTIFY controllerChanged)
    // The list of recent tiles, which the view focuses and asks which tile holds the focus.
    Q_PROPERTY(QQuickItem* recentRow READ recentRow WRITE setRecentRow NOTIFY recentRowChanged)
    Q_PROPERTY(QString name READ name NOTIFY changed)
    Q_PROPERTY(QColor statusColor READ statusColor NOTIFY changed)
    Q_PROPERTY(bool retry READ retry NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    // Rows of id, name, icon, state, offline, caption ("TV, Ready") and label.
    Q_PROPERTY(zuvo::TvRowsModel* devices READ devices CONSTANT)
    // Rows of id, label, kind ("photo", "video", "apk", "folder", "other") and image (a photo's
    // thumbnail address, empty for the other kinds).
    Q_PROPERTY(zuvo::TvRowsModel* recent READ recent CONSTANT)
public:
    explicit TvHomeView(QQuickItem* parent = nullptr);
    ~TvHomeView() override;

    ZuvoController* controller() const { return m_controller; }
    void setController(ZuvoController* controller);
    QQuickItem* recentRow() const { return m_recentRow; }
    void setRecentRow(QQuickItem* row);

    QString name() const { return m_name; }
    QColor statusColor() const { return m_status.color; }
    bool retry() const { return m_status.retry; }
    QString statusText() const { return m_status.text; }
    TvRowsModel* devices() { return &m_devices; }
    TvRowsModel* recent() { return &m_recent; }
    TvHomeFocus& focus() { return m_focus; }

    // The recent item of an id as a QML value for the home's callbacks; invalid when it is not shown.
    Q_INVOKABLE QVariant item(const QString& id) const;
    // `TvHomeFocus::preferred` as { kind: "tile" | "device" | "settings", id }.
    Q_INVOKABLE QVariantMap preferred();
    Q_INVOKABLE void tileMade(const QString& id) { m_focus.tileMade(id); }
    // Connects again ("Try again").
    Q_INVOKABLE void reconnect();

    // The recent row's rows for a history: `recentOrder`, at most 40.
    static std::vector<ReceivedItem> recentOf(const std::vector<ReceivedItem>& history);

Q_SIGNALS:
    void controllerChanged();
    void recentRowChanged();
    void changed();

protected:
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    void refresh();

    std::optional<QString> focusedTile() const override;
    bool onTop() const override;
    bool focusTile(const QString& id) override;
    void afterFrame(std::function<void()> work) override;

    QPointer<ZuvoController> m_controller;
    QMetaObject::Connection m_changes;
    QPointer<QQuickItem> m_recentRow;
    QPointer<QQuickWindow> m_window;
    QMetaObject::Connection m_focusWatch;
    QString m_name;
    HomeStatus m_status;
    TvRowsModel m_devices;
    TvRowsModel m_recent;
    std::vector<ReceivedItem> m_items;
    TvHomeFocus m_focus{*this};
    bool m_started = false;
};

} // namespace zuvo
