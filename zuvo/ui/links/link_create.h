#pragma once

// The link creation flow's state: the chosen files, the description, the sender name (asked once per
// device), the lifetime, and the upload this flow started, which decides the page shown (the form, the
// progress, the failure or the finished link). The upload runs in the links controller, so it goes on
// when the flow is left.

#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include "zuvo/app/link_texts.h"
#include "zuvo_core/src/outgoing_file.h"

namespace zuvo {

class LinkHost;
class LinksController;
class LinkUpload;

// `text` cut to at most `limit` UTF-16 units, one less when the cut would split a surrogate pair.
QString utf16Limit(const QString& text, int limit);

class LinkCreateFlow : public QObject {
    Q_OBJECT
    Q_PROPERTY(int page READ pageIndex NOTIFY changed)
    Q_PROPERTY(QString note READ note WRITE setNote NOTIFY changed)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    Q_PROPERTY(bool askName READ askName NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString problem READ problemText NOTIFY changed)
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
};

} // namespace zuvo
