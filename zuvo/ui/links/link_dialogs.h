#pragma once

// The link settings' and e-mail dialogs' side in C++: the sentences they show, the e-mail dialog's
// sending (recipients checked, one request at a time, the result kept only while the dialog is shown)
// and the exchange around it: the notice of a sent link, or the mail application when the link
// service cannot send e-mail.

#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include "zuvo/app/link_texts.h"
#include "zuvo_core/src/share.h"

class QQuickItem;

namespace zuvo {

class LinkHost;
class LinksController;

// The name dialog's help line, with an example name when none is set.
QString linkNameHelp(const QString& senderName);
// The reply-to dialog's check: "Check this address." for a text that is neither empty nor an address.
std::optional<QString> replyToProblem(const QString& text);
// The e-mail dialog's help line: how to separate addresses, who sends it and where replies go.
QString emailHelpLine(const QString& senderAddress, const QString& senderName, const QString& replyTo);

// How the e-mail dialog closed: with the service's sent result, or with the recipients that the mail
// application should address because the service cannot send e-mail.
struct EmailOutcome {
    std::optional<LinkEmailSent> sent;
    std::optional<QStringList> recipients;
};

class EmailDialogModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the e-mail dialog's opener")
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    Q_PROPERTY(QString problem READ problem NOTIFY changed)
    Q_PROPERTY(QString help READ help CONSTANT)
public:
    EmailDialogModel(LinksController& controller, Share share, QObject* parent = nullptr);

    bool sending() const { return m_sending; }
    QString problem() const { return m_problem; }
    QString help() const { return m_help; }
    // Set when the dialog closed with a result.
    const std::optional<EmailOutcome>& outcome() const { return m_outcome; }

    // Checks the typed recipients and sends the link to them; does nothing while a send runs.
    Q_INVOKABLE void send(const QString& text);
    // The dialog is no longer shown: a send that ends later changes nothing.
    Q_INVOKABLE void dialogClosed() { m_shown = false; }

Q_SIGNALS:
    void changed();
    // The dialog should close; `outcome` holds why.
    void closeRequested();

private:
    QCoro::Task<void> run(QStringList recipients);

    QPointer<LinksController> m_controller;
    const Share m_share;
    const QString m_help;
    bool m_sending = false;
    bool m_shown = true;
    QString m_problem;
    std::optional<EmailOutcome> m_outcome;
};

// Asks for recipients over `context`'s window and sends the link; then tells the host that it was
// sent, or opens the mail application addressed to them when the service cannot send e-mail, telling
// the host when that fails too. Completes when the whole exchange is over.
QCoro::Task<void> showLinkEmailDialog(QQuickItem* context, LinksController& controller, Share share,
                                      QPointer<LinkHost> host);

} // namespace zuvo
