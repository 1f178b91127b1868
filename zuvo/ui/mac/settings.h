#pragma once

// The view of the Mac settings page: what its rows show, read from the controller, the shell state
// and the release checker and rebuilt whenever one of them notifies, and the operations its rows
// call, with the page's dialogs (rename, and the confirmation before leaving the group).

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QVariantList>

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "zuvo/app/update.h"
#include "zuvo/app/web_address.h"
#include "zuvo/ui/mac/mac_state.h"
#include "zuvo/ui/widgets/dialogs.h"

namespace zuvo {

// Asks for a confirmation over `context`'s window: true only from the action's button; "Cancel",
// Escape or a click outside the dialog give false.
QCoro::Task<bool> confirmAction(QQuickItem* context, QString title, QString text, QString action);

// The release checker's row: subtitle, its colour (a palette name, empty for the normal one) and
// whether a check is running.
struct UpdateRowFace {
    QString subtitle;
    QString color;
    bool busy = false;
};
UpdateRowFace updateRowFace(const UpdateChecker& checker);

class MacSettingsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::MacUi* ui READ ui WRITE setUi NOTIFY changed)
    Q_PROPERTY(QString ownName READ ownName NOTIFY changed)
    Q_PROPERTY(bool paired READ paired NOTIFY changed)
    Q_PROPERTY(bool hasAgent READ hasAgent NOTIFY changed)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY changed)
    Q_PROPERTY(bool directTransfer READ directTransfer NOTIFY changed)
    // One map per other device: id, name, kind, icon, accept.
    Q_PROPERTY(QVariantList devices READ devices NOTIFY changed)
    Q_PROPERTY(QString folderLabel READ folderLabel NOTIFY changed)
    // The warning line of a chosen folder that is not usable now, else empty.
    Q_PROPERTY(QString folderProblem READ folderProblem NOTIFY changed)
    Q_PROPERTY(bool folderOverride READ folderOverride NOTIFY changed)
    Q_PROPERTY(bool canChooseFolder READ canChooseFolder NOTIFY changed)
    Q_PROPERTY(bool canUseDefault READ canUseDefault NOTIFY changed)
    Q_PROPERTY(bool receivedPopup READ receivedPopup NOTIFY changed)
    // "<version> (<build>)".
    Q_PROPERTY(QString versionText READ versionText NOTIFY changed)
    Q_PROPERTY(bool hasUpdateChecker READ hasUpdateChecker NOTIFY changed)
    Q_PROPERTY(QString updateSubtitle READ updateSubtitle NOTIFY changed)
    Q_PROPERTY(QString updateColor READ updateColor NOTIFY changed)
    Q_PROPERTY(bool updateBusy READ updateBusy NOTIFY changed)
    // "Opens <host>/get".
    Q_PROPERTY(QString downloadSubtitle READ downloadSubtitle NOTIFY changed)
public:
    explicit MacSettingsModel(QObject* parent = nullptr);

    MacUi* ui() const { return m_ui; }
    void setUi(MacUi* ui);

    QString ownName() const;
    bool paired() const;
    bool hasAgent() const;
    bool launchAtLogin() const;
    bool directTransfer() const;
    QVariantList devices() const;
    QString folderLabel() const;
    QString folderProblem() const;
    bool folderOverride() const;
    bool canChooseFolder() const;
    bool canUseDefault() const;
    bool receivedPopup() const;
    QString versionText() const;
    bool hasUpdateChecker() const;
    QString updateSubtitle() const;
    QString updateColor() const;
    bool updateBusy() const;
    QString downloadSubtitle() const;
    // "https://<host>/get".
    QString downloadAddress() const;

    Q_INVOKABLE void setLaunchAtLogin(bool on);
    Q_INVOKABLE void setDirectTransfer(bool on);
    Q_INVOKABLE void setAcceptAutomatically(const QString& deviceId, bool on);
    Q_INVOKABLE void refreshReceiveFolder();
    Q_INVOKABLE void chooseReceiveFolder();
    Q_INVOKABLE void useDefaultFolder();
    Q_INVOKABLE void setReceivedPopup(bool on);
    // Nothing while a check runs.
    Q_INVOKABLE void checkForUpdates();
    // Opens the download page with the desktop's opener; its outcome is not looked at.
    Q_INVOKABLE void openDownloadPage();
    // The rename dialog over `context`'s window, then the rename when the answer calls for one.
    Q_INVOKABLE void rename(QQuickItem* context);
    Q_INVOKABLE void confirmReset(QQuickItem* context);
    Q_INVOKABLE void confirmDelete(QQuickItem* context);
    Q_INVOKABLE void quit();

Q_SIGNALS:
    void changed();

private:
    ZuvoController* controller() const;
    UpdateChecker* checker() const;
    const ReceiveFolder* folder() const;

    QPointer<MacUi> m_ui;
    QPointer<ZuvoController> m_controller;
    QPointer<UpdateChecker> m_checker;
};

} // namespace zuvo
