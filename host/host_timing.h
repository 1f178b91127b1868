#pragma once

// Every duration of the host program, in one place, so that tests run it with a clock they move by hand.

#include <chrono>

#include "zuvo_core/src/events.h"

namespace zuvo::host {

struct HostTiming {
    // The window appears this long after a launch without "--login".
    Millis showAtLaunch = std::chrono::milliseconds(400);
    // A start at login waits this long for the desktop's tray (which may start after zuvo) before it
    // tells the person, by a notification, that zuvo runs without a status icon.
    Millis trayWait = std::chrono::seconds(5);
    // A toggle of the window this soon after it was hidden does nothing (the click that hid it).
    Millis toggleGuard = std::chrono::milliseconds(300);
    // Quitting ends the process within this long of the request, whatever the application side and the
    // teardown do. Without an answer the program starts its own orderly end `quitTeardown` before that.
    Millis quitFallback = std::chrono::milliseconds(3000);
    Millis quitTeardown = std::chrono::milliseconds(500);
    // The received popup: the wait before a new one is presented, its slide-in, its fade-out, the way
    // back from a cancelled fade-out, and the least countdown after the pointer leaves it.
    Millis popupDelay = std::chrono::milliseconds(600);
    Millis popupSlideIn = std::chrono::milliseconds(220);
    Millis popupFadeOut = std::chrono::milliseconds(250);
    Millis popupFadeBack = std::chrono::milliseconds(150);
    Millis popupLeastCountdown = std::chrono::milliseconds(4000);
};

} // namespace zuvo::host
