#pragma once

// The small pure pieces around share links that the links controller and every link screen share: a
// link's lifetime and its expiry time, the limits of a selection, every sentence and text about links,
// typed e-mail addresses, the mail link for the user's mail application, the results of e-mailing a
// link, and the platform's actions on a link (copy, mail application, share sheet).
//
// Everything but the platform actions depends only on its arguments and the local time zone.

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "zuvo/app/delivery.h"
#include "zuvo_core/src/config.h"
#include "zuvo_core/src/model.h"
#include "zuvo_core/src/share.h"

namespace zuvo {

// Files per link, and the stored bytes a link may take (2 GiB of files and their tags).
inline constexpr int kLinkMaxFiles = 500;
inline constexpr std::int64_t kLinkMaxStoredBytes = 2'147'483'648LL;
// The longest lifetime a link can get: 30 days less 10 minutes, so the service never shortens it.
inline constexpr std::chrono::seconds kLinkMaxLifetime{2'591'400};

// The lifetime the user chose for a link: whole days, or the last calendar day on which it works.
class LinkExpiry {
public:
    explicit LinkExpiry(int days) : m_days(days) {}
    // Keeps only the local calendar date of `when`.
    static LinkExpiry until(const QDateTime& when);
    static LinkExpiry until(QDate date);

    std::optional<int> days() const { return m_days; }
    // Local midnight at the start of the chosen day; none for a lifetime in days.
    std::optional<QDateTime> date() const;

    // When a link made at `now` expires: the chosen span or 23:59:59 local time on the chosen day,
    // never later than the longest lifetime.
    QDateTime expiresAt(const QDateTime& now) const;
    // expiresAt(now) minus now (zero or less when the chosen day is over).
    Millis lifetime(const QDateTime& now) const;
    // "1 day", "7 days", "Until Fri, Mar 7".
    QString label() const;
    QString toString() const;

    friend bool operator==(const LinkExpiry&, const LinkExpiry&) = default;

private:
    LinkExpiry() = default;
    std::optional<int> m_days;
    std::optional<QDate> m_date;
};

// The first and the last local date the date picker offers.
struct LinkDateRange {
    QDate first;
    QDate last;
    friend bool operator==(const LinkDateRange&, const LinkDateRange&) = default;
};
LinkDateRange linkDateRange(const QDateTime& now);

// Why files of these sizes cannot make one link, or none.
std::optional<QString> linkSelectionProblem(const std::vector<std::int64_t>& sizes);
// The bytes the files take on the service once sealed: each chunk of 4 MiB (an empty file has one)
// carries a 16-byte tag.
std::int64_t linkStoredBytes(const std::vector<std::int64_t>& sizes);

// The sentence for a share-link error code word; none for "cancelled". `email` asks for the wording of
// an e-mailed link.
std::optional<QString> linkErrorSentence(const QString& code, bool email = false,
                                         DeviceKind selfKind = DeviceKind::phone);

QString fileCountText(std::int64_t n);
QString opensText(std::int64_t opens);
// "Expired", "Expires today", "Expires tomorrow", "Expires in 5 days", counted on local calendar dates.
QString expiresInText(const QDateTime& expires, const QDateTime& now);
QString linkExpiryLine(const QDateTime& expires);
// "Friday, March 7" and "Fri, Mar 7", in local time.
QString formatLinkDate(const QDateTime& date);
QString formatShortDate(const QDateTime& date);
QString linkSizeLine(const Share& share);
QString linkTitle(const Share& share);

QString linkEmailSubject(const QString& from, std::int64_t fileCount);
QString linkEmailBody(const Share& share);
QString emailedSentence(std::int64_t sent, std::int64_t recipients);

// Typed recipients split into the ones that are not addresses and the ones that are, in typed order,
// without repeats (letter case ignored; the form typed first wins).
struct EmailList {
    QStringList invalid;
    QStringList valid;
    friend bool operator==(const EmailList&, const EmailList&) = default;
};
EmailList parseEmailList(const QString& text);
bool isEmailAddress(const QString& text);
// What is wrong with typed recipients, or none.
std::optional<QString> emailListProblem(const QString& text);
// "mailto:" link with the recipients, subject and body, every part encoded as a URI component.
QString linkMailto(const QStringList& recipients, const QString& body, const QString& subject);

// What e-mailing a link gave.
struct LinkEmailSent {
    std::int64_t sent = 0;
    std::int64_t recipients = 0;
    QString sentence() const { return emailedSentence(sent, recipients); }
    friend bool operator==(const LinkEmailSent&, const LinkEmailSent&) = default;
};
// The service cannot send e-mail now; the user is offered the mail application instead.
struct LinkEmailUseMailApp {
    friend bool operator==(const LinkEmailUseMailApp&, const LinkEmailUseMailApp&) = default;
};
struct LinkEmailFailed {
    QString message;
    friend bool operator==(const LinkEmailFailed&, const LinkEmailFailed&) = default;
};
using LinkEmailResult = std::variant<LinkEmailSent, LinkEmailUseMailApp, LinkEmailFailed>;

// The platform's actions on a link.
class LinkPlatform {
public:
    virtual ~LinkPlatform() = default;
    // Puts the text on the clipboard; throws when there is no clipboard.
    virtual QCoro::Task<void> copy(QString text) = 0;
    // Opens the user's mail application with the prepared message; whether that worked.
    virtual QCoro::Task<bool> openMail(QString mailto) = 0;
    // Offers the link through the system share sheet; whether the sheet was shown.
    virtual QCoro::Task<bool> shareSheet(QString link, QString subject) = 0;
};

// This desktop: the application's clipboard, the desktop's opener for mail links, no share sheet.
class SystemLinkPlatform : public LinkPlatform {
public:
    explicit SystemLinkPlatform(ProcessRunner runner = systemProcessRunner());

    // StateError when the process runs without a graphical application (no clipboard).
    QCoro::Task<void> copy(QString text) override;
    // Runs the desktop's opener with the mail link as its one argument; true on exit code 0.
    QCoro::Task<bool> openMail(QString mailto) override;
    // Answers false at once.
    QCoro::Task<bool> shareSheet(QString link, QString subject) override;

private:
    ProcessRunner m_runner;
};

} // namespace zuvo
