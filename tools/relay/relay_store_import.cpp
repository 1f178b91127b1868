// The relay store's import of the files an earlier relay kept (groups.json with groups.journal, and a
// share.json per share), taken in at the first start on their folder.

#include "tools/relay/relay_store.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include "zuvo_core/src/model.h"

namespace zuvo::relay {

namespace {

using LegacyJson = nlohmann::ordered_json;

QString legacyText(const LegacyJson& v) {
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString();
}

bool isGroupId(const QString& id) {
    if (id.size() != 32) return false;
    for (const QChar c : id)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
              (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    return true;
}

struct LegacyGroup {
    QByteArray tokenHash;
    bool deleted = false;
    std::optional<StoredRoster> roster;
    std::map<QString, QString> push;
    QStringList devices;
};

// A group's fields as the earlier relay wrote them; a field it holds with another type is named in
// `wrong` ("deleted", "roster.ver", "push.<device>", ...) and nothing is returned.
std::optional<LegacyGroup> legacyGroup(const LegacyJson& j, std::string* wrong) {
    LegacyGroup g;
    const auto field = [&](const char* name) -> const LegacyJson* {
        const auto it = j.find(name);
        return it == j.end() ? nullptr : &*it;
    };
    if (const LegacyJson* token = field("token")) {
        if (!token->is_string()) return *wrong = "token", std::nullopt;
        g.tokenHash = legacyText(*token).toLatin1();
    }
    if (const LegacyJson* deleted = field("deleted")) {
        if (!deleted->is_boolean()) return *wrong = "deleted", std::nullopt;
        g.deleted = deleted->get<bool>();
    }
    if (const LegacyJson* roster = field("roster")) {
        if (!roster->is_object()) return *wrong = "roster", std::nullopt;
        const auto ver = roster->find("ver");
        const auto blob = roster->find("blob");
        if (ver == roster->end() || !ver->is_number_integer()) return *wrong = "roster.ver", std::nullopt;
        if (blob == roster->end() || !blob->is_string()) return *wrong = "roster.blob", std::nullopt;
        g.roster = StoredRoster{ver->get<qint64>(), blob->get<std::string>()};
    }
    if (const LegacyJson* push = field("push")) {
        if (!push->is_object()) return *wrong = "push", std::nullopt;
        for (const auto& [device, token] : push->items()) {
            if (!token.is_string()) return *wrong = "push." + device, std::nullopt;
            g.push[QString::fromStdString(device)] = legacyText(token);
        }
    }
    if (const LegacyJson* devices = field("devices")) {
        if (!devices->is_array()) return *wrong = "devices", std::nullopt;
        for (const LegacyJson& device : *devices) {
            if (!device.is_string()) return *wrong = "devices", std::nullopt;
            g.devices << legacyText(device);
        }
    }
    return g;
}

// Takes one group of an earlier file into `groups`; false with the place named in `error` when its id
// or a field is not what the earlier relay wrote.
bool takeLegacyGroup(const QString& where, const QString& id, const LegacyJson& state,
                     std::map<QString, LegacyGroup>* groups, QString* error) {
    if (!isGroupId(id)) {
        *error = QStringLiteral("%1: the group id \"%2\" is not 32 hex characters").arg(where, id);
        return false;
    }
    if (!state.is_object()) {
        *error = QStringLiteral("%1: group %2 is not an object").arg(where, id);
        return false;
    }
    std::string wrong;
    std::optional<LegacyGroup> g = legacyGroup(state, &wrong);
    if (!g) {
        *error = QStringLiteral("%1: group %2: the field \"%3\" has the wrong type")
                     .arg(where, id, QString::fromStdString(wrong));
        return false;
    }
    (*groups)[id] = std::move(*g);
    return true;
}

// groups.json, then every whole line of groups.journal over it (a last line without its end was never
// answered, and a line that does not read is one a kill cut short). False when a file exists and cannot
// be read, or holds a group whose id or fields have the wrong type.
bool readLegacyGroups(const QString& dir, std::map<QString, LegacyGroup>* groups, QString* error) {
    QFile file(QDir(dir).filePath(QStringLiteral("groups.json")));
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString());
            return false;
        }
        const QByteArray bytes = file.readAll();
        const nlohmann::json j =
            nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
        // A file a crash left empty holds nothing; the journal may still.
        if (!bytes.isEmpty() && (!j.is_object() || !j.contains("groups") || !j["groups"].is_object())) {
            *error = QStringLiteral("%1 is not a relay state file").arg(file.fileName());
            return false;
        }
        if (j.is_object())
            for (const auto& [group, state] : j["groups"].items())
                if (!takeLegacyGroup(file.fileName(), QString::fromStdString(group), LegacyJson(state),
                                     groups, error))
                    return false;
    }
    QFile journal(QDir(dir).filePath(QStringLiteral("groups.journal")));
    if (!journal.exists()) return true;
    if (!journal.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(journal.fileName(), journal.errorString());
        return false;
    }
    const QByteArray bytes = journal.readAll();
    qsizetype at = 0;
    int number = 1;
    for (qsizetype end; (end = bytes.indexOf('\n', at)) >= 0; at = end + 1, ++number) {
        const std::optional<LegacyJson> line = parseJsonText(QByteArrayView(bytes).sliced(at, end - at));
        if (!line) continue;
        const QString where = QStringLiteral("%1 line %2").arg(journal.fileName()).arg(number);
        const auto g = line->is_object() ? line->find("g") : line->end();
        const auto s = line->is_object() ? line->find("s") : line->end();
        if (g == line->end() || !g->is_string() || s == line->end()) {
            *error = QStringLiteral("%1: a line without \"g\" (a group id) and \"s\" (its state)").arg(where);
            return false;
        }
        if (!takeLegacyGroup(where, legacyText(*g), *s, groups, error)) return false;
    }
    return true;
}

// A share's record as the earlier relay wrote it. None when it does not read or lacks a field (what a
// stop in a create left: the share is dropped); a field of the wrong type is named in `wrong`.
std::optional<StoredShare> legacyShare(const QString& path, QString* wrong) {
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly) || in.size() > (qint64(64) << 20)) return std::nullopt;
    const std::optional<LegacyJson> j = parseJsonText(QByteArrayView(in.readAll()));
    if (!j || !j->is_object()) return std::nullopt;
    StoredShare s;
    const auto text = [&](const char* name, QString* out) {
        const auto it = j->find(name);
        if (it == j->end()) return false;
        if (!it->is_string()) *wrong = QLatin1String(name);
        *out = legacyText(*it);
        return it->is_string();
    };
    const auto number = [&](const char* name, std::int64_t* out) {
        const auto it = j->find(name);
        if (it == j->end()) return false;
        if (!it->is_number_integer()) *wrong = QLatin1String(name);
        *out = it->is_number_integer() ? it->get<std::int64_t>() : 0;
        return it->is_number_integer();
    };
    if (!text("group", &s.group) || !text("id", &s.id) || !number("created", &s.created) ||
        !number("expires", &s.expires) || !number("size", &s.size) || !text("meta", &s.meta) ||
        !text("own", &s.own) || !text("state", &s.state) || !number("opens", &s.opens))
        return std::nullopt;
    const auto chunks = j->find("chunks");
    if (chunks == j->end()) return std::nullopt;
    if (!chunks->is_array()) {
        *wrong = QStringLiteral("chunks");
        return std::nullopt;
    }
    for (const LegacyJson& c : *chunks) {
        if (!c.is_number_integer()) {
            *wrong = QStringLiteral("chunks");
            return std::nullopt;
        }
        s.chunks.push_back(c.get<std::int64_t>());
    }
    if (!isGroupId(s.group)) {
        *wrong = QStringLiteral("group");
        return std::nullopt;
    }
    return s;
}

} // namespace

bool RelayStore::importLegacy(QStringList* imported) {
    std::map<QString, LegacyGroup> groups;
    if (!readLegacyGroups(m_dataDir, &groups, &m_error)) return false;
    for (const auto& [id, g] : groups) {
        Query insert =
            query("INSERT OR REPLACE INTO groups(id, token_hash, deleted, roster_ver, roster_blob) "
                  "VALUES(?, ?, ?, ?, ?)");
        insert.bind(id).bind(g.tokenHash).bind(g.deleted);
        if (g.roster)
            insert.bind(g.roster->ver).bind(g.roster->blob);
        else
            insert.bind(std::nullopt).bind(std::nullopt);
        if (!insert.run()) return false;
        for (const QString& device : g.devices)
            if (!query("INSERT OR IGNORE INTO group_devices(grp, device) VALUES(?, ?)")
                     .bind(id)
                     .bind(device)
                     .run())
                return false;
        for (const auto& [device, token] : g.push)
            if (!query("INSERT OR IGNORE INTO group_devices(grp, device) VALUES(?, ?)")
                     .bind(id)
                     .bind(device)
                     .run() ||
                !query("INSERT OR REPLACE INTO push_tokens(grp, device, token) VALUES(?, ?, ?)")
                     .bind(id)
                     .bind(device)
                     .bind(token)
                     .run())
                return false;
    }
    for (const char* name : {"groups.json", "groups.journal"})
        if (const QString f = QDir(m_dataDir).filePath(QLatin1String(name)); QFileInfo::exists(f))
            *imported << f;
    // Share records: one share.json in each share's folder, beside its chunks.
    QDirIterator records(m_shareRoot, {QStringLiteral("share.json")}, QDir::Files,
                         QDirIterator::Subdirectories);
    while (records.hasNext()) {
        const QString path = records.next();
        *imported << path;
        QString wrong;
        std::optional<StoredShare> s = legacyShare(path, &wrong);
        if (!wrong.isEmpty()) {
            m_error = QStringLiteral("%1: the field \"%2\" has the wrong type").arg(path, wrong);
            return false;
        }
        // A record that does not read, or is not where it says, is what a stop in a create left.
        if (!s ||
            QFileInfo(path).absolutePath() != QFileInfo(shareFolder(s->group, s->id)).absoluteFilePath()) {
            if (!queueRemoval(QDir(m_shareRoot).relativeFilePath(QFileInfo(path).absolutePath())))
                return false;
            continue;
        }
        qint64 stored = 0;
        for (const QFileInfo& chunk : QDir(QFileInfo(path).absolutePath()).entryInfoList(QDir::Files))
            if (chunk.fileName() != QLatin1String("share.json")) stored += chunk.size();
        s->stored = s->diskOverhead() + stored;
        bool taken = false;
        if (!addShare(*s, &taken)) return false;
        if (s->ready() && !markReady(s->id)) return false;
        if (!query("UPDATE shares SET opens = ?, created = ? WHERE id = ?")
                 .bind(s->opens)
                 .bind(s->created)
                 .bind(s->id)
                 .run())
            return false;
    }
    return true;
}

} // namespace zuvo::relay
