#pragma once

// The received popup's window on X11: frameless, above our other windows, never taking the focus, so a
// click on it neither activates the program nor moves the focus. Made once and kept for the process.

#include <memory>

#include "host/popup_controller.h"

namespace zuvo::host {

std::unique_ptr<PopupPanel> makeDesktopPopupPanel();

} // namespace zuvo::host
