#pragma once

// The relay's lasting knowledge of groups: token hashes, tombstones, rosters, push tokens and the
// devices each group has seen. Kept in memory, and with a data folder in one JSON file that is
// replaced atomically on every change.

#include <map>
#include <optional>
#include <set>
#include <string>

#include <QByteArray>
#include <QString>

namespace zuvo::relay {

struct StoredRoster {
    qint64 ver = 0;
    std::string blob;
};

struct GroupState {
    QByteArray tokenHash; // SHA-256 of the bearer token, hex
    bool deleted = false;
    std::optional<StoredRoster> roster;
    std::map<QString, QString> pushTokens; // device -> token
    std::set<QString> devices;             // every device that was let in
};

class GroupStore {
public:
    // Empty path: memory only.
    explicit GroupStore(QString filePath = {});

    // Reads the file when there is one; false with `error` set when it cannot be read or parsed.
    bool load(QString* error);
    // Writes the whole state (temporary file, then rename). Does nothing without a file.
    bool save(QString* error = nullptr) const;

    GroupState* find(const QString& group);
    const GroupState* find(const QString& group) const;
    GroupState& create(const QString& group);

    static QByteArray hashToken(const QByteArray& token);

private:
    QString m_path;
    std::map<QString, GroupState> m_groups;
};

} // namespace zuvo::relay
