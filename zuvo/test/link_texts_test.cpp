// Link lifetimes across a daylight-saving change, the limits of a selection, the link sentences, typed
// e-mail addresses, the mail link and the desktop's link actions.

#include "zuvo/app/link_texts.h"

#include <gtest/gtest.h>

#include "zuvo/test/text_printer.h"
#include "zuvo/test/time_zone.h"
#include "zuvo_core/src/errors.h"
#include "zuvo_core/testsupport/testsupport.h"

using namespace zuvo;
using namespace std::chrono_literals;
using test::ScopedTimeZone;

namespace {

// US Eastern rules written out, so the test needs no zone database: clocks go forward at 02:00 on the
// second Sunday of March (8 March 2026) and back on the first Sunday of November.
constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";

QDateTime local(int y, int mo, int d, int h, int mi, int s = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime);
}

Share shareWith(QString note, std::vector<std::int64_t> sizes) {
    Share share;
    share.id = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA");
    share.url = QStringLiteral("https://relay.example/s/AAAAAAAAAAAAAAAAAAAAAA#key");
    share.note = std::move(note);
    int i = 0;
    for (const auto size : sizes)
        share.files.push_back({QStringLiteral("file%1.jpg").arg(++i), size, std::nullopt, std::nullopt});
    return share;
}

} // namespace

TEST(LinkExpiry, DaysAreAbsoluteSpansUnderTheCapAndDatesEndAtTheLastLocalSecond) {
    ScopedTimeZone zone(kEastern);
    const QDateTime now = local(2026, 3, 7, 12, 0); // the day before clocks go forward

    EXPECT_EQ(LinkExpiry(1).lifetime(now), 86'400s);
    EXPECT_EQ(LinkExpiry(7).lifetime(now), 604'800s);
    // Thirty days would pass the longest lifetime: the cap wins.
    EXPECT_EQ(LinkExpiry(30).lifetime(now), 2'591'400s);
    // A day across the change still lasts 86,400 s, so the wall clock moves on by an hour.
    EXPECT_EQ(LinkExpiry(1).expiresAt(now).time(), QTime(13, 0));

    const LinkExpiry today = LinkExpiry::until(now);
    EXPECT_EQ(today.date(), local(2026, 3, 7, 0, 0));
    EXPECT_EQ(today.expiresAt(now), local(2026, 3, 7, 23, 59, 59));
    EXPECT_EQ(today.lifetime(now), 43'199s);
    // The chosen day has a 23-hour day in it: the last second is still 23:59:59 local time.
    const QDateTime tomorrowEnd = LinkExpiry::until(QDate(2026, 3, 8)).expiresAt(now);
    EXPECT_EQ(tomorrowEnd, local(2026, 3, 8, 23, 59, 59));
    EXPECT_EQ(now.secsTo(tomorrowEnd), 43'199 + 23 * 3600);
    // Only the calendar date of the given moment counts.
    EXPECT_EQ(LinkExpiry::until(local(2026, 3, 7, 23, 0)), today);

    // The last date of the picker ends after the cap, so the cap is what a link gets.
    const LinkDateRange range = linkDateRange(now);
    EXPECT_EQ(range.first, QDate(2026, 3, 7));
    EXPECT_EQ(range.last, QDate(2026, 4, 6));
    EXPECT_EQ(LinkExpiry::until(range.last).lifetime(now), 2'591'400s);

    // A day that is over gives a lifetime the share client refuses.
    EXPECT_LT(LinkExpiry::until(QDate(2026, 3, 6)).lifetime(now), 0ms);
}

TEST(LinkExpiry, LabelsAndTextForm) {
    ScopedTimeZone zone(kEastern);
    EXPECT_EQ(LinkExpiry(1).label(), "1 day");
    EXPECT_EQ(LinkExpiry(7).label(), "7 days");
    EXPECT_EQ(LinkExpiry::until(QDate(2025, 3, 7)).label(), "Until Fri, Mar 7");
    EXPECT_EQ(LinkExpiry(30).toString(), "LinkExpiry(30 days)");
    EXPECT_NE(LinkExpiry(7), LinkExpiry(1));
}

TEST(LinkSelection, FileCountAndStoredSizeLimits) {
    constexpr std::int64_t chunk = 4'194'304;
    EXPECT_EQ(linkStoredBytes({0}), 16);
    EXPECT_EQ(linkStoredBytes({chunk}), chunk + 16);
    EXPECT_EQ(linkStoredBytes({chunk + 1}), chunk + 1 + 32);

    EXPECT_EQ(linkSelectionProblem({}), "Choose at least one file.");
    EXPECT_EQ(linkSelectionProblem(std::vector<std::int64_t>(500, 10)), std::nullopt);
    EXPECT_EQ(linkSelectionProblem(std::vector<std::int64_t>(501, 10)),
              "A link can hold up to 500 files. Choose fewer files.");

    // 2 GiB of stored bytes exactly: 512 chunks of one file carry 8,192 bytes of tags.
    const std::int64_t fits = 2'147'483'648LL - 512 * 16;
    EXPECT_EQ(linkStoredBytes({fits}), 2'147'483'648LL);
    EXPECT_EQ(linkSelectionProblem({fits}), std::nullopt);
    // One byte more: the sentence words the plain sum, not the stored size.
    EXPECT_EQ(linkSelectionProblem({fits + 1}), "This file is 2.1 GB. A link can hold up to 2 GB.");
    // Two files: the second one's byte and its 16-byte tag, and the sum is worded.
    EXPECT_EQ(linkSelectionProblem({fits - 17, 1}), std::nullopt);
    EXPECT_EQ(linkSelectionProblem({fits - 17, 2}),
              "These files add up to 2.1 GB. A link can hold up to 2 GB.");
    // Sizes whose sum does not fit in 64 bits are refused, not wrapped into a small number.
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 2 + 1;
    EXPECT_TRUE(linkSelectionProblem({huge, huge}).has_value());
}

TEST(LinkTexts, ErrorSentences) {
    const QString general = "Something went wrong. Try again.";
    const QString emailFailed = "The email could not be sent. Copy the link and send it yourself.";
    const struct {
        const char* code;
        bool email;
        QString sentence;
    } cases[] = {
        {"network", false, "Links need the internet. Check the connection and try again."},
        {"quota", true, "Your shared links are using all 10 GB of space. Delete a link to make room."},
        {"too_large", false, "That is too much for one link. A link can hold up to 2 GB."},
        {"rate_limited", false, "zuvo is busy right now. Try again in a few minutes."},
        {"rate_limited", true,
         "zuvo has emailed as many links as it can today. Copy the link and send it yourself."},
        {"group_deleted", false, "Your devices were unpaired. Pair again to continue."},
        {"not_found", false, "That link is gone. It expired or was deleted."},
        {"gone", true, "That link is gone. It expired or was deleted."},
        {"io", false, "zuvo could not read one of the files."},
        {"email_failed", true, emailFailed},
        {"email_unavailable", false, emailFailed},
        {"server", false, "The zuvo server had a problem. Try again."},
        {"server", true, emailFailed},
        {"bad_request", false, general},
        {"conflict", true, general},
        {"incomplete", false, general},
        {"some_new_word", false, general},
    };
    for (const auto& c : cases)
        EXPECT_EQ(linkErrorSentence(QString::fromLatin1(c.code), c.email), c.sentence)
            << c.code << " " << c.email;
    EXPECT_EQ(linkErrorSentence("cancelled"), std::nullopt);
    // The own device kind is named.
    EXPECT_EQ(linkErrorSentence("unauthorized", false, DeviceKind::mac),
              "The zuvo server did not accept this pairing. Reset this Mac and pair again.");
    EXPECT_EQ(linkErrorSentence("unauthorized"),
              "The zuvo server did not accept this pairing. Reset this phone and pair again.");
}

TEST(LinkTexts, CountsDatesAndExpiryOnTheLocalCalendar) {
    ScopedTimeZone zone(kEastern);
    EXPECT_EQ(fileCountText(1), "1 file");
    EXPECT_EQ(fileCountText(0), "0 files");
    EXPECT_EQ(fileCountText(12), "12 files");
    EXPECT_EQ(opensText(0), "Not opened yet");
    EXPECT_EQ(opensText(1), "Opened once");
    EXPECT_EQ(opensText(3), "Opened 3 times");

    // Friday, 7 March 2025 at 23:30 local is already Saturday in UTC: the local date is worded.
    const QDateTime friday = local(2025, 3, 7, 23, 30);
    EXPECT_EQ(formatLinkDate(friday.toUTC()), "Friday, March 7");
    EXPECT_EQ(formatShortDate(friday), "Fri, Mar 7");
    EXPECT_EQ(formatLinkDate(local(2025, 9, 17, 8, 0)), "Wednesday, September 17");
    EXPECT_EQ(linkExpiryLine(friday),
              "Expires Friday, March 7. Anyone with the link can download the files.");

    const QDateTime now = local(2026, 3, 7, 22, 0);
    const struct {
        QDateTime expires;
        const char* text;
    } cases[] = {
        {now, "Expired"},
        {now.addSecs(-1), "Expired"},
        {local(2026, 3, 7, 23, 59, 59), "Expires today"},
        {local(2026, 3, 8, 0, 0), "Expires tomorrow"},
        {local(2026, 3, 8, 23, 59, 59), "Expires tomorrow"},
        // Counted on dates: the short day of the change and the hour of day do not matter.
        {local(2026, 3, 10, 0, 30), "Expires in 3 days"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expiresInText(c.expires, now), c.text) << c.expires.toString(Qt::ISODate).toStdString();
}

TEST(LinkTexts, ShareLinesAndEmailTexts) {
    ScopedTimeZone zone(kEastern);
    Share noted = shareWith("  Holiday photos \n for Ana\nmore ", {1000, 500});
    noted.expires = local(2025, 3, 7, 12, 0);
    EXPECT_EQ(linkTitle(noted), "Holiday photos");
    EXPECT_EQ(linkSizeLine(noted), "2 files, 1.5 KB");
    const Share blank = shareWith(" \n ", {1000, 500, 1});
    EXPECT_EQ(linkTitle(blank), "file1.jpg and 2 more");
    EXPECT_EQ(linkSizeLine(blank), "1.5 KB");

    EXPECT_EQ(linkEmailSubject(" Ana ", 1), "Ana sent you a file");
    EXPECT_EQ(linkEmailSubject("Ana", 3), "Ana sent you 3 files");
    EXPECT_EQ(linkEmailSubject("  ", 1), "A file was shared with you");
    EXPECT_EQ(linkEmailSubject("", 2), "2 files were shared with you");

    EXPECT_EQ(linkEmailBody(noted),
              "Holiday photos \n for Ana\nmore\n\nDownload the files:\n" + noted.url +
                  "\n\nExpires Friday, March 7. Anyone with the link can download the files.");
    Share bare = noted;
    bare.note = " ";
    EXPECT_EQ(linkEmailBody(bare),
              "Download the files:\n" + noted.url +
                  "\n\nExpires Friday, March 7. Anyone with the link can download the files.");

    EXPECT_EQ(emailedSentence(2, 3), "Emailed to 2 of 3 people. Try the others again later.");
    EXPECT_EQ(emailedSentence(0, 1), "Emailed to 0 of 1 person. Try the others again later.");
    EXPECT_EQ(emailedSentence(1, 1), "Emailed to 1 person.");
    EXPECT_EQ(emailedSentence(4, 4), "Emailed to 4 people.");
    EXPECT_EQ((LinkEmailSent{2, 3}.sentence()), "Emailed to 2 of 3 people. Try the others again later.");
}

TEST(EmailAddresses, ParsingKeepsTypedOrderAndTheFirstFormOfARepeat) {
    const struct {
        const char* text;
        QStringList invalid;
        QStringList valid;
    } cases[] = {
        {"Ana@Example.com;<bo@example.org>,friend ana@example.com",
         {"friend"},
         {"Ana@Example.com", "bo@example.org"}},
        {"", {}, {}},
        {" ,; \n\t", {}, {}},
        {"<cy@example.net>", {}, {"cy@example.net"}},
        // Brackets are dropped from a piece only; a space inside splits the piece first.
        {"< cy@example.net >", {"<", ">"}, {"cy@example.net"}},
        {"<>", {}, {}},
        // A repeat counts whether or not it is valid.
        {"nope NOPE a@b.co", {"nope"}, {"a@b.co"}},
        {"a@b.co\u00a0c@d.co", {}, {"a@b.co", "c@d.co"}},
    };
    for (const auto& c : cases) {
        const EmailList list = parseEmailList(QString::fromUtf8(c.text));
        EXPECT_EQ(list.invalid, c.invalid) << c.text;
        EXPECT_EQ(list.valid, c.valid) << c.text;
    }
}

TEST(EmailAddresses, AddressCheck) {
    const QString local64(64, u'a');
    const QString label63(63, u'b');
    const struct {
        QString text;
        bool valid;
    } cases[] = {
        {"ana@example.com", true},
        {"first.last+tag@mail.example.co", true},
        {"!#$%&'*+/=?^_`{|}~-@x-y.example", true},
        {local64 + "@example.com", true},
        {"a@" + label63 + ".com", true},
        {"a@b.cd", true},
        {"", false},
        {"plain", false},
        {"a@@example.com", false},
        {"a@b@example.com", false},
        {"@example.com", false},
        {local64 + "a@example.com", false},
        {"a@localhost", false},
        {"a@-example.com", false},
        {"a@example-.com", false},
        {"a@" + label63 + "b.com", false},
        {"a@example.c", false},
        {"a@example.c0m", false},
        {"a@example..com", false},
        {"a@example.com.", false},
        {".a@example.com", false},
        {"a.@example.com", false},
        {"a..b@example.com", false},
        {"a b@example.com", false},
        {"a@example.com\n", false},
        {"\u00e9@example.com", false},
        // 254 units is the longest accepted, 255 refused.
        {local64 + "@" + QString(63, u'c') + "." + QString(63, u'd') + "." + QString(57, u'e') + ".com",
         true},
        {local64 + "@" + QString(63, u'c') + "." + QString(63, u'd') + "." + QString(58, u'e') + ".com",
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isEmailAddress(c.text), c.valid)
            << c.text.toStdString() << " (" << c.text.size() << " units)";
}

TEST(EmailAddresses, ListProblems) {
    QStringList eleven;
    for (int i = 0; i < 11; ++i)
        eleven << QStringLiteral("p%1@example.com").arg(i);
    const struct {
        QString text;
        std::optional<QString> problem;
    } cases[] = {
        {"", QStringLiteral("Enter an email address.")},
        {" ; ", QStringLiteral("Enter an email address.")},
        {"a@b.co", std::nullopt},
        {eleven.mid(0, 10).join(", "), std::nullopt},
        {eleven.join(", "), QStringLiteral("Up to 10 addresses at a time.")},
        {"a@b.co bad", QStringLiteral("Check this address: bad")},
        {"x@y worse a@b.co", QStringLiteral("Check these addresses: x@y, worse")},
        // An invalid address is named before the count is looked at.
        {eleven.join(", ") + " oops", QStringLiteral("Check this address: oops")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(emailListProblem(c.text), c.problem) << c.text.toStdString();
}

TEST(EmailAddresses, MailLinkEncodesEachPartAsAUriComponent) {
    const QString link = linkMailto({"ana+links@example.com", "bo@example.org"},
                                    "Hi & bye\nLink: https://x/s/a#k?", "Ana sent you 2 files");
    EXPECT_EQ(link, "mailto:ana%2Blinks@example.com,bo@example.org?subject=Ana%20sent%20you%202%20files"
                    "&body=Hi%20%26%20bye%0ALink%3A%20https%3A%2F%2Fx%2Fs%2Fa%23k%3F");
    // The characters a URI component leaves alone, and UTF-8 in upper-case hexadecimal.
    EXPECT_EQ(linkMailto({}, "-_.!~*'()", "caf\u00e9"), "mailto:?subject=caf%C3%A9&body=-_.!~*'()");
    // A recipient cannot add header fields of its own.
    EXPECT_EQ(linkMailto({"a@b.co?bcc=c@d.co"}, "", ""), "mailto:a@b.co%3Fbcc%3Dc@d.co?subject=&body=");
}

TEST(SystemLinkPlatform, MailGoesToTheDesktopOpenerAsOneArgument) {
    struct Call {
        QString program;
        QStringList arguments;
    };
    std::vector<Call> calls;
    int exitCode = 0;
    bool throws = false;
    SystemLinkPlatform platform([&](QString program, QStringList arguments) -> QCoro::Task<int> {
        calls.push_back({program, arguments});
        if (throws) throw StateError("cannot start");
        co_return exitCode;
    });
    const QString mailto = linkMailto({"a@b.co"}, "body", "subject");

    EXPECT_TRUE(test::run(platform.openMail(mailto)));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, openCommand());
    EXPECT_EQ(calls[0].arguments, QStringList{mailto});
    exitCode = 1;
    EXPECT_FALSE(test::run(platform.openMail(mailto)));
    exitCode = -1; // could not be started
    EXPECT_FALSE(test::run(platform.openMail(mailto)));
    throws = true;
    EXPECT_FALSE(test::run(platform.openMail(mailto)));
    // Only mail links reach the opener.
    EXPECT_FALSE(test::run(platform.openMail("--help")));
    EXPECT_EQ(calls.size(), 4u);

    EXPECT_FALSE(test::run(platform.shareSheet("https://x/s/a#k", "subject")));
    // Tests run without a graphical application: there is no clipboard, and that is an error.
    EXPECT_THROW(test::run(platform.copy("https://x/s/a#k")), StateError);
}
