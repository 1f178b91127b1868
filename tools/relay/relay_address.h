#pragma once

// What one client address may make the relay hold. Groups are free (an unknown token starts one), so a
// bound that counts per group alone is multiplied by fresh tokens: whatever a client can make the relay
// keep is also charged to the address it comes from, and refused past that address's share while other
// addresses go on unaffected.
//
// An address is an IPv4 address, or the /64 network of an IPv6 address (one subscriber's prefix).
// Addresses are cheap (one host with an IPv6 /56 holds 256 /64s), so an IPv6 address is also charged in
// its /56 and its /48, which may hold 4 and 16 times what one address may (addressScopes).
// Behind a reverse proxy (AddressLimits::trustedProxy) the last X-Forwarded-For entry of the proxy's
// requests names the client; from anyone else the header is ignored.
//
// Relay-wide totals (rooms, request bodies, the share store, e-mails per day, install codes) are not
// left to whoever comes first: a reserve of each (reservePercent) is only for addresses that hold a
// small part of it (smallPercent) in every one of their networks (fairTake), so that a handful of
// addresses never takes all of it. Where a total can make room (rooms, bodies, install codes), the
// address holding the most gives way, and only while it holds more than its fair share: the total
// held divided by the addresses holding some of it, the newcomer counted (AddressTally::giver).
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
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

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
    qint64 bodies = qint64(16) << 20;    // request bodies in flight (503 busy): three chunk uploads and more
    int mailPerDay = 50;                 // e-mail recipients per UTC day (429 rate_limited)
    int mailDailyTotal = 500;            // the same for the whole relay
    int installCodes = 10;               // live install codes (429 rate_limited)
    // The part of each relay-wide total kept for small holders, and what a small holder holds at most
    // (percents of the total).
    int reservePercent = 25;
    int smallPercent = 1;
    QHostAddress trustedProxy; // null: X-Forwarded-For is never believed
};

// The key an address is charged under: "192.0.2.7", or for IPv6 its /64 with the four groups written
// out, "2001:0db8:0001:0002::/64", so that the keys of one wider network share a text prefix (an
// IPv4-mapped IPv6 address is its IPv4 address).
QString addressKey(const QHostAddress& address);

// One network an address is charged in: its key, the text every address key inside it starts with, and
// how many times an address's bound it may hold.
struct AddressScope {
    QString key;
    QString prefix;
    int factor = 1;
};
// The address itself, and for an IPv6 /64 its /56 ("2001:0db8:0001:0000::/56", 4x) and /48
// ("2001:0db8:0001::/48", 16x).
std::vector<AddressScope> addressScopes(const QString& address);
// What `address` may still take under a per-address `bound` (0: none), the least of its networks';
// `held(key)` is what a network holds now.
qint64 addressRoom(qint64 bound, const QString& address, const std::function<qint64(const QString&)>& held);
// The part of a relay-wide total kept for small holders, and what an address may hold and still be one
// (an IPv6 /56 and /48: 4 and 16 times that), in bytes or counts of the total.
struct TotalReserve {
    qint64 reserve = 0;
    qint64 small = 0;
};
// The reserve of a total of `bound` by the limits' percents.
TotalReserve reserveOf(const AddressLimits& limits, qint64 bound);
// How much of `want` `address` may take from a relay-wide total of `bound` (0: none) of which `used` is
// taken: whatever is left outside the reserve, and from the reserve only as much as keeps the address a
// small holder in every one of its networks.
qint64 fairTake(qint64 bound, const TotalReserve& reserve, qint64 used, const QString& address,
                const std::function<qint64(const QString&)>& held, qint64 want);
// The same with the reserve the limits' percents give.
qint64 fairTake(const AddressLimits& limits, qint64 bound, qint64 used, const QString& address,
                const std::function<qint64(const QString&)>& held, qint64 want);
// Whether `address` stands for every address of the machine (0.0.0.0, ::): a listening address, never
// one a client can reach the relay at.
bool isWildcard(const QHostAddress& address);
// Whether a connection from `peer` comes from the trusted proxy (a null `trustedProxy`: none is).
bool isTrustedProxy(const QHostAddress& peer, const QHostAddress& trustedProxy);
// The address a request is charged to: the socket's peer, or behind `trustedProxy` the last entry of
// the request's X-Forwarded-For (the proxy's own address when that entry is missing or not an address).
QString clientAddress(const QHostAddress& peer, const RequestHead& head, const QHostAddress& trustedProxy);

// Amounts held now, by address and by its wider networks: rooms open, body bytes in flight.
class AddressTally {
public:
    // What an address, or a wider network's key, holds.
    qint64 of(const QString& key) const;
    qint64 total() const { return m_total; }
    void add(const QString& address, qint64 amount);
    // The address that gives way to `newcomer`, who wants `want`: of the addresses other than the
    // newcomer for which `hasSome` says something of theirs may go, the one holding the most, when it
    // holds more than its fair share (the total held divided by the addresses holding some, the newcomer
    // counted) and, with `beyondNewcomer`, more than the newcomer would; else empty.
    QString giver(const QString& newcomer, qint64 want, bool beyondNewcomer,
                  const std::function<bool(const QString&)>& hasSome) const;

private:
    std::map<QString, qint64> m_held;  // by address
    std::map<QString, qint64> m_wider; // by /56 and /48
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

// Kinds of counted events (counted for an address and for each of its wider networks).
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
    // Counts `n` events of `kind` at `at` for `address` and each of its wider networks.
    void countEvent(const std::string& kind, const QString& address, std::int64_t at, qint64 n);

private:
    const AddressLimits& m_limits;
    std::unique_ptr<AddressCounters> m_counters = std::make_unique<MemoryCounters>();
};

} // namespace zuvo::relay
