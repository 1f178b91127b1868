#include "tools/relay/relay_state.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSaveFile>

#include <nlohmann/json.hpp>

#include "zuvo_core/src/model.h"

namespace zuvo::relay {

using Json = nlohmann::ordered_json;

namespace {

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

GroupStore::GroupStore(QString filePath) : m_path(std::move(filePath)) {}

bool GroupStore::load(QString* error) {
    m_groups.clear();
    if (m_path.isEmpty()) return true;
    QFile file(m_path);
    if (!file.exists()) return true;
    if (!file.open(QIODevice::ReadOnly)) {
        if (error) *error = QStringLiteral("cannot read %1: %2").arg(m_path, file.errorString());
        return false;
    }
    const QByteArray bytes = file.readAll();
    const Json j = parseJsonText(QByteArrayView(bytes)).value_or(Json());
    if (!j.is_object() || !j.contains("groups") || !j["groups"].is_object()) {
        if (error) *error = QStringLiteral("%1 is not a relay state file").arg(m_path);
        return false;
    }
    for (const auto& [group, state] : j["groups"].items())
        if (state.is_object()) m_groups[QString::fromStdString(group)] = fromJson(state);
    return true;
}

bool GroupStore::save(QString* error) const {
    if (m_path.isEmpty()) return true;
    Json groups = Json::object();
    for (const auto& [group, state] : m_groups)
        groups[group.toStdString()] = toJson(state);
    const Json j = {{"groups", groups}};
    const std::string text = j.dump();
    // QSaveFile writes a temporary file beside the target and renames it over the target on commit,
    // so a stop in the middle leaves the previous state whole.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(text.data(), qint64(text.size())) != qint64(text.size()) || !file.commit()) {
        if (error) *error = QStringLiteral("cannot write %1: %2").arg(m_path, file.errorString());
        return false;
    }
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
