#pragma once

// What the user can do with an entry of the received history on a phone or a TV, and how each
// action is carried out: which actions an item offers, the checks before each, and the outcomes the
// shell's host shows.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <qcoro/qcorotask.h>

#include "zuvo/app/controller.h"
#include "zuvo/app/history.h"
#include "zuvo/app/native.h"

namespace zuvo {

enum class ReceivedAction { open, openWith, share, sendTo, installAgain, deleteItem, removeFromList };

enum class ItemDeleteOutcome {
    deleted,
    // Already gone.
    missing,
    // The user turned down the system's request.
    denied,
    // Not deleted: the platform did not allow it, or the attempt failed.
    refused,
};

// The action's name as the shells' keys use it: "open", "openWith", ..., "delete", "removeFromList".
QString receivedActionName(ReceivedAction action);
// How a shell's menu shows an action: its label and icon.
struct ReceivedActionLook {
    QString label;
    QString icon;
};
ReceivedActionLook receivedActionLook(ReceivedAction action);

// The actions a shell's sheet or menu lists for one item: one row per action, keyed with the shell's
// prefix and the action's name, and the one chosen, which asks to close the list.
class ReceivedActionList : public QObject {
    Q_OBJECT
    // { key, name, label, icon, danger } per action, in order.
    Q_PROPERTY(QVariantList rows READ rows CONSTANT)
public:
    ReceivedActionList(ReceivedItem item, std::vector<ReceivedAction> actions, QString keyPrefix,
                       QObject* parent = nullptr);

    const ReceivedItem& item() const { return m_item; }
    QVariantList rows() const;
    std::optional<ReceivedAction> chosen() const { return m_chosen; }

    // The first choice counts.
    Q_INVOKABLE void choose(const QString& name);

Q_SIGNALS:
    void closeRequested();

private:
    ReceivedItem m_item;
    std::vector<ReceivedAction> m_actions;
    QString m_keyPrefix;
    std::optional<ReceivedAction> m_chosen;
};

// The actions an item offers on a shell of the given kind, in the order they are shown.
std::vector<ReceivedAction> receivedActionsFor(const ReceivedItem& item, DeviceKind kind);
// An application package file (never a folder).
bool isApkItem(const ReceivedItem& item);

// The types an item is shared or opened as.
struct OpenWithTypes {
    QStringList extra;
    QString primary;
    bool operator==(const OpenWithTypes&) const = default;
};
OpenWithTypes openWithTypes(const ReceivedItem& item);

// The file operations on received items.
class ReceivedFiles {
public:
    virtual ~ReceivedFiles() = default;
    virtual QCoro::Task<bool> exists(ReceivedItem item) = 0;
    // The files to send the item on with; none when there is nothing to send.
    virtual QCoro::Task<std::optional<std::vector<SourceFile>>> sources(ReceivedItem item) = 0;
    virtual QCoro::Task<bool> share(ReceivedItem item) = 0;
    virtual QCoro::Task<bool> openWith(ReceivedItem item) = 0;
    virtual QCoro::Task<ItemDeleteOutcome> deleteItem(ReceivedItem item) = 0;
    virtual QCoro::Task<InstallState> install(ReceivedItem item) = 0;
};

// The file operations through the native bridge.
class NativeReceivedFiles : public ReceivedFiles {
public:
    explicit NativeReceivedFiles(std::shared_ptr<ZuvoNative> native = ZuvoNative::instance())
        : m_native(std::move(native)) {}

    QCoro::Task<bool> exists(ReceivedItem item) override;
    QCoro::Task<std::optional<std::vector<SourceFile>>> sources(ReceivedItem item) override;
    QCoro::Task<bool> share(ReceivedItem item) override;
    QCoro::Task<bool> openWith(ReceivedItem item) override;
    QCoro::Task<ItemDeleteOutcome> deleteItem(ReceivedItem item) override;
    QCoro::Task<InstallState> install(ReceivedItem item) override;

private:
    std::shared_ptr<ZuvoNative> m_native;
};

// The shell's side of an action: notices, confirmations, the device picker and its own viewers.
class ReceivedMenuHost {
public:
    virtual ~ReceivedMenuHost() = default;
    // Opens the item in the shell (its own viewer, or the system); reports its own failures.
    virtual QCoro::Task<void> open(ReceivedItem item) = 0;
    virtual void notice(QString text, bool error = false) = 0;
    // Installs a package item again and tells the user what came of it.
    virtual QCoro::Task<void> installAgain(ReceivedItem item) = 0;
    // True deletes; false also when the screen is gone.
    virtual QCoro::Task<bool> confirmDelete(ReceivedItem item) = 0;
    // None when cancelled or when the screen is gone.
    virtual QCoro::Task<std::optional<DeviceEntry>> pickDevice(ReceivedItem item) = 0;
    // Whether to remove the item from the list; false when the screen is gone.
    virtual QCoro::Task<bool> offerRemove(QString body, QString title) = 0;
    // Right before a send starts.
    virtual void beforeSend() {}
};

// Carries out one action on one item.
class ReceivedActions {
public:
    static constexpr int kSendLimit = 500;

    explicit ReceivedActions(ZuvoController& controller,
                             std::shared_ptr<ReceivedFiles> files = std::make_shared<NativeReceivedFiles>())
        : m_controller(&controller), m_files(std::move(files)) {}

    // Fails only when the host's own operations fail.
    QCoro::Task<void> run(ReceivedAction action, ReceivedItem item, ReceivedMenuHost& host);

private:
    // True when the item is there, or when that cannot be told; otherwise offers its removal.
    QCoro::Task<bool> present(const ReceivedItem& item, ReceivedMenuHost& host);
    // When the item is there: `operation`, whose false or failure becomes the error notice `failure`.
    QCoro::Task<void> whenPresent(const ReceivedItem& item, ReceivedMenuHost& host,
                                  std::function<QCoro::Task<bool>()> operation, QString failure);
    QCoro::Task<void> offerRemoveMissing(const ReceivedItem& item, ReceivedMenuHost& host);
    QCoro::Task<void> sendTo(const ReceivedItem& item, ReceivedMenuHost& host);
    QCoro::Task<void> deleteItem(const ReceivedItem& item, ReceivedMenuHost& host);
    DeviceKind selfKind() const;

    QPointer<ZuvoController> m_controller;
    std::shared_ptr<ReceivedFiles> m_files;
};

} // namespace zuvo
