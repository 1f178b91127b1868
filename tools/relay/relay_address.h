#pragma once

// What one client address may make the relay hold. Groups are free (an unknown token starts one), so a
// bound that counts per group alone is multiplied by fresh tokens: whatever a client can make the relay
// keep is also charged to the address it comes from, and refused past that address's share while other
// addresses go on unaffected. When a relay-wide bound is reached, the address holding the most gives
// way first.
//
// An address is an IPv4 address, or the /64 network of an IPv6 address (one subscriber's prefix).
// Behind a reverse proxy (AddressLimits::trustedProxy) the last X-Forwarded-For entry of the proxy's
// requests names the client; from anyone else the header is ignored.
//
// Amounts held now (open rooms, bodies in flight) are tallied where they are held (AddressTally); events
// counted over time (groups per hour, e-mails per day) go through the ledger's counters, which the
// relay keeps in its lasting store.
//
//   RelayServer relay;
//   AddressLedger& ledger = relay.addresses();
//   const QString who = head.client;                  // set on every request head the relay reads
//   if (!ledger.takeGroup(who)) ...                   // 503 busy
//   ledger.counters().count(kMailByAddress, who, dayStart);

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <QHostAddress>
#include <QString>

#include "zuvo_core/src/events.h"

namespace zuvo::relay {

class RelayStore;
struct RequestHead;

// Every bound is 0 for none (tests and benchmarks that make thousands of groups from one address).
struct AddressLimits {
    int rooms = 20;                      // pairing rooms open at once (503 busy)
    int groupsPerHour = 30;              // groups created (503 busy)
    qint64 shareBytes = qint64(2) << 30; // share bytes stored on disk, records included (507)
    qint64 bodies = qint64(32) << 20;    // request bodies in flight (503 busy)
    int mailPerDay = 50;                 // e-mail recipients per UTC day (429 rate_limited)
    int mailDailyTotal = 500;            // the same for the whole relay
    int installCodes = 10;               // live install codes (429 rate_limited)
    QHostAddress trustedProxy;           // null: X-Forwarded-For is never believed
};

// The key an address is charged under: "192.0.2.7", "2001:db8:1:2::/64" (an IPv4-mapped IPv6 address
// is its IPv4 address).
QString addressKey(const QHostAddress& address);
// The address a request is charged to: the socket's peer, or behind `trustedProxy` the last entry of
// the request's X-Forwarded-For (the proxy's own address when that entry is missing or not an address).
QString clientAddress(const QHostAddress& peer, const RequestHead& head, const QHostAddress& trustedProxy);

// Amounts held now, by address: rooms open, body bytes in flight.
class AddressTally {
public:
    qint64 of(const QString& address) const;
    qint64 total() const { return m_total; }
    void add(const QString& address, qint64 amount);
    // The address holding the most, other than `except`, when it holds more than `than`; else empty.
    QString most(const QString& except, qint64 than) const;

private:
    std::map<QString, qint64> m_held;
    qint64 m_total = 0;
};

// Events counted per key over time (e-mails per day, groups per hour). Where the relay keeps lasting
// state these belong there, so that a restart does not hand every address a fresh allowance.
class AddressCounters {
public:
    virtual ~AddressCounters() = default;
    // Events of `kind` counted for `key` at or after `since` (milliseconds since the epoch).
    virtual qint64 count(const std::string& kind, const QString& key, std::int64_t since) const = 0;
    // Counts `n` events at `at`; a negative `n` takes back events that were not carried out.
    virtual void add(const std::string& kind, const QString& key, std::int64_t at, qint64 n) = 0;
    // Forgets every event before `before`.
    virtual void forget(std::int64_t before) = 0;
};

// The counters in memory (lost on restart): where the relay has no lasting store.
class MemoryCounters : public AddressCounters {
public:
    qint64 count(const std::string& kind, const QString& key, std::int64_t since) const override;
    void add(const std::string& kind, const QString& key, std::int64_t at, qint64 n) override;
    void forget(std::int64_t before) override;

private:
    // (kind, key) -> (time, events), times in order.
    std::map<std::pair<std::string, QString>, std::map<std::int64_t, qint64>> m_events;
    int m_addsSinceForget = 0;
};

// The counters in the relay's lasting store, where they outlive a restart.
std::unique_ptr<AddressCounters> storeCounters(RelayStore& store);

// Kinds of counted events.
inline const std::string kGroupsCreated = "group";
inline const std::string kMailByAddress = "mail";
// The key of relay-wide counts.
inline const QString kEveryAddress = QStringLiteral("*");

class AddressLedger {
public:
    explicit AddressLedger(const AddressLimits& limits);

    const AddressLimits& limits() const { return m_limits; }
    AddressCounters& counters() { return *m_counters; }
    void setCounters(std::unique_ptr<AddressCounters> counters) { m_counters = std::move(counters); }
    Clock clock = systemClock();

    // Whether `address` may create one more group now (and, when it may, counts it).
    bool takeGroup(const QString& address);

private:
    const AddressLimits& m_limits;
    std::unique_ptr<AddressCounters> m_counters = std::make_unique<MemoryCounters>();
};

} // namespace zuvo::relay
