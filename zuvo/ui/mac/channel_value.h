#pragma once

// The values the Mac channel carries: null, booleans, integers, floating-point numbers, strings, lists
// and string-keyed maps, with integers kept apart from floating-point numbers; a map whose key order
// matters travels as a ChannelMap.

#include <initializer_list>
#include <utility>

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

namespace zuvo {

// A string-keyed map that keeps its keys in the order they were put in (a QVariantMap sorts them),
// for a value whose key order is part of what it is. The channel carries it as a map of the same
// keys and values: the other end reads the keys by name.
class ChannelMap {
public:
    ChannelMap() = default;
    ChannelMap(std::initializer_list<std::pair<QString, QVariant>> entries);

    // Puts the value under the key: in place when the key is there, else after the others.
    void insert(const QString& key, const QVariant& value);
    QStringList keys() const;
    // Null when the key is not there.
    QVariant value(const QString& key) const;
    QVariantMap toVariantMap() const;

    friend bool operator==(const ChannelMap&, const ChannelMap&) = default;

private:
    QList<std::pair<QString, QVariant>> m_entries;
};

// A deep copy of `value` in the codec's kinds: integers of every width become 64-bit integers, floats
// become doubles, a string list becomes a list of strings, a ChannelMap a map, a null or invalid value
// becomes null.
// Throws ArgumentError for anything else (a map with other keys, bytes, objects).
QVariant channelValue(const QVariant& value);

// Whether a copied value is an integer or a floating-point number of the codec.
bool isChannelInteger(const QVariant& value);
bool isChannelDouble(const QVariant& value);
inline bool isChannelNumber(const QVariant& value) {
    return isChannelInteger(value) || isChannelDouble(value);
}
inline bool isChannelNull(const QVariant& value) {
    return !value.isValid() || value.isNull();
}
} // namespace zuvo

Q_DECLARE_METATYPE(zuvo::ChannelMap)
