#pragma once

// Numbers, durations and times as they appear in the application's sentences.

#include <chrono>
#include <cstdint>

#include <QDateTime>
#include <QString>

namespace zuvo {

// "999 B", "1 KB", "1.1 KB", "150 KB", "1000 KB", ... up to TB. Computed in exact decimal arithmetic;
// halves round away from zero.
QString formatBytes(std::int64_t bytes);

// "<done> of <total>", both through formatBytes.
QString formatProgress(std::int64_t bytesDone, std::int64_t totalBytes);

// Minutes and two-digit seconds of the whole seconds left: "0:00", "1:05", "10:00". Negative counts as 0.
QString formatCountdown(std::chrono::milliseconds left);

// A relative time against `now`, on the local calendar: "Just now", "5 min ago", "3 h ago", "Yesterday",
// "Mar 7".
QString formatWhen(const QDateTime& time, const QDateTime& now = QDateTime::currentDateTime());

} // namespace zuvo
