#pragma once

#include <QIcon>

namespace zuvo::host {

// The status icon: "tray_18.png", "tray_36.png" and "tray_54.png" from the assets' "tray" folder, one
// icon at three resolutions (a file that is missing or cannot be read is skipped). With none of them,
// the icon theme's "network-transmit-receive"; failing that, an empty 18 x 18 icon.
QIcon trayImage();

} // namespace zuvo::host
