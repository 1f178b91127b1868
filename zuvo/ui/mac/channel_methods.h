#pragma once

// The names of the Mac channel's methods, written once for the host program, the application side
// and their tests. Each is the exact text that travels with a call.

#include <QString>

namespace zuvo::mac_method {

// Calls the application makes of the host.
inline constexpr QLatin1String showWindow{"showWindow"};
inline constexpr QLatin1String hideWindow{"hideWindow"};
inline constexpr QLatin1String setKeepOpen{"setKeepOpen"};
inline constexpr QLatin1String isWindowVisible{"isWindowVisible"};
inline constexpr QLatin1String quit{"quit"};
inline constexpr QLatin1String pickFiles{"pickFiles"};
inline constexpr QLatin1String pickFolder{"pickFolder"};
inline constexpr QLatin1String takeHandedFiles{"takeHandedFiles"};
inline constexpr QLatin1String reveal{"reveal"};
inline constexpr QLatin1String openPath{"openPath"};
inline constexpr QLatin1String setMenuState{"setMenuState"};
inline constexpr QLatin1String notify{"notify"};
inline constexpr QLatin1String notificationStatus{"notificationStatus"};
inline constexpr QLatin1String showReceivedPopup{"showReceivedPopup"};
inline constexpr QLatin1String hideReceivedPopup{"hideReceivedPopup"};

// Calls the host makes of the application.
inline constexpr QLatin1String windowShown{"windowShown"};
inline constexpr QLatin1String windowHidden{"windowHidden"};
inline constexpr QLatin1String dragUpdate{"dragUpdate"};
inline constexpr QLatin1String dragExit{"dragExit"};
inline constexpr QLatin1String drop{"drop"};
inline constexpr QLatin1String statusDrop{"statusDrop"};
inline constexpr QLatin1String menuSendFiles{"menuSendFiles"};
inline constexpr QLatin1String quitRequested{"quitRequested"};
inline constexpr QLatin1String didWake{"didWake"};
inline constexpr QLatin1String receivedPopupOpen{"receivedPopupOpen"};
inline constexpr QLatin1String receivedPopupReveal{"receivedPopupReveal"};

} // namespace zuvo::mac_method
