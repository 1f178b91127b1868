#pragma once

// The link screens' side in C++: the shell's callbacks (`LinkHost`), the list's view of the links
// controller (`LinksModel`) and the link actions that end in a notice (`copyLink`, deleting). The QML
// cards stay thin: they read the maps built here and call these operations.

#include <functional>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <QQuickItem>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "zuvo/app/controller.h"
#include "zuvo/ui/widgets/rows_model.h"
#include "zuvo_core/src/share.h"

namespace zuvo {

class LinksController;
class LinkUpload;

// What differs between the shells that show links, set by each shell.
class LinkHost : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool canShare READ canShare WRITE setCanShare NOTIFY changed)
    Q_PROPERTY(QString selfKind READ selfKind WRITE setSelfKind NOTIFY changed)
public:
    using Notice = std::function<void(const QString& text, bool error)>;
    using Action = std::function<void()>;

    explicit LinkHost(QObject* parent = nullptr) : QObject(parent) {}

    bool canShare() const { return m_canShare; }
    void setCanShare(bool on);
    QString selfKind() const { return m_selfKind; }
    void setSelfKind(const QString& kind);

    void setNotice(Notice notice) { m_notice = std::move(notice); }
    void setOpenLinks(Action action) { m_openLinks = std::move(action); }
    void setPickLink(Action action) { m_pickLink = std::move(action); }

    // A one-line notice in the shell.
    Q_INVOKABLE void notice(const QString& text, bool error = false);
    // The shell's list of shared links.
    Q_INVOKABLE void openLinks();
    // Choosing files for a new link, then the creation flow.
    Q_INVOKABLE void pickLink();

Q_SIGNALS:
    void changed();

private:
    bool m_canShare = false;
    QString m_selfKind = QStringLiteral("mac");
    Notice m_notice;
    Action m_openLinks;
    Action m_pickLink;
};

// How far an upload is, 0 to 1: sent over total bytes, or for nothing to send, whether it is done.
double linkProgressValue(const ShareProgress& progress);

// Puts the share's link on the clipboard and says so, or says that it could not.
QCoro::Task<void> copyLink(LinksController& controller, Share share, QPointer<LinkHost> host);
// Deletes the share; a live link's deletion is announced, an expired one just goes. Failures are
// error notices and the link stays.
QCoro::Task<void> deleteLink(LinksController& controller, Share share, QPointer<LinkHost> host);

// The list of links as the screens show it, read again on every change of the links controller or of
// one of its uploads. The shares and uploads are row models that change row by row, so a card stays
// the same card while its upload runs and a press on its buttons is not lost to a progress update.
class LinksModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::ZuvoController* controller READ controller WRITE setController NOTIFY controllerChanged)
    Q_PROPERTY(zuvo::LinkHost* host READ host WRITE setHost NOTIFY controllerChanged)
    Q_PROPERTY(bool available READ available NOTIFY changed)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    Q_PROPERTY(bool everListed READ everListed NOTIFY changed)
    // Rows per share: id, title, sizeLine, statusLine, expired, unfinished.
    Q_PROPERTY(zuvo::RowsModel* shares READ shareRows CONSTANT)
    // Rows per upload, newest first: id, failed, title, status, error, progress, progressText.
    Q_PROPERTY(zuvo::RowsModel* uploads READ uploadRows CONSTANT)
    // The settings that go with e-mailed links; empty when not set.
    Q_PROPERTY(QString senderName READ senderName NOTIFY changed)
    Q_PROPERTY(QString replyTo READ replyTo NOTIFY changed)
    Q_PROPERTY(QString nameHelp READ nameHelp NOTIFY changed)
    // Listed shares plus running uploads.
    Q_PROPERTY(int count READ count NOTIFY changed)
    // Uploads that run, and uploads that stopped (failed).
    Q_PROPERTY(int runningUploads READ runningUploads NOTIFY changed)
    Q_PROPERTY(int stoppedUploads READ stoppedUploads NOTIFY changed)
public:
    explicit LinksModel(QObject* parent = nullptr);

    ZuvoController* controller() const { return m_controller; }
    void setController(ZuvoController* controller);
    LinkHost* host() const { return m_host; }
    void setHost(LinkHost* host);

    bool available() const;
    bool refreshing() const;
    QString error() const;
    bool hasError() const;
    bool everListed() const;
    QList<QVariantMap> shares() const;
    QList<QVariantMap> uploads() const;
    RowsModel* shareRows() { return &m_shareRows; }
    RowsModel* uploadRows() { return &m_uploadRows; }
    QString senderName() const;
    QString replyTo() const;
    QString nameHelp() const;
    int count() const;
    int runningUploads() const;
    int stoppedUploads() const;

    // The shell's links controller; null without an application controller.
    LinksController* links() const;

    Q_INVOKABLE void refresh();
    // Lists again unless the last listing is fresh.
    Q_INVOKABLE void refreshIfStale();
    Q_INVOKABLE void copyLink(const QString& shareId);
    Q_INVOKABLE void shareLink(const QString& shareId);
    // Deletes without asking: the screen has asked already when the link was live.
    Q_INVOKABLE void deleteLink(const QString& shareId);
    // By the upload's row id.
    Q_INVOKABLE void cancelUpload(const QString& id);
    Q_INVOKABLE void retryUpload(const QString& id);
    // Asks for recipients in a dialog over `context`'s window and e-mails the link.
    Q_INVOKABLE void emailLink(const QString& shareId, QQuickItem* context);
    // The reply-to dialog's check: a sentence, or empty when the text may be saved.
    Q_INVOKABLE QString replyToProblem(const QString& text) const;
    Q_INVOKABLE void setSenderName(const QString& name);
    Q_INVOKABLE void setReplyTo(const QString& address);

Q_SIGNALS:
    void controllerChanged();
    void changed();

private:
    void watch();
    // Reads the rows again and tells the screens.
    void update();
    std::optional<Share> findShare(const QString& id) const;
    std::shared_ptr<LinkUpload> findUpload(const QString& id) const;

    RowsModel m_shareRows;
    RowsModel m_uploadRows;
    QPointer<ZuvoController> m_controller;
    QPointer<LinkHost> m_host;
    QMetaObject::Connection m_linksChanged;
    std::vector<QMetaObject::Connection> m_uploadsChanged;
};

} // namespace zuvo
