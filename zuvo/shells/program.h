#pragma once

// What the phone and TV programs share: the X11 platform, their windows and their bridge to the
// files of this desktop, around the application's entry routine.

#include <functional>
#include <memory>

#include <QSize>
#include <QStringList>

#include "zuvo/app/environment.h"
#include "zuvo/ui/widgets/engine.h"

class QQuickView;

namespace zuvo {

// The phone's portrait window.
inline constexpr QSize kPhoneWindowSize{412, 915};
// The TV's canvas, and the size its window opens at.
inline constexpr QSize kTvCanvasSize{960, 540};

// Before the application object exists: the programs run on X11 (over Wayland through XWayland),
// so that the phone's code scanner can read the other windows from the screen. A test that names
// the offscreen platform keeps it.
void forceX11();

// Title, size and resizing of a shell's window.
void prepareShellWindow(QQuickView& view, Shell shell);

// The join link a phone program was started with: its first argument that is not an option.
std::optional<QString> initialLinkOf(const QStringList& arguments);

// What a program adds to its window's process before the window shows: the platform pieces of its
// shell. What it returns is kept until the program ends.
using ShellSetUp = std::function<std::shared_ptr<void>(QQuickView& view)>;

// The whole program: application, bridge, window, the shell's set-up and the entry routine, which
// shows `root` once started; returns the exit code.
int runShellProgram(Shell shell, const QmlType& root, int argc, char** argv, const ShellSetUp& setUp);

} // namespace zuvo
