#pragma once

// The state of the page that gets an install code for a TV: its own install-code controller, made and
// asked for a code as soon as the page has the shell state, and disposed with the page, so that a code
// that arrives after the page closed changes nothing and no countdown outlives it.

#include <memory>

#include <QObject>
#include <QPointer>
#include <QStringList>

#include "zuvo/app/install_code.h"
#include "zuvo/ui/mac/mac_state.h"

namespace zuvo {

class MacInstallOnTvState : public QObject {
    Q_OBJECT
    Q_PROPERTY(zuvo::MacUi* ui READ ui WRITE setUi NOTIFY codesChanged)
    Q_PROPERTY(zuvo::InstallCodeController* codes READ codes NOTIFY codesChanged)
    Q_PROPERTY(QStringList steps READ steps CONSTANT)
public:
    explicit MacInstallOnTvState(QObject* parent = nullptr);
    ~MacInstallOnTvState() override;

    MacUi* ui() const { return m_ui; }
    // The first shell state makes the controller and asks for a code; later ones change nothing.
    void setUi(MacUi* ui);
    InstallCodeController* codes() const { return m_codes.get(); }
    QStringList steps() const;

    // Puts the address on the clipboard, then says so.
    Q_INVOKABLE void copy(const QString& address);

Q_SIGNALS:
    void codesChanged();

private:
    QPointer<MacUi> m_ui;
    std::unique_ptr<InstallCodeController> m_codes;
};

} // namespace zuvo
