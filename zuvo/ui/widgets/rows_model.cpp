/*
 * Feeds QML views from a list of maps and works out the smallest row signals by comparing ids.
 * setRows() first drops the ids that are gone, then walks the new list, so the places before the
 * current one already match it. Role numbers are Qt::UserRole plus the position in m_roles, which
 * data() and roleNames() must both follow.
 */
#include "zuvo/ui/widgets/rows_model.h"

namespace zuvo {

RowsModel::RowsModel(QStringList roles, QObject* parent)
    : QAbstractListModel(parent), m_roles(std::move(roles)) {
    // Prepending shifts the other roles: with only "name" given, "id" gets Qt::UserRole and "name"
    // Qt::UserRole + 1.
    if (!m_roles.contains(QStringLiteral("id"))) m_roles.prepend(QStringLiteral("id"));
}

QStringList RowsModel::ids() const {
    QStringList ids;
    for (const auto& row : m_rows)
        ids << row.value(QStringLiteral("id")).toString();
    return ids;
}

void RowsModel::setRows(const QList<QVariantMap>& rows) {
    const int before = count();
    QStringList wanted;
    for (const auto& row : rows)
        wanted << row.value(QStringLiteral("id")).toString();

    // Rows that went, from the end so the positions still hold.
    for (int at = count() - 1; at >= 0; --at) {
        if (wanted.contains(m_rows[at].value(QStringLiteral("id")).toString())) continue;
        beginRemoveRows({}, at, at);
        m_rows.removeAt(at);
        endRemoveRows();
    }
    // Then, place by place: the row that belongs there is kept, moved up or inserted.
    for (int at = 0; at < rows.size(); ++at) {
        const QString& id = wanted[at];
        int found = -1;
        // Starts at the current place since earlier ones are settled. Going from A, B, C to C, A:
        // B is removed, C moves from 1 to 0, and A is then already at 1.
        for (int from = at; from < count(); ++from)
            if (m_rows[from].value(QStringLiteral("id")).toString() == id) {
                found = from;
                break;
            }
        if (found < 0) {
            beginInsertRows({}, at, at);
            m_rows.insert(at, rows[at]);
            endInsertRows();
            continue;
        }
        if (found != at) {
            // Moves only go up (found > at), so the destination Qt expects equals the final index.
            beginMoveRows({}, found, found, {}, at);
            m_rows.move(found, at);
            endMoveRows();
        }
        if (m_rows[at] != rows[at]) {
            m_rows[at] = rows[at];
            Q_EMIT dataChanged(index(at), index(at));
        }
    }
    if (count() != before) Q_EMIT countChanged();
}

int RowsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant RowsModel::data(const QModelIndex& index, int role) const {
    const int at = index.row();
    const int name = role - Qt::UserRole;
    if (!index.isValid() || at < 0 || at >= count() || name < 0 || name >= m_roles.size()) return {};
    return m_rows[at].value(m_roles[name]);
}

QHash<int, QByteArray> RowsModel::roleNames() const {
    QHash<int, QByteArray> names;
    for (int i = 0; i < m_roles.size(); ++i)
        names.insert(Qt::UserRole + i, m_roles[i].toUtf8());
    return names;
}

} // namespace zuvo
