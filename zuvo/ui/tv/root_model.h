#pragma once

// The TV's first page behind its QML (TvRoot.qml): pairing or home, and the home's callbacks.

#include <optional>

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "zuvo/app/controller.h"
#include "zuvo/ui/tv/pages.h"

namespace zuvo {

// The TV's first page: the pairing screen while the TV has no group, the home screen otherwise.
// Becoming paired does not leave the pairing screen, only its done callback does; losing the group
// while the home shows goes back to pairing and, after the frame, pops every page above the root.
class TvRootModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::ZuvoController* controller READ controller WRITE setController NOTIFY changed)
    // The root page, for its page stack.
    Q_PROPERTY(QQuickItem* page READ page WRITE setPage NOTIFY changed)
    // "pairing" or "home"; empty before the controller is known.
    Q_PROPERTY(QString face READ face NOTIFY changed)
    Q_PROPERTY(QUrl faceUrl READ faceUrl NOTIFY changed)
    // Whether the face is still the bare page that names it.
    Q_PROPERTY(bool faceBare READ faceBare NOTIFY changed)
public:
    explicit TvRootModel(QObject* parent = nullptr);

    ZuvoController* controller() const { return m_controller; }
    void setController(ZuvoController* controller);
    QQuickItem* page() const { return m_page; }
    void setPage(QQuickItem* page);
    std::optional<bool> showPairing() const { return m_showPairing; }
    QString face() const;
    QUrl faceUrl() const;
    bool faceBare() const;

    // The pairing screen's done callback.
    Q_INVOKABLE void done();
    // The home's callbacks. An item is a ReceivedItem QVariant, or an item's id, which is looked up
    // in the history.
    Q_INVOKABLE void open(const QVariant& item);
    Q_INVOKABLE void install(const QVariant& item);
    Q_INVOKABLE void openSettings();
    // Opens the item's menu over `context`, the home that was held (the root page when none is given);
    // what is chosen runs only while that page is still there.
    Q_INVOKABLE void hold(const QVariant& item, QQuickItem* context = nullptr);

Q_SIGNALS:
    void changed();

private:
    void follow();
    std::optional<ReceivedItem> itemOf(const QVariant& item) const;
    TvPages* pages() const;

    QPointer<ZuvoController> m_controller;
    QPointer<QQuickItem> m_page;
    std::optional<bool> m_showPairing;
};

} // namespace zuvo
