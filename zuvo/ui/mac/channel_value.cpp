/*
 * Reduces an arbitrary QVariant tree to the few kinds the channel carries. channelValue works by
 * recursion: containers are rebuilt element by element, scalars are widened, and the first value
 * that has no counterpart throws, so no partial result is returned. A ChannelMap keeps its order
 * only until it is converted, because it passes through a QVariantMap on the way.
 */
#include "zuvo/ui/mac/channel_value.h"

#include <limits>

#include <QVariantList>

#include "zuvo_core/src/errors.h"

namespace zuvo {

// Tests the exact stored type, so a QVariant holding a plain int answers false until channelValue
// has widened it.
bool isChannelInteger(const QVariant& value) {
    return value.typeId() == QMetaType::LongLong;
}

bool isChannelDouble(const QVariant& value) {
    return value.typeId() == QMetaType::Double;
}

// Entries go through insert, so a repeated key keeps its first place and takes its last value:
// a=1, b=2, a=3 gives the keys a, b with a=3.
ChannelMap::ChannelMap(std::initializer_list<std::pair<QString, QVariant>> entries) {
    for (const auto& [key, value] : entries)
        insert(key, value);
}

void ChannelMap::insert(const QString& key, const QVariant& value) {
    // This scan keeps the keys unique, which is what lets value() stop at its first match.
    for (auto& entry : m_entries)
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    m_entries.emplace_back(key, value);
}

QStringList ChannelMap::keys() const {
    QStringList keys;
    for (const auto& entry : m_entries)
        keys << entry.first;
    return keys;
}

QVariant ChannelMap::value(const QString& key) const {
    for (const auto& entry : m_entries)
        if (entry.first == key) return entry.second;
    return {};
}

QVariantMap ChannelMap::toVariantMap() const {
    QVariantMap map;
    for (const auto& entry : m_entries)
        map.insert(entry.first, entry.second);
    return map;
}

QVariant channelValue(const QVariant& value) {
    if (isChannelNull(value)) return {};
    // Handled before the switch because the type id of a custom type is given at run time and
    // cannot be a case label. The second call converts the nested values.
    if (value.metaType() == QMetaType::fromType<ChannelMap>())
        return channelValue(value.value<ChannelMap>().toVariantMap());
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
        return QVariant::fromValue<qlonglong>(value.toLongLong());
    case QMetaType::ULongLong: {
        const auto v = value.toULongLong();
        // 9223372036854775807 still fits; one more would turn negative in the cast, so it throws.
        if (v > quint64(std::numeric_limits<qlonglong>::max()))
            throw ArgumentError(QStringLiteral("integer out of range for the channel"));
        return QVariant::fromValue<qlonglong>(qlonglong(v));
    }
    case QMetaType::Float:
    case QMetaType::Double:
        return QVariant::fromValue<double>(value.toDouble());
    case QMetaType::QString:
        return QVariant(QString(value.toString()));
    case QMetaType::QStringList: {
        QVariantList list;
        for (const auto& s : value.toStringList())
            list.push_back(QVariant(s));
        return list;
    }
    case QMetaType::QVariantList: {
        QVariantList list;
        // One element that cannot be carried throws out of the whole list.
        for (const auto& v : value.toList())
            list.push_back(channelValue(v));
        return list;
    }
    case QMetaType::QVariantMap: {
        QVariantMap map;
        const auto source = value.toMap();
        for (auto it = source.begin(); it != source.end(); ++it)
            map.insert(it.key(), channelValue(it.value()));
        return map;
    }
    default:
        throw ArgumentError(QStringLiteral("the channel cannot carry a value of type ") +
                            QString::fromUtf8(value.typeName()));
    }
}

} // namespace zuvo
