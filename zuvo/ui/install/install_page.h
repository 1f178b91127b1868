#pragma once

// The state of a page that gets an install code for a TV: its own install-code controller, made and
// asked for a code as soon as the page has the application controller, and disposed with the page,
// so that a code that arrives after the page closed changes nothing and no countdown outlives it.

#include <memory>

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "zuvo/app/controller.h"
#include "zuvo/app/install_code.h"

namespace zuvo {

class InstallOnTvState : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(zuvo::InstallCodeController* codes READ codes NOTIFY codesChanged)
    Q_PROPERTY(QStringList steps READ steps CONSTANT)
public:
    ~InstallOnTvState() override;

    InstallCodeController* codes() const { return m_codes.get(); }
    // The steps for this device's kind.
    QStringList steps() const;

Q_SIGNALS:
    void codesChanged();

protected:
    InstallOnTvState(DeviceKind kind, QObject* parent);
    // The first controller makes the code controller and asks for a code; later calls change nothing.
    void start(ZuvoController& controller);

private:
    DeviceKind m_kind;
    std::unique_ptr<InstallCodeController> m_codes;
};

// The phone's page state: started by the scope's controller.
class PhoneInstallOnTvState : public zuvo::InstallOnTvState {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::ZuvoController* controller READ controller WRITE setController NOTIFY codesChanged)
public:
    explicit PhoneInstallOnTvState(QObject* parent = nullptr) : InstallOnTvState(DeviceKind::phone, parent) {}

    ZuvoController* controller() const { return m_controller; }
    void setController(ZuvoController* controller);

private:
    QPointer<ZuvoController> m_controller;
};

} // namespace zuvo
