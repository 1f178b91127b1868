#pragma once

// The link creation flow's state: the chosen files, the description, the sender name (asked once per
// device), the lifetime, and the upload this flow started, which decides the page shown (the form, the
// progress, the failure or the finished link). The upload runs in the links controller, so it goes on
// when the flow is left.

#include <memory>
#include <optional>
#include <vector>

#include <QDate>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <QQuickItem>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "zuvo/app/link_texts.h"
#include "zuvo_core/src/outgoing_file.h"

namespace zuvo {

class LinkHost;
class LinksController;
class LinkUpload;

// `text` cut to at most `limit` UTF-16 units, one less when the cut would split a surrogate pair.
QString utf16Limit(const QString& text, int limit);

// The day the date picker opens on: the chosen date, or a week from now, kept within the days the
// picker offers.
QDate linkPickerStart(const LinkExpiry& value, const QDateTime& now);

// Keeps a text field's text within `limit` UTF-16 units on every edit, typed or pasted: a longer text
// is cut without splitting a character and the caret goes to the end of what is left.
class Utf16Limit : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickItem* target READ target WRITE setTarget NOTIFY changed)
    Q_PROPERTY(int limit READ limit WRITE setLimit NOTIFY changed)
public:
    explicit Utf16Limit(QObject* parent = nullptr) : QObject(parent) {}

    QQuickItem* target() const { return m_target; }
    void setTarget(QQuickItem* target);
    int limit() const { return m_limit; }
    void setLimit(int limit);

Q_SIGNALS:
    void changed();

private Q_SLOTS:
    void edited();

private:
    void apply();

    QPointer<QQuickItem> m_target;
    int m_limit = 0;
    bool m_pending = false;
    QMetaObject::Connection m_edits;
};

// The finished link's page: its address, size and expiry, and what can be done with it.
class LinkResult : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("a finished link is made by the creation flow")
    Q_PROPERTY(QString url READ url CONSTANT)
    Q_PROPERTY(QString sizeLine READ sizeLine CONSTANT)
    Q_PROPERTY(QString expiryLine READ expiryLine CONSTANT)
    Q_PROPERTY(bool canShare READ canShare NOTIFY changed)
public:
    LinkResult(Share share, LinksController& controller, QPointer<LinkHost> host, QObject* parent = nullptr);

    const Share& share() const { return m_share; }
    QString url() const { return m_share.url; }
    // "2 files, 4.2 MB".
    QString sizeLine() const;
    QString expiryLine() const;
    bool canShare() const;

    Q_INVOKABLE void copy();
    Q_INVOKABLE void shareSheet();
    // Asks for recipients in a dialog over `context`'s window and e-mails the link.
    Q_INVOKABLE void email(QQuickItem* context);
    Q_INVOKABLE void openLinks();

Q_SIGNALS:
    void changed();

private:
    const Share m_share;
    QPointer<LinksController> m_controller;
    QPointer<LinkHost> m_host;
};

class LinkCreateFlow : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(LinkCreateFlowState)
    QML_UNCREATABLE("made by the shell that shows the flow")
    Q_PROPERTY(int page READ pageIndex NOTIFY changed)
    Q_PROPERTY(QString note READ note WRITE setNote NOTIFY changed)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    Q_PROPERTY(bool askName READ askName NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString problem READ problemText NOTIFY changed)
    // The form's summary card and its closing line.
    Q_PROPERTY(QString summary READ summary CONSTANT)
    Q_PROPERTY(QString filesLabel READ filesLabel CONSTANT)
    Q_PROPERTY(QString encryptionLine READ encryptionLine NOTIFY changed)
    // The chosen lifetime: its days (0 for a date) and, for a date, its label.
    Q_PROPERTY(int expiryDays READ expiryDays NOTIFY changed)
    Q_PROPERTY(QString expiryDateLabel READ expiryDateLabel NOTIFY changed)
    // The upload's progress and failure, while there is one.
    Q_PROPERTY(QString progressTitle READ progressTitle NOTIFY changed)
    Q_PROPERTY(QString uploadLabel READ uploadLabel NOTIFY changed)
    Q_PROPERTY(double progressValue READ progressValue NOTIFY changed)
    Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
    Q_PROPERTY(QString errorSentence READ errorSentence NOTIFY changed)
    // The finished link, once the upload is done.
    Q_PROPERTY(zuvo::LinkResult* result READ result NOTIFY changed)
public:
    enum class Page { form, progress, failed, result };
    static constexpr int kNoteLimit = 2000;
    static constexpr int kNameLimit = 60;

    LinkCreateFlow(std::vector<OutgoingFile> files, LinksController& controller, QPointer<LinkHost> host,
                   QObject* parent = nullptr);

    Page page() const;
    int pageIndex() const { return int(page()); }
    QString note() const { return m_note; }
    // The description as typed, cut to its limit without splitting a character.
    void setNote(const QString& note);
    QString name() const { return m_name; }
    void setName(const QString& name);
    const LinkExpiry& expiry() const { return m_expiry; }
    void setExpiry(const LinkExpiry& expiry);
    // Whether the form asks for the sender's name: worked out at the first use and kept.
    bool askName() const;
    // From the first press of "Create link" until the flow holds its upload.
    bool busy() const { return m_creating; }
    // Why the chosen files cannot make a link, or none.
    std::optional<QString> problem() const;
    QString problemText() const { return problem().value_or(QString()); }
    const std::shared_ptr<LinkUpload>& upload() const { return m_upload; }

    QString summary() const;
    QString filesLabel() const;
    QString encryptionLine() const;
    int expiryDays() const { return m_expiry.days().value_or(0); }
    QString expiryDateLabel() const { return m_expiry.days() ? QString() : m_expiry.label(); }
    QString progressTitle() const;
    QString uploadLabel() const;
    double progressValue() const;
    QString progressText() const;
    QString errorSentence() const;
    LinkResult* result();

    // A lifetime of whole days, or one that ends on the given day.
    Q_INVOKABLE void chooseDays(int days);
    Q_INVOKABLE void chooseDate(int year, int month, int day);
    // The picker's days by the controller's clock, each as {year, month, day}: "initial", "first" and
    // "last".
    Q_INVOKABLE QVariantMap pickerDates() const;

    // Stores the name when asked (an empty answer also counts as asked), then starts the upload.
    // Presses while this runs, or once the flow has an upload, do nothing.
    Q_INVOKABLE void create();
    // Cancels the running upload; the form comes back with its fields.
    Q_INVOKABLE void cancel();
    // Starts a failed upload again.
    Q_INVOKABLE void retry();
    // Leaves a failed upload: it is removed from the links list and the form comes back.
    Q_INVOKABLE void back();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> run();
    void follow(std::shared_ptr<LinkUpload> upload);
    void drop();

    const std::vector<OutgoingFile> m_files;
    QPointer<LinksController> m_controller;
    QPointer<LinkHost> m_host;
    QString m_note;
    QString m_name;
    LinkExpiry m_expiry{7};
    mutable std::optional<bool> m_askName;
    bool m_creating = false;
    std::shared_ptr<LinkUpload> m_upload;
    QMetaObject::Connection m_following;
    LinkResult* m_result = nullptr;
};

} // namespace zuvo
