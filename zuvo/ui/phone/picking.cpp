/*
 * Takes the user from a device's sheet to a started send. `showDeviceSheet` waits for the dialog
 * to close, reads the choice from its model and goes on to the file or the folder picker. Both
 * ways meet in `pickSourceFiles`, which turns the answer into source files or ends with none, and
 * then in `sendSources`, which hands them to the controller. The page and the controller can go
 * away during a wait, so they are held through `QPointer` and tested again afterwards. The file
 * picker itself sits in one process-wide slot, filled through `setInstance`.
 */
#include "zuvo/ui/phone/picking.h"

#include <QFileInfo>
#include <QQuickItem>
#include <QTimer>
#include <QUrl>

#include "zuvo/app/delivery.h"
#include "zuvo/app/log.h"
#include "zuvo/ui/phone/messenger.h"
#include "zuvo/ui/phone/navigator.h"
#include "zuvo/ui/widgets/cards.h"
#include "zuvo/ui/widgets/dialogs.h"
#include "zuvo_core/src/control.h"

namespace zuvo {

namespace {

const char* const kPickerFailed = "Could not open the file picker.";
const char* const kUnreadable = "Those files could not be read.";
const char* const kFolderFailed = "Could not open that folder.";
const char* const kFolderTooLarge = "That folder has more than 500 files. zuvo sends up to 500 at a time.";
const char* const kFolderEmpty = "That folder has no files zuvo can send.";
const char* const kTooManyPicked = "zuvo sends up to 500 files at a time. Pick fewer files.";
const char* const kSendFailed = "Could not send those files.";

// The picker of a desktop without one.
class NoFilePicker : public FilePicker {
public:
    QCoro::Task<std::vector<FilePick>> pickFiles(PickerType) override {
        throw StateError("no file picker");
        // Never reached, but it makes the function a coroutine, so the error travels in the task
        // and surfaces where the caller awaits it.
        co_return {};
    }
};

// Returns a reference to one static pointer, so `instance` and `setInstance` work on the same
// slot; it is null until either fills it.
std::shared_ptr<FilePicker>& pickerSlot() {
    static std::shared_ptr<FilePicker> picker;
    return picker;
}

// A file on this device as a source: its length and the type of the pick's name.
std::optional<SourceFile> fileSource(const QString& path, const QString& name) {
    const QFileInfo info(path);
    // A folder, a missing path or a file without read permission yields no source, and the caller
    // leaves that pick out.
    if (!info.isFile() || !info.isReadable()) return std::nullopt;
    SourceFile file;
    file.path = info.absoluteFilePath();
    file.name = name.isEmpty() ? info.fileName() : name;
    file.size = info.size();
    // The type follows the name chosen above, not the path: a pick named "a.png" stored at
    // "/tmp/17" is typed by "a.png".
    file.mime = mimeForName(file.name);
    return file;
}

// Starts the send the picks became; its progress and end reach the user through the controller.
void sendSources(const QPointer<ZuvoController>& controller, const DeviceEntry& entry,
                 const std::vector<SourceFile>& sources) {
    if (!controller) return;
    // The limit itself is allowed; one file more refuses the whole selection instead of sending a
    // part of it.
    if (sources.size() > std::size_t(kMaxTransferFiles)) {
        showNotice(QString::fromUtf8(kTooManyPicked), true);
        return;
    }
    try {
        controller->sendFiles(entry.device.id, outgoingFilesOf(sources));
    } catch (const std::exception& e) {
        qCWarning(lcApp) << "send not started:" << e.what();
        showNotice(QString::fromUtf8(kSendFailed), true);
    }
}

} // namespace

std::shared_ptr<FilePicker> FilePicker::instance() {
    auto& picker = pickerSlot();
    if (!picker) picker = std::make_shared<NoFilePicker>();
    return picker;
}

void FilePicker::setInstance(std::shared_ptr<FilePicker> picker) {
    pickerSlot() = std::move(picker);
}

QCoro::Task<std::vector<SourceFile>> sourceFilesOfPicks(std::vector<FilePick> picks,
                                                        std::shared_ptr<ZuvoNative> native) {
    // One slot per pick keeps the order although content items are answered later. With a file, a
    // content item and another file, `contentAt` is {1}, so `described[0]` lands in `slots[1]`
    // between the two files.
    std::vector<std::optional<SourceFile>> slots(picks.size());
    std::vector<std::size_t> contentAt;
    QStringList contentUris;
    for (std::size_t i = 0; i < picks.size(); ++i) {
        const QUrl uri(picks[i].uri);
        if (uri.scheme() == QLatin1String("file")) {
            slots[i] = fileSource(uri.toLocalFile(), picks[i].name);
        } else if (uri.scheme() == QLatin1String("content")) {
            contentAt.push_back(i);
            contentUris << picks[i].uri;
        }
    }
    if (!contentAt.empty()) {
        // The bridge is looked up only when there is a content item, so picks made of plain files
        // never need it.
        if (!native) native = ZuvoNative::instance();
        auto describing = native->describe(contentUris);
        const auto described = co_await std::move(describing);
        // Bounded by both lists: if the bridge answers with fewer entries than were asked for, the
        // remaining slots stay empty and are dropped below.
        for (std::size_t j = 0; j < contentAt.size() && j < described.size(); ++j) {
            if (!described[j]) continue;
            SourceFile file = *described[j];
            const QString& name = picks[contentAt[j]].name;
            // The picker's name wins over the described one; an empty name leaves the
            // description's in place.
            if (!name.isEmpty()) file.name = name;
            if (!file.native) file.native = native;
            slots[contentAt[j]] = std::move(file);
        }
    }
    std::vector<SourceFile> files;
    for (auto& slot : slots)
        if (slot) files.push_back(std::move(*slot));
    co_return files;
}

std::optional<Pick> pickNamed(const QString& name) {
    if (name == QLatin1String("media")) return Pick::media;
    if (name == QLatin1String("files")) return Pick::files;
    if (name == QLatin1String("folder")) return Pick::folder;
    return std::nullopt;
}

QCoro::Task<std::optional<std::vector<SourceFile>>> pickSourceFiles(Pick pick, PickSentences sentences) {
    if (pick == Pick::folder) {
        std::optional<PickedFolder> folder;
        try {
            auto picking = ZuvoNative::instance()->pickFolder();
            folder = co_await std::move(picking);
        } catch (const TooManyFilesError&) {
            showNotice(sentences.folderTooLarge, true);
            co_return std::nullopt;
        } catch (const std::exception& e) {
            qCWarning(lcApp) << "folder picker:" << e.what();
            showNotice(QString::fromUtf8(kFolderFailed), true);
            co_return std::nullopt;
        }
        // No folder at all ends without a notice, unlike a chosen folder that turns out to be
        // empty.
        if (!folder) co_return std::nullopt;
        if (folder->files.empty()) {
            showNotice(QString::fromUtf8(kFolderEmpty), true);
            co_return std::nullopt;
        }
        co_return std::move(folder->files);
    }

    std::vector<FilePick> picks;
    try {
        auto picking =
            FilePicker::instance()->pickFiles(pick == Pick::media ? PickerType::media : PickerType::anyFile);
        picks = co_await std::move(picking);
    } catch (const std::exception& e) {
        qCWarning(lcApp) << "file picker:" << e.what();
        showNotice(QString::fromUtf8(kPickerFailed), true);
        co_return std::nullopt;
    }
    // An empty pick means the user cancelled, so it stays silent. It has to be told apart here,
    // because an empty list after reading counts as an error.
    if (picks.empty()) co_return std::nullopt;

    std::vector<SourceFile> sources;
    try {
        auto reading = sourceFilesOfPicks(std::move(picks));
        sources = co_await std::move(reading);
    } catch (const std::exception& e) {
        qCWarning(lcApp) << "picked files:" << e.what();
        if (sentences.readFailureIsPickerFailure) {
            showNotice(QString::fromUtf8(kPickerFailed), true);
            co_return std::nullopt;
        }
        // Falls through to the check below, so a failed read and a read that found nothing usable
        // share one notice.
        sources.clear();
    }
    if (sources.empty()) {
        showNotice(QString::fromUtf8(kUnreadable), true);
        co_return std::nullopt;
    }
    co_return sources;
}

QCoro::Task<void> pickAndSend(ZuvoController& controller, DeviceEntry entry, PickerType type) {
    // Taken before the first wait, since the reference may no longer be valid once the picker
    // returns.
    QPointer<ZuvoController> guard(&controller);
    auto picking = pickSourceFiles(type == PickerType::media ? Pick::media : Pick::files,
                                   PickSentences{QString::fromUtf8(kFolderTooLarge)});
    const auto sources = co_await std::move(picking);
    if (sources) sendSources(guard, entry, *sources);
}

QCoro::Task<void> pickFolderAndSend(ZuvoController& controller, DeviceEntry entry) {
    QPointer<ZuvoController> guard(&controller);
    auto picking = pickSourceFiles(Pick::folder, PickSentences{QString::fromUtf8(kFolderTooLarge)});
    const auto sources = co_await std::move(picking);
    if (sources) sendSources(guard, entry, *sources);
}

QString deviceStateSentence(DeviceState state) {
    switch (state) {
    case DeviceState::ready:
        return QStringLiteral("Ready to receive.");
    case DeviceState::asleep:
        return QStringLiteral("Asleep. zuvo will wake it when you send.");
    case DeviceState::offline:
        // Leaves the switch for the sentence after it, which also answers for a value outside the
        // three named ones.
        break;
    }
    return QStringLiteral("Offline. Open zuvo on it, then send.");
}

// ---- Device sheet ----

DeviceSheetModel::DeviceSheetModel(ZuvoController& controller, DeviceEntry entry, QObject* parent)
    : QObject(parent), m_controller(&controller), m_entry(std::move(entry)) {
    // Every change of the controller is passed on, so QML reads the switch again even when
    // something else changed.
    connect(&controller, &ZuvoController::changed, this, &DeviceSheetModel::changed);
}

QString DeviceSheetModel::state() const {
    return deviceStateWord(m_entry.state);
}

bool DeviceSheetModel::acceptsAutomatically() const {
    // The node is asked for first; without a controller or a node the switch reads as off.
    return m_controller && m_controller->hasNode() && m_controller->acceptsAutomatically(m_entry.device.id);
}

void DeviceSheetModel::choose(const QString& pick) {
    // The first valid choice stands: a second tap while the sheet is closing is ignored. An
    // unknown name leaves `m_pick` empty and the sheet open, so another choice can follow.
    if (!optionsEnabled() || m_pick) return;
    m_pick = pickNamed(pick);
    // Emitted after `m_pick` is stored, because `showDeviceSheet` reads the choice as soon as the
    // sheet has closed.
    if (m_pick) Q_EMIT closeRequested();
}

void DeviceSheetModel::setAcceptsAutomatically(bool accept) {
    if (!m_controller) return;
    // Nothing is stored in the model; the property keeps showing the controller's value until the
    // controller signals a change.
    spawn(m_controller->setAcceptAutomatically(m_entry.device.id, accept), "accept automatically");
}

QCoro::Task<bool> showModal(QQuickItem* context, const char* type, QObject* model) {
    QPointer<QObject> dialog =
        openDialog(context, {QStringLiteral("Zuvo.Phone"), QString::fromLatin1(type)}, model);
    // False tells the caller that no dialog appeared; a dialog that was dismissed still gives
    // true.
    if (!dialog) co_return false;
    auto closed = dialogClosed(dialog);
    co_await closed;
    // Gone at the next turn of the loop (the closing signal is still being delivered now).
    if (dialog) QTimer::singleShot(0, dialog, [sheet = dialog.data()] { delete sheet; });
    co_return true;
}

QCoro::Task<void> showDeviceSheet(QQuickItem* context, DeviceEntry entry) {
    QPointer<QQuickItem> guard(context);
    auto* controller = context ? phoneController(context) : nullptr;
    if (!controller) co_return;
    QPointer<ZuvoController> controllerGuard(controller);
    QPointer<DeviceSheetModel> model = new DeviceSheetModel(*controller, entry);
    auto showing = showModal(sheetParent(context), "DeviceSheet", model);
    co_await std::move(showing);
    // A model destroyed in the meantime counts as no choice, the same as a dismissed sheet.
    const std::optional<Pick> pick = model ? model->pick() : std::nullopt;
    // If the page that asked has gone, no picker opens, even when the controller is still there.
    if (!pick || !guard || !controllerGuard) co_return;
    switch (*pick) {
    case Pick::media: {
        auto sending = pickAndSend(*controllerGuard, entry, PickerType::media);
        co_await std::move(sending);
        break;
    }
    case Pick::files: {
        auto sending = pickAndSend(*controllerGuard, entry, PickerType::anyFile);
        co_await std::move(sending);
        break;
    }
    case Pick::folder: {
        auto sending = pickFolderAndSend(*controllerGuard, entry);
        co_await std::move(sending);
        break;
    }
    }
}

} // namespace zuvo
