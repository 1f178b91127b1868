#pragma once

// The camera scanner the add-device page reads join codes with. A scanner looks for QR codes only;
// once started it reports each capture (the codes it sees at one moment) and the picture it sees,
// until it is stopped; it can be started again. A code is not reported again until a different one
// has been seen, so a code held in front of the camera is reported once.
//
// Which scanner the page gets is the platform's business (`setFactory`); without one, a scanner that
// cannot start.

#include <functional>
#include <memory>
#include <vector>

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QSet>
#include <QtQml/qqmlregistration.h>

#include "zuvo/ui/phone/qr_reader.h"

namespace zuvo {

class CodeScanner : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool couldNotStart READ couldNotStart NOTIFY couldNotStartChanged)
public:
    using Capture = std::vector<ScannedCode>;
    using Factory = std::function<std::unique_ptr<CodeScanner>()>;

    explicit CodeScanner(QObject* parent = nullptr);
    ~CodeScanner() override;

    // The platform's scanner, from the factory set last.
    static std::unique_ptr<CodeScanner> create();
    static void setFactory(Factory factory);

    // Starts looking (again); a scanner that cannot start says so through `couldNotStart`.
    void start();
    void stop();
    // Stops for good; starting afterwards does nothing.
    void dispose();

    bool running() const { return m_running; }
    bool couldNotStart() const { return m_couldNotStart; }
    // What the scanner saw last: the camera's picture.
    QImage picture() const { return m_picture; }

    // Receives every capture that passed the duplicate filter.
    std::function<void(const Capture&)> onCapture;

Q_SIGNALS:
    void couldNotStartChanged();
    void pictureChanged();

protected:
    // Begins the platform's work; false when it cannot.
    virtual bool begin() = 0;
    virtual void end() = 0;

    // A capture as the platform saw it: reported without the codes of the capture before, unless a
    // different code was seen in between.
    void deliver(const Capture& capture);
    void showPicture(QImage picture);
    // Takes a picture with `take` and reads its codes on the thread pool, away from the event loop;
    // the picture and its capture come back on the loop. One at a time: while one is on its way,
    // further ones are dropped (false).
    bool readOffLoop(std::function<QImage()> take);
    bool reading() const { return m_reading; }

private:
    void read(const Capture& capture, QImage picture);

    bool m_running = false;
    bool m_disposed = false;
    bool m_couldNotStart = false;
    bool m_reading = false;
    QImage m_picture;
    // The texts of the last capture that held any.
    QSet<QString> m_lastTexts;
};

// A scanner that never starts: there is no camera.
class NoCameraScanner : public CodeScanner {
protected:
    bool begin() override { return false; }
    void end() override {}
};

// The scanner's picture, scaled to cover the item and centred (the parts outside are cut off), inside
// corners of `radius`.
class ScanPicture : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* scanner READ scanner WRITE setScanner NOTIFY scannerChanged)
    Q_PROPERTY(double radius MEMBER m_radius NOTIFY scannerChanged)
public:
    explicit ScanPicture(QQuickItem* parent = nullptr);
    QObject* scanner() const { return m_scanner; }
    void setScanner(QObject* scanner);
    void paint(QPainter* painter) override;

Q_SIGNALS:
    void scannerChanged();

private:
    QPointer<CodeScanner> m_scanner;
    QMetaObject::Connection m_changes;
    double m_radius = 0;
};

} // namespace zuvo
