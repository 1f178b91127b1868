#pragma once

// The host's reading of the arguments of the application side's calls. A call never fails for its
// arguments: anything that is not a map counts as an empty map, and a key that is missing or holds a
// value of another kind counts as missing, so that the caller takes its default. The kinds are checked
// exactly, with no conversion: the string "yes" is no boolean and the string "5" no number.

#include <optional>

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

namespace zuvo::host {

// One recent item of the status menu: the keys "title" and "path", or whatever the application sent.
using RecentItem = QMap<QString, QString>;

// The arguments as a map; an empty map for anything else (null, a list, a scalar).
QVariantMap argumentMap(const QVariant& arguments);

std::optional<bool> boolArgument(const QVariantMap& arguments, const QString& key);
std::optional<QString> stringArgument(const QVariantMap& arguments, const QString& key);
// Any number, integer or floating point, as a real.
std::optional<double> numberArgument(const QVariantMap& arguments, const QString& key);
// A list whose every element is a string; one other element makes the whole value missing.
std::optional<QStringList> stringListArgument(const QVariantMap& arguments, const QString& key);
// A list whose every element is a map from strings to strings; one other element (or one value that is
// not a string) makes the whole value missing.
std::optional<QList<RecentItem>> recentArgument(const QVariantMap& arguments, const QString& key);

// A list of strings as the channel carries it.
QVariantList stringListValue(const QStringList& items);

// A new random UUID in its standard text form: 36 characters, upper-case hexadecimal digits in groups
// of 8-4-4-4-12 joined by hyphens.
QString newUuidText();

} // namespace zuvo::host
