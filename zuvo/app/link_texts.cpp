/*
 * Holds the rules and wording for shared links: when a link expires, whether a selection of files
 * fits, which sentence belongs to an error code, how a link is described, and how typed email
 * addresses are read. These are functions of their arguments and the local time zone. Dates are
 * turned into local calendar days before they are counted or written. At the end,
 * SystemLinkPlatform passes finished text to the clipboard and a finished mailto link to the
 * desktop's opener, so linkMailto must have encoded it before.
 */
#include "zuvo/app/link_texts.h"

#include <limits>

#include <QClipboard>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include "zuvo/app/format.h"
#include "zuvo/app/messages.h"
#include "zuvo_core/src/errors.h"

namespace zuvo {

namespace {

// Added by linkStoredBytes once per chunk, on top of the file's own bytes.
constexpr std::int64_t kTagBytes = 16;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Sizes come from outside (file lists); a sum that would not fit stays at the largest value, which is
// refused like any other sum above the limit.
std::int64_t addCapped(std::int64_t a, std::int64_t b) {
    // The test comes before the addition because signed overflow is undefined. With b above zero,
    // kMax - b cannot overflow itself.
    if (b > 0 && a > kMax - b) return kMax;
    return a + b;
}

const char* const kWeekdays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                 "Friday", "Saturday", "Sunday"};
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

// Qt counts weekdays from 1 for Monday and months from 1 for January, hence the minus one. The
// date must be valid: an invalid one gives 0 for both and would index before the tables. The short
// form cuts both names to three letters, as in "Sat, Mar 7" for "Saturday, March 7".
QString dateText(const QDate& date, bool shortNames) {
    QString weekday = QString::fromLatin1(kWeekdays[date.dayOfWeek() - 1]);
    QString month = QString::fromLatin1(kMonths[date.month() - 1]);
    if (shortNames) {
        weekday.truncate(3);
        month.truncate(3);
    }
    return weekday + QStringLiteral(", ") + month + QLatin1Char(' ') + QString::number(date.day());
}

QString peopleText(std::int64_t n) {
    return n == 1 ? QStringLiteral("1 person") : QString::number(n) + QStringLiteral(" people");
}

// Encodes as a URI component: UTF-8, every byte but letters, digits and - _ . ! ~ * ' ( ) as %XX.
QString uriComponent(const QString& text) {
    // Qt leaves letters, digits and - . _ ~ alone by itself; the second argument adds the other
    // five characters. "a&b c" becomes "a%26b%20c".
    return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArrayLiteral("!*'()")));
}

bool isSeparator(QChar c) {
    return c.isSpace() || c == u',' || c == u';';
}

} // namespace

// ---- Lifetime ----

LinkExpiry LinkExpiry::until(const QDateTime& when) {
    return until(when.toLocalTime().date());
}

LinkExpiry LinkExpiry::until(QDate date) {
    LinkExpiry expiry;
    expiry.m_date = date;
    return expiry;
}

std::optional<QDateTime> LinkExpiry::date() const {
    if (!m_date) return std::nullopt;
    // The first moment of that day, which is not 00:00 where a clock change skips midnight.
    return m_date->startOfDay(Qt::LocalTime);
}

// An expiry holds either a number of days or a date; without m_days, m_date is read unchecked and
// must be set. A date lasts to its final second: March 7 becomes the start of March 8 minus one
// second, 23:59:59 on March 7. Stepping to the next day first keeps this right on days of 23 or 25
// hours. Both forms are cut to the longest lifetime counted from now.
QDateTime LinkExpiry::expiresAt(const QDateTime& now) const {
    const QDateTime cap = now.addSecs(kLinkMaxLifetime.count());
    // Days are absolute spans: across a daylight-saving change the wall-clock time moves by an hour.
    const QDateTime candidate = m_days ? now.addSecs(std::int64_t(*m_days) * 86'400)
                                       : m_date->addDays(1).startOfDay(Qt::LocalTime).addSecs(-1);
    return candidate > cap ? cap.toLocalTime() : candidate.toLocalTime();
}

Millis LinkExpiry::lifetime(const QDateTime& now) const {
    // Negative when the chosen date has already passed; only the upper end is capped.
    return Millis(now.msecsTo(expiresAt(now)));
}

QString LinkExpiry::label() const {
    if (m_date) return QStringLiteral("Until ") + formatShortDate(*date());
    if (*m_days == 1) return QStringLiteral("1 day");
    return QString::number(*m_days) + QStringLiteral(" days");
}

QString LinkExpiry::toString() const {
    return QStringLiteral("LinkExpiry(") + label() + QLatin1Char(')');
}

// The last day is the one on which the longest lifetime runs out. Choosing it is allowed although
// its final second may lie beyond that lifetime, as expiresAt cuts the time back.
LinkDateRange linkDateRange(const QDateTime& now) {
    const QDateTime local = now.toLocalTime();
    return {local.date(), local.addSecs(kLinkMaxLifetime.count()).date()};
}

// ---- Limits ----

std::int64_t linkStoredBytes(const std::vector<std::int64_t>& sizes) {
    std::int64_t total = 0;
    for (const std::int64_t size : sizes) {
        const std::int64_t plain = std::max<std::int64_t>(size, 0);
        // Rounds up to whole chunks: a file of exactly kShareChunkSize bytes has one chunk, and
        // one byte more makes two. Writing it as (plain - 1) / size + 1 avoids adding to a value
        // that may be near the largest integer. An empty file still takes one chunk, so it adds
        // kTagBytes; a negative size counts as empty.
        const std::int64_t chunks = plain == 0 ? 1 : (plain - 1) / kShareChunkSize + 1;
        total = addCapped(addCapped(total, plain), chunks * kTagBytes);
    }
    return total;
}

std::optional<QString> linkSelectionProblem(const std::vector<std::int64_t>& sizes) {
    if (sizes.empty()) return QStringLiteral("Choose at least one file.");
    // The limits in these sentences are plain text, so changing kLinkMaxFiles or
    // kLinkMaxStoredBytes means changing the wording as well.
    if (sizes.size() > std::size_t(kLinkMaxFiles))
        return QStringLiteral("A link can hold up to 500 files. Choose fewer files.");
    if (linkStoredBytes(sizes) <= kLinkMaxStoredBytes) return std::nullopt;
    // The limit was tested on the stored size, but the sentence names the sum of the files' own
    // sizes, without the addition per chunk.
    std::int64_t sum = 0;
    for (const std::int64_t size : sizes)
        sum = addCapped(sum, std::max<std::int64_t>(size, 0));
    const QString limit = QStringLiteral(". A link can hold up to 2 GB.");
    if (sizes.size() == 1) return QStringLiteral("This file is ") + formatBytes(sum) + limit;
    return QStringLiteral("These files add up to ") + formatBytes(sum) + limit;
}

// ---- Sentences ----

std::optional<QString> linkErrorSentence(const QString& code, bool email, DeviceKind selfKind) {
    const QString emailFailed =
        QStringLiteral("The email could not be sent. Copy the link and send it yourself.");
    // The one code without a sentence: the caller gets none and has nothing to show. The email
    // flag matters for "rate_limited" and "server" only, where the link already exists and can be
    // sent by hand. Unknown codes end at the general sentence.
    if (code == u"cancelled") return std::nullopt;
    if (code == u"network")
        return QStringLiteral("Links need the internet. Check the connection and try again.");
    if (code == u"quota")
        return QStringLiteral("Your shared links are using all 10 GB of space. Delete a link to make room.");
    if (code == u"too_large")
        return QStringLiteral("That is too much for one link. A link can hold up to 2 GB.");
    if (code == u"rate_limited")
        return email ? QStringLiteral("zuvo has emailed as many links as it can today. Copy the link and "
                                      "send it yourself.")
                     : QStringLiteral("zuvo is busy right now. Try again in a few minutes.");
    if (code == u"unauthorized") return statusSentence(ConnectionStatus::unauthorized, selfKind);
    if (code == u"group_deleted") return statusSentence(ConnectionStatus::groupDeleted, selfKind);
    if (code == u"not_found" || code == u"gone")
        return QStringLiteral("That link is gone. It expired or was deleted.");
    if (code == u"io") return QStringLiteral("zuvo could not read one of the files.");
    if (code == u"email_failed" || code == u"email_unavailable") return emailFailed;
    if (code == u"server")
        return email ? emailFailed : QStringLiteral("The zuvo server had a problem. Try again.");
    return QStringLiteral("Something went wrong. Try again.");
}

QString fileCountText(std::int64_t n) {
    return n == 1 ? QStringLiteral("1 file") : QString::number(n) + QStringLiteral(" files");
}

QString opensText(std::int64_t opens) {
    if (opens < 1) return QStringLiteral("Not opened yet");
    if (opens == 1) return QStringLiteral("Opened once");
    return QStringLiteral("Opened ") + QString::number(opens) + QStringLiteral(" times");
}

QString formatLinkDate(const QDateTime& date) {
    return dateText(date.toLocalTime().date(), false);
}

QString formatShortDate(const QDateTime& date) {
    return dateText(date.toLocalTime().date(), true);
}

QString linkExpiryLine(const QDateTime& expires) {
    return QStringLiteral("Expires ") + formatLinkDate(expires) +
           QStringLiteral(". Anyone with the link can download the files.");
}

QString expiresInText(const QDateTime& expires, const QDateTime& now) {
    // Must come before the day count, or a link that ran out earlier today would read "Expires
    // today".
    if (expires <= now) return QStringLiteral("Expired");
    // Counts calendar days, not spans of 24 hours: at 23:00 on Monday, a link ending at 01:00 on
    // Tuesday "Expires tomorrow", two hours later.
    const qint64 days = now.toLocalTime().date().daysTo(expires.toLocalTime().date());
    if (days == 0) return QStringLiteral("Expires today");
    if (days == 1) return QStringLiteral("Expires tomorrow");
    return QStringLiteral("Expires in ") + QString::number(days) + QStringLiteral(" days");
}

QString linkTitle(const Share& share) {
    const QString note = share.note.trimmed();
    // The note is trimmed as a whole first, so its first line cannot be blank; the second trim
    // removes spaces left before the line break.
    if (!note.isEmpty()) return note.section(u'\n', 0, 0).trimmed();
    QStringList names;
    for (const auto& file : share.files)
        names << file.name;
    return filesLabel(names);
}

QString linkSizeLine(const Share& share) {
    const QString size = formatBytes(share.totalBytes());
    // Follows the choice in linkTitle: with a note as the title, the files are not named there, so
    // their number is given here.
    if (share.note.trimmed().isEmpty()) return size;
    return fileCountText(std::int64_t(share.files.size())) + QStringLiteral(", ") + size;
}

QString linkEmailSubject(const QString& from, std::int64_t fileCount) {
    const QString name = from.trimmed();
    if (!name.isEmpty()) {
        if (fileCount == 1) return name + QStringLiteral(" sent you a file");
        return name + QStringLiteral(" sent you ") + QString::number(fileCount) + QStringLiteral(" files");
    }
    if (fileCount == 1) return QStringLiteral("A file was shared with you");
    return QString::number(fileCount) + QStringLiteral(" files were shared with you");
}

// Joins the parts with blank lines; a note of nothing but spaces is left out and leaves no gap at
// the top.
QString linkEmailBody(const Share& share) {
    QStringList parts;
    const QString note = share.note.trimmed();
    if (!note.isEmpty()) parts << note;
    parts << QStringLiteral("Download the files:\n") + share.url;
    parts << linkExpiryLine(share.expires);
    return parts.join(QStringLiteral("\n\n"));
}

QString emailedSentence(std::int64_t sent, std::int64_t recipients) {
    // Also covers nobody reached: 0 of 3 gives "Emailed to 0 of 3 people. Try the others again
    // later."
    if (sent < recipients)
        return QStringLiteral("Emailed to ") + QString::number(sent) + QStringLiteral(" of ") +
               peopleText(recipients) + QStringLiteral(". Try the others again later.");
    return QStringLiteral("Emailed to ") + peopleText(sent) + QLatin1Char('.');
}

// ---- E-mail addresses ----

EmailList parseEmailList(const QString& text) {
    EmailList result;
    QSet<QString> seen;
    qsizetype i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSeparator(text[i]))
            ++i;
        const qsizetype start = i;
        while (i < text.size() && !isSeparator(text[i]))
            ++i;
        QString piece = text.mid(start, i - start).trimmed();
        if (piece.size() >= 2 && piece.startsWith(u'<') && piece.endsWith(u'>'))
            piece = piece.mid(1, piece.size() - 2).trimmed();
        // Reached after trailing separators and for "<>". The index has already moved past the
        // piece, so the loop still ends.
        if (piece.isEmpty()) continue;
        const QString key = piece.toLower();
        if (seen.contains(key)) continue;
        seen.insert(key);
        (isEmailAddress(piece) ? result.valid : result.invalid) << piece;
    }
    return result;
}

bool isEmailAddress(const QString& text) {
    // Anchored patterns: "$" alone would also match before a final line feed.
    static const QRegularExpression local(QRegularExpression::anchoredPattern(
        QStringLiteral("[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(\\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*")));
    static const QRegularExpression label(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?")));
    static const QRegularExpression topLabel(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z]{2,63}")));

    if (text.size() >= 255) return false;
    const qsizetype at = text.indexOf(u'@');
    // Refuses a missing "@", one at the very start, and a second one.
    if (at <= 0 || text.indexOf(u'@', at + 1) >= 0) return false;
    const QString localPart = text.left(at);
    if (localPart.size() > 64 || !local.match(localPart).hasMatch()) return false;
    // Empty parts are kept by the split, so "a@b..com" yields an empty label, which fails the
    // pattern. A label has at most 1 + 61 + 1 = 63 characters and neither starts nor ends with a
    // hyphen.
    const QStringList labels = text.mid(at + 1).split(u'.');
    if (labels.size() < 2) return false;
    for (const auto& l : labels)
        if (!label.match(l).hasMatch()) return false;
    return topLabel.match(labels.back()).hasMatch();
}

std::optional<QString> emailListProblem(const QString& text) {
    const EmailList list = parseEmailList(text);
    // Faulty addresses are reported before a missing or an overlong list, so eleven good ones and
    // a bad one first ask to check the bad one. Repeats were already dropped and do not count
    // toward the ten.
    if (list.invalid.size() == 1) return QStringLiteral("Check this address: ") + list.invalid.front();
    if (list.invalid.size() > 1)
        return QStringLiteral("Check these addresses: ") + list.invalid.join(QStringLiteral(", "));
    if (list.valid.isEmpty()) return QStringLiteral("Enter an email address.");
    if (list.valid.size() > 10) return QStringLiteral("Up to 10 addresses at a time.");
    return std::nullopt;
}

QString linkMailto(const QStringList& recipients, const QString& body, const QString& subject) {
    QStringList to;
    // Only a real "@" is restored: a "%40" typed in the address has become "%2540", which the
    // replacement does not match. A comma inside an address is encoded too, so the commas joining
    // the recipients stay unambiguous.
    for (const auto& r : recipients)
        to << uriComponent(r).replace(QStringLiteral("%40"), QStringLiteral("@"));
    return QStringLiteral("mailto:") + to.join(u',') + QStringLiteral("?subject=") + uriComponent(subject) +
           QStringLiteral("&body=") + uriComponent(body);
}

// ---- Platform ----

SystemLinkPlatform::SystemLinkPlatform(ProcessRunner runner) : m_runner(std::move(runner)) {}

QCoro::Task<void> SystemLinkPlatform::copy(QString text) {
    // The clipboard belongs to QGuiApplication, so the kind of application is checked before it is
    // asked for. The cast also gives null when no application object exists.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        throw StateError("no clipboard: the application runs without its screens");
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) throw StateError("no clipboard");
    clipboard->setText(text);
    co_return;
}

QCoro::Task<bool> SystemLinkPlatform::openMail(QString mailto) {
    // One argument, no shell: the link is percent-encoded and starts with "mailto:", so nothing in it
    // can read as an option of the opener or as another command.
    if (!mailto.startsWith(QStringLiteral("mailto:"))) co_return false;
    try {
        auto run = m_runner(openCommand(), QStringList{mailto});
        const int code = co_await std::move(run);
        // True means that the opener ended with exit code 0, not that a message was sent. A runner
        // that throws counts as false, like a nonzero code.
        co_return code == 0;
    } catch (const std::exception&) {
        co_return false;
    }
}

QCoro::Task<bool> SystemLinkPlatform::shareSheet(QString link, QString subject) {
    co_return false;
}

} // namespace zuvo
