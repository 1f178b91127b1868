#include "tools/relay/relay_state.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <nlohmann/json.hpp>

#include "zuvo_core/src/model.h"

namespace zuvo::relay {

using Json = nlohmann::ordered_json;

namespace {

// The journal is folded into the state file once it is at least this large and as large as that file.
constexpr qint64 kJournalFoldMin = 1024 * 1024;

QString str(const Json& v) {
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString();
}

Json toJson(const GroupState& g) {
    Json j = Json::object();
    j["token"] = g.tokenHash.toStdString();
    j["deleted"] = g.deleted;
    if (g.roster) j["roster"] = {{"ver", g.roster->ver}, {"blob", g.roster->blob}};
    Json push = Json::object();
    for (const auto& [device, token] : g.pushTokens)
        push[device.toStdString()] = token.toStdString();
    j["push"] = push;
    Json devices = Json::array();
    for (const auto& device : g.devices)
        devices.push_back(device.toStdString());
    j["devices"] = devices;
    return j;
}

GroupState fromJson(const Json& j) {
    GroupState g;
    g.tokenHash = str(j.value("token", Json())).toLatin1();
    g.deleted = j.value("deleted", false);
    if (const auto it = j.find("roster"); it != j.end() && it->is_object()) {
        const Json& r = *it;
        if (r.contains("ver") && r["ver"].is_number_integer() && r.contains("blob") && r["blob"].is_string())
            g.roster = StoredRoster{r["ver"].get<qint64>(), r["blob"].get<std::string>()};
    }
    if (const auto it = j.find("push"); it != j.end() && it->is_object())
        for (const auto& [device, token] : it->items())
            if (token.is_string()) g.pushTokens[QString::fromStdString(device)] = str(token);
    if (const auto it = j.find("devices"); it != j.end() && it->is_array())
        for (const auto& device : *it)
            if (device.is_string()) g.devices.insert(str(device));
    return g;
}

} // namespace

GroupStore::GroupStore(QString filePath) : m_path(std::move(filePath)) {
    if (!m_path.isEmpty()) m_journalPath = QFileInfo(m_path).dir().filePath(QStringLiteral("groups.journal"));
}

GroupStore::~GroupStore() {
    // A relay that stops leaves its state in one file.
    if (m_journalBytes > 0) save();
    if (m_journal >= 0) ::close(m_journal);
}

bool GroupStore::load(QString* error) {
    m_groups.clear();
    if (m_path.isEmpty()) return true;
    QFile file(m_path);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            if (error) *error = QStringLiteral("cannot read %1: %2").arg(m_path, file.errorString());
            return false;
        }
        const QByteArray bytes = file.readAll();
        m_snapshotBytes = bytes.size();
        // An unordered object: thousands of groups are read in n log n, not n squared.
        const nlohmann::json j =
            nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
        if (!j.is_object() || !j.contains("groups") || !j["groups"].is_object()) {
            if (error) *error = QStringLiteral("%1 is not a relay state file").arg(m_path);
            return false;
        }
        for (const auto& [group, state] : j["groups"].items())
            if (state.is_object()) m_groups[QString::fromStdString(group)] = fromJson(Json(state));
    }
    QFile journal(m_journalPath);
    bool replayed = false;
    if (journal.exists()) {
        if (!journal.open(QIODevice::ReadOnly)) {
            if (error)
                *error = QStringLiteral("cannot read %1: %2").arg(m_journalPath, journal.errorString());
            return false;
        }
        // Every whole line, in order; a last line without its end was never answered.
        const QByteArray bytes = journal.readAll();
        qsizetype at = 0;
        for (qsizetype end; (end = bytes.indexOf('\n', at)) >= 0; at = end + 1) {
            const Json line = parseJsonText(QByteArrayView(bytes).sliced(at, end - at)).value_or(Json());
            if (!line.is_object() || !line.contains("g") || !line["g"].is_string() || !line.contains("s") ||
                !line["s"].is_object())
                continue;
            m_groups[str(line["g"])] = fromJson(line["s"]);
            replayed = true;
        }
        replayed = replayed || !bytes.isEmpty();
    }
    // Starts from one file again, with an empty journal.
    return !replayed || save(error);
}

bool GroupStore::openJournal(QString* error) {
    if (m_journal >= 0) return true;
    m_journal =
        ::open(QFile::encodeName(m_journalPath).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (m_journal < 0) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2")
                         .arg(m_journalPath, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    m_journalBytes = ::lseek(m_journal, 0, SEEK_END);
    return true;
}

bool GroupStore::saveGroup(const QString& group, QString* error) {
    if (m_path.isEmpty()) return true;
    const auto it = m_groups.find(group);
    if (it == m_groups.end()) return true;
    if (!openJournal(error)) return false;
    const Json line = {{"g", group.toStdString()}, {"s", toJson(it->second)}};
    const std::string text = line.dump() + '\n';
    // One write for the line (the kernel has it once it returns, whatever happens to the relay then).
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(m_journal, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (error)
                *error = QStringLiteral("cannot write %1: %2")
                             .arg(m_journalPath, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        done += size_t(n);
    }
    m_journalBytes += qint64(text.size());
    if (m_journalBytes >= std::max(kJournalFoldMin, m_snapshotBytes)) return save(error);
    return true;
}

bool GroupStore::save(QString* error) {
    if (m_path.isEmpty()) return true;
    // Written group by group: one object of thousands of groups would be built by linear insertions.
    std::string text = "{\"groups\":{";
    bool first = true;
    for (const auto& [group, state] : m_groups) {
        if (!first) text += ',';
        first = false;
        text += Json(group.toStdString()).dump();
        text += ':';
        text += toJson(state).dump();
    }
    text += "}}";
    // QSaveFile writes a temporary file beside the target and renames it over the target on commit,
    // so a stop in the middle leaves the previous state whole (and the journal still holds the rest).
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(text.data(), qint64(text.size())) != qint64(text.size()) || !file.commit()) {
        if (error) *error = QStringLiteral("cannot write %1: %2").arg(m_path, file.errorString());
        return false;
    }
    m_snapshotBytes = qint64(text.size());
    // Everything the journal held is in the file now. A stop before the journal is emptied only means
    // its lines are read again over the same state.
    if (!openJournal(error)) return false;
    if (::ftruncate(m_journal, 0) != 0) {
        if (error)
            *error = QStringLiteral("cannot empty %1: %2")
                         .arg(m_journalPath, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    m_journalBytes = 0;
    return true;
}

GroupState* GroupStore::find(const QString& group) {
    const auto it = m_groups.find(group);
    return it == m_groups.end() ? nullptr : &it->second;
}

const GroupState* GroupStore::find(const QString& group) const {
    const auto it = m_groups.find(group);
    return it == m_groups.end() ? nullptr : &it->second;
}

GroupState& GroupStore::create(const QString& group) {
    return m_groups[group];
}

QByteArray GroupStore::hashToken(const QByteArray& token) {
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256).toHex();
}

} // namespace zuvo::relay
