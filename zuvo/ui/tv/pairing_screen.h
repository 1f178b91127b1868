#pragma once

// The TV pairing screen's state. A TV cannot scan, so it pairs by showing a join code for a phone to
// scan: the code is renewed when it runs out and after every failed attempt (whose sentence stays on
// screen), and a success is confirmed for a while before the screen hands over: to the root on the
// first pairing, back to settings when another device was added.

#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include "zuvo/app/controller.h"

namespace zuvo {

// What the pairing screen asks of the application.
class JoinDisplaySource {
public:
    virtual ~JoinDisplaySource() = default;
    // A new pairing run as the showing side; throws when none can start.
    virtual JoinSession beginJoinDisplay() = 0;
    // Whether the TV belongs to a group now.
    virtual bool paired() const = 0;
    // Where a phone gets the application, without a scheme.
    virtual QString getAppAddress() const = 0;
};

class ControllerJoinSource : public JoinDisplaySource {
public:
    explicit ControllerJoinSource(ZuvoController& controller) : m_controller(controller) {}
    JoinSession beginJoinDisplay() override { return m_controller.beginJoinDisplay(); }
    bool paired() const override { return m_controller.hasNode() && m_controller.paired(); }
    QString getAppAddress() const override;

private:
    ZuvoController& m_controller;
};

class TvPairingModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The controller the screen pairs through (from ZuvoScope.read()).
    Q_PROPERTY(zuvo::ZuvoController* controller READ controller WRITE setController NOTIFY changed)
    // The TV already belongs to a group and adds another device.
    Q_PROPERTY(bool another READ another WRITE setAnother NOTIFY changed)
    // Whether the screen has someone to hand over to when it is done (the root); otherwise it asks
    // to leave the page stack.
    Q_PROPERTY(bool handsOver READ handsOver WRITE setHandsOver NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    // "No zuvo on your phone yet? Get it at <address>.", on the first pairing only.
    Q_PROPERTY(QString getAppLine READ getAppLine NOTIFY changed)
    Q_PROPERTY(bool hasRun READ hasRun NOTIFY changed)
    Q_PROPERTY(QString code READ code NOTIFY changed)
    // Milliseconds since the epoch.
    Q_PROPERTY(double expiresAt READ expiresAt NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool confirmed READ confirmed NOTIFY changed)
    Q_PROPERTY(QString successTitle READ successTitle NOTIFY changed)
    Q_PROPERTY(QString successBody READ successBody NOTIFY changed)
public:
    explicit TvPairingModel(QObject* parent = nullptr);
    // Pairs through `source`, which must outlive the model.
    explicit TvPairingModel(JoinDisplaySource& source, bool another, QObject* parent = nullptr);
    // Cancels the running pairing run and the confirmation's timer.
    ~TvPairingModel() override;

    ZuvoController* controller() const { return m_controller; }
    void setController(ZuvoController* controller);
    bool another() const { return m_another; }
    void setAnother(bool another);
    bool handsOver() const { return m_handsOver; }
    void setHandsOver(bool handsOver);

    QString title() const;
    QString text() const;
    QString getAppLine() const;
    bool hasRun() const { return bool(m_run); }
    QString code() const { return m_run ? m_run->code : QString(); }
    double expiresAt() const { return double(m_expiresAt); }
    QString error() const { return m_error.value_or(QString()); }
    bool confirmed() const { return m_success.has_value(); }
    QString successTitle() const { return m_success ? m_success->first : QString(); }
    QString successBody() const { return m_success ? m_success->second : QString(); }
    bool confirming() const { return m_finishTimer.isActive(); }

    // Shows a fresh code: cancels the run shown and begins a new one. Nothing once a success is
    // being confirmed.
    Q_INVOKABLE void start();
    // The confirmation is over: hands over, or asks to leave the page stack.
    Q_INVOKABLE void finish();

Q_SIGNALS:
    void changed();
    // The pairing is done (the root decides what follows).
    void done();
    // The page should leave the page stack.
    void popRequested();

private:
    void onResult(const std::shared_ptr<JoinSession>& run, const JoinResult& result);
    void cancelRun();

    JoinDisplaySource* m_source = nullptr;
    QPointer<ZuvoController> m_controller;
    std::unique_ptr<ControllerJoinSource> m_ownSource;
    bool m_another = false;
    bool m_handsOver = false;
    std::shared_ptr<JoinSession> m_run;
    std::int64_t m_expiresAt = 0;
    std::optional<QString> m_error;
    std::optional<std::pair<QString, QString>> m_success;
    QTimer m_finishTimer;
};

} // namespace zuvo
