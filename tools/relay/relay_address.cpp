#include "tools/relay/relay_address.h"

#include "tools/relay/relay_server.h"
#include "tools/relay/relay_store.h"

namespace zuvo::relay {

namespace {

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;
// Adds between two sweeps of counted events older than a day (nothing counts further back).
constexpr int kAddsPerForget = 1024;

} // namespace

QString addressKey(const QHostAddress& address) {
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped) return QHostAddress(v4).toString();
    if (address.protocol() != QAbstractSocket::IPv6Protocol) return address.toString();
    Q_IPV6ADDR bytes = address.toIPv6Address();
    for (int i = 8; i < 16; ++i)
        bytes[i] = 0;
    return QHostAddress(bytes).toString() + QStringLiteral("/64");
}

QString clientAddress(const QHostAddress& peer, const RequestHead& head, const QHostAddress& trustedProxy) {
    if (trustedProxy.isNull() || !peer.isEqual(trustedProxy, QHostAddress::TolerantConversion))
        return addressKey(peer);
    // The proxy appends the address it took the request from: the last entry is the one it vouches for
    // (earlier ones are whatever the client wrote). Of several headers, the last one's last entry.
    QByteArray forwarded;
    for (const auto& [name, value] : head.headers)
        if (name.compare("x-forwarded-for", Qt::CaseInsensitive) == 0) forwarded = value;
    QString last = QString::fromLatin1(forwarded.mid(forwarded.lastIndexOf(',') + 1)).trimmed();
    if (last.startsWith(QLatin1Char('[')) && last.endsWith(QLatin1Char(']')))
        last = last.mid(1, last.size() - 2);
    QHostAddress client;
    if (last.isEmpty() || !client.setAddress(last)) return addressKey(peer);
    return addressKey(client);
}

qint64 AddressTally::of(const QString& address) const {
    const auto it = m_held.find(address);
    return it == m_held.end() ? 0 : it->second;
}

void AddressTally::add(const QString& address, qint64 amount) {
    m_total += amount;
    qint64& held = m_held[address];
    held += amount;
    if (held <= 0) m_held.erase(address);
}

QString AddressTally::most(const QString& except, qint64 than) const {
    QString best;
    qint64 most = than;
    for (const auto& [address, held] : m_held)
        if (address != except && held > most) {
            best = address;
            most = held;
        }
    return best;
}

qint64 MemoryCounters::count(const std::string& kind, const QString& key, std::int64_t since) const {
    const auto it = m_events.find({kind, key});
    if (it == m_events.end()) return 0;
    qint64 n = 0;
    for (auto e = it->second.lower_bound(since); e != it->second.end(); ++e)
        n += e->second;
    return n;
}

void MemoryCounters::add(const std::string& kind, const QString& key, std::int64_t at, qint64 n) {
    auto& events = m_events[{kind, key}];
    if ((events[at] += n) == 0) events.erase(at);
    if (events.empty()) m_events.erase({kind, key});
    if (++m_addsSinceForget >= kAddsPerForget) forget(at - kDay);
}

void MemoryCounters::forget(std::int64_t before) {
    m_addsSinceForget = 0;
    for (auto it = m_events.begin(); it != m_events.end();) {
        auto& events = it->second;
        events.erase(events.begin(), events.lower_bound(before));
        it = events.empty() ? m_events.erase(it) : std::next(it);
    }
}

namespace {

class StoreCounters : public AddressCounters {
public:
    explicit StoreCounters(RelayStore& store) : m_store(store) {}
    qint64 count(const std::string& kind, const QString& key, std::int64_t since) const override {
        return m_store.countEvents(kind, key, since);
    }
    void add(const std::string& kind, const QString& key, std::int64_t at, qint64 n) override {
        // A count that cannot be stored is lost: the event was already allowed (and stays answered).
        m_store.addEvents(kind, key, at, n);
        if (++m_addsSinceForget >= kAddsPerForget) forget(at - kDay);
    }
    void forget(std::int64_t before) override {
        m_addsSinceForget = 0;
        m_store.forgetEvents(before);
    }

private:
    RelayStore& m_store;
    int m_addsSinceForget = 0;
};

} // namespace

std::unique_ptr<AddressCounters> storeCounters(RelayStore& store) {
    return std::make_unique<StoreCounters>(store);
}

AddressLedger::AddressLedger(const AddressLimits& limits) : m_limits(limits) {}

bool AddressLedger::takeGroup(const QString& address) {
    if (m_limits.groupsPerHour <= 0) return true;
    const std::int64_t now = clock();
    if (m_counters->count(kGroupsCreated, address, now - kHour + 1) >= m_limits.groupsPerHour) return false;
    m_counters->add(kGroupsCreated, address, now, 1);
    return true;
}

} // namespace zuvo::relay
