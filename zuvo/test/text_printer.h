#pragma once

// Texts in failure messages as quoted text rather than bytes.

#include <ostream>

#include <QString>

inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
