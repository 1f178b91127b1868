#pragma once

// The phone's settings page behind its QML: the name and its rename dialog, the rows shown while
// paired, the release check's row by the checker's phase, direct transfer, the gallery switch, and
// leaving the group (reset or deletion), which ends on the first page with a notice.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "zuvo/app/controller.h"
#include "zuvo/app/update.h"

namespace zuvo {

// What the "Check for updates" row shows and does in one phase of the checker.
struct PhoneUpdateRow {
    enum class Trailing { none, spinner, updateButton };
    enum class Tap { none, check, install };
    QString subtitle;
    Trailing trailing = Trailing::none;
    Tap tap = Tap::none;
    bool operator==(const PhoneUpdateRow&) const = default;
};
PhoneUpdateRow phoneUpdateRow(const UpdateChecker& checker);

// The gallery switch's subtitle while it is on or off.
QString gallerySubtitle(bool on);

class PhoneSettingsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::ZuvoController* controller READ controller WRITE setController NOTIFY changed)
    Q_PROPERTY(QString ownName READ ownName NOTIFY changed)
    Q_PROPERTY(bool paired READ paired NOTIFY changed)
    Q_PROPERTY(bool directTransfer READ directTransfer NOTIFY changed)
    // "<version> (<build>)".
    Q_PROPERTY(QString versionText READ versionText NOTIFY changed)
    Q_PROPERTY(bool hasUpdateChecker READ hasUpdateChecker NOTIFY changed)
    Q_PROPERTY(QString updateSubtitle READ updateSubtitle NOTIFY changed)
    // "", "spinner" or "update".
    Q_PROPERTY(QString updateTrailing READ updateTrailing NOTIFY changed)
    Q_PROPERTY(bool updateTappable READ updateTappable NOTIFY changed)
    Q_PROPERTY(bool downloading READ downloading NOTIFY changed)
    Q_PROPERTY(double downloadProgress READ downloadProgress NOTIFY changed)
public:
    explicit PhoneSettingsModel(QObject* parent = nullptr);

    ZuvoController* controller() const { return m_controller; }
    // Taken once, with the checker of its environment.
    void setController(ZuvoController* controller);

    QString ownName() const;
    bool paired() const;
    bool directTransfer() const;
    QString versionText() const;
    bool hasUpdateChecker() const { return m_checker != nullptr; }
    QString updateSubtitle() const;
    QString updateTrailing() const;
    bool updateTappable() const;
    bool downloading() const;
    double downloadProgress() const;

    // The row's tap: a check or the download, by the phase; nothing in the others.
    Q_INVOKABLE void tapUpdate();
    // The row's "Update" button.
    Q_INVOKABLE void installUpdate();
    Q_INVOKABLE void setDirectTransfer(bool on);
    Q_INVOKABLE void setGallery(bool on);
    Q_INVOKABLE QString gallerySubtitleFor(bool on) const { return gallerySubtitle(on); }
    // The rename dialog over `context`'s window, then the rename when the answer calls for one.
    Q_INVOKABLE void rename(QQuickItem* context);
    // Each asks first; a yes leaves the group, goes back to the first page and says so.
    Q_INVOKABLE void reset(QQuickItem* context);
    Q_INVOKABLE void deleteGroup(QQuickItem* context);

Q_SIGNALS:
    void changed();

private:
    QPointer<ZuvoController> m_controller;
    QPointer<UpdateChecker> m_checker;
};

} // namespace zuvo
