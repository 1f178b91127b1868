/*
 * Turns one pairing run at a time into the strings and times a page binds to. start() swaps in a
 * fresh JoinSession with its expiry, whenJoinRunEnds() later hands the outcome to onResult(), and
 * the getters derive what they return from m_run, m_expiresAt and m_result. end() is final:
 * m_ended is not reset, so a later start() does nothing.
 */
#include "zuvo/ui/phone/show_code.h"

#include "zuvo/app/log.h"
#include "zuvo/app/messages.h"
#include "zuvo/ui/widgets/join_run.h"
#include "zuvo/ui/widgets/timing.h"

namespace zuvo {

ShowCodeModel::ShowCodeModel(QObject* parent) : QObject(parent) {}

ShowCodeModel::~ShowCodeModel() {
    end();
}

void ShowCodeModel::setController(ZuvoController* controller) {
    if (m_controller == controller) return;
    m_controller = controller;
    Q_EMIT changed();
}

QString ShowCodeModel::mode() const {
    // The result is tested first because m_run stays set after its run has finished; the other
    // order would keep showing the code.
    if (m_result) return QStringLiteral("result");
    if (m_run) return QStringLiteral("code");
    return QStringLiteral("none");
}

bool ShowCodeModel::expired() const {
    // Worked out on each read: nothing here emits changed() when the deadline passes, so a binding
    // sees it only after refresh() or another change.
    return m_run && uiTiming().clock() > m_expiresAt;
}

QString ShowCodeModel::resultKind() const {
    if (!m_result) return {};
    return isPaired(m_result->outcome) ? QStringLiteral("success") : QStringLiteral("other");
}

QString ShowCodeModel::resultTitle() const {
    return m_result ? joinSentence(*m_result, DeviceKind::phone).title : QString();
}

QString ShowCodeModel::resultBody() const {
    return m_result ? joinSentence(*m_result, DeviceKind::phone).body : QString();
}

void ShowCodeModel::start() {
    if (m_ended) return;
    // m_run is emptied before cancel() is called, so a result delivered from inside the cancel no
    // longer matches it and onResult() drops it.
    if (auto before = std::exchange(m_run, nullptr); before && before->cancel) before->cancel();
    std::shared_ptr<JoinSession> run;
    try {
        if (!m_controller) throw StateError(QStringLiteral("no controller"));
        run = std::make_shared<JoinSession>(m_controller->beginJoinDisplay());
    } catch (const std::exception& e) {
        // No code to show: the page says that pairing failed and offers a new code.
        qCWarning(lcApp).noquote() << "cannot show a pairing code:" << e.what();
        m_result = JoinResult{JoinOutcome::failed, std::nullopt, std::nullopt, false};
        Q_EMIT changed();
        return;
    }
    m_run = run;
    m_expiresAt = uiTiming().clock() + uiTiming().codeLife.count();
    m_result.reset();
    whenJoinRunEnds(run, this,
                    [this](const std::shared_ptr<JoinSession>& finished, const JoinResult& result) {
                        onResult(finished, result);
                    });
    Q_EMIT changed();
}

void ShowCodeModel::end() {
    m_ended = true;
    if (auto run = std::exchange(m_run, nullptr); run && run->cancel) run->cancel();
}

void ShowCodeModel::onResult(const std::shared_ptr<JoinSession>& run, const JoinResult& result) {
    // A run replaced since, or cancelled, says nothing.
    if (m_ended || run != m_run || result.outcome == JoinOutcome::cancelled) return;
    m_result = result;
    Q_EMIT changed();
}

} // namespace zuvo
