#pragma once

// The screens' durations and clock, shared by the widgets and every shell's screens.

#include <chrono>

#include "zuvo_core/src/events.h"

namespace zuvo {

// Durations and time of the screens, one struct for the process; tests shorten and replace them.
struct UiTiming {
    std::chrono::milliseconds qrTick{1000};
    // The phone and TV shells.
    // A TV select key held this long counts as a hold.
    std::chrono::milliseconds selectHold{500};
    // How long the phone's notices stay: plain and error.
    std::chrono::milliseconds phoneNotice{3000};
    std::chrono::milliseconds phoneErrorNotice{5000};
    // How long a TV toast stays.
    std::chrono::milliseconds tvNotice{5000};
    // After the last key, the TV photo viewer's and video screen's overlays hide.
    std::chrono::milliseconds photoOverlayHide{4000};
    std::chrono::milliseconds videoOverlayHide{3000};
    // How long a finished TV tracker lingers: a send, and a receive waiting for its first item.
    std::chrono::milliseconds sentLinger{3000};
    std::chrono::milliseconds receivedLinger{30000};
    // How long a pairing success is confirmed before the screen hands over.
    std::chrono::milliseconds pairingConfirmation{2500};
    // How long a shown pairing code lives.
    std::chrono::milliseconds codeLife{600000};
    // Cross-fades: the phone root's content, a pairing stage, a TV card slot, a TV toast.
    std::chrono::milliseconds rootFade{250};
    std::chrono::milliseconds stageFade{200};
    std::chrono::milliseconds cardFade{220};
    std::chrono::milliseconds toastFade{200};
    // A TV page fades in when pushed and out when it leaves.
    std::chrono::milliseconds tvPageIn{220};
    std::chrono::milliseconds tvPageOut{180};
    Clock clock = systemClock();
};
UiTiming& uiTiming();

} // namespace zuvo
