#pragma once

// The TV's settings behind their QML: the settings page (name, version, release updates, reset and
// deleting the group), the release caption and button, the rename page and the TV's confirmation
// dialog, which the received menu uses too.

#include <optional>

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "zuvo/app/controller.h"
#include "zuvo/app/update.h"

namespace zuvo {

// The longest name the TV's name field takes.
inline constexpr int kTvNameLength = 40;

// Asks with the TV's confirmation dialog over `context`'s page: true only from the confirming button;
// "Cancel", back, or the page going away give false.
QCoro::Task<bool> confirmTv(QPointer<QQuickItem> context, QString body, QString confirmLabel, QString title);

// The confirmation dialog's texts and its answer.
class TvConfirmModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the confirmation")
    Q_PROPERTY(QString title MEMBER m_title CONSTANT)
    Q_PROPERTY(QString body MEMBER m_body CONSTANT)
    Q_PROPERTY(QString confirmLabel MEMBER m_confirm CONSTANT)
public:
    TvConfirmModel(QString title, QString body, QString confirmLabel, QObject* parent = nullptr)
        : QObject(parent), m_title(std::move(title)), m_body(std::move(body)),
          m_confirm(std::move(confirmLabel)) {}

    bool answer() const { return m_answer; }
    // The dialog's buttons: the confirming one answers true, "Cancel" false; either closes it.
    Q_INVOKABLE void answer(bool yes);

Q_SIGNALS:
    void closeRequested();

private:
    QString m_title;
    QString m_body;
    QString m_confirm;
    bool m_answer = false;
};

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

// The settings page: what it shows of the controller, and the reset and the group's deletion with
// their confirmations. While either runs the page is busy and both buttons do nothing.
class TvSettingsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::ZuvoController* controller READ controller WRITE setController NOTIFY changed)
    Q_PROPERTY(QString name READ name NOTIFY changed)
    // "zuvo <version> (<build>)".
    Q_PROPERTY(QString versionText READ versionText NOTIFY changed)
    // The environment's release checker; null for a build without one.
    Q_PROPERTY(zuvo::UpdateChecker* checker READ checker NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
public:
    explicit TvSettingsModel(QObject* parent = nullptr);

    ZuvoController* controller() const { return m_controller; }
    void setController(ZuvoController* controller);
    QString name() const;
    QString versionText() const;
    UpdateChecker* checker() const;
    bool busy() const { return m_busy; }

    // Each asks over `context` (the page) and runs when confirmed and the page is still there.
    Q_INVOKABLE void reset(QQuickItem* context);
    Q_INVOKABLE void deleteGroup(QQuickItem* context);

Q_SIGNALS:
    void changed();
    void busyChanged();

private:
    void setBusy(bool busy);
    // Asks, then runs `operation` while busy; the model and the page may go while it waits.
    static QCoro::Task<void> runConfirmed(QPointer<TvSettingsModel> self, QPointer<QQuickItem> context,
                                          QString title, QString body, QString confirmLabel, bool reset);

    QPointer<ZuvoController> m_controller;
    bool m_busy = false;
};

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
