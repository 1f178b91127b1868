#pragma once

// Install codes: a paired device asks the web service for a short-lived code that a TV without the
// application types to download it. One controller per install screen: one request at a time (the
// newest wins), a one-second countdown while the code is good, and the sentences of this feature.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include "zuvo_core/src/events.h"
#include "zuvo_core/src/model.h"
#include "zuvo_core/src/update.h"

namespace zuvo {

// The install view switches on this order.
enum class InstallCodeState { loading, ready, expired, failed };

class InstallCodeController : public QObject {
    Q_OBJECT
    Q_PROPERTY(int state READ stateIndex NOTIFY changed)
    Q_PROPERTY(QString address READ address NOTIFY changed)
    Q_PROPERTY(QString codeText READ codeText NOTIFY changed)
    Q_PROPERTY(QString error READ errorText NOTIFY changed)
    Q_PROPERTY(QString worksFor READ worksFor NOTIFY changed)
public:
    using ClientProvider = std::function<std::shared_ptr<UpdateClient>()>;

    // Nothing is requested until `request`. `tick` is the countdown's period (one second outside tests).
    InstallCodeController(ClientProvider clientProvider, DeviceKind kind, Clock clock = systemClock(),
                          Millis tick = std::chrono::seconds(1), QObject* parent = nullptr);

    InstallCodeState state() const { return m_state; }
    const std::optional<InstallCode>& code() const { return m_code; }
    const std::optional<QString>& error() const { return m_error; }
    std::int64_t generation() const { return m_generation; }
    bool isDisposed() const { return m_disposed; }
    bool isTicking() const { return m_timer.isActive(); }
    // Time left on the code now; zero without one.
    Millis remaining() const;

    // Asks for a new code; never throws. Also the action of "New code" and "Try again".
    QCoro::Task<void> request();
    // `request` for the screens, without waiting.
    Q_INVOKABLE void requestCode();
    // Stops the countdown and the listeners; later answers and ticks change nothing.
    void dispose();

    int stateIndex() const { return int(m_state); }
    QString address() const { return m_code ? m_code->address() : QString(); }
    QString codeText() const { return m_code ? m_code->code : QString(); }
    QString errorText() const { return m_error.value_or(QString()); }
    QString worksFor() const;

Q_SIGNALS:
    void changed();

private:
    void tick();
    void fail(std::int64_t generation, const QString& code);
    void tell();

    ClientProvider m_clientProvider;
    Clock m_clock;
    DeviceKind m_kind;
    InstallCodeState m_state = InstallCodeState::loading;
    std::optional<InstallCode> m_code;
    std::optional<QString> m_error;
    QTimer m_timer;
    std::int64_t m_generation = 0;
    bool m_disposed = false;
};

// The sentence shown for a failure's code word, with the own device kind where it matters.
QString installCodeErrorSentence(const QString& code, DeviceKind kind);
// The four steps shown beside the code.
QStringList installCodeSteps(DeviceKind kind);
// "Works for m:ss".
QString installCodeWorksFor(Millis remaining);

} // namespace zuvo
