#pragma once

// Every duration of the host program, in one place, so that tests run it with a clock they move by hand.

#include <chrono>

#include "zuvo_core/src/events.h"

namespace zuvo::host {

using namespace std::chrono_literals;

struct HostTiming {
    // The window appears this long after a launch without "--login".
    Millis showAtLaunch = 400ms;
    // A toggle of the window this soon after it was hidden does nothing (the click that hid it).
    Millis toggleGuard = 300ms;
    // Quitting ends the process within this long of the request, whatever the application side and the
    // teardown do. Without an answer the program starts its own orderly end `quitTeardown` before that.
    Millis quitFallback = 3000ms;
    Millis quitTeardown = 500ms;
    // The received popup: the wait before a new one is presented, its slide-in, its fade-out, the way
    // back from a cancelled fade-out, and the least countdown after the pointer leaves it.
    Millis popupDelay = 600ms;
    Millis popupSlideIn = 220ms;
    Millis popupFadeOut = 250ms;
    Millis popupFadeBack = 150ms;
    Millis popupLeastCountdown = 4000ms;
};

} // namespace zuvo::host
