#pragma once

// The TV's confirmation dialog behind its QML (TvConfirm.qml): the settings page and the received
// menu ask with it.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

namespace zuvo {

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

} // namespace zuvo
