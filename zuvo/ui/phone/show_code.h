#pragma once

// The phone's "Pair another phone" page behind its QML: it shows a join code of its own for another
// phone to scan, with its countdown, and the outcome once the other phone has scanned it. One pairing
// run at a time: a new code cancels the run before, leaving the page cancels the run shown, and the
// results of earlier or cancelled runs are not shown.

#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include "zuvo/app/controller.h"

namespace zuvo {

class ShowCodeModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::ZuvoController* controller READ controller WRITE setController NOTIFY changed)
    // "none" (before the first run), "code" or "result".
    Q_PROPERTY(QString mode READ mode NOTIFY changed)
    Q_PROPERTY(QString code READ code NOTIFY changed)
    // Milliseconds since the epoch.
    Q_PROPERTY(double expiresAt READ expiresAt NOTIFY changed)
    // The code's time on this page has passed: "Show a new code" is offered under it.
    Q_PROPERTY(bool expired READ expired NOTIFY changed)
    // "success" or "other"; empty without a result.
    Q_PROPERTY(QString resultKind READ resultKind NOTIFY changed)
    Q_PROPERTY(QString resultTitle READ resultTitle NOTIFY changed)
    Q_PROPERTY(QString resultBody READ resultBody NOTIFY changed)
public:
    explicit ShowCodeModel(QObject* parent = nullptr);
    ~ShowCodeModel() override;

    ZuvoController* controller() const { return m_controller; }
    void setController(ZuvoController* controller);
    QString mode() const;
    QString code() const { return m_run ? m_run->code : QString(); }
    double expiresAt() const { return double(m_expiresAt); }
    bool expired() const;
    QString resultKind() const;
    QString resultTitle() const;
    QString resultBody() const;
    const std::optional<JoinResult>& result() const { return m_result; }
    bool hasRun() const { return bool(m_run); }

    // Cancels the run shown and begins a new one with a new code.
    Q_INVOKABLE void start();
    // Redraws (the card reported that its code expired).
    Q_INVOKABLE void refresh() { Q_EMIT changed(); }
    // The page goes: the run shown is cancelled and nothing more is shown.
    Q_INVOKABLE void end();

Q_SIGNALS:
    void changed();

private:
    void onResult(const std::shared_ptr<JoinSession>& run, const JoinResult& result);

    QPointer<ZuvoController> m_controller;
    std::shared_ptr<JoinSession> m_run;
    std::int64_t m_expiresAt = 0;
    std::optional<JoinResult> m_result;
    bool m_ended = false;
};

} // namespace zuvo
