#pragma once

// The Mac's install-on-TV page state: started by the shell state's controller, and "Copy", which puts
// the address on the clipboard and says so.

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include "zuvo/ui/install/install_page.h"
#include "zuvo/ui/mac/mac_state.h"

namespace zuvo {

class MacInstallOnTvState : public zuvo::InstallOnTvState {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::MacUi* ui READ ui WRITE setUi NOTIFY codesChanged)
public:
    explicit MacInstallOnTvState(QObject* parent = nullptr);

    MacUi* ui() const { return m_ui; }
    // The first shell state makes the controller and asks for a code; later ones change nothing.
    void setUi(MacUi* ui);

    // Puts the address on the clipboard, then says so.
    Q_INVOKABLE void copy(const QString& address);

private:
    QPointer<MacUi> m_ui;
};

} // namespace zuvo
