/*
 * Fetches an install code, counts it down and turns failures into sentences. Each request takes a
 * new generation number and shows loading, then awaits the client; its answer is applied only if
 * that number is still the current one and the controller is not disposed. A good code starts the
 * timer, whose ticks announce the changing time left until the code expires. State changes are
 * announced through tell, which is silent after dispose.
 */
#include "zuvo/app/install_code.h"

#include <QPointer>

#include "zuvo/app/format.h"
#include "zuvo/app/log.h"
#include "zuvo/app/messages.h"

namespace zuvo {

InstallCodeController::InstallCodeController(ClientProvider clientProvider, DeviceKind kind, Clock clock,
                                             Millis tick, QObject* parent)
    : QObject(parent), m_clientProvider(std::move(clientProvider)), m_clock(std::move(clock)), m_kind(kind) {
    m_timer.setInterval(tick);
    connect(&m_timer, &QTimer::timeout, this, &InstallCodeController::tick);
}

Millis InstallCodeController::remaining() const {
    return m_code ? m_code->remaining(m_clock()) : Millis(0);
}

QString InstallCodeController::worksFor() const {
    return installCodeWorksFor(remaining());
}

void InstallCodeController::tell() {
    if (!m_disposed) Q_EMIT changed();
}

void InstallCodeController::requestCode() {
    spawn(request(), "install code");
}

QCoro::Task<void> InstallCodeController::request() {
    // Makes the answers of earlier requests stale. Those requests are not cancelled: they run to
    // their end and are dropped by the generation checks here and in fail.
    const std::int64_t g = ++m_generation;
    m_timer.stop();
    m_state = InstallCodeState::loading;
    m_error.reset();
    tell();

    const std::shared_ptr<UpdateClient> client = m_clientProvider ? m_clientProvider() : nullptr;
    if (!client) {
        fail(g, QStringLiteral("not_paired"));
        co_return;
    }
    // The controller can be deleted while the request waits. The pointer then turns null, and it
    // must be checked before a member is touched again, including through fail.
    QPointer<InstallCodeController> self(this);
    std::optional<InstallCode> result;
    QString failure;
    try {
        auto task = client->installCode();
        result = co_await std::move(task);
    } catch (const UpdateError& e) {
        failure = e.code();
    } catch (const std::exception& e) {
        qCWarning(lcApp, "install code: %s", e.what());
        // This word has no sentence of its own in installCodeErrorSentence, so the user sees the
        // general one at its end.
        failure = QStringLiteral("bad_response");
    }
    if (!self) co_return;
    if (!result) {
        fail(g, failure);
        co_return;
    }
    // An answer to an older request, or one that came after the screen went, is dropped.
    if (g != m_generation || m_disposed) co_return;
    m_code = std::move(result);
    // The code may have run out by the time it arrives; the timer is then not started.
    if (remaining() <= Millis(0)) {
        m_state = InstallCodeState::expired;
    } else {
        m_state = InstallCodeState::ready;
        m_timer.start();
    }
    tell();
}

void InstallCodeController::fail(std::int64_t generation, const QString& code) {
    if (generation != m_generation || m_disposed) return;
    m_state = InstallCodeState::failed;
    m_error = installCodeErrorSentence(code, m_kind);
    tell();
}

void InstallCodeController::tick() {
    if (m_disposed) return;
    // The time left is computed from the clock each time, not counted in ticks, so a late or
    // missed tick does not make the countdown wrong.
    if (m_state == InstallCodeState::ready && remaining() <= Millis(0)) {
        m_state = InstallCodeState::expired;
        m_timer.stop();
    }
    // Announced even when the state stays the same, because worksFor has changed with the clock.
    tell();
}

void InstallCodeController::dispose() {
    m_disposed = true;
    m_timer.stop();
    disconnect(this, &InstallCodeController::changed, nullptr, nullptr);
}

QString installCodeErrorSentence(const QString& code, DeviceKind kind) {
    if (code == QLatin1String("network")) return QStringLiteral("Needs the internet.");
    if (code == QLatin1String("rate_limited"))
        return QStringLiteral("zuvo is busy right now. Try again in a few minutes.");
    if (code == QLatin1String("unauthorized")) return statusSentence(ConnectionStatus::unauthorized, kind);
    if (code == QLatin1String("group_deleted")) return statusSentence(ConnectionStatus::groupDeleted, kind);
    if (code == QLatin1String("not_paired")) return QStringLiteral("Pair a device first.");
    if (code == QLatin1String("server")) return QStringLiteral("The zuvo server had a problem. Try again.");
    return QStringLiteral("Something went wrong. Try again.");
}

QStringList installCodeSteps(DeviceKind kind) {
    return {
        QStringLiteral("On the TV, open the Downloader app or a browser."),
        QStringLiteral("Type the address."),
        QStringLiteral("Open the file and install it."),
        kind == DeviceKind::mac ? QStringLiteral("Open zuvo on the TV and pair it with your phone.")
                                : QStringLiteral("Open zuvo on the TV and pair it from here."),
    };
}

QString installCodeWorksFor(Millis remaining) {
    // 65000 ms reads "Works for 1:05"; part seconds are cut off, so the last second shows 0:00.
    return QStringLiteral("Works for ") + formatCountdown(remaining);
}

} // namespace zuvo
