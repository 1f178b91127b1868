#pragma once

// The phone's device sheet and what follows a choice in it: the platform's file picker, the picked
// items as source files, and sending picked files or a picked folder to the device.

#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include "zuvo/app/controller.h"
#include "zuvo/app/native.h"
#include "zuvo/ui/widgets/theme.h"

class QQuickItem;

namespace zuvo {

// What the user chose in the device sheet.
enum class Pick { media, files, folder };

// What the file picker offers.
enum class PickerType {
    // Photos and videos.
    media,
    anyFile,
};

// One item the file picker gave: its display name (may be empty) and where it is, as a URI ("file:"
// for a file on the device, "content:" for an item only the platform can read).
struct FilePick {
    QString name;
    QString uri;
    bool operator==(const FilePick&) const = default;
};

// The platform's file picker: several items at once.
class FilePicker {
public:
    virtual ~FilePicker() = default;
    // The picked items, empty when the user cancelled; throws when the picker cannot open.
    virtual QCoro::Task<std::vector<FilePick>> pickFiles(PickerType type) = 0;

    // The picker of the process: the one set by `setInstance`, else one that cannot open.
    static std::shared_ptr<FilePicker> instance();
    static void setInstance(std::shared_ptr<FilePicker> picker);
};

// The picks as source files, in pick order: a file URI is read from its path, content URIs are
// described by the bridge in one call; unreadable picks and other schemes are left out.
QCoro::Task<std::vector<SourceFile>> sourceFilesOfPicks(std::vector<FilePick> picks,
                                                        std::shared_ptr<ZuvoNative> native = {});

// The choice named "media", "files" or "folder"; none for another name.
std::optional<Pick> pickNamed(const QString& name);

// What the user is told when choosing files goes wrong.
struct PickSentences {
    // A folder of more files than may be sent.
    QString folderTooLarge;
    // Whether a failure while reading the picked items counts as the picker failing (else it counts
    // as nothing readable having been picked).
    bool readFailureIsPickerFailure = false;
};
// Lets the user choose files (the file picker for photos and videos or any files, the platform's
// folder picker for a folder) and gives them as source files. None when nothing was chosen, or after
// one error notice when the choice failed or held nothing that can be read.
QCoro::Task<std::optional<std::vector<SourceFile>>> pickSourceFiles(Pick pick, PickSentences sentences);

// Opens the file picker and sends what was picked to the device; failures end in one error notice.
QCoro::Task<void> pickAndSend(ZuvoController& controller, DeviceEntry entry, PickerType type);
// Asks the platform for a folder and sends its files to the device.
QCoro::Task<void> pickFolderAndSend(ZuvoController& controller, DeviceEntry entry);
// Shows the device's sheet over `context` and carries out the choice made in it.
QCoro::Task<void> showDeviceSheet(QQuickItem* context, DeviceEntry entry);

// "Ready to receive." and the like.
QString deviceStateSentence(DeviceState state);

// The device sheet: the device's name, kind and state, the three choices (none for an offline
// device) and the accept-automatically switch, which follows the controller.
class DeviceSheetModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the device sheet's opener")
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(QString kindIcon READ kindIcon CONSTANT)
    Q_PROPERTY(QString state READ state CONSTANT)
    Q_PROPERTY(QString stateSentence READ stateSentence CONSTANT)
    Q_PROPERTY(bool optionsEnabled READ optionsEnabled CONSTANT)
    Q_PROPERTY(bool acceptsAutomatically READ acceptsAutomatically NOTIFY changed)
public:
    DeviceSheetModel(ZuvoController& controller, DeviceEntry entry, QObject* parent = nullptr);

    QString name() const { return m_entry.device.name; }
    QString kindIcon() const { return deviceKindIcon(m_entry.device.kind); }
    QString state() const;
    QString stateSentence() const { return deviceStateSentence(m_entry.state); }
    bool optionsEnabled() const { return m_entry.state != DeviceState::offline; }
    bool acceptsAutomatically() const;
    // The choice the sheet closed with; none when dismissed.
    std::optional<Pick> pick() const { return m_pick; }

    // "media", "files" or "folder"; ignored while the options are off.
    Q_INVOKABLE void choose(const QString& pick);
    Q_INVOKABLE void setAcceptsAutomatically(bool accept);

Q_SIGNALS:
    void changed();
    void closeRequested();

private:
    QPointer<ZuvoController> m_controller;
    DeviceEntry m_entry;
    std::optional<Pick> m_pick;
};

// Shows a sheet or dialog of the phone's module, by its type name, with `model` over `context`'s
// window and completes when it has closed; the model lives until then. False, without showing
// anything, when it cannot be made.
QCoro::Task<bool> showModal(QQuickItem* context, const char* type, QObject* model);

} // namespace zuvo
