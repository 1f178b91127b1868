#pragma once

// The root each shell's program names for the entry to show, for tests that start the entry as a
// program of that shell does.

#include "zuvo/app/environment.h"
#include "zuvo/ui/widgets/engine.h"

namespace zuvo::test {

inline QmlType shellRoot(Shell shell) {
    switch (shell) {
    case Shell::phone:
        return {QStringLiteral("Zuvo.Phone"), QStringLiteral("PhoneAppRoot")};
    case Shell::tv:
        return {QStringLiteral("Zuvo.Tv"), QStringLiteral("TvAppRoot")};
    case Shell::mac:
        break;
    }
    return {QStringLiteral("Zuvo.Mac"), QStringLiteral("MacAppRoot")};
}

} // namespace zuvo::test
