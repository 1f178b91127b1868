#pragma once

// What the received-files popup shows, as the application side sends it with showReceivedPopup.

#include <optional>

#include <QString>
#include <QStringList>
#include <QVariant>

namespace zuvo::host {

struct ReceivedPopupContent {
    // Handed back with Open and Show in Finder (the application side sends the transfer identifier).
    QString id;
    QString title;
    QString subtitle;
    // The received items; carried with the content, not used by the host.
    QStringList paths;
    // File paths tried in order for a thumbnail.
    QStringList previews;
    // The path whose icon stands in the thumbnail until a preview is loaded.
    std::optional<QString> icon;
    QString openLabel = QStringLiteral("Open");
    QString revealLabel = QStringLiteral("Show in Finder");
    QString closeLabel = QStringLiteral("Close");
    // The countdown before the popup closes by itself.
    double seconds = 12.0;

    // Reads every field from its key when the key holds the right kind of value, else takes the field's
    // default (a new UUID for a missing `id`). Never fails: anything that is not a map gives defaults.
    static ReceivedPopupContent fromArguments(const QVariant& arguments);

    bool operator==(const ReceivedPopupContent&) const = default;
};

} // namespace zuvo::host
