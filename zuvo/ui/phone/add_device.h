#pragma once

// The phone's add-device page behind its QML: it asks for the camera when needed, scans, pairs
// through the controller, shows the outcome with the pairing sentence and offers the next step. A
// join link handed over by the platform is paired only after the user said yes to it.

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "zuvo/app/controller.h"
#include "zuvo/app/native.h"
#include "zuvo/ui/phone/scanner.h"

namespace zuvo {

// A question put to the user: title, body, the confirming and the cancelling label, and whether
// confirming destroys something.
struct Question {
    QString title;
    QString body;
    QString confirm;
    QString cancel = QStringLiteral("Cancel");
    bool destructive = false;
};

class AddDeviceModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zuvo::ZuvoController* controller READ controller WRITE setController NOTIFY changed)
    // The page, over which questions are asked and which leaves the page stack.
    Q_PROPERTY(QQuickItem* page READ page WRITE setPage NOTIFY changed)
    // A join link to pair with instead of scanning; empty without one.
    Q_PROPERTY(QString link READ link WRITE setLink NOTIFY changed)
    // "checking", "permission", "blocked", "scanning", "pairing" or "result".
    Q_PROPERTY(QString stage READ stageName NOTIFY changed)
    // The view of the stage: its key ("perm", "blocked", "scan", "pairing", "result"), empty while
    // checking.
    Q_PROPERTY(QString view READ view NOTIFY changed)
    Q_PROPERTY(QString hint READ hint NOTIFY changed)
    // The line under the camera: the hint, or the instruction.
    Q_PROPERTY(QString scanLine READ scanLine NOTIFY changed)
    Q_PROPERTY(bool resetting READ resetting NOTIFY changed)
    Q_PROPERTY(QObject* scanner READ scannerObject NOTIFY changed)
    Q_PROPERTY(bool cameraFailed READ cameraFailed NOTIFY changed)
    // The result: "success", "conflict", "again" (expired or cancelled) or "failed"; empty without one.
    Q_PROPERTY(QString resultKind READ resultKind NOTIFY changed)
    Q_PROPERTY(QString resultTitle READ resultTitle NOTIFY changed)
    Q_PROPERTY(QString resultBody READ resultBody NOTIFY changed)
    Q_PROPERTY(int fadeMs READ fadeMs CONSTANT)
public:
    enum class Stage { checking, permission, blocked, scanning, pairing, result };

    static const QString kScanInstruction;
    static const QString kForeignCode;
    static const QString kScanAgainHint;
    static const QString kCameraFailed;

    explicit AddDeviceModel(QObject* parent = nullptr);
    ~AddDeviceModel() override;

    ZuvoController* controller() const { return m_controller; }
    void setController(ZuvoController* controller);
    QQuickItem* page() const { return m_page; }
    void setPage(QQuickItem* page);
    QString link() const { return m_link; }
    void setLink(const QString& link);

    Stage stage() const { return m_stage; }
    QString stageName() const;
    QString view() const;
    QString hint() const { return m_hint; }
    QString scanLine() const;
    bool resetting() const { return m_resetting; }
    CodeScanner* scanner() const { return m_scanner.get(); }
    QObject* scannerObject() const { return m_scanner.get(); }
    bool cameraFailed() const { return m_scanner && m_scanner->couldNotStart(); }
    const std::optional<JoinResult>& result() const { return m_result; }
    QString resultKind() const;
    QString resultTitle() const;
    QString resultBody() const;
    int fadeMs() const;

    // What the page needs from around it; the defaults ask with the phone's confirmation dialog over
    // the page and pop the page from the phone's page stack. Tests replace them.
    std::function<QCoro::Task<bool>(Question)> ask;
    std::function<void()> leave;
    // The platform bridge; the process's one unless set.
    std::shared_ptr<ZuvoNative> native;

    // Starts the page once: with a link, the question whether to pair with it; without, the camera.
    Q_INVOKABLE void begin();
    Q_INVOKABLE void checkCamera();
    Q_INVOKABLE void askCamera();
    Q_INVOKABLE void openSettings();
    Q_INVOKABLE void resetAndRescan();
    Q_INVOKABLE void done();
    // "Close" and "Not now".
    Q_INVOKABLE void close();
    // The page is on top of the page stack again.
    Q_INVOKABLE void activated();

    // A capture of the scanner.
    void onDetect(const CodeScanner::Capture& capture);
    void pair(const QString& text);
    void startScanning();

Q_SIGNALS:
    void changed();

private:
    // The camera's permission, read (`askUser` false) or asked for, and the stage that follows.
    static QCoro::Task<void> cameraOf(QPointer<AddDeviceModel> self, bool askUser);
    static QCoro::Task<void> pairOf(QPointer<AddDeviceModel> self, QString text);
    static QCoro::Task<void> confirmLinkOf(QPointer<AddDeviceModel> self, QString link);
    static QCoro::Task<void> resetOf(QPointer<AddDeviceModel> self);
    static QCoro::Task<void> doneOf(QPointer<AddDeviceModel> self);
    QCoro::Task<bool> question(Question question);
    std::shared_ptr<ZuvoNative> bridge() const;
    void setStage(Stage stage);

    QPointer<ZuvoController> m_controller;
    QPointer<QQuickItem> m_page;
    QString m_link;
    bool m_begun = false;
    Stage m_stage = Stage::checking;
    std::unique_ptr<CodeScanner> m_scanner;
    std::optional<JoinResult> m_result;
    QString m_hint;
    bool m_resetting = false;
    bool m_leaving = false;
};

} // namespace zuvo
