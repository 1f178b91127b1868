/*
 * Turns the relay's command line into a RelayConfig, driven by one table that gives each option
 * its name, help, kind, bounds and a function finding its field in a config. The same table builds
 * the help text, whose defaults are read from a freshly made config, and then stores the values
 * given. Numbers go through parsing, a bound check and a cast into the field's own type, in that
 * order. Once the table's options are stored, a last step checks what depends on several options
 * or on the file system, and derives the server's address, port and sync setting. Problems come
 * back as a non-zero result with a message for the caller to show.
 */
#include "tools/relay/relay_options.h"

#include <algorithm>
#include <utility>

#include <QCommandLineParser>
#include <QFileInfo>
#include <QUrl>

#include "tools/relay/relay_share.h"

namespace zuvo::relay {

// These three defaults are read from the share store's and share service's own limits, so the
// figures exist in one place and the help text, which builds a RelayConfig to find defaults,
// follows them.
RelayConfig::RelayConfig()
    : shareLimit(ShareStore::Limits().storeLimit), groupShares(ShareStore::Limits().groupShares),
      mailDailyLimit(RelayShares::Settings().dailyMailLimit) {}

namespace {

using Kind = RelayOption::Kind;
// Bound for options whose number must fit an int. setNumber casts without checking, so a larger
// value has to be stopped or lowered before it gets there.
constexpr qint64 kMostInt = std::numeric_limits<int>::max();

RelaySettings& settingsOf(RelayConfig& c) {
    return c.server.settings;
}
AddressLimits& perAddress(RelayConfig& c) {
    return c.server.settings.addresses;
}

// Each entry reads: name, value name, help, kind, field accessor, then optionally whether 0 means
// no bound, the largest value, whether a larger one is lowered to it instead of refused, and words
// that replace the computed default. The accessor's pointer type must match the kind: Text needs a
// QString and Flag a bool, or std::get throws. Accessors take the config as a parameter because
// they run both on the caller's config and on a temporary one holding defaults. Each help text
// must end with a full stop, which is cut off when a default is added.
const std::vector<RelayOption> kOptions = {
    {"listen", "HOST:PORT", "Address to serve on (required; port 0 picks a free one).", Kind::Text,
     [](RelayConfig& c) -> RelayOption::Field { return &c.listen; }},
    {"data", "DIR", "Folder that keeps the state and the shares.", Kind::Text,
     [](RelayConfig& c) -> RelayOption::Field { return &c.server.dataDir; }},
    {"new-store", "",
     "Start with an empty store where the folder's relay.db is missing, empty or damaged, or its log was "
     "lost (what is left is moved aside to DIR/old-store-<time>); without it such a start is refused.",
     Kind::Flag, [](RelayConfig& c) -> RelayOption::Field { return &c.server.newStore; }},
    {"sync", "MODE", "\"full\": flush every change to the disk before answering it.", Kind::Text,
     [](RelayConfig& c) -> RelayOption::Field { return &c.sync; }},
    {"base", "PATH", "Path prefix of every endpoint.", Kind::Text,
     [](RelayConfig& c) -> RelayOption::Field { return &c.server.basePath; }},
    {"releases", "FILE", "Release list served on /version.json (else 404).", Kind::Text,
     [](RelayConfig& c) -> RelayOption::Field { return &c.releases; }},
    {"mail-command", "CMD", "sendmail-compatible command that sends share e-mails (else they answer 503).",
     Kind::Text, [](RelayConfig& c) -> RelayOption::Field { return &c.mailCommand; }},
    {"installer", "FILE",
     "TV installer that install codes lead to, served on /i/<code> (else install codes answer 503).",
     Kind::Text, [](RelayConfig& c) -> RelayOption::Field { return &c.installer; }},
    {"trusted-proxy", "ADDR",
     "Address of a reverse proxy in front of the relay: the last X-Forwarded-For entry of its requests is "
     "the client's address.",
     Kind::Text, [](RelayConfig& c) -> RelayOption::Field { return &c.trustedProxy; }},
    {"web-base", "URL",
     "Web address people reach the relay at (https://NAME behind a proxy): e-mailed share links and install "
     "links start with it (else an install link uses the host the device asked with, and e-mail is refused "
     "at start on a wildcard --listen or with --trusted-proxy).",
     Kind::Text, [](RelayConfig& c) -> RelayOption::Field { return &c.webBase; }},

    // Bounds on what the clients together can make the relay hold.
    {"max-message", "BYTES", "Largest message a device may send.", Kind::Bytes,
     [](RelayConfig& c) -> RelayOption::Field { return &settingsOf(c).maxMessage; }},
    {"memory-limit", "BYTES",
     "Bytes held for all sockets in unfinished messages and unsent queues, and for web requests (their "
     "bodies at most a quarter).",
     Kind::Bytes, [](RelayConfig& c) -> RelayOption::Field { return &settingsOf(c).memoryLimit; }},
    {"backlog-limit", "BYTES", "Unsent bytes of a recipient above which its senders wait.", Kind::Bytes,
     [](RelayConfig& c) -> RelayOption::Field { return &settingsOf(c).backlogLimit; }},
    {"head-timeout", "MS", "Time for a complete request head.", Kind::Milliseconds,
     [](RelayConfig& c) -> RelayOption::Field { return &settingsOf(c).headTimeout; }},
    {"max-head", "BYTES", "Largest request head.", Kind::Bytes,
     [](RelayConfig& c) -> RelayOption::Field { return &settingsOf(c).maxHead; }},
    {"max-devices", "N", "Devices of one group connected at once.", Kind::Count,
     [](RelayConfig& c) -> RelayOption::Field { return &settingsOf(c).deviceLimit; }, false, kMostInt},
    {"max-known-devices", "N", "Device ids one group stores; a new one past them is turned away.",
     Kind::Count, [](RelayConfig& c) -> RelayOption::Field { return &settingsOf(c).knownDeviceLimit; }, false,
     kMostInt},
    {"roster-limit", "BYTES", "Largest roster blob a group may store.", Kind::Bytes,
     [](RelayConfig& c) -> RelayOption::Field { return &settingsOf(c).rosterLimit; }},
    {"room-ttl", "MS", "Lifetime of a pairing room from its first join; a used room is remembered that long.",
     Kind::Milliseconds, [](RelayConfig& c) -> RelayOption::Field { return &settingsOf(c).roomLifetime; },
     false, kMostInt},
    {"max-rooms", "N", "Pairing rooms open at once.", Kind::Count,
     [](RelayConfig& c) -> RelayOption::Field { return &settingsOf(c).maxRooms; }, false, kMostInt},
    {"share-limit", "BYTES", "Bytes of share links the relay stores.", Kind::Bytes,
     [](RelayConfig& c) -> RelayOption::Field { return &c.shareLimit; }},
    {"group-shares", "N", "Live share links of one group.", Kind::Count,
     [](RelayConfig& c) -> RelayOption::Field { return &c.groupShares; }, true, kMostInt, true},
    {"disk-margin", "BYTES",
     "Free space kept on the data disk for deletions: below it new groups and device ids, larger rosters, "
     "push tokens, share bytes, install codes and counts are refused; DIR/relay.reserve, a file of this "
     "size, is given back for deletions when something else fills the disk.",
     Kind::Bytes, [](RelayConfig& c) -> RelayOption::Field { return &c.server.diskMargin; }, false,
     std::numeric_limits<qint64>::max(), false, "1 % of the disk, 1 MiB to 64 MiB"},
    {"mail-daily-limit", "N", "E-mails a group may send per day.", Kind::Count,
     [](RelayConfig& c) -> RelayOption::Field { return &c.mailDailyLimit; }, false, 1'000'000, true},
    {"room-idle", "MS",
     "A joined pairing room silent this long may give way when the relay's rooms are all taken.",
     Kind::Milliseconds, [](RelayConfig& c) -> RelayOption::Field { return &settingsOf(c).roomIdle; }, false,
     kMostInt},

    // What one client address may make the relay hold; 0 for no bound.
    {"address-rooms", "N", "Pairing rooms one address holds open.", Kind::Count,
     [](RelayConfig& c) -> RelayOption::Field { return &perAddress(c).rooms; }, true, kMostInt, true},
    {"address-groups-per-hour", "N", "Groups one address creates per hour.", Kind::Count,
     [](RelayConfig& c) -> RelayOption::Field { return &perAddress(c).groupsPerHour; }, true, kMostInt, true},
    {"address-share-bytes", "BYTES", "Share bytes one address stores.", Kind::Bytes,
     [](RelayConfig& c) -> RelayOption::Field { return &perAddress(c).shareBytes; }, true},
    {"address-bodies", "BYTES", "Request body bytes one address has in flight.", Kind::Bytes,
     [](RelayConfig& c) -> RelayOption::Field { return &perAddress(c).bodies; }, true},
    {"address-mail-per-day", "N", "E-mail recipients one address reaches per UTC day.", Kind::Count,
     [](RelayConfig& c) -> RelayOption::Field { return &perAddress(c).mailPerDay; }, true, kMostInt, true},
    {"address-install-codes", "N", "Live install codes one address holds.", Kind::Count,
     [](RelayConfig& c) -> RelayOption::Field { return &perAddress(c).installCodes; }, true, kMostInt, true},
    {"mail-daily-total", "N", "E-mail recipients the relay reaches per UTC day.", Kind::Count,
     [](RelayConfig& c) -> RelayOption::Field { return &perAddress(c).mailDailyTotal; }, true, kMostInt,
     true},
    // Relay-wide totals: the part kept for addresses holding little of each.
    {"reserve-percent", "N",
     "Percent of each relay-wide total (rooms, bodies, share store, e-mails per day, install codes) that "
     "only addresses holding a small part of it may use (of the bodies at least seven 4 MiB chunks, at most "
     "half).",
     Kind::Count, [](RelayConfig& c) -> RelayOption::Field { return &perAddress(c).reservePercent; }, true,
     100},
    {"small-percent", "N",
     "Percent of a relay-wide total that an address may hold and still use its reserve (of the bodies at "
     "least one 4 MiB chunk).",
     Kind::Count, [](RelayConfig& c) -> RelayOption::Field { return &perAddress(c).smallPercent; }, true,
     100},
};

// The value a field holds now, as a number; text fields give 0.
qint64 numberIn(const RelayOption::Field& field) {
    // The visitor is instantiated once for each type a field may point to, so a new field type
    // must fit one of its branches or the file stops compiling.
    return std::visit(
        [](auto* target) -> qint64 {
            using T = std::remove_pointer_t<decltype(target)>;
            // The choice has to be made at compile time: a QString cannot be converted to qint64,
            // and Millis gives its number only through count().
            if constexpr (std::is_same_v<T, QString> || std::is_same_v<T, bool>)
                return 0;
            else if constexpr (std::is_same_v<T, Millis>)
                return target->count();
            else
                return qint64(*target);
        },
        field);
}

void setNumber(const RelayOption::Field& field, qint64 value) {
    // Text and flag fields are left untouched. The cast to the field's type can cut a value that
    // is too large, so the caller compares it with the option's bound first.
    std::visit(
        [value](auto* target) {
            using T = std::remove_pointer_t<decltype(target)>;
            if constexpr (std::is_same_v<T, Millis>)
                *target = Millis(value);
            else if constexpr (!std::is_same_v<T, QString> && !std::is_same_v<T, bool>)
                *target = T(value);
        },
        field);
}

// "1000", and for sizes also "32MiB", "10GiB", "64KiB"; 0 when it is not a positive number.
qint64 parseNumber(QString text, bool sizeUnits) {
    static const std::pair<const char*, qint64> kUnits[] = {
        {"KiB", 1LL << 10}, {"MiB", 1LL << 20}, {"GiB", 1LL << 30}};
    qint64 unit = 1;
    // Suffixes match by exact case and only for sizes, so "64KiB" becomes "64" with unit 1024 and
    // gives 65536, while "64kib" keeps its letters and fails the conversion below.
    for (const auto& [suffix, factor] : kUnits)
        if (sizeUnits && text.endsWith(QLatin1String(suffix))) {
            text.chop(3);
            unit = factor;
        }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    // Dividing the maximum by the unit tests for overflow before multiplying: with GiB the largest
    // accepted figure is 8589934591. Zero, negative, unreadable and overflowing input all give 0,
    // so a caller that accepts 0 as a value must recognise it before calling.
    return ok && value > 0 && value <= std::numeric_limits<qint64>::max() / unit ? value * unit : 0;
}

// What a numeric option takes, in the words of its errors.
QString wantedNumber(Kind kind) {
    // Only numeric kinds get here, since flags and texts are stored before any number is parsed;
    // the default branch therefore speaks for counts.
    switch (kind) {
    case Kind::Bytes:
        return QStringLiteral("a positive number of bytes (or of KiB, MiB, GiB: 64KiB)");
    case Kind::Milliseconds:
        return QStringLiteral("a positive number of milliseconds");
    default:
        return QStringLiteral("a positive whole number");
    }
}

// The unit written after a bound's figure.
QString unitAfter(Kind kind) {
    return kind == Kind::Bytes          ? QStringLiteral(" bytes")
           : kind == Kind::Milliseconds ? QStringLiteral(" ms")
                                        : QString();
}

QString bytesText(qint64 bytes) {
    // Largest unit first, and only when it divides evenly, so no figure is rounded: 67108864 gives
    // "64 MiB", but 1536 stays "1536 bytes". The test for at least one whole unit keeps 0 from
    // becoming "0 GiB".
    static const std::pair<const char*, qint64> kUnits[] = {
        {"GiB", 1LL << 30}, {"MiB", 1LL << 20}, {"KiB", 1LL << 10}};
    for (const auto& [unit, factor] : kUnits)
        if (bytes >= factor && bytes % factor == 0)
            return QString::number(bytes / factor) + QLatin1Char(' ') + QLatin1String(unit);
    return QString::number(bytes) + QStringLiteral(" bytes");
}

// "127.0.0.1:0", "[::1]:8080", "localhost:0".
bool parseListen(const QString& text, QHostAddress* address, quint16* port) {
    // The last colon separates the port, because an IPv6 host has colons of its own. A position of
    // 0 means an empty host and -1 no colon at all; both are refused.
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) return false;
    QString host = text.left(colon);
    // QHostAddress takes an IPv6 address without brackets, so "[::1]" is passed on as "::1".
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    const uint p = text.mid(colon + 1).toUInt(&ok);
    // Without the upper bound the cast to 16 bits would wrap: 65536 would become 0, which asks for
    // any free port.
    if (!ok || p > 65535) return false;
    // setAddress reads literal addresses and does not look up names, so localhost is translated
    // here, to IPv4, and other host names are refused.
    if (host == QLatin1String("localhost")) host = QStringLiteral("127.0.0.1");
    if (!address->setAddress(host)) return false;
    *port = quint16(p);
    return true;
}

QString optionText(const RelayOption& option) {
    return QStringLiteral("--") + QLatin1String(option.name);
}

// Checks what single options cannot: the values that must parse, the files that must exist.
int finish(const QCommandLineParser& parser, RelayConfig* config, QString* message) {
    // parseListen also fills in the server's address, which the wildcard test for e-mail further
    // down reads, so this has to come first.
    if (config->listen.isEmpty() ||
        !parseListen(config->listen, &config->server.address, &config->server.port)) {
        *message = QStringLiteral("--listen HOST:PORT is required (for example 127.0.0.1:0)");
        return 2;
    }
    if (!config->trustedProxy.isEmpty() &&
        !config->server.settings.addresses.trustedProxy.setAddress(config->trustedProxy)) {
        *message = QStringLiteral("--trusted-proxy needs an IP address");
        return 2;
    }
    // Asks whether the option was given, not whether the path is non-empty, so an empty path on
    // the command line is an error too.
    if (parser.isSet(QStringLiteral("installer")) && !QFileInfo(config->installer).isFile()) {
        *message = QStringLiteral("--installer %1 is not a file").arg(config->installer);
        return 2;
    }
    // An absolute path keeps naming the same file if the working directory changes while the relay
    // runs.
    if (!config->installer.isEmpty()) config->installer = QFileInfo(config->installer).absoluteFilePath();
    if (config->sync != QLatin1String("normal") && config->sync != QLatin1String("full")) {
        *message = QStringLiteral("--sync takes normal or full");
        return 2;
    }
    config->server.syncFull = config->sync == QLatin1String("full");
    while (config->webBase.endsWith(QLatin1Char('/')))
        config->webBase.chop(1);
    // Strict mode reports a malformed address as invalid, where Qt's tolerant mode would try to
    // repair it. A path is accepted, but a query or fragment is not, because whatever a link adds
    // after the base would become part of it.
    const QUrl webBase(config->webBase, QUrl::StrictMode);
    if (parser.isSet(QStringLiteral("web-base")) &&
        (!webBase.isValid() ||
         (webBase.scheme() != QLatin1String("https") && webBase.scheme() != QLatin1String("http")) ||
         webBase.host().isEmpty() || webBase.hasQuery() || webBase.hasFragment())) {
        *message =
            QStringLiteral("--web-base needs an http or https address, for example https://relay.example");
        return 2;
    }
    // E-mailed links are checked against the web base, so it must be one the operator fixed: on a
    // wildcard address or behind a proxy the relay cannot know it, and a client's request must not
    // choose it.
    if (!config->mailCommand.isEmpty() && config->webBase.isEmpty() &&
        (isWildcard(config->server.address) || !config->trustedProxy.isEmpty())) {
        *message = QStringLiteral(
            "--mail-command needs --web-base URL (the address people open share links at, for example "
            "--web-base https://relay.example) when --listen is a wildcard address or --trusted-proxy is "
            "given: e-mail is sent only for links that start with it");
        // Each value is valid by itself and only the combination is refused; the result is 1, as
        // for a command line the parser rejects, not the 2 of a bad value.
        return 1;
    }
    return 0;
}

} // namespace

// The table is built during static initialization, so static initializers in other source files
// must not rely on it being filled yet. Afterwards it never changes, and references into it stay
// valid.
const std::vector<RelayOption>& relayOptions() {
    return kOptions;
}

// Expects the exact name without the leading dashes. The pointer leads into the table and is not
// the caller's to delete; an unknown name gives null.
const RelayOption* relayOption(const QString& name) {
    const auto it = std::find_if(kOptions.begin(), kOptions.end(),
                                 [&](const RelayOption& o) { return name == QLatin1String(o.name); });
    return it == kOptions.end() ? nullptr : &*it;
}

// The default as the help shows it; an empty result means that none is shown. An option's own
// words win over the computed figure, for a default that no single number describes.
QString defaultText(const RelayOption& option) {
    if (option.defaultWords) return QLatin1String(option.defaultWords);
    // The field points into this local config, so it must be read before the function returns.
    RelayConfig defaults;
    const RelayOption::Field field = option.field(defaults);
    switch (option.kind) {
    case Kind::Text:
        return *std::get<QString*>(field);
    case Kind::Bytes:
        return bytesText(numberIn(field));
    case Kind::Count:
        return QString::number(numberIn(field));
    case Kind::Milliseconds:
        return QString::number(numberIn(field)) + unitAfter(Kind::Milliseconds);
    case Kind::Flag:
        break;
    }
    return {};
}

// Returns 0 when the config is ready, -1 when help was asked for (its text is in the message), 1
// for a rejected command line or an e-mail setup lacking its web base, and 2 for a bad or missing
// value. Options are stored one after another, so after an error the config may be partly changed
// and should not be used.
int readRelayOptions(const QStringList& arguments, RelayConfig* config, QString* message) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The relay Zuvo devices meet at."));
    const QCommandLineOption help = parser.addHelpOption();
    for (const RelayOption& option : kOptions) {
        QString text = QLatin1String(option.help);
        const QString initial = defaultText(option);
        if (!initial.isEmpty()) {
            // A default of 65536 would turn "Largest request head." into "Largest request head (64
            // KiB).". Both placeholders are filled by one arg call, so a percent sign inside a
            // default is not taken for a placeholder.
            text.chop(1); // the full stop goes after the default
            text += QStringLiteral(" (%1%2).")
                        .arg(option.kind == Kind::Text ? QStringLiteral("default ") + initial : initial,
                             option.zeroForNone ? QStringLiteral("; 0: no bound") : QString());
        }
        // An empty value name makes Qt treat the option as a switch that takes no value, as flags
        // need.
        parser.addOption(QCommandLineOption(QLatin1String(option.name), text, QLatin1String(option.value)));
    }
    // parse() expects the program name as the first argument and hands errors back, whereas
    // process() would print them and end the program itself.
    if (!parser.parse(arguments)) {
        *message = parser.errorText();
        return 1;
    }
    // Answered before any value is checked, so help works without the required --listen.
    if (parser.isSet(help)) {
        *message = parser.helpText();
        return -1;
    }
    for (const RelayOption& option : kOptions) {
        const QString name = QLatin1String(option.name);
        // An option that was not given leaves its field as the caller passed it, which is how
        // defaults survive.
        if (!parser.isSet(name)) continue;
        const RelayOption::Field field = option.field(*config);
        if (option.kind == Kind::Flag) {
            *std::get<bool*>(field) = true;
            continue;
        }
        // When an option is repeated, value() returns the last one given.
        const QString text = parser.value(name);
        if (option.kind == Kind::Text) {
            *std::get<QString*>(field) = text;
            continue;
        }
        // Only a plain "0" lifts a bound. "0KiB" or "00" parses to 0 without setting this and is
        // refused below, as is "0" for an option that needs a positive number.
        const bool none = option.zeroForNone && text == QLatin1String("0");
        qint64 value = none ? 0 : parseNumber(text, option.kind == Kind::Bytes);
        if (value <= 0 && !none) {
            *message = QStringLiteral("%1 needs %2%3")
                           .arg(optionText(option), wantedNumber(option.kind),
                                option.zeroForNone ? QStringLiteral(", or 0 for no bound") : QString());
            return 2;
        }
        // Some options lower a too large number instead of failing: --mail-daily-limit 2000000 is
        // stored as 1000000. For the others the error names the bound.
        if (value > option.most) {
            if (!option.clampToMost) {
                *message = QStringLiteral("%1 takes at most %2%3")
                               .arg(optionText(option))
                               .arg(option.most)
                               .arg(unitAfter(option.kind));
                return 2;
            }
            value = option.most;
        }
        setNumber(field, value);
    }
    // Runs after the loop because its checks combine options, which must all be stored by then
    // whatever their order on the command line.
    return finish(parser, config, message);
}

} // namespace zuvo::relay
