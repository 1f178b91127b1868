#pragma once

// Two screens the TV opens for received files: the install screen, which hands a received Android
// package to the system's installer, and the saved summary, which says what was saved and where when
// nothing can be shown or played.

#include <functional>
#include <optional>
#include <vector>

#include <QObject>
#include <QVariantList>

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "zuvo/app/history.h"
#include "zuvo/app/native.h"
#include "zuvo/ui/tv/video_screen.h"

namespace zuvo {

// The system's package installer as the install screen uses it.
struct ApkInstaller {
    std::function<QCoro::Task<InstallState>(QString path)> install;
    std::function<QCoro::Task<bool>()> canInstall;

    // Both operations on the process's native bridge (`ZuvoNative::instance()`), made once.
    static const ApkInstaller& native();
};

// The install screen's state. The permission is asked at start and again whenever the application
// comes back to the foreground (the user may have allowed installs in the system settings meanwhile).
class TvInstallModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made with the screen's page")
    Q_PROPERTY(QString name READ name CONSTANT)
    // "<size> · From <sender>".
    Q_PROPERTY(QString detail READ detail CONSTANT)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    // The message of the last install, or empty.
    Q_PROPERTY(QString message READ message NOTIFY changed)
    // What shows under the buttons: the message, else the hint while installs are known not to be
    // allowed, else nothing.
    Q_PROPERTY(QString note READ note NOTIFY changed)
    // The note is the installer's failure, shown as a warning.
    Q_PROPERTY(bool noteWarns READ noteWarns NOTIFY changed)
public:
    static const QString kPermissionMessage;
    static const QString kFailedMessage;
    static const QString kHint;

    // Refreshes at once and follows the application's state until closed.
    explicit TvInstallModel(ReceivedItem item, ApkInstaller installer = ApkInstaller::native(),
                            QObject* parent = nullptr);
    ~TvInstallModel() override;

    QString name() const { return m_item.name; }
    QString detail() const;
    bool busy() const { return m_busy; }
    QString message() const { return m_message.value_or(QString()); }
    QString note() const;
    bool noteWarns() const { return m_message == kFailedMessage; }
    std::optional<bool> canInstall() const { return m_canInstall; }

    // Asks whether apps may be installed.
    Q_INVOKABLE void refresh();
    // Starts the installer; does nothing while it is being started.
    Q_INVOKABLE void install();
    // The application came back to the foreground.
    void resumed();
    // The screen left: nothing changes afterwards.
    Q_INVOKABLE void close();

Q_SIGNALS:
    void changed();

private:
    static QCoro::Task<void> refreshing(QPointer<TvInstallModel> self,
                                        std::function<QCoro::Task<bool>()> ask);
    static QCoro::Task<void> installing(QPointer<TvInstallModel> self,
                                        std::function<QCoro::Task<InstallState>(QString)> install,
                                        QString path);
    bool shown() const { return !m_closed; }

    ReceivedItem m_item;
    ApkInstaller m_installer;
    std::optional<bool> m_canInstall;
    std::optional<QString> m_message;
    bool m_busy = false;
    bool m_closed = false;
    QMetaObject::Connection m_lifecycle;
};

// The saved summary: the items of one transfer (never empty).
class TvSavedModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made with the screen's page")
    // The listed items: each a map of "name", "size" and "folder".
    Q_PROPERTY(QVariantList rows READ rows CONSTANT)
    // "and <n> more, <total> in all" when items were left out, else empty.
    Q_PROPERTY(QString summary READ summary CONSTANT)
    // "From <sender>[ · Via relay | · Direct] · In <location>".
    Q_PROPERTY(QString caption READ caption CONSTANT)
public:
    explicit TvSavedModel(std::vector<ReceivedItem> items, QObject* parent = nullptr);

    QVariantList rows() const;
    QString summary() const;
    QString caption() const;

private:
    // All items up to three, else two.
    int listed() const;

    std::vector<ReceivedItem> m_items;
};

// `TvScreenModels` in QML: the states of the video, install and saved pages, made from the items their
// routes give them and owned by the page that asks. Null for an argument that holds no item.
class TvScreenModelsApi : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(TvScreenModels)
    QML_SINGLETON
public:
    using QObject::QObject;
    Q_INVOKABLE zuvo::TvVideoScreenModel* video(const QVariant& item, QObject* owner) const;
    Q_INVOKABLE zuvo::TvInstallModel* install(const QVariant& item, QObject* owner) const;
    Q_INVOKABLE zuvo::TvSavedModel* saved(const QVariant& items, QObject* owner) const;
};

} // namespace zuvo
