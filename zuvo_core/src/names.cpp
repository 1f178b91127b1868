#include "zuvo_core/src/names.h"

#include <QHash>
#include <QSet>

#include "zuvo_core/src/errors.h"

namespace zuvo {

namespace {

int utf8Bytes(char32_t cp) {
    if (cp < 0x80) return 1;
    if (cp < 0x800) return 2;
    if (cp < 0x10000) return 3;
    return 4;
}

// Length in UTF-16 units of the code point starting at `i`.
qsizetype codePointUnits(const QString& s, qsizetype i) {
    return (s.at(i).isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) ? 2 : 1;
}

char32_t codePointAt(const QString& s, qsizetype i) {
    if (codePointUnits(s, i) == 2) return QChar::surrogateToUcs4(s.at(i), s.at(i + 1));
    return s.at(i).unicode(); // a lone surrogate is encoded like U+FFFD: 3 bytes either way
}

// The characters of Unicode's White_Space property, and U+FEFF (a byte-order mark left at the start).
bool isNameSpace(char16_t c) {
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Bytes of the UTF-8 form; a lone surrogate counts as the 3 bytes of its replacement character.
int utf8Length(const QString& text) {
    int bytes = 0;
    for (qsizetype i = 0; i < text.size(); i += codePointUnits(text, i))
        bytes += utf8Bytes(codePointAt(text, i));
    return bytes;
}

bool isControl(char16_t c) {
    return c <= 31 || (c >= 127 && c <= 159);
}

} // namespace

QString trimNameSpace(const QString& s) {
    qsizetype begin = 0, end = s.size();
    while (begin < end && isNameSpace(s.at(begin).unicode()))
        ++begin;
    while (end > begin && isNameSpace(s.at(end - 1).unicode()))
        --end;
    return s.mid(begin, end - begin);
}

QString truncateUtf8(const QString& text, int limit) {
    int bytes = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const int b = utf8Bytes(codePointAt(text, i));
        if (bytes + b > limit) break;
        bytes += b;
        i += codePointUnits(text, i);
    }
    return text.left(i);
}

namespace {

struct Split {
    QString stem;
    QString ext; // empty, or from the last dot on
};

// The extension is set apart only when its dot is neither first nor last and it has at most 20 bytes.
Split splitExt(const QString& name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot > 0 && dot < name.size() - 1) {
        QString ext = name.mid(dot);
        if (utf8Length(ext) <= kMaxExtBytes) return {name.left(dot), ext};
    }
    return {name, {}};
}

// Limits a name to 200 bytes, keeping a short extension whole.
QString capBytes(const QString& name) {
    if (utf8Length(name) <= kMaxNameBytes) return name;
    const auto [stem, ext] = splitExt(name);
    return trimNameSpace(truncateUtf8(stem, kMaxNameBytes - utf8Length(ext))) + ext;
}

// `base` with " (n)" added, before the extension when `withExt`, still within 200 bytes.
QString dedupeSuffix(const QString& base, int number, bool withExt) {
    const Split split = withExt ? splitExt(base) : Split{base, {}};
    const QString tail = QStringLiteral(" (%1)").arg(number) + split.ext;
    return truncateUtf8(split.stem, kMaxNameBytes - utf8Length(tail)) + tail;
}

QString joinUnder(const QString& folder, const QString& name) {
    return folder.isEmpty() ? name : folder + u'/' + name;
}

} // namespace

QString nameKey(const QString& name) {
    // QString::toLower applies the full mappings of Unicode's case tables (U+0130 becomes "i" followed
    // by U+0307) and never consults the locale.
    return name.toLower();
}

bool isValidWirePath(const QString& value) {
    if (value.isEmpty()) return false;
    const QStringList parts = value.split(u'/');
    if (parts.size() > kMaxWireParts) return false;
    for (const QString& part : parts)
        if (part.isEmpty() || part == u"." || part == u"..") return false;
    return true;
}

bool isValidWirePath(const std::string& value) {
    return isValidWirePath(QString::fromStdString(value));
}

bool isValidWirePath(const char* value) {
    return value && isValidWirePath(QString::fromUtf8(value));
}

bool isValidWirePath(const nlohmann::ordered_json& value) {
    return value.is_string() && isValidWirePath(value.get_ref<const std::string&>());
}

QString sanitizeName(const QString& raw) {
    QString kept;
    kept.reserve(raw.size());
    for (QChar c : raw)
        if (!isControl(c.unicode())) kept.append(c);

    const QStringList parts = kept.replace(u'\\', u'/').split(u'/', Qt::SkipEmptyParts);
    const QString last = parts.isEmpty() ? QString() : parts.last();

    const QString trimmed = trimNameSpace(last);
    if (trimmed.isEmpty() || trimmed == u"." || trimmed == u"..") return kReplacementName;
    return capBytes(trimmed);
}

std::vector<SanitizedEntry> sanitizeEntries(const QStringList& names,
                                            const std::vector<std::optional<QString>>& folders) {
    if (size_t(names.size()) != folders.size()) throw ArgumentError("names and folders differ in length");

    QSet<QString> usedFiles;             // lower-case relative paths of accepted files
    QSet<QString> usedFolders;           // lower-case relative paths of created folders, every level
    QHash<QString, QString> folderTable; // lower-case cleaned path -> folder path given
    for (const QString& reserved : kReservedTopNames)
        usedFiles.insert(nameKey(reserved));

    std::vector<SanitizedEntry> out;
    out.reserve(folders.size());
    for (qsizetype i = 0; i < names.size(); ++i) {
        QString current;
        if (const auto& folder = folders[size_t(i)]) {
            QString cleanedJoin;
            for (const QString& rawPart : folder->split(u'/')) {
                const QString part = sanitizeName(rawPart);
                cleanedJoin = joinUnder(cleanedJoin, part);
                const QString key = nameKey(cleanedJoin);
                if (auto found = folderTable.constFind(key); found != folderTable.constEnd()) {
                    current = *found;
                    continue;
                }
                // A folder is renamed only when a file took its place first; folders that differ only in
                // case merge into the form offered first.
                QString candidate = joinUnder(current, part);
                for (int c = 1; usedFiles.contains(nameKey(candidate)); ++c)
                    candidate = joinUnder(current, dedupeSuffix(part, c, false));
                folderTable.insert(key, candidate);
                usedFolders.insert(nameKey(candidate));
                current = candidate;
            }
        }

        const QString cleaned = sanitizeName(names[i]);
        QString name = cleaned;
        auto taken = [&](const QString& n) {
            const QString key = nameKey(joinUnder(current, n));
            return usedFiles.contains(key) || usedFolders.contains(key);
        };
        for (int b = 1; taken(name); ++b)
            name = dedupeSuffix(cleaned, b, true);
        usedFiles.insert(nameKey(joinUnder(current, name)));
        out.push_back({current.isEmpty() ? std::nullopt : std::optional<QString>(current), name});
    }
    return out;
}

} // namespace zuvo
