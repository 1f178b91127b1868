#pragma once

// Dialogs that C++ opens over a screen: the dialog is made as a type of its QML module with its view
// model as the property "model", shown over the window of the item that asks, and awaited until it
// has closed.

#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <QQuickItem>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "zuvo/ui/widgets/engine.h"
#include "zuvo_core/src/events.h"

namespace zuvo {

// Makes the dialog, an instance of `type`, with `model` as its "model", placed under `context` (so it
// finds the theme and scope above it) and opened; the dialog owns the model and `context` owns the
// dialog, so a dialog still open when its window goes is destroyed with it. Null, with the model
// deleted, when there is no engine or the type does not load.
QObject* openDialog(QQuickItem* context, const QmlType& type, QObject* model);
// Completes when the dialog has closed or is gone.
Completion<bool> dialogClosed(QObject* dialog);

// Gives the keyboard focus back, once a dialog has closed, to the item that held it when the dialog
// was about to show, so keys go where they went before (the toolkit hands the focus to the window's
// content item, where no key handler listens: Escape on the Mac window stopped going back). Each
// dialog holds one: `DialogFocusReturn { dialog: theDialog }`.
class DialogFocusReturn : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* dialog READ dialog WRITE setDialog NOTIFY dialogChanged)
public:
    explicit DialogFocusReturn(QObject* parent = nullptr) : QObject(parent) {}

    QObject* dialog() const { return m_dialog; }
    void setDialog(QObject* dialog);

Q_SIGNALS:
    void dialogChanged();

private Q_SLOTS:
    void opening();
    void closed();

private:
    QPointer<QObject> m_dialog;
    QPointer<QQuickItem> m_before;
};

// The answer of a dialog opened from C++: the dialog's QML sets it before it closes.
class DialogAnswer : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the dialog's opener")
    Q_PROPERTY(QString title MEMBER m_title CONSTANT)
    Q_PROPERTY(QString text MEMBER m_text CONSTANT)
    Q_PROPERTY(QString action MEMBER m_action CONSTANT)
public:
    DialogAnswer(QString title, QString text, QString action, QObject* parent = nullptr)
        : QObject(parent), m_title(std::move(title)), m_text(std::move(text)), m_action(std::move(action)) {}

    const std::optional<QVariant>& answer() const { return m_answer; }
    Q_INVOKABLE void setAnswer(const QVariant& answer) { m_answer = answer; }

private:
    QString m_title;
    QString m_text;
    QString m_action;
    std::optional<QVariant> m_answer;
};

// Opens a dialog with `answer` as its model and gives what it answered, or none when it closed
// without an answer or could not be shown.
QCoro::Task<std::optional<QVariant>> askInDialog(QQuickItem* context, QmlType type, DialogAnswer* answer);

} // namespace zuvo
