#pragma once

// The zuvo-relay program's command line. Every option is one row of relayOptions(): its name, the value
// it takes, what it does and the field of RelayConfig it sets. A field's initial value is the option's
// default, which --help shows (defaultText) and the README's table of limits must repeat (a test reads
// it). Adding an option: a field in RelayConfig (its default there, or in the settings struct it lives
// in), a row in relay_options.cpp, a row in the README's table when it bounds what a client can make the
// relay hold.

#include <limits>
#include <variant>
#include <vector>

#include <QString>
#include <QStringList>

#include "tools/relay/relay_server.h"

namespace zuvo::relay {

// What the zuvo-relay program was told on its command line.
struct RelayConfig {
    RelayServer::Options server; // --listen sets its address and port
    qint64 shareLimit;           // every share of the relay together
    int groupShares;             // live shares of one group
    int mailDailyLimit;          // e-mail recipients of a group per UTC day
    QString listen;
    QString sync = QStringLiteral("normal");
    QString releases;
    QString mailCommand;
    QString installer;
    QString trustedProxy;
    QString webBase;

    RelayConfig();
};

struct RelayOption {
    enum class Kind {
        Text,         // any text
        Bytes,        // a size: "1000", "64KiB", "32MiB", "10GiB"
        Count,        // a whole number
        Milliseconds, // a whole number of milliseconds
        Flag,         // takes no value
    };
    using Field = std::variant<QString*, int*, qint64*, Millis*, bool*>; // sizes (qsizetype) are qint64 here

    const char* name;
    const char* value; // what --help calls the value: "BYTES", "N", "DIR"
    const char* help;  // what it does; --help adds the default
    Kind kind;
    Field (*field)(RelayConfig&);
    bool zeroForNone = false; // 0 is taken, for no bound
    // The largest value taken: above it the value is refused, or with `clampToMost` lowered to it.
    qint64 most = std::numeric_limits<qint64>::max();
    bool clampToMost = false;
    // The default in words, where the field's initial value (0) stands for one the relay works out.
    const char* defaultWords = nullptr;

    // A bound on what a client can make the relay hold (the README's table lists each).
    bool isBound() const { return kind != Kind::Text && kind != Kind::Flag; }
};

// Every option of the program, in the order --help lists them.
const std::vector<RelayOption>& relayOptions();
// The option named `name` (without "--"); null when there is none.
const RelayOption* relayOption(const QString& name);
// An option's default as --help and the README write it: "8 MiB", "16 KiB", "10000 ms", "32", "normal",
// or its words; empty when it has none.
QString defaultText(const RelayOption& option);

// Reads the arguments (the program's name first, as in argv). 0: `config` is complete; 2: a bad or missing
// value, or 1: an unknown option or options that cannot serve together, described in `message`; -1:
// --help was asked for, its text in `message`.
int readRelayOptions(const QStringList& arguments, RelayConfig* config, QString* message);

} // namespace zuvo::relay
