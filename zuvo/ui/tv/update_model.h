#pragma once

// The release caption and button of the TV's settings page behind their QML (UpdateLine.qml,
// UpdateButton.qml).

#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>

#include <QtQml/qqmlregistration.h>

#include "zuvo/app/update.h"

namespace zuvo {

// What the release caption shows for a checker's state: nothing, a muted line or an amber one.
struct UpdateLineFace {
    QString text;
    bool warning = false;
    bool operator==(const UpdateLineFace&) const = default;
};
UpdateLineFace updateLineFace(UpdatePhase phase, const QString& version, const std::optional<QString>& err);

// What the release button shows and does for a checker's state.
struct UpdateButtonFace {
    enum class Press { none, install, check };
    QString key;
    QString label;
    QString icon;
    bool primary = false;
    bool busy = false;
    Press press = Press::none;
    bool operator==(const UpdateButtonFace&) const = default;
};
UpdateButtonFace updateButtonFace(UpdatePhase phase, double progress);

// The release caption and button over one checker, redrawn on each of its changes.
class TvUpdateModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::UpdateChecker* checker READ checker WRITE setChecker NOTIFY changed)
    Q_PROPERTY(QString lineText READ lineText NOTIFY changed)
    Q_PROPERTY(bool lineWarning READ lineWarning NOTIFY changed)
    Q_PROPERTY(QString buttonKey READ buttonKey NOTIFY changed)
    Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY changed)
    Q_PROPERTY(QString buttonIcon READ buttonIcon NOTIFY changed)
    Q_PROPERTY(bool buttonPrimary READ buttonPrimary NOTIFY changed)
    Q_PROPERTY(bool buttonBusy READ buttonBusy NOTIFY changed)
public:
    explicit TvUpdateModel(QObject* parent = nullptr);

    UpdateChecker* checker() const { return m_checker; }
    void setChecker(UpdateChecker* checker);

    UpdateLineFace line() const;
    UpdateButtonFace button() const;
    QString lineText() const { return line().text; }
    bool lineWarning() const { return line().warning; }
    QString buttonKey() const { return button().key; }
    QString buttonLabel() const { return button().label; }
    QString buttonIcon() const { return button().icon; }
    bool buttonPrimary() const { return button().primary; }
    bool buttonBusy() const { return button().busy; }

    // What the button does in the checker's present state: install, check, or nothing while busy.
    Q_INVOKABLE void press();

Q_SIGNALS:
    void changed();

private:
    QPointer<UpdateChecker> m_checker;
};

} // namespace zuvo
