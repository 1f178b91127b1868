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
    // Quitting waits this long for the application side's answer, then ends the program anyway.
    Millis quitFallback = 3000ms;
    // The received popup: the wait before a new one is presented, its slide-in, its fade-out, the way
    // back from a cancelled fade-out, and the least countdown after the pointer leaves it.
    Millis popupDelay = 600ms;
    Millis popupSlideIn = 220ms;
    Millis popupFadeOut = 250ms;
    Millis popupFadeBack = 150ms;
    Millis popupLeastCountdown = 4000ms;
};

} // namespace zuvo::host
