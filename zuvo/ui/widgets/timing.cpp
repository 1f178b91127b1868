/*
 * Builds the one shared, mutable timing struct on the first call.
 */
#include "zuvo/ui/widgets/timing.h"

namespace zuvo {

UiTiming& uiTiming() {
    static UiTiming timing;
    return timing;
}

} // namespace zuvo
