#pragma once

// Renaming this device through the rename dialog (RenameDialog.qml), which the Mac's and the phone's
// settings open.

#include <optional>

#include <QPointer>
#include <QQuickItem>
#include <QString>

#include <qcoro/qcorotask.h>

#include "zuvo/app/controller.h"

namespace zuvo {

// The longest device name the rename dialog takes.
inline constexpr int kMaxDeviceNameLength = 40;

// The name the rename dialog answered, to be applied: none for no answer, an empty answer, or the
// current name.
std::optional<QString> renameTo(const std::optional<QString>& answer, const QString& current);

// Asks for this device's new name in the rename dialog (titled `title`, filled with the current
// name) and renames the device when the answer calls for it.
QCoro::Task<void> renameDevice(QPointer<QQuickItem> context, QPointer<ZuvoController> controller,
                               QString title);

} // namespace zuvo
