/*
 * Runs the release check and turns its outcome into a phase, an error text and a release entry,
 * announced together through `changed`. A due check first compares the stored time of the last
 * answer with the clock, while gaining a pairing can start a check whatever that time says. The
 * client that gave a result is kept beside its entry, so losing the pairing drops only what came
 * through the group.
 */
#include "zuvo/app/update.h"

#include <QPointer>

#include "zuvo/app/log.h"
#include "zuvo_core/src/control.h"

namespace zuvo {

namespace {

constexpr std::int64_t kCheckInterval = 24LL * 60 * 60 * 1000;

} // namespace

UpdateChecker::UpdateChecker(std::int64_t build, const QUrl& relay, std::shared_ptr<AppStorage> storage,
                             Clock clock, const WebTiming& timing, QObject* parent)
    : QObject(parent), m_build(build), m_storage(std::move(storage)),
      m_publicClient(UpdateClient::publicClient(relay, timing)), m_clock(std::move(clock)) {}

QCoro::Task<void> UpdateChecker::checkIfDue() {
    // The checker may be destroyed while the read is awaited; `self` then turns null and no member
    // may be touched.
    QPointer<UpdateChecker> self(this);
    const Json stored = co_await m_storage->readApp(QString::fromLatin1(kCheckedAtKey));
    if (!self) co_return;
    const std::optional<std::int64_t> checkedAt = jsonInteger(stored);
    // A time in the future counts as recent too.
    if (checkedAt && m_clock() - *checkedAt < kCheckInterval) co_return;
    co_await check();
}

QCoro::Task<void> UpdateChecker::check() {
    if (m_phase == UpdatePhase::checking || m_phase == UpdatePhase::downloading ||
        m_phase == UpdatePhase::installing)
        co_return;
    QPointer<UpdateChecker> self(this);
    // Set before the first wait, so a second call made meanwhile returns at the test above.
    m_phase = UpdatePhase::checking;
    m_err.reset();
    Q_EMIT changed();

    std::shared_ptr<UpdateClient> client = m_clientProvider ? m_clientProvider() : nullptr;
    if (!client) client = m_publicClient;
    std::optional<QString> failure;
    bool needsPairing = false;
    try {
        auto task = client->latest();
        const std::optional<ReleaseInfo> info = co_await std::move(task);
        if (!self) co_return;
        // The answer counts only once its time is stored: a failed write leaves the previous result
        // whole (with "failed"), and the next due check asks again.
        auto write = m_storage->writeApp(QString::fromLatin1(kCheckedAtKey), Json(m_clock()));
        co_await std::move(write);
        if (!self) co_return;
        m_entry = info ? info->entry(platform()) : std::nullopt;
        m_resultClient = client;
    } catch (const UpdateError& e) {
        // Only the public client's refusal asks for pairing; the same code from a group client is
        // reported as a plain failure.
        needsPairing = e.code() == QLatin1String("login_required") && client == m_publicClient;
        failure = QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self) co_return;
    if (needsPairing) {
        m_entry.reset();
        m_resultClient.reset();
        m_phase = UpdatePhase::needsPairing;
        m_err = QStringLiteral("Pair this device to get updates in the app.");
    } else if (failure) {
        qCWarning(lcApp, "release check failed: %s", qPrintable(*failure));
        m_phase = UpdatePhase::failed;
        m_err = QStringLiteral("Could not check for updates.");
    } else {
        // With `m_build` 41, an entry for 42 gives available; 41, or no entry for this platform,
        // gives upToDate.
        m_phase = m_entry && m_entry->build > m_build ? UpdatePhase::available : UpdatePhase::upToDate;
    }
    Q_EMIT changed();
}

void UpdateChecker::setPhase(UpdatePhase phase, double progress, std::optional<QString> err,
                             std::optional<ReleaseEntry> entry) {
    m_phase = phase;
    m_progress = progress;
    m_err = std::move(err);
    // Without a new entry the former one stays, and `version` with it.
    if (entry) m_entry = std::move(entry);
    Q_EMIT changed();
}

void UpdateChecker::pairingChanged(bool paired) {
    if (paired) {
        // upToDate and available stand, even when the public client gave them.
        if (m_phase == UpdatePhase::needsPairing || m_phase == UpdatePhase::failed ||
            m_phase == UpdatePhase::idle)
            spawn(check(), "release check");
        return;
    }
    if (checkedPaired() && (m_phase == UpdatePhase::available || m_phase == UpdatePhase::upToDate)) {
        m_entry.reset();
        m_resultClient.reset();
        m_phase = UpdatePhase::idle;
        Q_EMIT changed();
    }
}

QCoro::Task<void> UpdateChecker::downloadAndInstall() {
    co_return;
}

} // namespace zuvo
