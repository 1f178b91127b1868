#include "zuvo/ui/mac/channel.h"

#include <limits>

#include <QQmlEngine>
#include <QVariantList>
#include <QVariantMap>

#include "zuvo_core/src/errors.h"

namespace zuvo {

namespace {

// Answers one call through `handler`; every outcome becomes a reply, nothing escapes.
QCoro::Task<void> answer(MacChannelEnd::Handler handler, QString method, QVariant arguments,
                         Completion<ChannelReply> reply) {
    try {
        auto task = handler(method, std::move(arguments));
        QVariant value = co_await std::move(task);
        QVariant copied;
        try {
            copied = channelValue(value);
        } catch (const std::exception& e) {
            reply.complete(ChannelReply::ofError(QStringLiteral("error"), QString::fromUtf8(e.what())));
            co_return;
        }
        reply.complete(ChannelReply::ofValue(copied));
    } catch (const ChannelError& e) {
        reply.complete(ChannelReply::ofError(e.code(), e.message(), e.details()));
    } catch (const ChannelNotImplemented&) {
        reply.complete(ChannelReply::notImplemented());
    } catch (const std::exception& e) {
        reply.complete(ChannelReply::ofError(QStringLiteral("error"), QString::fromUtf8(e.what())));
    } catch (...) {
        reply.complete(ChannelReply::ofError(QStringLiteral("error"), QStringLiteral("unknown failure")));
    }
}

} // namespace

namespace {
const char* const kChannelProperty = "zuvoMacChannel";
} // namespace

void setMacChannel(QQmlEngine& engine, MacChannelEndPtr appEnd) {
    engine.setProperty(kChannelProperty, QVariant::fromValue(appEnd));
}

MacChannelEndPtr macChannelOf(const QQmlEngine& engine) {
    return engine.property(kChannelProperty).value<MacChannelEndPtr>();
}

bool isChannelInteger(const QVariant& value) {
    return value.typeId() == QMetaType::LongLong;
}

bool isChannelDouble(const QVariant& value) {
    return value.typeId() == QMetaType::Double;
}

ChannelMap::ChannelMap(std::initializer_list<std::pair<QString, QVariant>> entries) {
    for (const auto& [key, value] : entries)
        insert(key, value);
}

void ChannelMap::insert(const QString& key, const QVariant& value) {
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

std::pair<MacChannelEndPtr, MacChannelEndPtr> MacChannelEnd::createPair() {
    auto host = std::make_shared<MacChannelEnd>();
    auto app = std::make_shared<MacChannelEnd>();
    host->m_other = app;
    app->m_other = host;
    return {host, app};
}

Completion<ChannelReply> MacChannelEnd::send(const QString& method, const QVariant& arguments) {
    Completion<ChannelReply> reply;
    const QVariant copied = channelValue(arguments);
    std::weak_ptr<MacChannelEnd> weakOther = m_other;
    // The other end sees the call after the current event, as a message between the two sides would.
    postToLoop([weakOther, method, copied, reply]() mutable {
        auto other = weakOther.lock();
        if (!other) {
            reply.complete(ChannelReply::notImplemented());
            return;
        }
        other->receive(method, copied, reply);
    });
    return reply;
}

void MacChannelEnd::receive(const QString& method, const QVariant& arguments,
                            Completion<ChannelReply> reply) {
    if (!m_handler) {
        reply.complete(ChannelReply::notImplemented());
        return;
    }
    // The handler may replace itself while it runs: the call keeps its own copy.
    auto handler = m_handler;
    spawn(answer(std::move(handler), method, arguments, reply), "channel call");
}

QCoro::Task<QVariant> MacChannelEnd::invoke(QString method, QVariant arguments) {
    auto reply = send(method, arguments);
    const ChannelReply answer = co_await reply;
    switch (answer.kind) {
    case ChannelReply::Kind::value: {
        QVariant value = answer.value;
        co_return value;
    }
    case ChannelReply::Kind::error:
        throw ChannelError(answer.code, answer.message, answer.details);
    case ChannelReply::Kind::notImplemented:
        throw ChannelNotImplemented(method);
    }
    co_return QVariant();
}

} // namespace zuvo
