/*
 * Turns client addresses into accounting keys and divides limited resources between them. A peer
 * address first becomes a key, and the checks then weigh that key together with the wider networks
 * around it, so spreading over many IPv6 addresses gains little. The bound arithmetic reads
 * current holdings through callbacks, so one calculation can serve both amounts held now and
 * events counted over time. Those events live in memory or in the relay's store, and both forms
 * drop old ones as new ones are added. Addresses must be in key form before they reach the tally
 * or the ledger, because the wider networks are cut out of the key's text.
 */
#include "tools/relay/relay_address.h"

#include <algorithm>
#include <limits>

#include "tools/relay/relay_server.h"
#include "tools/relay/relay_store.h"

namespace zuvo::relay {

namespace {

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;
// Adds between two sweeps of counted events older than a day (nothing counts further back).
constexpr int kAddsPerForget = 1024;

// `percent` of `amount`, rounded down, without overflow for any byte count.
qint64 percentOf(qint64 amount, int percent) {
    // Splitting off the hundreds keeps the product small and the result exact: 50 percent of 199
    // is 50 + 49 = 99.
    return amount / 100 * percent + amount % 100 * percent / 100;
}

} // namespace

// IPv4 clients count singly, IPv6 clients by their /64. Each group is padded to four digits, so an
// IPv6 key always has the 24 characters that `addressScopes` checks for and cuts by position.
QString addressKey(const QHostAddress& address) {
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    // An IPv4-mapped IPv6 address gets the plain IPv4 key, so a client has one count whichever
    // socket family it arrives on.
    if (mapped) return QHostAddress(v4).toString();
    if (address.protocol() != QAbstractSocket::IPv6Protocol) return address.toString();
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    QString key;
    for (int group = 0; group < 4; ++group)
        key +=
            QStringLiteral("%1:").arg(bytes[2 * group] << 8 | bytes[2 * group + 1], 4, 16, QLatin1Char('0'));
    return key + QStringLiteral(":/64");
}

std::vector<AddressScope> addressScopes(const QString& address) {
    std::vector<AddressScope> scopes{{address, address, 1}};
    // "gggg:gggg:gggg:gggg::/64": its /56 keeps 14 hex digits, its /48 three groups.
    if (address.size() == 24 && address.endsWith(QLatin1String("::/64"))) {
        // A fourth group of 02ff becomes 0200 in the /56 key and is absent from the /48 key.
        const QString net56 = address.left(17), net48 = address.left(15);
        scopes.push_back({net56 + QStringLiteral("00::/56"), net56, 4});
        scopes.push_back({net48 + QStringLiteral(":/48"), net48, 16});
    }
    return scopes;
}

// The tightest scope decides. With a bound of 10, a /64 holding 4 leaves 6, but its /56 holding 38
// of 40 leaves 2, so the room is 2. A bound of zero or less means no limit.
qint64 addressRoom(qint64 bound, const QString& address, const std::function<qint64(const QString&)>& held) {
    if (bound <= 0) return std::numeric_limits<qint64>::max();
    qint64 room = std::numeric_limits<qint64>::max();
    for (const AddressScope& scope : addressScopes(address))
        room = std::min(room, bound * scope.factor - held(scope.key));
    return std::max<qint64>(room, 0);
}

TotalReserve reserveOf(const AddressLimits& limits, qint64 bound) {
    return {percentOf(bound, std::clamp(limits.reservePercent, 0, 100)),
            percentOf(bound, std::clamp(limits.smallPercent, 0, 100))};
}

// May grant less than `want`. With a bound of 1000, a reserve of 250, a small share of 50 and 740
// used, an IPv4 address wanting 100 finds 10 outside the reserve. Holding nothing, it gets 50;
// already holding 50, it gets only the 10.
qint64 fairTake(qint64 bound, const TotalReserve& reserve, qint64 used, const QString& address,
                const std::function<qint64(const QString&)>& held, qint64 want) {
    if (bound <= 0 || want <= 0) return want;
    const qint64 outside = std::clamp<qint64>(bound - reserve.reserve - used, 0, want);
    if (outside == want) return want;
    // From the reserve: as much as keeps every network of the address a small holder.
    qint64 inside = std::clamp<qint64>(bound - used, 0, want);
    for (const AddressScope& scope : addressScopes(address))
        inside = std::min(inside, reserve.small * scope.factor - held(scope.key));
    // `inside` is negative for an address above its small share; what lies outside the reserve is
    // still granted.
    return std::max(outside, inside);
}

qint64 fairTake(const AddressLimits& limits, qint64 bound, qint64 used, const QString& address,
                const std::function<qint64(const QString&)>& held, qint64 want) {
    return fairTake(bound, reserveOf(limits, bound), used, address, held, want);
}

bool isWildcard(const QHostAddress& address) {
    return address.isEqual(QHostAddress::AnyIPv4, QHostAddress::TolerantConversion) ||
           address.isEqual(QHostAddress::AnyIPv6, QHostAddress::TolerantConversion) ||
           address == QHostAddress::Any;
}

// With no proxy configured nothing matches, so `clientAddress` ignores the forwarding header.
bool isTrustedProxy(const QHostAddress& peer, const QHostAddress& trustedProxy) {
    return !trustedProxy.isNull() && peer.isEqual(trustedProxy, QHostAddress::TolerantConversion);
}

QString clientAddress(const QHostAddress& peer, const RequestHead& head, const QHostAddress& trustedProxy) {
    if (!isTrustedProxy(peer, trustedProxy)) return addressKey(peer);
    // The proxy appends the address it took the request from: the last entry is the one it vouches for
    // (earlier ones are whatever the client wrote). Of several headers, the last one's last entry.
    QByteArray forwarded;
    for (const auto& [name, value] : head.headers)
        if (name.compare("x-forwarded-for", Qt::CaseInsensitive) == 0) forwarded = value;
    QString last = QString::fromLatin1(forwarded.mid(forwarded.lastIndexOf(',') + 1)).trimmed();
    if (last.startsWith(QLatin1Char('[')) && last.endsWith(QLatin1Char(']')))
        last = last.mid(1, last.size() - 2);
    QHostAddress client;
    // Without a readable entry the request counts against the proxy's own key.
    if (last.isEmpty() || !client.setAddress(last)) return addressKey(peer);
    return addressKey(client);
}

qint64 AddressTally::of(const QString& key) const {
    for (const auto* map : {&m_held, &m_wider})
        if (const auto it = map->find(key); it != map->end()) return it->second;
    return 0;
}

void AddressTally::add(const QString& address, qint64 amount) {
    m_total += amount;
    for (const AddressScope& scope : addressScopes(address)) {
        auto& map = scope.factor == 1 ? m_held : m_wider;
        qint64& held = map[scope.key];
        held += amount;
        // Amounts may be negative to release. Dropping emptied entries keeps `m_held.size()` the
        // number of current holders, which `giver` needs for the fair share.
        if (held <= 0) map.erase(scope.key);
    }
}

// Picks the largest holder above the fair share, or an empty string. The newcomer counts as a
// holder even with nothing: if two others hold 60 and 30, the share is 90 / 3 = 30, so only the
// one with 60 can give. `beyondNewcomer` also requires it to hold more than the newcomer would
// afterwards.
QString AddressTally::giver(const QString& newcomer, qint64 want, bool beyondNewcomer,
                            const std::function<bool(const QString&)>& hasSome) const {
    const qint64 holders = qint64(m_held.size()) + (m_held.count(newcomer) ? 0 : 1);
    // Holding more than the fair share: more than total / holders, compared without a division.
    qint64 most = beyondNewcomer ? of(newcomer) + want : 0;
    QString best;
    for (const auto& [address, held] : m_held)
        if (address != newcomer && held > most && held * holders > m_total && hasSome(address)) {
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
    // A negative `n` with the same `at` takes an earlier count back, and a sum of zero leaves no
    // entry behind.
    if ((events[at] += n) == 0) events.erase(at);
    if (events.empty()) m_events.erase({kind, key});
    if (++m_addsSinceForget >= kAddsPerForget) forget(at - kDay);
}

// Events exactly at `before` stay.
void MemoryCounters::forget(std::int64_t before) {
    m_addsSinceForget = 0;
    for (auto it = m_events.begin(); it != m_events.end();) {
        auto& events = it->second;
        events.erase(events.begin(), events.lower_bound(before));
        it = events.empty() ? m_events.erase(it) : std::next(it);
    }
}

namespace {

// Holds the store by reference, so the store must outlive it.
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
    const auto counted = [&](const QString& key) {
        // The window is exactly one hour: an event 3,600,000 ms old no longer counts, one a
        // millisecond younger does.
        return m_counters->count(kGroupsCreated, key, now - kHour + 1);
    };
    // Refused attempts are not counted, so retrying does not prolong the refusal.
    if (addressRoom(m_limits.groupsPerHour, address, counted) < 1) return false;
    countEvent(kGroupsCreated, address, now, 1);
    return true;
}

// Every scope gets its own count, because `takeGroup` looks each key up separately.
void AddressLedger::countEvent(const std::string& kind, const QString& address, std::int64_t at, qint64 n) {
    for (const AddressScope& scope : addressScopes(address))
        m_counters->add(kind, scope.key, at, n);
}

} // namespace zuvo::relay
