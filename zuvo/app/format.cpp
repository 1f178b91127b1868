#include "zuvo/app/format.h"

#include <algorithm>
#include <array>

namespace zuvo {

namespace {

constexpr std::array<const char*, 4> kUnits = {"KB", "MB", "GB", "TB"};

// Rounds num/den (both non-negative) to the nearest integer, halves away from zero.
std::int64_t roundedQuotient(std::int64_t num, std::int64_t den) {
    const std::int64_t q = num / den;
    const std::int64_t r = num % den;
    return r >= den - r ? q + 1 : q;
}

} // namespace

QString formatBytes(std::int64_t bytes) {
    if (bytes < 1000) return QString::number(bytes) + QStringLiteral(" B");

    // The value shown is bytes / divisor; keeping it as that exact fraction avoids binary floating
    // point, in which 1.05 is 1.0499999... and would round down.
    std::int64_t divisor = 1000;
    std::size_t unit = 0;
    while (unit + 1 < kUnits.size() && bytes / divisor >= 1000) {
        divisor *= 1000;
        ++unit;
    }
    const QString suffix = QLatin1Char(' ') + QLatin1String(kUnits[unit]);

    const std::int64_t whole = bytes / divisor;
    const std::int64_t rest = bytes % divisor; // value = whole + rest / divisor
    const std::int64_t offWhole = std::min(rest, divisor - rest);
    // Below 100 and at least 0.05 away from the nearest whole number: one decimal.
    if (whole < 100 && offWhole * 20 >= divisor) {
        const std::int64_t tenths = whole * 10 + roundedQuotient(rest * 10, divisor);
        return QStringLiteral("%1.%2").arg(tenths / 10).arg(tenths % 10) + suffix;
    }
    return QString::number(whole + roundedQuotient(rest, divisor)) + suffix;
}

QString formatProgress(std::int64_t bytesDone, std::int64_t totalBytes) {
    return formatBytes(bytesDone) + QStringLiteral(" of ") + formatBytes(totalBytes);
}

QString formatCountdown(std::chrono::milliseconds left) {
    const std::int64_t seconds = std::max<std::int64_t>(0, left.count() / 1000);
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString formatWhen(const QDateTime& time, const QDateTime& now) {
    const std::int64_t minutes = time.msecsTo(now) / 60'000;
    if (minutes < 1) return QStringLiteral("Just now");
    if (minutes < 60) return QStringLiteral("%1 min ago").arg(minutes);

    const QDate day = time.toLocalTime().date();
    const QDate today = now.toLocalTime().date();
    if (minutes / 60 < 24 && day == today) return QStringLiteral("%1 h ago").arg(minutes / 60);
    // The previous calendar day, not "midnight minus 24 hours": a day with a clock change is 23 or 25
    // hours long.
    if (day == today.addDays(-1)) return QStringLiteral("Yesterday");

    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return QLatin1String(kMonths[day.month() - 1]) + QLatin1Char(' ') + QString::number(day.day());
}

} // namespace zuvo
