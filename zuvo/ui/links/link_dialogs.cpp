/*
 * Runs the exchange that e-mails a link. showLinkEmailDialog puts an EmailDialogModel behind a
 * dialog, waits for it to close and then acts on the outcome the model holds. In between, send
 * checks the typed text and starts run, which either stores an outcome and asks for the dialog to
 * close, or shows the failure and lets the user send again. The controller, host and dialog can go
 * away during an await, so they are held through QPointers and checked afterwards.
 */
#include "zuvo/ui/links/link_dialogs.h"

#include <QQuickItem>

#include "zuvo/app/controller.h"
#include "zuvo/app/links.h"
#include "zuvo/ui/links/links_view.h"
#include "zuvo/ui/widgets/dialogs.h"

namespace zuvo {

QString linkNameHelp(const QString& senderName) {
    const QString name = senderName.isEmpty() ? QStringLiteral("Oxel") : senderName;
    return QStringLiteral("People who get your links see \"%1 sent you 3 files\".").arg(name);
}

std::optional<QString> replyToProblem(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || isEmailAddress(trimmed)) return std::nullopt;
    return QStringLiteral("Check this address.");
}

QString emailHelpLine(const QString& senderAddress, const QString& senderName, const QString& replyTo) {
    QString line =
        QStringLiteral("Separate addresses with commas or spaces. zuvo sends it from ") + senderAddress;
    // The full stop is added after the optional name, so the sentence ends correctly with or
    // without one.
    if (!senderName.isEmpty()) line += QStringLiteral(" as ") + senderName;
    line += QLatin1Char('.');
    if (!replyTo.isEmpty()) line += QStringLiteral(" Replies go to ") + replyTo + QLatin1Char('.');
    return line;
}

EmailDialogModel::EmailDialogModel(LinksController& controller, Share share, QObject* parent)
    : QObject(parent), m_controller(&controller), m_share(std::move(share)),
      m_help(emailHelpLine(controller.senderAddress(), controller.senderName(), controller.replyTo())) {}

void EmailDialogModel::send(const QString& text) {
    // A send that got an outcome leaves m_sending set, so another press while the dialog closes
    // starts nothing; only a failure clears it.
    if (m_sending || !m_controller) return;
    if (const auto problem = emailListProblem(text)) {
        m_problem = *problem;
        Q_EMIT changed();
        return;
    }
    // Set before run starts, because a task that finishes at once may already clear it again.
    m_sending = true;
    m_problem.clear();
    Q_EMIT changed();
    spawn(run(parseEmailList(text).valid), "e-mailing a link");
}

QCoro::Task<void> EmailDialogModel::run(QStringList recipients) {
    QPointer<EmailDialogModel> self(this);
    auto task = m_controller->email(m_share, recipients);
    const LinkEmailResult result = co_await std::move(task);
    // The model may be destroyed during the await, so members are reached through self from here
    // on.
    if (!self || !self->m_shown) co_return;
    if (const auto* sent = std::get_if<LinkEmailSent>(&result)) {
        self->m_outcome = EmailOutcome{*sent, std::nullopt};
        Q_EMIT self->closeRequested();
    } else if (std::holds_alternative<LinkEmailUseMailApp>(result)) {
        self->m_outcome = EmailOutcome{std::nullopt, recipients};
        Q_EMIT self->closeRequested();
    } else {
        self->m_sending = false;
        self->m_problem = std::get<LinkEmailFailed>(result).message;
        Q_EMIT self->changed();
    }
}

QCoro::Task<void> showLinkEmailDialog(QQuickItem* context, LinksController& controller, Share share,
                                      QPointer<LinkHost> host) {
    QPointer<LinksController> links(&controller);
    auto* model = new EmailDialogModel(controller, share);
    QPointer<QObject> dialog =
        openDialog(context, {QStringLiteral("Zuvo.Links"), QStringLiteral("EmailDialog")}, model);
    if (!dialog) co_return;
    auto closed = dialogClosed(dialog);
    co_await closed;
    std::optional<EmailOutcome> outcome;
    // The model is read only while the dialog still exists, and before its deletion is queued; a
    // dialog destroyed while open counts as closed without an outcome.
    if (dialog) {
        outcome = model->outcome();
        dialog->deleteLater();
    }
    if (!outcome) co_return;
    if (outcome->sent) {
        if (host) host->notice(outcome->sent->sentence());
        co_return;
    }
    if (!outcome->recipients || !links) co_return;
    auto open = links->openMailApp(std::move(share), *outcome->recipients);
    const bool opened = co_await std::move(open);
    if (!opened && host)
        host->notice(QStringLiteral("No email app is set up. Copy the link and send it yourself."), true);
}

} // namespace zuvo
