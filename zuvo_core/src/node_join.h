#pragma once

// Pairing: how a pairing run ends.

#include <optional>

#include <QString>

#include "model.h"

namespace zuvo {

// How a pairing run ended. The order is fixed: screens and stored logs refer to it by index.
enum class JoinOutcome { joined, granted, alreadyPaired, conflict, failed, cancelled, expired };

inline QString toString(JoinOutcome o) {
    static const char* const kNames[] = {"joined", "granted",   "alreadyPaired", "conflict",
                                         "failed", "cancelled", "expired"};
    return QString::fromLatin1(kNames[static_cast<int>(o)]);
}

struct JoinResult {
    JoinOutcome outcome = JoinOutcome::failed;
    // The other device, once its hello was accepted.
    std::optional<DeviceInfo> peer;
    // A word that says why a run failed ("timeout", "room_full", "relay_503", "peer:roster", ...).
    std::optional<QString> detail;
    // This device made a new group during the run.
    bool created = false;

    bool operator==(const JoinResult&) const = default;
    QString toString() const {
        return QStringLiteral("JoinResult(%1, peer: %2, detail: %3, created: %4)")
            .arg(zuvo::toString(outcome), peer ? peer->name : QStringLiteral("null"),
                 detail.value_or(QStringLiteral("null")),
                 created ? QStringLiteral("true") : QStringLiteral("false"));
    }
};

} // namespace zuvo
