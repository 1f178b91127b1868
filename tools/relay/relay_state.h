#pragma once

// The relay's lasting knowledge of groups: token hashes, tombstones, rosters, push tokens and the
// devices each group has seen. Kept in memory, and with a data folder in two files: groups.json, the
// whole state as of its last rewrite (replaced atomically), and groups.journal beside it, one line
// per change since then with the changed group's whole state. A change costs one line, however many
// groups there are; the journal is folded into groups.json once it is as large (and at least 1 MiB).
// A line is written before the change is answered, so a kill loses nothing answered; a line cut
// short by a kill is the change that was never answered, and is dropped on reading.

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
    ~GroupStore();
    GroupStore(const GroupStore&) = delete;
    GroupStore& operator=(const GroupStore&) = delete;

    // Reads the files when there are any; false with `error` set when they cannot be read or parsed.
    bool load(QString* error);
    // Writes the whole state (temporary file, then rename) and empties the journal. Does nothing
    // without a file.
    bool save(QString* error = nullptr);
    // Records the state of one group (a journal line). Does nothing without a file.
    bool saveGroup(const QString& group, QString* error = nullptr);

    GroupState* find(const QString& group);
    const GroupState* find(const QString& group) const;
    GroupState& create(const QString& group);

    static QByteArray hashToken(const QByteArray& token);

private:
    bool openJournal(QString* error);

    QString m_path;
    QString m_journalPath;
    int m_journal = -1;
    qint64 m_journalBytes = 0;
    qint64 m_snapshotBytes = 0;
    std::map<QString, GroupState> m_groups;
};

} // namespace zuvo::relay
