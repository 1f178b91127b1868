#pragma once

// The process time zone, set for one test and restored afterwards (the local-time texts depend on it).

#include <ctime>
#include <optional>

#include <QByteArray>
#include <QtGlobal>

namespace zuvo::test {

class ScopedTimeZone {
public:
    // A zone name ("Europe/Berlin") or a POSIX rule ("EST5EDT,M3.2.0,M11.1.0").
    explicit ScopedTimeZone(const char* zone) {
        if (qEnvironmentVariableIsSet("TZ")) m_old = qgetenv("TZ");
        qputenv("TZ", zone);
        tzset();
    }
    ~ScopedTimeZone() {
        if (m_old)
            qputenv("TZ", *m_old);
        else
            qunsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<QByteArray> m_old;
};

} // namespace zuvo::test
