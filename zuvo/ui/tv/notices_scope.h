#pragma once

// The scope over the TV's page stack where its screens post their own notices
// (`TvNoticesScope.post(text, error)` in QML).

#include <functional>

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include "zuvo/app/controller.h"
#include "zuvo/ui/tv/notices.h"

namespace zuvo {

class TvNoticesScopeAttached;

// Over the page stack: where the TV's screens post their own notices.
class TvNoticesScope : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::TvNotices* notices READ notices WRITE setNotices NOTIFY noticesChanged)
    QML_ATTACHED(zuvo::TvNoticesScopeAttached)
public:
    using QQuickItem::QQuickItem;
    TvNotices* notices() const { return m_notices; }
    void setNotices(TvNotices* notices);

    // The post callback of the scope above `item`; none outside one.
    static std::function<void(const ZuvoNotice&)> maybeOf(const QQuickItem* item);
    static TvNoticesScopeAttached* qmlAttachedProperties(QObject* owner);

Q_SIGNALS:
    void noticesChanged();

private:
    QPointer<TvNotices> m_notices;
};

class TvNoticesScopeAttached : public QObject {
    Q_OBJECT
public:
    explicit TvNoticesScopeAttached(QObject* owner);
    // Posts a notice; nothing outside the scope. Whoever posts does not follow the scope.
    Q_INVOKABLE void post(const QString& text, bool error = false);

private:
    QObject* m_owner;
};

} // namespace zuvo
