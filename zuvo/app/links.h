#pragma once

// The application's model of share links: the group's links as last listed, the uploads the user
// started, the sender name and reply-to address that go with links, and the sentences of failures.
// It is the only caller of the share client; the link screens of every shell listen to it.
//
//   LinksController& links = LinksController::of(controller);   // one per application controller
//   auto upload = links.create(files, LinkExpiry(7), note);       // listed first in uploads()
//   co_await links.refresh();                                      // shares() or error()
//
// Everything runs on the application's event loop; `changed` is emitted after every change of what
// the getters show, and each LinkUpload emits its own `changed` for its phase and progress.

#include <memory>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "zuvo/app/link_texts.h"
#include "zuvo_core/src/events.h"
#include "zuvo_core/src/outgoing_file.h"
#include "zuvo_core/src/share.h"

namespace zuvo {

class ZuvoController;

// The screens select by index: 1 shows the failure, 2 the finished link, the others the progress.
enum class LinkUploadPhase { running, failed, done, cancelled };

// One link being made, over one or more attempts.
class LinkUpload : public QObject {
    Q_OBJECT
public:
    LinkUpload(std::vector<OutgoingFile> files, QString note, LinkExpiry expiry);

    const std::vector<OutgoingFile>& files() const { return m_files; }
    const QString& note() const { return m_note; }
    const LinkExpiry& expiry() const { return m_expiry; }
    LinkUploadPhase phase() const { return m_phase; }
    // The failure sentence of a failed attempt.
    const std::optional<QString>& error() const { return m_error; }
    // The finished link.
    const std::optional<Share>& share() const { return m_share; }
    // The share client's upload of the current attempt, none before one was made.
    const std::shared_ptr<ShareUpload>& upload() const { return m_upload; }

    QStringList names() const;
    std::int64_t totalBytes() const;
    // The upload's progress, or nothing sent yet while there is no upload.
    ShareProgress progress() const;

Q_SIGNALS:
    void changed();

private:
    friend class LinksController;

    const std::vector<OutgoingFile> m_files;
    const QString m_note;
    const LinkExpiry m_expiry;
    std::shared_ptr<ShareUpload> m_upload;
    Subscription m_progress;
    LinkUploadPhase m_phase = LinkUploadPhase::running;
    std::optional<QString> m_error;
    std::optional<Share> m_share;
};

class LinksController : public QObject {
    Q_OBJECT
public:
    // Stored settings, below "app.".
    static constexpr const char* kNameKey = "links.name";
    static constexpr const char* kReplyToKey = "links.replyTo";
    static constexpr const char* kAskedNameFlag = "askedLinkName";
    // The longest sender name, in UTF-16 units.
    static constexpr int kMaxNameUnits = 60;

    // The links controller of `controller`, made on first use; it lives as long as the controller.
    static LinksController& of(ZuvoController& controller);

    // ---- Read by the screens ----
    // The application controller has started and the device is paired.
    bool available() const;
    // Listed shares plus running uploads.
    int count() const;
    // The group the lists belong to; none without one.
    const std::optional<QString>& group() const { return m_group; }
    const QString& senderName() const { return m_senderName; }
    const QString& replyTo() const { return m_replyTo; }
    // The address the link service sends e-mailed links from.
    QString senderAddress() const;
    bool askedName() const { return m_askedName; }
    bool settingsLoaded() const { return m_settingsLoaded; }
    // Newest first, with links made since the last listing in front.
    const std::vector<Share>& shares() const { return m_shares; }
    bool refreshing() const { return m_refreshing; }
    // The sentence of the last failed listing; none after a good one.
    const std::optional<QString>& error() const { return m_error; }
    const std::optional<QDateTime>& lastRefreshed() const { return m_lastRefreshed; }
    // Running and failed uploads, newest first.
    const std::vector<std::shared_ptr<LinkUpload>>& uploads() const { return m_uploads; }

    // ---- Operations ----
    // Lists the group's links; joins a listing that runs. Never fails: failures end in error().
    QCoro::Task<void> refresh();
    // Lists again unless a good listing ended less than 60 s ago.
    QCoro::Task<void> refreshIfStale();
    // Starts a new link and returns its upload at once, first in uploads().
    std::shared_ptr<LinkUpload> create(std::vector<OutgoingFile> files, LinkExpiry expiry, QString note);
    // Cancels a running upload (it ends cancelled); dismisses any other.
    void cancel(const std::shared_ptr<LinkUpload>& upload);
    // Removes an upload that no longer runs from uploads().
    void dismiss(const std::shared_ptr<LinkUpload>& upload);
    // Starts a failed upload again, listing it again when it was dismissed, and deletes the share the
    // failed attempt had started.
    void retry(const std::shared_ptr<LinkUpload>& upload);
    // None when the link is gone (or was already), else the failure sentence.
    QCoro::Task<std::optional<QString>> deleteShare(Share share);
    QCoro::Task<LinkEmailResult> email(Share share, QStringList recipients);
    // Whether the mail application could be opened with a prepared message.
    QCoro::Task<bool> openMailApp(Share share, QStringList recipients);
    // Whether the platform's share sheet was shown.
    QCoro::Task<bool> shareSheet(Share share);
    // Puts the link on the clipboard; throws when there is none.
    QCoro::Task<void> copy(Share share);
    bool isExpired(const Share& share) const;
    // Now, by the controller's clock (the one expiry is judged by).
    QDateTime now() const;
    // Control, separator and direction characters become spaces; trimmed and cut to 60 units.
    QCoro::Task<void> setSenderName(QString name);
    // False, changing nothing, for a text that is neither empty nor an e-mail address.
    QCoro::Task<bool> setReplyTo(QString address);
    QCoro::Task<void> markAskedName();

    // ---- For tests ----
    void setPlatform(std::shared_ptr<LinkPlatform> platform) { m_platform = std::move(platform); }
    void setClock(Clock clock) { m_clock = std::move(clock); }

Q_SIGNALS:
    void changed();

private:
    explicit LinksController(ZuvoController& controller);

    DeviceKind selfKind() const;
    std::optional<QString> currentGroup() const;
    std::shared_ptr<ShareClient> shareClient() const;
    void checkGroup();
    QCoro::Task<void> loadSettings();
    QCoro::Task<void> runListing();
    void start(const std::shared_ptr<LinkUpload>& upload);
    void fail(LinkUpload& upload, const QString& sentence);
    void finish(const std::shared_ptr<LinkUpload>& upload, const ShareOutcome& outcome,
                const std::optional<QString>& group);
    void forget(const QString& shareId);
    void removeUpload(const std::shared_ptr<LinkUpload>& upload);
    bool isListed(const std::shared_ptr<LinkUpload>& upload) const;
    void notify();

    ZuvoController& m_controller;
    Clock m_clock = systemClock();
    std::shared_ptr<LinkPlatform> m_platform;
    std::optional<QString> m_group;
    QString m_senderName;
    QString m_replyTo;
    bool m_askedName = true;
    bool m_settingsLoaded = false;
    std::vector<Share> m_shares;
    bool m_refreshing = false;
    std::optional<QString> m_error;
    std::optional<QDateTime> m_lastRefreshed;
    std::optional<Completion<bool>> m_listing;
    std::vector<std::shared_ptr<LinkUpload>> m_uploads;
};

// A sender name as stored: control, separator and direction characters as spaces, trimmed, at most
// `maxUnits` UTF-16 units without splitting a surrogate pair, trimmed again.
QString cleanSenderName(const QString& name, int maxUnits = LinksController::kMaxNameUnits);

} // namespace zuvo
