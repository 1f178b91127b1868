/*
 * Keeps a join code on show until a pairing succeeds, then confirms it and hands over. start()
 * begins a run, and onResult() either loops back into start() after a failure or expiry, or stores
 * the success and arms the timer that leads to finish(). m_run marks the one run whose result
 * counts, and m_success blocks further starts until finish() clears it. A source has to be set
 * before start() has any effect.
 */
#include "zuvo/ui/tv/pairing_screen.h"

#include "zuvo/app/log.h"
#include "zuvo/app/messages.h"
#include "zuvo/app/web_address.h"
#include "zuvo/ui/widgets/join_run.h"
#include "zuvo/ui/widgets/timing.h"

namespace zuvo {

QString ControllerJoinSource::getAppAddress() const {
    // The qualification is needed: inside the class the member of the same name hides the free
    // function.
    return zuvo::getAppAddress(m_controller.environment().relayUri);
}

TvPairingModel::TvPairingModel(QObject* parent) : QObject(parent) {
    m_finishTimer.setSingleShot(true);
    connect(&m_finishTimer, &QTimer::timeout, this, &TvPairingModel::finish);
}

TvPairingModel::TvPairingModel(JoinDisplaySource& source, bool another, QObject* parent)
    : TvPairingModel(parent) {
    m_source = &source;
    m_another = another;
}

TvPairingModel::~TvPairingModel() {
    m_finishTimer.stop();
    cancelRun();
}

void TvPairingModel::setController(ZuvoController* controller) {
    if (m_controller == controller) return;
    m_controller = controller;
    // The adapter is owned here, while m_source only points at it and so is refreshed right after.
    // Setting a controller starts no run; start() has to be called for that.
    m_ownSource = controller ? std::make_unique<ControllerJoinSource>(*controller) : nullptr;
    m_source = m_ownSource.get();
    Q_EMIT changed();
}

void TvPairingModel::setAnother(bool another) {
    if (m_another == another) return;
    m_another = another;
    Q_EMIT changed();
}

void TvPairingModel::setHandsOver(bool handsOver) {
    if (m_handsOver == handsOver) return;
    m_handsOver = handsOver;
    Q_EMIT changed();
}

QString TvPairingModel::title() const {
    return m_another ? QStringLiteral("Pair another device") : QStringLiteral("Pair this TV");
}

QString TvPairingModel::text() const {
    return m_another ? QStringLiteral("Scan the code with the phone you want to add.")
                     : QStringLiteral("Send photos, videos, and apps from your phone to this TV.");
}

QString TvPairingModel::getAppLine() const {
    if (m_another || !m_source) return {};
    return QStringLiteral("No zuvo on your phone yet? Get it at ") + m_source->getAppAddress() +
           QLatin1Char('.');
}

void TvPairingModel::cancelRun() {
    // m_run is emptied before cancel is called, so a result delivered from within that call no
    // longer matches m_run and onResult() drops it.
    auto run = std::exchange(m_run, nullptr);
    if (run && run->cancel) run->cancel();
}

void TvPairingModel::start() {
    // A success is final: the confirmation stays until it hands over.
    if (m_success || !m_source) return;
    // The old run goes first, so when beginJoinDisplay() throws, no run is left: hasRun turns
    // false and code is empty, while an earlier error sentence stays.
    cancelRun();
    JoinSession session;
    try {
        session = m_source->beginJoinDisplay();
    } catch (const std::exception& e) {
        qCWarning(lcApp).noquote() << "cannot start pairing:" << e.what();
        Q_EMIT changed();
        return;
    }
    auto run = std::make_shared<JoinSession>(std::move(session));
    // Set before the callback is registered, because onResult() accepts a result only for the run
    // held in m_run.
    m_run = run;
    // Only a value for display: the code is renewed when the run itself reports that it expired.
    m_expiresAt = uiTiming().clock() + uiTiming().codeLife.count();
    whenJoinRunEnds(run, this,
                    [this](const std::shared_ptr<JoinSession>& finished, const JoinResult& result) {
                        onResult(finished, result);
                    });
    Q_EMIT changed();
}

void TvPairingModel::onResult(const std::shared_ptr<JoinSession>& run, const JoinResult& result) {
    // Results of replaced or cancelled runs say nothing.
    if (run != m_run || result.outcome == JoinOutcome::cancelled) return;
    const bool succeeded = result.outcome == JoinOutcome::joined || result.outcome == JoinOutcome::granted ||
                           result.outcome == JoinOutcome::alreadyPaired;
    // On the first pairing, a failure that arrives once the TV is paired after all (the other
    // device finished the group) counts as done.
    if (!succeeded && (m_another || !m_source->paired())) {
        // An expiry leaves m_error alone, so the sentence of an earlier failure survives code
        // renewals.
        if (result.outcome != JoinOutcome::expired) {
            const JoinSentence sentence = joinSentence(result, DeviceKind::tv);
            m_error = result.outcome == JoinOutcome::conflict
                          ? sentence.title + QStringLiteral(". ") + sentence.body
                          : sentence.title + QStringLiteral(". Scan the new code to try again.");
        }
        // Also announces the new error, since start() emits changed whether or not a run begins.
        start();
        return;
    }
    // Without a peer the sentences fall back: an already paired phone gives "That phone and this
    // TV are already paired."
    const std::optional<QString> name =
        result.peer ? std::optional<QString>(result.peer->name) : std::nullopt;
    if (result.outcome == JoinOutcome::alreadyPaired)
        m_success = {QStringLiteral("Already paired"),
                     name.value_or(QStringLiteral("That phone")) +
                         QStringLiteral(" and this TV are already paired.")};
    else
        m_success = {name ? QStringLiteral("Paired with ") + *name : QStringLiteral("Paired"),
                     QStringLiteral("You can send files to this TV now.")};
    m_run.reset();
    m_finishTimer.start(uiTiming().pairingConfirmation);
    Q_EMIT changed();
}

void TvPairingModel::finish() {
    // finish() can also be called from QML before the timeout; stopping the timer prevents a
    // second hand-over.
    m_finishTimer.stop();
    if (!m_handsOver) {
        Q_EMIT popRequested();
        return;
    }
    // A handler of done may delete this model, so self is checked before any member is read.
    QPointer<TvPairingModel> self(this);
    Q_EMIT done();
    // The root takes over only once the TV is paired. When the group was lost during the
    // confirmation (deleted from another device), the screen would otherwise keep the confirmation
    // with nothing to press: it starts afresh instead, with a new code and no error line.
    if (!self || !m_source || m_source->paired()) return;
    // Must be cleared before start(), which returns at once while a success is held.
    m_success.reset();
    m_error.reset();
    start();
}

} // namespace zuvo
