/*
 * Runs the pairing panel from two inputs: whether the window is visible, and how a join run ends.
 * Becoming visible starts a session through the controller, and the session held in m_run decides
 * which results still count. mode() and the texts are derived from m_run and m_failure on each
 * read, so changed() has to follow a change of either for the page to notice.
 */
#include "zuvo/ui/mac/pairing.h"

#include "zuvo/app/log.h"
#include "zuvo/app/messages.h"
#include "zuvo/ui/widgets/join_run.h"
#include "zuvo/ui/widgets/timing.h"

namespace zuvo {

JoinPanelState::JoinPanelState(QObject* parent) : QObject(parent), m_expiresAt(uiTiming().clock()) {}

// The visibility connection goes first, so nothing can start a run while the last one is
// cancelled.
JoinPanelState::~JoinPanelState() {
    disconnect(m_visibility);
    stop();
}

void JoinPanelState::setUi(MacUi* ui) {
    if (m_ui == ui) return;
    disconnect(m_visibility);
    m_ui = ui;
    if (m_ui)
        m_visibility =
            connect(&m_ui->bridge(), &MacBridge::windowVisibleChanged, this, &JoinPanelState::onVisibility);
    Q_EMIT changed();
    // The signal reports later changes only; a window that is already visible gets its code from
    // this direct call.
    onVisibility();
}

QString JoinPanelState::mode() const {
    if (m_failure) return QStringLiteral("failure");
    if (m_run) return QStringLiteral("code");
    return QStringLiteral("waiting");
}

QString JoinPanelState::failureTitle() const {
    return m_failure ? joinSentence(*m_failure, DeviceKind::mac).title : QString();
}

QString JoinPanelState::failureBody() const {
    return m_failure ? joinSentence(*m_failure, DeviceKind::mac).body : QString();
}

void JoinPanelState::start() {
    if (!m_ui) return;
    stop();
    auto& controller = m_ui->controller();
    if (!controller.hasNode()) return;
    JoinSession session;
    try {
        session = controller.beginJoinDisplay();
    } catch (const std::exception& e) {
        qCWarning(lcApp).noquote() << "cannot start pairing:" << e.what();
        return;
    }
    auto run = std::make_shared<JoinSession>(std::move(session));
    m_run = run;
    // The clock counts milliseconds, so 600 seconds add 600000.
    m_expiresAt = uiTiming().clock() + kCodeLifetime.count();
    // mode() tests the failure before the run, so one left here would hide the new code.
    m_failure.reset();
    whenJoinRunEnds(run, this,
                    [this](const std::shared_ptr<JoinSession>& finished, const JoinResult& result) {
                        onResult(finished, result);
                    });
    Q_EMIT changed();
}

void JoinPanelState::stop() {
    // m_run is emptied before cancelling, so a result delivered during cancel() no longer matches
    // in onResult() and is dropped.
    auto run = std::exchange(m_run, nullptr);
    if (run && run->cancel) run->cancel();
}

void JoinPanelState::onVisibility() {
    if (!m_ui) return;
    if (!m_ui->bridge().windowVisible()) {
        stop();
        m_failure.reset();
        // A failure stays on show until the window is hidden or start() is called.
        Q_EMIT changed();
    } else if (!m_run && !m_failure) {
        start();
    }
}

void JoinPanelState::onResult(const std::shared_ptr<JoinSession>& run, const JoinResult& result) {
    // A run that was stopped or replaced since says nothing.
    if (run != m_run) return;
    m_run.reset();
    switch (result.outcome) {
    case JoinOutcome::joined:
    case JoinOutcome::granted:
    case JoinOutcome::alreadyPaired:
        if (m_ui) {
            if (auto notice = m_ui->noticeFn())
                notice(joinSentence(result, DeviceKind::mac).title + u'.', false);
        }
        Q_EMIT paired();
        Q_EMIT changed();
        break;
    // An expired code is replaced at once by a fresh run, without passing through the failure
    // state.
    case JoinOutcome::expired:
        start();
        break;
    case JoinOutcome::cancelled:
        break;
    case JoinOutcome::conflict:
    case JoinOutcome::failed:
        m_failure = result;
        Q_EMIT changed();
        break;
    }
}

} // namespace zuvo
