#pragma once

// Pairing: join links, a running pairing as handed to the caller, and how a pairing run ends.
//
// One device shows a join link, the other scans or opens it; both meet in a pairing room on the relay
// named after the link's secret, exchange sealed hellos and decide who hands over the group secret.
// The run itself lives in node_join.cpp; ZuvoNode::beginJoinDisplay and ZuvoNode::joinFromScan start it.

#include <functional>
#include <optional>

#include <QByteArray>
#include <QString>

#include "zuvo_core/src/events.h"
#include "zuvo_core/src/model.h"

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

// A pairing run in which this device shows the code.
struct JoinSession {
    // The join link text, shown as a QR code or as text.
    QString code;
    // Completes exactly once with how the run ended; any number of parties may await it.
    Completion<JoinResult> result;
    // Ends the run at once as cancelled and closes the room socket; does nothing after the end.
    std::function<void()> cancel;
};

// The message of the format error for a text that is not a join link.
inline constexpr const char* kNotAJoinCode = "not a zuvo join code";

// Role of the device that shows the link and of the device that scans or opens it. The role is the
// sender byte in the sealing of every pairing message.
inline constexpr int kShowingRole = 1;
inline constexpr int kScanningRole = 2;

// `<joinBase>#v1.<secret in unpadded base64url>` for a 16-byte join secret.
QString joinLinkText(const QString& joinBase, const QByteArray& joinSecret);

// The 16-byte join secret carried by a join link or by its part from "v1." on; none when the text is
// not a join link. Blanks around the text and everything up to the first "#" are ignored.
std::optional<QByteArray> parseJoinText(const QString& text);

} // namespace zuvo
