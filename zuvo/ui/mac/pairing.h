#pragma once

// The pairing panel of the Mac window: a code shown as a QR code for a phone to scan, with the
// pairing run behind it. A run exists only while the window is visible; hiding the window cancels
// it, showing it again starts a new one with a new code. Results of stopped or replaced runs are
// dropped.

#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "zuvo/ui/mac/mac_state.h"

namespace zuvo {

class JoinPanelState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The shell state whose window visibility the panel follows (from MacScope.read()).
    Q_PROPERTY(zuvo::MacUi* ui READ ui WRITE setUi NOTIFY changed)
    // "waiting" (a spinner), "code" or "failure".
    Q_PROPERTY(QString mode READ mode NOTIFY changed)
    Q_PROPERTY(QString code READ code NOTIFY changed)
    // Milliseconds since the epoch.
    Q_PROPERTY(double expiresAt READ expiresAt NOTIFY changed)
    Q_PROPERTY(QString failureTitle READ failureTitle NOTIFY changed)
    Q_PROPERTY(QString failureBody READ failureBody NOTIFY changed)
public:
    // A shown code is good for this long, as long as the run waits for the other device.
    static constexpr Millis kCodeLifetime = std::chrono::seconds(600);

    explicit JoinPanelState(QObject* parent = nullptr);
    ~JoinPanelState() override;

    MacUi* ui() const { return m_ui; }
    void setUi(MacUi* ui);
    QString mode() const;
    QString code() const { return m_run ? m_run->code : QString(); }
    double expiresAt() const { return double(m_expiresAt); }
    QString failureTitle() const;
    QString failureBody() const;
    bool hasRun() const { return bool(m_run); }

    // A new run with a new code.
    Q_INVOKABLE void start();
    // Cancels the run shown, if any.
    Q_INVOKABLE void stop();

Q_SIGNALS:
    void changed();
    // The other device joined; the page decides what follows.
    void paired();

private:
    void onVisibility();
    void onResult(const std::shared_ptr<JoinSession>& run, const JoinResult& result);

    QPointer<MacUi> m_ui;
    std::shared_ptr<JoinSession> m_run;
    std::int64_t m_expiresAt = 0;
    std::optional<JoinResult> m_failure;
    QMetaObject::Connection m_visibility;
};

} // namespace zuvo
