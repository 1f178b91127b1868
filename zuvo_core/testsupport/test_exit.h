#pragma once

namespace zuvo::test {

// Called by the test programs' main before they exit. In the sanitizer build it runs the event loop until
// every task started by `spawn` has ended (at most a few seconds): a connection loop woken by its node's
// destructor or a pairing run closing its room socket ends a moment after the test, and LeakSanitizer,
// which checks at exit, then reports only tasks that never end. Elsewhere it returns at once.
void letSpawnedTasksEnd();

} // namespace zuvo::test
