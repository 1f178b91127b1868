#pragma once

// The TV application's state (`TvAppState`) as its QML makes it: TvApp.qml gives it the controller
// and the page stack, and its pages reach the trackers and the TV's notices through it.

#include <memory>

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>

#include "zuvo/app/controller.h"
#include "zuvo/ui/tv/incoming.h"
#include "zuvo/ui/tv/notices.h"
#include "zuvo/ui/tv/outgoing.h"
#include "zuvo/ui/tv/pages.h"
#include "zuvo/ui/tv/tv_app.h"

namespace zuvo {

// `TvAppState` for the application's QML: it starts once it has the controller and the page stack.
class TvAppModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(zuvo::ZuvoController* controller READ controller WRITE setController NOTIFY started)
    Q_PROPERTY(zuvo::TvPages* pages READ pages WRITE setPages NOTIFY started)
    Q_PROPERTY(zuvo::TvIncoming* incoming READ incoming NOTIFY started)
    Q_PROPERTY(zuvo::TvOutgoing* outgoing READ outgoing NOTIFY started)
    Q_PROPERTY(zuvo::TvNotices* notices READ notices NOTIFY started)
public:
    explicit TvAppModel(QObject* parent = nullptr);
    ~TvAppModel() override;

    ZuvoController* controller() const { return m_controller; }
    void setController(ZuvoController* controller);
    TvPages* pages() const { return m_pages; }
    void setPages(TvPages* pages);
    TvIncoming* incoming() const { return m_state ? &m_state->incoming() : nullptr; }
    TvOutgoing* outgoing() const { return m_state ? &m_state->outgoing() : nullptr; }
    TvNotices* notices() const { return m_state ? &m_state->notices() : nullptr; }
    TvAppState* state() const { return m_state.get(); }

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void started();

private:
    void start();

    bool m_complete = false;
    QPointer<ZuvoController> m_controller;
    QPointer<TvPages> m_pages;
    std::unique_ptr<ControllerTransferSource> m_source;
    PagesNavigation m_navigation;
    std::unique_ptr<TvAppState> m_state;
};

} // namespace zuvo
