#pragma once

// The TV's toast layer behind its QML (TvToasts.qml): one notice at a time.

#include <chrono>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include "zuvo/app/controller.h"
#include "zuvo/ui/tv/notices.h"

namespace zuvo {

// The toast layer's state: one notice at a time, of the controller's notices only the errors and of
// the TV's notices every one. A newer notice replaces the one on screen and stays its full time.
class TvToastsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::ZuvoController* controller READ controller WRITE setController NOTIFY sourcesChanged)
    Q_PROPERTY(zuvo::TvNotices* tvNotices READ tvNotices WRITE setTvNotices NOTIFY sourcesChanged)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool error READ error NOTIFY changed)
    // The cross-fade between two toasts, in milliseconds.
    Q_PROPERTY(int fadeMs READ fadeMs CONSTANT)
public:
    explicit TvToastsModel(QObject* parent = nullptr);
    ~TvToastsModel() override;

    ZuvoController* controller() const { return m_controller; }
    void setController(ZuvoController* controller);
    TvNotices* tvNotices() const { return m_tvNotices; }
    void setTvNotices(TvNotices* notices);
    // The two streams the toasts follow, each replacing the one followed before.
    void followControllerNotices(Stream<ZuvoNotice>& notices);
    void followTvNotices(Stream<ZuvoNotice>& notices);

    bool shown() const { return m_notice.has_value(); }
    QString text() const { return m_notice ? m_notice->text : QString(); }
    bool error() const { return m_notice && m_notice->error; }
    int fadeMs() const;

    void show(const ZuvoNotice& notice);
    // How long the toast on screen still stays.
    std::chrono::milliseconds remaining() const { return m_timer.remainingTimeAsDuration(); }

Q_SIGNALS:
    void sourcesChanged();
    void changed();

private:
    void hide();

    QPointer<ZuvoController> m_controller;
    QPointer<TvNotices> m_tvNotices;
    Subscription m_controllerSubscription;
    Subscription m_tvSubscription;
    std::optional<ZuvoNotice> m_notice;
    QTimer m_timer;
};

} // namespace zuvo
