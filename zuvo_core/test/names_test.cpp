#include <gtest/gtest.h>

#include <QSet>

#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/names.h"

using namespace zuvo;
using Json = nlohmann::ordered_json;

namespace {

QString rep(const QString& s, int n) {
    return s.repeated(n);
}
QString u(const char16_t* s) {
    return QString::fromUtf16(s);
}
int utf8Size(const QString& s) {
    return int(s.toUtf8().size());
}

// One offered file: its name and its folder (none for the top level).
struct Offered {
    QString name;
    std::optional<QString> folder;
};

std::vector<SanitizedEntry> sanitize(const std::vector<Offered>& files) {
    QStringList names;
    std::vector<std::optional<QString>> folders;
    for (const auto& f : files) {
        names.append(f.name);
        folders.push_back(f.folder);
    }
    return sanitizeEntries(names, folders);
}

} // namespace

TEST(WirePath, AcceptsOnlyRelativePathsOfOneToSixteenProperParts) {
    const QString sixteen = rep(QStringLiteral("d/"), 15) + QStringLiteral("d");
    const QString seventeen = rep(QStringLiteral("d/"), 16) + QStringLiteral("d");
    const std::vector<std::pair<QString, bool>> cases = {
        {QStringLiteral("a/b"), true},
        {QStringLiteral("a\\b"), true},
        {QStringLiteral("a"), true},
        {QStringLiteral("..."), true},
        {QStringLiteral(" "), true},
        {QStringLiteral(".a/b."), true},
        {sixteen, true},
        {QString(), false},
        {QStringLiteral("/a"), false},
        {QStringLiteral("a/"), false},
        {QStringLiteral("a//b"), false},
        {QStringLiteral("./a"), false},
        {QStringLiteral("a/.."), false},
        {QStringLiteral("."), false},
        {QStringLiteral("/"), false},
        {seventeen, false},
    };
    for (const auto& [path, valid] : cases) {
        EXPECT_EQ(isValidWirePath(path), valid) << path.toStdString();
        EXPECT_EQ(isValidWirePath(Json(path.toStdString())), valid) << path.toStdString();
    }
}

TEST(WirePath, NonStringValuesAreInvalid) {
    for (const Json& value :
         {Json(5), Json(nullptr), Json(true), Json::array({"a"}), Json::object({{"a", "b"}})})
        EXPECT_FALSE(isValidWirePath(value)) << value.dump();
}

TEST(SanitizeName, CleansControlsSeparatorsBlanksAndDots) {
    const std::vector<std::pair<QString, QString>> cases = {
        {QString(), QStringLiteral("file")},
        {QStringLiteral("a/b\\c.txt"), QStringLiteral("c.txt")},
        {QStringLiteral("dir/"), QStringLiteral("dir")},
        {QStringLiteral("dir\\\\"), QStringLiteral("dir")},
        {QStringLiteral(".."), QStringLiteral("file")},
        {QStringLiteral("."), QStringLiteral("file")},
        {QStringLiteral(". "), QStringLiteral("file")},
        {QStringLiteral(" "), QStringLiteral("file")},
        {QStringLiteral("a/.."), QStringLiteral("file")},
        {QStringLiteral("  report.pdf  "), QStringLiteral("report.pdf")},
        {QStringLiteral("a") + QChar(0) + QStringLiteral("b.txt"), QStringLiteral("ab.txt")},
        {u(u"a\u0085b"), QStringLiteral("ab")},
        {u(u"\u0001\u001f\u007f\u0080\u009f"), QStringLiteral("file")},
        {u(u"\u0085 x \u0085"), QStringLiteral("x")},
        // Every White_Space character and U+FEFF is trimmed; a zero-width space is not white space.
        {u(u"\u00a0\u1680\u2000\u2005\u200a\u2028\u2029x\u202f\u205f\u3000\ufeff"), QStringLiteral("x")},
        {u(u"\u200bx"), u(u"\u200bx")},
        {u(u"a\u00a0b"), u(u"a\u00a0b")},
        // Names are cleaned, not lower-cased.
        {u(u"\u0130STANBUL.txt"), u(u"\u0130STANBUL.txt")},
    };
    for (const auto& [raw, clean] : cases)
        EXPECT_EQ(sanitizeName(raw), clean) << raw.toStdString();
}

TEST(SanitizeName, CapsAt200BytesOnCodePointBoundariesKeepingShortExtensions) {
    const QString a = QStringLiteral("a");
    const QString smile = u(u"\U0001F600"); // 4 bytes in UTF-8, two UTF-16 units
    const QString longExt = QStringLiteral(".") + rep(QStringLiteral("x"), 20); // 21 bytes: not an extension
    const std::vector<std::pair<QString, QString>> cases = {
        {rep(a, 250) + ".txt", rep(a, 196) + ".txt"},
        {rep(a, 201), rep(a, 200)},
        {rep(a, 200), rep(a, 200)},
        // 300-byte names of 2- and 3-byte characters keep whole characters only.
        {rep(u(u"\u00e9"), 150), rep(u(u"\u00e9"), 100)},
        {rep(u(u"\u20ac"), 100), rep(u(u"\u20ac"), 66)},
        // A 4-byte character over bytes 199..202 is dropped whole, with and without an extension.
        {rep(a, 198) + smile + "b", rep(a, 198)},
        {rep(a, 194) + smile + "b.txt", rep(a, 194) + ".txt"},
        {rep(smile, 75), rep(smile, 50)},
        // The cut stem is trimmed again.
        {rep(a, 195) + "    " + rep(QStringLiteral("b"), 10) + ".txt", rep(a, 195) + ".txt"},
        // An extension of 21 bytes is part of the name: the name is cut to its first 200 bytes.
        {rep(a, 250) + longExt, rep(a, 200)},
        {rep(a, 250) + ".tar.gz", rep(a, 197) + ".gz"},
    };
    for (const auto& [raw, clean] : cases) {
        const QString got = sanitizeName(raw);
        EXPECT_EQ(got, clean) << raw.toStdString();
        EXPECT_LE(utf8Size(got), 200);
        EXPECT_FALSE(got.back().isHighSurrogate());
    }
}

TEST(SanitizeEntries, ExampleTables) {
    using Row = std::pair<std::vector<Offered>, std::vector<SanitizedEntry>>;
    const std::optional<QString> top;
    const auto q = [](const char* s) { return QString::fromUtf8(s); };
    const std::vector<Row> rows = {
        {{{q("a.txt"), top}, {q("a.txt"), top}}, {{top, q("a.txt")}, {top, q("a (1).txt")}}},
        {{{q("A.txt"), top}, {q("a.txt"), top}, {q("a.TXT"), top}},
         {{top, q("A.txt")}, {top, q("a (1).txt")}, {top, q("a (2).TXT")}}},
        // A file and a folder of one name: whichever comes second gets the suffix.
        {{{q("x"), top}, {q("y"), q("x")}}, {{top, q("x")}, {q("x (1)"), q("y")}}},
        {{{q("y"), q("x")}, {q("x"), top}}, {{q("x"), q("y")}, {top, q("x (1)")}}},
        {{{q("y"), q("x")}, {q("X"), top}, {q("z"), q("X")}},
         {{q("x"), q("y")}, {top, q("X (1)")}, {q("x"), q("z")}}},
        // A nested file and a nested folder of one name.
        {{{q("b"), q("a")}, {q("c"), q("a/b")}}, {{q("a"), q("b")}, {q("a/b (1)"), q("c")}}},
        // The names of the resume manifest and the record of whole files are reserved at the top only.
        {{{q(".zuvo-partial.json"), top},
          {q(".zuvo-partial.json"), q("d")},
          {q(".ZUVO-partial.json.TMP"), top},
          {q(".zuvo-partial.complete.tmp"), top}},
         {{top, q(".zuvo-partial (1).json")},
          {q("d"), q(".zuvo-partial.json")},
          {top, q(".ZUVO-partial.json (1).TMP")},
          {top, q(".zuvo-partial.complete (1).tmp")}}},
        {{{q("f"), q(".zuvo-partial.json/sub")}}, {{q(".zuvo-partial.json (1)/sub"), q("f")}}},
        // Folders that differ only in case are one folder, in the form offered first.
        {{{q("a.txt"), q("Photos")}, {q("b.txt"), q("photos")}, {q("a.txt"), q("PHOTOS")}},
         {{q("Photos"), q("a.txt")}, {q("Photos"), q("b.txt")}, {q("Photos"), q("a (1).txt")}}},
        // Folder parts are cleaned like names.
        {{{q("f"), q(" /a\\b/..")}}, {{q("file/b/file"), q("f")}}},
        // Cleaning can make two names equal.
        {{{q("a\xc2\x85.txt"), top}, {q(" a.txt"), top}, {q("dir/a.txt"), top}},
         {{top, q("a.txt")}, {top, q("a (1).txt")}, {top, q("a (2).txt")}}},
        // Names with a "(n)" of their own still get a fresh suffix.
        {{{q("a (1).txt"), top}, {q("a.txt"), top}, {q("a.txt"), top}},
         {{top, q("a (1).txt")}, {top, q("a.txt")}, {top, q("a (2).txt")}}},
    };
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(sanitize(rows[i].first), rows[i].second) << "row " << i;
}

TEST(SanitizeEntries, ComparesFullLowerCaseMappingNotCaseFolding) {
    const std::optional<QString> top;
    const auto entries = sanitize({
        {u(u"Stra\u00dfe.txt"), top},
        {QStringLiteral("STRASSE.txt"), top}, // folding would make these equal; lower case does not
        {u(u"stra\u00dfe.TXT"), top},
        {u(u"\u0130.txt"), top},        // lower case: "i" + U+0307
        {QStringLiteral("i.txt"), top}, // differs from it (a simple mapping would say equal)
        {u(u"i\u0307.TXT"), top},       // equals it
        {u(u"\u03a3.txt"), top},        // capital sigma
        {u(u"\u03c3.txt"), top},
    });
    const QStringList names = [&] {
        QStringList out;
        for (const auto& e : entries)
            out.append(e.name);
        return out;
    }();
    EXPECT_EQ(names, (QStringList{u(u"Stra\u00dfe.txt"), QStringLiteral("STRASSE.txt"),
                                  u(u"stra\u00dfe (1).TXT"), u(u"\u0130.txt"), QStringLiteral("i.txt"),
                                  u(u"i\u0307 (1).TXT"), u(u"\u03a3.txt"), u(u"\u03c3 (1).txt")}));
}

TEST(SanitizeEntries, SuffixesStayWithinTheCapAndRespectLongExtensions) {
    const std::optional<QString> top;
    const QString a200 = rep(QStringLiteral("a"), 196) + ".txt";
    const QString ext20 = QStringLiteral(".") + rep(QStringLiteral("x"), 19); // 20 bytes: an extension
    const QString ext21 = QStringLiteral(".") + rep(QStringLiteral("x"), 20); // 21 bytes: not one
    const QString smileExt = u(u".\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"); // 21 bytes
    const QString folder200 = rep(QStringLiteral("d"), 200);
    const auto entries = sanitize({
        {a200, top},
        {a200, top},
        {"n" + ext20, top},
        {"n" + ext20, top},
        {"n" + ext21, top},
        {"n" + ext21, top},
        {"n" + smileExt, top},
        {"n" + smileExt, top},
        {folder200, top},
        {"f", folder200},
    });
    EXPECT_EQ(entries[1].name, rep(QStringLiteral("a"), 192) + " (1).txt");
    EXPECT_EQ(utf8Size(entries[1].name), 200);
    EXPECT_EQ(entries[3].name, "n (1)" + ext20);
    EXPECT_EQ(entries[5].name, "n" + ext21 + " (1)");
    EXPECT_EQ(entries[7].name, "n" + smileExt + " (1)");
    EXPECT_EQ(entries[9].folder, rep(QStringLiteral("d"), 196) + " (1)");
}

TEST(SanitizeEntries, EveryPathIsUniqueIgnoringCaseAndNeverReserved) {
    QStringList names;
    std::vector<std::optional<QString>> folders;
    const QStringList pool = {"a", "A", "a (1)", "b.txt", "B.TXT", ".zuvo-partial.json", " ", ".."};
    for (const auto& n : pool)
        for (const auto& f : pool) {
            names.append(n);
            folders.push_back(f == ".." ? std::nullopt : std::optional<QString>(f + "/" + n + "/" + f));
        }
    const auto entries = sanitizeEntries(names, folders);
    ASSERT_EQ(entries.size(), size_t(names.size()));
    QSet<QString> files, dirs;
    for (const auto& e : entries) {
        if (!e.folder) continue;
        const QStringList parts = e.folder->split(u'/');
        for (qsizetype k = 1; k <= parts.size(); ++k)
            dirs.insert(nameKey(parts.first(k).join(u'/')));
    }
    for (const auto& e : entries) {
        const QString key = nameKey(e.relativePath());
        EXPECT_FALSE(files.contains(key)) << key.toStdString();
        EXPECT_FALSE(dirs.contains(key)) << key.toStdString();
        EXPECT_FALSE(e.name.isEmpty());
        files.insert(key);
    }
    EXPECT_FALSE(files.contains(".zuvo-partial.json"));
}

TEST(SanitizeEntries, RefusesListsOfDifferentLength) {
    EXPECT_THROW(sanitizeEntries({"a"}, {}), ArgumentError);
}
