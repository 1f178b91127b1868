/*
 * Keeps one UiTiming per process, created on first use and shared by reference.
 */
#include "zuvo/app/widgets/timing.h"

namespace zuvo {

UiTiming& uiTiming() {
    static UiTiming timing;
    return timing;
}

} // namespace zuvo
