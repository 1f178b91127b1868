#pragma once

// The pairing QR card's parts: the QR image of a join link, and the countdown model with its
// one-second tick.

#include <cstdint>

#include <QImage>
#include <QQuickPaintedItem>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

namespace zuvo {

// The QR symbol of a text at error-correction level M in the smallest version that holds it: one
// pixel per module, dark modules #0B1230 on white, no quiet zone. Null for a text too long for any
// version.
QImage qrImage(const QString& text);

// Draws `qrImage(text)` scaled to the item without smoothing, so modules stay square and sharp.
class QrImage : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
public:
    explicit QrImage(QQuickItem* parent = nullptr);
    QString text() const { return m_text; }
    void setText(const QString& text);
    void paint(QPainter* painter) override;

Q_SIGNALS:
    void textChanged();

private:
    QString m_text;
    QImage m_image;
};

// The countdown of a shown join code. The tick starts when the model is made and stops at the first
// tick after the expiry, just before `expiredReached` is emitted, so that is emitted at most once.
// Destroying the model (the card going away) stops it too.
class PairingCountdown : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Milliseconds since the epoch.
    Q_PROPERTY(double expiresAt READ expiresAt WRITE setExpiresAt NOTIFY changed)
    // Ticks do nothing while the card is not shown.
    Q_PROPERTY(bool shown MEMBER m_shown NOTIFY changed)
    Q_PROPERTY(bool expired READ expired NOTIFY changed)
    Q_PROPERTY(QString line READ line NOTIFY changed)
    Q_PROPERTY(bool ticking READ ticking NOTIFY changed)
public:
    explicit PairingCountdown(QObject* parent = nullptr);

    double expiresAt() const { return double(m_expiresAt); }
    void setExpiresAt(double ms);
    bool expired() const;
    // "Code expires in m:ss", or "This code expired".
    QString line() const;
    bool ticking() const { return m_timer.isActive(); }

Q_SIGNALS:
    void changed();
    void expiredReached();

private:
    void tick();

    std::int64_t m_expiresAt = 0;
    bool m_shown = true;
    QTimer m_timer;
};

} // namespace zuvo
