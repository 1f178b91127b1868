#pragma once

// The pairing QR card's parts: the QR image of a join link, and the countdown model with its
// one-second tick.

#include <chrono>
#include <functional>

#include <QImage>
#include <QQuickPaintedItem>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include "zuvo_core/src/events.h"

namespace zuvo {

// Durations and time of the screens, one struct for the process; tests shorten and replace them.
struct UiTiming {
    std::chrono::milliseconds qrTick{1000};
    // The phone and TV shells.
    // A TV select key held this long counts as a hold.
    std::chrono::milliseconds selectHold{500};
    // How long the phone's notices stay: plain and error.
    std::chrono::milliseconds phoneNotice{3000};
    std::chrono::milliseconds phoneErrorNotice{5000};
    // How long a TV toast stays.
    std::chrono::milliseconds tvNotice{5000};
    // After the last key, the TV photo viewer's and video screen's overlays hide.
    std::chrono::milliseconds photoOverlayHide{4000};
    std::chrono::milliseconds videoOverlayHide{3000};
    // How long a finished TV tracker lingers: a send, and a receive waiting for its first item.
    std::chrono::milliseconds sentLinger{3000};
    std::chrono::milliseconds receivedLinger{30000};
    // How long a pairing success is confirmed before the screen hands over.
    std::chrono::milliseconds pairingConfirmation{2500};
    // How long a shown pairing code lives.
    std::chrono::milliseconds codeLife{600000};
    // Cross-fades: the phone root's content, a pairing stage, a TV card slot, a TV toast.
    std::chrono::milliseconds rootFade{250};
    std::chrono::milliseconds stageFade{200};
    std::chrono::milliseconds cardFade{220};
    std::chrono::milliseconds toastFade{200};
    // A TV page fades in when pushed and out when it leaves.
    std::chrono::milliseconds tvPageIn{220};
    std::chrono::milliseconds tvPageOut{180};
    Clock clock = systemClock();
};
UiTiming& uiTiming();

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
