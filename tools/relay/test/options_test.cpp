// The program's command line: every option read from one table, its defaults as --help and the README
// give them, and bad values refused with the option named.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <map>

#include "tools/relay/relay_options.h"
#include "tools/relay/test/relay_test_support.h"
#include "zuvo_core/src/model.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::relay::test {
namespace {

// A file that cannot be opened gives a null string, so the caller has to check for emptiness
// before it draws anything from the text.
QString readme() {
    QFile file(QStringLiteral(ZUVO_SOURCE_DIR "/README.md"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The README's table of limits says each bound's default as the program does, and its synopsis names
// every option.
TEST(RelayOptionsTest, TheReadmeGivesEveryOptionAndEveryBoundsDefault) {
    const QString text = readme();
    ASSERT_FALSE(text.isEmpty());
    std::map<QString, QString> rows; // option -> default column
    // Takes a table line such as "| `--max-rooms` | 20 |" apart into "max-rooms" and "20".
    // MultilineOption lets ^ match at the start of every line; without it only the very first line
    // of the README could be a row.
    static const QRegularExpression row(QStringLiteral("^\\| `--([a-z-]+)` \\| ([^|]+) \\|"),
                                        QRegularExpression::MultilineOption);
    for (auto it = row.globalMatch(text); it.hasNext();) {
        const auto match = it.next();
        // The second group stops one space before the bar, so a cell padded to line up with its
        // neighbours still ends in spaces until it is trimmed. A second row for the same option
        // would replace the first.
        rows[match.captured(1)] = match.captured(2).trimmed();
    }
    // The loop below checks nothing over an empty map, so a table the pattern no longer matches
    // has to stop the test here.
    ASSERT_FALSE(rows.empty());
    for (const auto& [name, initial] : rows) {
        const RelayOption* option = relayOption(name);
        // An assertion rather than an expectation, because the next line dereferences the option.
        ASSERT_NE(option, nullptr) << "the README's table names --" << name.toStdString();
        EXPECT_EQ(initial, defaultText(*option)) << "--" << name.toStdString();
    }
    // The synopsis is found by its four-space indent and first words, and runs to the next blank
    // line. Limiting the search to it keeps a mention elsewhere in the README from counting.
    const qsizetype synopsis = text.indexOf(QStringLiteral("    zuvo-relay --listen"));
    ASSERT_GE(synopsis, 0);
    const QString usage = text.mid(synopsis, text.indexOf(QStringLiteral("\n\n"), synopsis) - synopsis);
    for (const RelayOption& option : relayOptions()) {
        const QString name = QLatin1String(option.name);
        if (option.isBound()) {
            EXPECT_TRUE(rows.count(name)) << "no row for --" << option.name;
        }
        // The character after the name keeps one option from passing as the beginning of a longer
        // one. A space follows an option that takes a value, and a bracket closes a switch, as in
        // "[--new-store]".
        EXPECT_TRUE(usage.contains("--" + name + " ") || usage.contains("--" + name + "]"))
            << "the synopsis lacks --" << option.name;
    }
}

TEST(RelayOptionsTest, ValuesAreReadIntoTheirFieldsOrRefusedByName) {
    // Port 0 leaves the choice of port to the system. These words are valid on their own, so what
    // a case adds to them decides its result.
    const QStringList base = {"zuvo-relay", "--listen", "127.0.0.1:0"};
    // A case expects code 0 for accepted options, 2 for a value its option refuses, and 1 for an
    // unknown option or for good values that do not go together. A case without a message passes
    // that check with whatever text comes back, and one without a check leaves the config
    // unexamined.
    struct Case {
        QStringList args;
        int code;
        QString message; // a part of it
        std::function<bool(const RelayConfig&)> check;
    };
    const std::vector<Case> cases = {
        {{},
         0,
         {},
         [](const RelayConfig& c) {
             // Compared with a fresh config, so the limit's default is not written down a second
             // time here; the share limit is pinned to its number, 10 GiB or 10737418240 bytes.
             const RelayConfig defaults;
             return c.server.settings.maxMessage == defaults.server.settings.maxMessage &&
                    c.server.port == 0 && !c.server.syncFull && c.shareLimit == 10LL << 30;
         }},
        {{"--max-message", "4MiB", "--share-limit", "300MiB", "--head-timeout", "2000"},
         0,
         {},
         [](const RelayConfig& c) {
             // Units are powers of two: 4MiB is 4 << 20 = 4194304 bytes and 300MiB is 314572800. A
             // time is given as a bare number of milliseconds.
             return c.server.settings.maxMessage == 4 << 20 && c.shareLimit == 300LL << 20 &&
                    c.server.settings.headTimeout == Millis(2000);
         }},
        {{"--roster-limit", "1KiB", "--max-devices", "3", "--sync", "full", "--web-base",
          "https://r.example//"},
         0,
         {},
         [](const RelayConfig& c) {
             // Both trailing slashes are gone from the web base, so a path that starts with a
             // slash can be appended to it without doubling.
             return c.server.settings.rosterLimit == 1024 && c.server.settings.deviceLimit == 3 &&
                    c.server.syncFull && c.webBase == QStringLiteral("https://r.example");
         }},
        // 0 is "no bound" only where the option says so.
        {{"--address-rooms", "0", "--address-share-bytes", "0"},
         0,
         {},
         [](const RelayConfig& c) {
             return c.server.settings.addresses.rooms == 0 && c.server.settings.addresses.shareBytes == 0;
         }},
        {{"--disk-margin", "2MiB", "--new-store"},
         0,
         {},
         [](const RelayConfig& c) { return c.server.diskMargin == 2 << 20 && c.server.newStore; }},
        {{"--max-rooms", "0"}, 2, "--max-rooms needs a positive whole number", {}},
        {{"--memory-limit", "lots"}, 2, "--memory-limit needs a positive number of bytes", {}},
        {{"--room-idle", "0"}, 2, "--room-idle needs a positive number of milliseconds", {}},
        {{"--address-rooms", "abc"},
         2,
         "--address-rooms needs a positive whole number, or 0 for no bound",
         {}},
        // Size units belong to sizes: a count or a time in KiB is refused.
        {{"--max-rooms", "2KiB"}, 2, "--max-rooms needs a positive whole number", {}},
        {{"--head-timeout", "1MiB"}, 2, "--head-timeout needs a positive number of milliseconds", {}},
        {{"--room-ttl", "3000000000"}, 2, "--room-ttl takes at most 2147483647 ms", {}},
        {{"--address-bodies", "-1"}, 2, "or 0 for no bound", {}},
        {{"--max-head", "3TiB"}, 2, "--max-head", {}},
        // A count an int cannot hold is refused, or lowered where the option allows it.
        {{"--max-devices", "3000000000"}, 2, "--max-devices takes at most 2147483647", {}},
        {{"--address-rooms", "3000000000", "--mail-daily-limit", "5000000"},
         0,
         {},
         [](const RelayConfig& c) {
             // Both values are lowered instead of refused: 3000000000 to the largest int,
             // 2147483647, and 5000000 to that option's own ceiling of one million.
             return c.server.settings.addresses.rooms == 2147483647 && c.mailDailyLimit == 1'000'000;
         }},
        {{"--sync", "always"}, 2, "--sync takes normal or full", {}},
        // E-mailed links are checked against a web base that no client's request may choose.
        {{"--mail-command", "/usr/sbin/sendmail", "--trusted-proxy", "127.0.0.1"},
         1,
         "needs --web-base URL",
         {}},
        {{"--mail-command", "/usr/sbin/sendmail", "--trusted-proxy", "127.0.0.1", "--web-base",
          "https://relay.example"},
         0,
         {},
         [](const RelayConfig& c) { return c.webBase == QStringLiteral("https://relay.example"); }},
        {{"--mail-command", "/usr/sbin/sendmail"}, 0, {}, {}},
        {{"--web-base", "relay.example"}, 2, "--web-base needs an http or https address", {}},
        {{"--web-base", "https://relay.example/?x#y"}, 2, "--web-base needs an http or https address", {}},
        {{"--trusted-proxy", "proxy.example"}, 2, "--trusted-proxy", {}},
        {{"--installer", "/nonexistent/tv.apk"}, 2, "--installer /nonexistent/tv.apk is not a file", {}},
        {{"--no-such-option"}, 1, "no-such-option", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        // A new config for each case keeps a value set by one from satisfying the check of
        // another.
        RelayConfig config;
        QString message;
        EXPECT_EQ(readRelayOptions(base + c.args, &config, &message), c.code) << message.toStdString();
        EXPECT_TRUE(message.contains(c.message)) << message.toStdString();
        if (c.check) {
            EXPECT_TRUE(c.check(config));
        }
    }
    // Every numeric option's error names the unit it takes, and only sizes offer size units.
    for (const RelayOption& option : relayOptions()) {
        // Switches and text options have no number to get wrong, so the loop passes them by.
        if (!option.isBound()) continue;
        SCOPED_TRACE(option.name);
        RelayConfig config;
        QString message;
        // "x" is not a number in any unit, so this reaches the refusal of every numeric option,
        // including one added to the table later without a case above.
        ASSERT_EQ(
            readRelayOptions(base + QStringList{"--" + QLatin1String(option.name), "x"}, &config, &message),
            2);
        const bool bytes = option.kind == RelayOption::Kind::Bytes;
        EXPECT_EQ(message.contains("KiB"), bytes) << message.toStdString();
        // The kind picks the phrase: sizes say "of bytes", times "of milliseconds", and the
        // remaining numeric kinds, the counts, "whole number".
        EXPECT_TRUE(message.contains(bytes                                            ? "of bytes"
                                     : option.kind == RelayOption::Kind::Milliseconds ? "of milliseconds"
                                                                                      : "whole number"))
            << message.toStdString();
    }
    RelayConfig config;
    QString message;
    // "nowhere" has no port and 70000 is above 65535, the highest port there is. Both get the
    // sentence that shows the expected form.
    for (const char* listen : {"nowhere", "127.0.0.1:70000", ""}) {
        EXPECT_EQ(readRelayOptions({"zuvo-relay", "--listen", listen}, &config, &message), 2);
        EXPECT_TRUE(message.contains("--listen HOST:PORT is required"));
    }
    // The brackets keep the colons of an IPv6 address apart from the one before the port:
    // "[::1]:8080" is address ::1 and port 8080.
    ASSERT_EQ(readRelayOptions({"zuvo-relay", "--listen", "[::1]:8080"}, &config, &message), 0);
    EXPECT_EQ(config.server.address, QHostAddress::LocalHostIPv6);
    EXPECT_EQ(config.server.port, 8080);
    for (const char* wildcard : {"0.0.0.0:0", "[::]:0"}) {
        SCOPED_TRACE(wildcard);
        const QStringList mail = {"zuvo-relay", "--listen", wildcard, "--mail-command", "/usr/sbin/sendmail"};
        // Two configs, so the accepted reading does not start from what the refused one left
        // behind.
        RelayConfig refused, fixed;
        EXPECT_EQ(readRelayOptions(mail, &refused, &message), 1);
        EXPECT_TRUE(message.contains("--web-base")) << message.toStdString();
        EXPECT_EQ(
            readRelayOptions(mail + QStringList{"--web-base", "http://relay.lan:8080"}, &fixed, &message), 0);
    }
}

// On a wildcard address the program refuses e-mail without a web base at start (status 1, the sentence
// naming --web-base), and an install code leads to the host its device asked with.
TEST(RelayOptionsTest, OnAWildcardAddressMailNeedsAWebBaseAndInstallLinksUseTheAskedHost) {
    RelayProgram refused({"--listen", "0.0.0.0:0", "--mail-command", "/usr/sbin/sendmail"});
    // waitForExit gives -1 for a program that crashed or is still running, so a 1 means it ended
    // by itself with that status.
    EXPECT_EQ(refused.waitForExit(), 1);
    const QString why = QString::fromUtf8(refused.standardError());
    EXPECT_TRUE(why.contains("--mail-command needs --web-base URL")) << why.toStdString();

    QTemporaryDir dir;
    const QString installer = dir.filePath("tv.apk");
    QFile file(installer);
    // --installer refuses a path that is not a file, so the file has to exist before the program
    // starts; closing it puts its three bytes on disk by then.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("apk") == 3);
    file.close();
    RelayProgram relay({"--listen", "0.0.0.0:0", "--installer", installer});
    // This wait is also what records the port that the next line reads.
    ASSERT_FALSE(relay.waitForAddress().isEmpty());
    const QByteArray port = QByteArray::number(relay.port());
    const auto ask = [&](const QByteArray& host) {
        QByteArray head = "POST /g/" + hexId('7').toLatin1() + "/install-code HTTP/1.1\r\n";
        // A null host leaves the header line out altogether, which is how the request without a
        // host is made below.
        if (!host.isNull()) head += "Host: " + host + "\r\n";
        return rawExchange(relay.port(), head + "Authorization: Bearer " + relayToken('7') +
                                             "\r\nContent-Length: 0\r\n\r\n");
    };
    // The connection goes to loopback whatever the Host header says, so tv-relay.lan need not
    // resolve. The port is part of the host and must come back in the link.
    for (const QByteArray& host : {"127.0.0.1:" + port, "tv-relay.lan:" + port, "[::1]:" + port}) {
        const RawResponse answer = ask(host);
        ASSERT_EQ(answer.status, 201) << answer.body.constData();
        const std::optional<Json> code = parseJsonText(QByteArrayView(answer.body));
        // Checked before the fields are read, since the optional is empty when the body is not
        // valid JSON.
        ASSERT_TRUE(code && code->contains("url"));
        EXPECT_EQ(QString::fromStdString((*code)["url"].get<std::string>()),
                  "http://" + host + "/i/" + QString::fromStdString((*code)["code"].get<std::string>()));
    }
    // Without a host it could name, the wildcard address would lead nowhere: the request is refused.
    for (const QByteArray& host :
         {QByteArray(), QByteArray("0.0.0.0:") + port, QByteArray("evil.example/x?")})
        EXPECT_EQ(ask(host).status, 400) << host.constData();
}

// The program's --help lists every option with its default.
TEST(RelayOptionsTest, TheProgramsHelpListsEveryOptionWithItsDefault) {
    QProcess p;
    p.start(QStringLiteral(ZUVO_RELAY_PROGRAM), {"--help"});
    ASSERT_TRUE(zuvo::test::waitUntil([&] { return p.state() == QProcess::NotRunning; }));
    EXPECT_EQ(p.exitCode(), 0);
    // Help text is wrapped and padded into columns. Collapsing every run of white space to one
    // space lets a default be found even where a line break falls inside it.
    const QString help = QString::fromUtf8(p.readAllStandardOutput()).simplified();
    for (const RelayOption& option : relayOptions()) {
        EXPECT_TRUE(help.contains(QStringLiteral("--") + QLatin1String(option.name))) << option.name;
        const QString initial = defaultText(*relayOption(QLatin1String(option.name)));
        // An option without a default has nothing to look for.
        if (!initial.isEmpty()) {
            // The closing parenthesis is left out of the search, so the help may say more after
            // the value.
            EXPECT_TRUE(help.contains("(" + initial) || help.contains("(default " + initial))
                << option.name << ": " << initial.toStdString();
        }
    }
}

} // namespace
} // namespace zuvo::relay::test
