/*
 * Turns the loosely typed values of a channel call into typed optionals, and back into variants
 * for the answers. Each reader looks its key up with QMap's value(), which gives an invalid
 * variant for a missing key, so one type check covers both a missing key and a wrong kind. The
 * list readers build their result aside and return it only once each element has passed.
 */
#include "host/channel_args.h"

#include <QUuid>

namespace zuvo::host {

namespace {

bool isString(const QVariant& v) {
    return v.typeId() == QMetaType::QString;
}

// Booleans and numeric strings are left out on purpose of the check: QVariant would convert both
// to a double if asked.
bool isNumber(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Float:
    case QMetaType::Double:
        return true;
    default:
        return false;
    }
}

} // namespace

QVariantMap argumentMap(const QVariant& arguments) {
    if (arguments.typeId() != QMetaType::QVariantMap) return {};
    return arguments.toMap();
}

std::optional<bool> boolArgument(const QVariantMap& arguments, const QString& key) {
    const QVariant v = arguments.value(key);
    if (v.typeId() != QMetaType::Bool) return std::nullopt;
    return v.toBool();
}

std::optional<QString> stringArgument(const QVariantMap& arguments, const QString& key) {
    const QVariant v = arguments.value(key);
    if (!isString(v)) return std::nullopt;
    return v.toString();
}

std::optional<double> numberArgument(const QVariantMap& arguments, const QString& key) {
    const QVariant v = arguments.value(key);
    if (!isNumber(v)) return std::nullopt;
    return v.toDouble();
}

std::optional<QStringList> stringListArgument(const QVariantMap& arguments, const QString& key) {
    const QVariant v = arguments.value(key);
    // A list can arrive ready typed or as a list of variants. An empty variant list passes the
    // loop and gives an empty list, which differs from nullopt.
    if (v.typeId() == QMetaType::QStringList) return v.toStringList();
    if (v.typeId() != QMetaType::QVariantList) return std::nullopt;
    QStringList out;
    for (const QVariant& element : v.toList()) {
        if (!isString(element)) return std::nullopt;
        out << element.toString();
    }
    return out;
}

std::optional<QList<RecentItem>> recentArgument(const QVariantMap& arguments, const QString& key) {
    const QVariant v = arguments.value(key);
    if (v.typeId() != QMetaType::QVariantList) return std::nullopt;
    QList<RecentItem> out;
    for (const QVariant& element : v.toList()) {
        if (element.typeId() != QMetaType::QVariantMap) return std::nullopt;
        const QVariantMap map = element.toMap();
        RecentItem item;
        // Keys are not checked here: an entry without "path" is kept, and an empty map gives an
        // empty item. A single number as a value, such as {"title": "a", "size": 3}, discards the
        // whole list.
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (!isString(it.value())) return std::nullopt;
            item.insert(it.key(), it.value().toString());
        }
        out << item;
    }
    return out;
}

QVariantList stringListValue(const QStringList& items) {
    QVariantList list;
    for (const auto& item : items)
        list.push_back(item);
    return list;
}

QString newUuidText() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

} // namespace zuvo::host
