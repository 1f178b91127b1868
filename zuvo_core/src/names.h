#pragma once

// Received file names and relative folders. A sending device chooses these strings; they are never used
// as paths as they stand. The wire rule (`isValidWirePath`) decides whether an offered folder is
// acceptable at all, and `sanitizeEntries` turns every offered file into a clean relative path that is
// unique (ignoring case) inside the transfer's staging folder. Everything here is a pure function.

#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

namespace zuvo {

// A relative folder on the wire has at most this many parts.
inline constexpr int kMaxWireParts = 16;
// A cleaned name or folder part has at most this many bytes in UTF-8.
inline constexpr int kMaxNameBytes = 200;
// An extension (from the last dot on) is kept apart from the name only up to this many UTF-8 bytes.
inline constexpr int kMaxExtBytes = 20;
// What an empty or unusable name becomes.
inline const QString kReplacementName = QStringLiteral("file");
// Names kept free at the top of every staging folder: the resume manifest and the record of the files
// received whole, each with its temporary file.
inline const QStringList kReservedTopNames = {
    QStringLiteral(".zuvo-partial.json"), QStringLiteral(".zuvo-partial.json.tmp"),
    QStringLiteral(".zuvo-partial.complete"), QStringLiteral(".zuvo-partial.complete.tmp")};

// The cleaned place of one offered file inside the staging folder.
struct SanitizedEntry {
    std::optional<QString> folder; // parts joined by "/", none when the file has no folder
    QString name;                  // unique within its folder, ignoring case

    // `folder` + "/" + `name`, or `name` alone.
    QString relativePath() const { return folder ? *folder + u'/' + name : name; }
    bool operator==(const SanitizedEntry&) const = default;
};

// True when the value is a relative folder the wire allows: a non-empty string of 1 to 16 parts split
// at "/", none of them empty, "." or "..". A backslash is an ordinary character. Anything that is not a
// string gives false.
bool isValidWirePath(const QString& value);
bool isValidWirePath(const std::string& value);
bool isValidWirePath(const char* value);
bool isValidWirePath(const nlohmann::ordered_json& value);

// The cleaned form of one raw file name or folder part; never empty, at most 200 UTF-8 bytes.
QString sanitizeName(const QString& raw);

// One entry per offered file, in offer order. `names` and `folders` have equal length (a folder is none
// where the file has none); the folders have already passed `isValidWirePath`. Throws ArgumentError when
// the lengths differ.
std::vector<SanitizedEntry> sanitizeEntries(const QStringList& names,
                                            const std::vector<std::optional<QString>>& folders);

// `s` without leading and trailing white space: Unicode's White_Space characters and U+FEFF.
QString trimNameSpace(const QString& s);

// The longest prefix of whole code points whose UTF-8 form has at most `limit` bytes (a lone surrogate
// counts the 3 bytes of its replacement character).
QString truncateUtf8(const QString& text, int limit);

// The form names are compared in: the full Unicode lower-case mapping, independent of locale (not case
// folding, so "Straße" and "STRASSE" stay different).
QString nameKey(const QString& name);

} // namespace zuvo
