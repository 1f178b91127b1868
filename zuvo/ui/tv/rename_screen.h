#pragma once

// The TV's rename page behind its QML (TvRenameScreen.qml).

#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "zuvo/app/controller.h"

namespace zuvo {

// The longest name the TV's name field takes.
inline constexpr int kTvNameLength = 40;

// The name a rename to `text` gives: none for an empty text (once trimmed) or the current name.
std::optional<QString> tvNameChange(const QString& text, const QString& current);

// The rename page: submitting renames when the trimmed text is a new name, then asks to close the
// page, whatever was typed.
class TvRenameModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::ZuvoController* controller READ controller WRITE setController NOTIFY changed)
    Q_PROPERTY(QString currentName READ currentName NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY savingChanged)
    Q_PROPERTY(int maxLength READ maxLength CONSTANT)
public:
    explicit TvRenameModel(QObject* parent = nullptr);

    ZuvoController* controller() const { return m_controller; }
    void setController(ZuvoController* controller);
    QString currentName() const;
    bool saving() const { return m_saving; }
    int maxLength() const { return kTvNameLength; }

    // Nothing while a rename runs.
    Q_INVOKABLE void submit(const QString& text);

Q_SIGNALS:
    void changed();
    void savingChanged();
    void closeRequested();

private:
    static QCoro::Task<void> save(QPointer<TvRenameModel> self, QString name);

    QPointer<ZuvoController> m_controller;
    bool m_saving = false;
};

} // namespace zuvo
