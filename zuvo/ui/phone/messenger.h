#pragma once

// The phone's snack bar, which every phone screen reaches through `showNotice`.

#include <chrono>

#include <QObject>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

namespace zuvo {

// The phone's snack bar: one notice at a time; a new one replaces the one on screen at once and
// each stays its own time (3 s, or 5 s for an error). The newest messenger made is the one
// `PhoneApp.messengerKey` finds.
class PhoneMessenger : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool error READ error NOTIFY changed)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    // Counts the notices shown, so a view can tell a new notice of the same text.
    Q_PROPERTY(int serial READ serial NOTIFY changed)
public:
    explicit PhoneMessenger(QObject* parent = nullptr);
    ~PhoneMessenger() override;

    // The messenger of `PhoneApp.messengerKey`, or null.
    static PhoneMessenger* current();

    QString text() const { return m_text; }
    bool error() const { return m_error; }
    bool shown() const { return m_shown; }
    int serial() const { return m_serial; }
    // How long the notice on screen stays.
    std::chrono::milliseconds lasts() const { return m_timer.intervalAsDuration(); }

    Q_INVOKABLE void show(const QString& text, bool error);
    Q_INVOKABLE void hide();

Q_SIGNALS:
    void changed();

private:
    QString m_text;
    bool m_error = false;
    bool m_shown = false;
    int m_serial = 0;
    QTimer m_timer;
};

// Shows one notice through the phone's messenger; nothing when there is none.
void showNotice(const QString& text, bool error = false);

} // namespace zuvo
