#pragma once

namespace zuvo {

// How many tasks started by `spawn` (events.h) have not ended yet. A task whose owner is gone must still
// end (its owner's destructor wakes it); the test programs wait for this to reach zero before they exit.
int runningSpawnedTasks();

} // namespace zuvo
