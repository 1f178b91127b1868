#pragma once

// A list model for QML whose rows are maps, each with a unique "id". A new list is applied row by
// row: rows that went are removed, rows that came are inserted, rows that moved are moved and changed
// rows are updated in place, so the delegates of rows that stay live on (with their focus, a press
// held on one of their buttons, their animations) while the list changes around them.

#include <QAbstractListModel>
#include <QList>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace zuvo {

class RowsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the views")
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    // The roles, by name; "id" is always one.
    explicit RowsModel(QStringList roles, QObject* parent = nullptr);

    void setRows(const QList<QVariantMap>& rows);
    const QList<QVariantMap>& rows() const { return m_rows; }
    QStringList ids() const;
    int count() const { return int(m_rows.size()); }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();

private:
    QStringList m_roles;
    QList<QVariantMap> m_rows;
};

} // namespace zuvo
