/*
 * Holds the one notice on screen and a single-shot timer that removes it. Both notice streams end
 * in show(), the controller's through an error filter, and replacing a source cancels its former
 * subscription first.
 */
#include "zuvo/ui/tv/toasts.h"

#include "zuvo/ui/widgets/timing.h"

namespace zuvo {

TvToastsModel::TvToastsModel(QObject* parent) : QObject(parent) {
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &TvToastsModel::hide);
}

TvToastsModel::~TvToastsModel() {
    // The listeners capture this object as a plain pointer, so they are cancelled before its
    // members go.
    m_controllerSubscription.cancel();
    m_tvSubscription.cancel();
    m_timer.stop();
}

void TvToastsModel::setController(ZuvoController* controller) {
    if (m_controller == controller) return;
    m_controller = controller;
    // Cancelled even when the new controller is null, which leaves this stream unfollowed.
    m_controllerSubscription.cancel();
    if (controller) followControllerNotices(controller->notices());
    Q_EMIT sourcesChanged();
}

void TvToastsModel::setTvNotices(TvNotices* notices) {
    if (m_tvNotices == notices) return;
    m_tvNotices = notices;
    m_tvSubscription.cancel();
    if (notices) followTvNotices(notices->stream());
    Q_EMIT sourcesChanged();
}

void TvToastsModel::followControllerNotices(Stream<ZuvoNotice>& notices) {
    // The controller speaks to every shell; on the TV only its errors interrupt the screen.
    m_controllerSubscription = notices.listen([this](const ZuvoNotice& notice) {
        if (notice.error) show(notice);
    });
}

void TvToastsModel::followTvNotices(Stream<ZuvoNotice>& notices) {
    m_tvSubscription = notices.listen([this](const ZuvoNotice& notice) { show(notice); });
}

void TvToastsModel::show(const ZuvoNotice& notice) {
    // The running countdown belongs to the former notice and must not hide the new one early, so
    // it starts again from the full time.
    m_timer.stop();
    m_notice = notice;
    m_timer.start(uiTiming().tvNotice);
    Q_EMIT changed();
}

int TvToastsModel::fadeMs() const {
    return int(uiTiming().toastFade.count());
}

void TvToastsModel::hide() {
    if (!m_notice) return;
    m_notice.reset();
    Q_EMIT changed();
}

} // namespace zuvo
