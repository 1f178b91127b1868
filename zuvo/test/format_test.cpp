#include "zuvo/app/format.h"

#include <ctime>
#include <optional>

#include <QByteArray>

#include <gtest/gtest.h>

#include "zuvo/test/text_printer.h"
#include "zuvo/test/time_zone.h"

using namespace zuvo;
using namespace std::chrono_literals;

namespace {

using test::ScopedTimeZone;

QDateTime local(int y, int mo, int d, int h, int mi, int s = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime);
}

} // namespace

TEST(FormatBytes, RoundsInExactDecimalsWithHalvesAwayFromZero) {
    const struct {
        std::int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {999, "999 B"},
        {1000, "1 KB"},
        {1049, "1 KB"}, // 0.049 from a whole number: no decimal
        {1050, "1.1 KB"},
        {1060, "1.1 KB"},
        {1150, "1.2 KB"}, // 1.15 is 1.1499... in binary floating point
        {1250, "1.3 KB"},
        {1500, "1.5 KB"},
        {1950, "2.0 KB"}, // exactly 0.05 from 2: one decimal, which rounds up to 2.0
        {1960, "2 KB"},
        {2050, "2.1 KB"},
        {99'940, "99.9 KB"},
        {99'960, "100 KB"},
        {150'400, "150 KB"},
        {999'999, "1000 KB"},
        {1'000'000, "1 MB"},
        {1'250'000'000, "1.3 GB"},
        {5'000'000'000'000, "5 TB"},
        {1'234'567'000'000'000, "1235 TB"}, // 1000 TB and more stay in TB
        {INT64_MAX, "9223372 TB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatBytes(c.bytes), QString::fromLatin1(c.text)) << c.bytes;
    EXPECT_EQ(formatProgress(1500, 2'000'000), QStringLiteral("1.5 KB of 2 MB"));
}

TEST(FormatCountdown, WholeSecondsAsMinutesAndTwoDigits) {
    const struct {
        std::chrono::milliseconds left;
        const char* text;
    } cases[] = {
        {-5s, "0:00"},      {0s, "0:00"},    {999ms, "0:00"},  {65s, "1:05"},
        {65'999ms, "1:05"}, {600s, "10:00"}, {3725s, "62:05"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatCountdown(c.left), QString::fromLatin1(c.text)) << c.left.count();
}

TEST(FormatWhen, RelativeToAnInjectedNowOnTheLocalCalendar) {
    ScopedTimeZone zone("Europe/Berlin");
    const struct {
        QDateTime time;
        QDateTime now;
        const char* text;
    } cases[] = {
        {local(2024, 6, 12, 15, 0), local(2024, 6, 12, 15, 0, 59), "Just now"},
        {local(2024, 6, 12, 15, 5), local(2024, 6, 12, 15, 0), "Just now"}, // in the future
        {local(2024, 6, 12, 15, 0), local(2024, 6, 12, 15, 1), "1 min ago"},
        {local(2024, 6, 12, 14, 1), local(2024, 6, 12, 15, 0, 59), "59 min ago"},
        {local(2024, 6, 12, 13, 30), local(2024, 6, 12, 15, 0), "1 h ago"},
        {local(2024, 6, 12, 0, 15), local(2024, 6, 12, 23, 30), "23 h ago"},
        // 90 minutes ago, asked just after midnight: the time lies in yesterday evening.
        {local(2024, 6, 11, 23, 0), local(2024, 6, 12, 0, 30), "Yesterday"},
        {local(2024, 6, 11, 10, 0), local(2024, 6, 12, 9, 0), "Yesterday"},
        {local(2024, 6, 10, 23, 59), local(2024, 6, 12, 0, 30), "Jun 10"},
        {local(2024, 5, 3, 12, 0), local(2024, 6, 12, 15, 0), "May 3"},    // last month
        {local(2023, 12, 25, 12, 0), local(2024, 6, 12, 15, 0), "Dec 25"}, // no year, however old
        // The night after clocks went forward (31 March 2024 had 23 hours): the previous calendar day is
        // 31 March, although local midnight minus 24 hours lands on 30 March.
        {local(2024, 3, 31, 23, 0), local(2024, 4, 1, 0, 30), "Yesterday"},
        {local(2024, 3, 31, 0, 30), local(2024, 4, 1, 0, 30), "Yesterday"},
        {local(2024, 3, 30, 23, 30), local(2024, 4, 1, 0, 30), "Mar 30"},
        // The night after clocks went back (27 October 2024 had 25 hours).
        {local(2024, 10, 27, 0, 30), local(2024, 10, 28, 0, 30), "Yesterday"},
        {local(2024, 10, 26, 23, 30), local(2024, 10, 28, 0, 30), "Oct 26"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatWhen(c.time, c.now), QString::fromLatin1(c.text))
            << c.time.toString(Qt::ISODate).toStdString() << " at "
            << c.now.toString(Qt::ISODate).toStdString();
    // The zone really is in effect: that night was 23 hours long.
    EXPECT_EQ(local(2024, 3, 31, 0, 0).secsTo(local(2024, 4, 1, 0, 0)), 23 * 3600);
}
