#pragma once

// The TV's home page behind its QML: the status line and the rows of devices and of recently
// received items as list models that change row by row (so a tile that stays keeps its focus across
// a reload), with the focus rules of home_focus.h over the page.

#include <functional>
#include <memory>
#include <optional>

#include <QColor>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include "zuvo/app/controller.h"
#include "zuvo/ui/tv/home_focus.h"
#include "zuvo/ui/widgets/rows_model.h"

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

// The shared rows model under the TV's own QML type name.
class TvRowsModel : public zuvo::RowsModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the TV's views")
public:
    using RowsModel::RowsModel;
    // The row of the identifier, or -1.
    Q_INVOKABLE int indexOf(const QString& id) const { return ids().indexOf(id); }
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
