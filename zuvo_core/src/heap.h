#pragma once

namespace zuvo {

// Keeps glibc's heap from handing freed message buffers back to the system after every message.
// Transfers allocate and free buffers of about 256 KiB per chunk; with glibc's defaults the heap's top
// is trimmed and faulted in again each time (or the buffers are mapped and unmapped), which costs
// more CPU than sealing and sending the chunk. Buffers up to 1 MiB come from the heap, and up to
// 32 MiB of free heap stays with the process; larger allocations are still mapped and returned.
// Programs call this once at start.
void keepMessageBuffersInHeap();

} // namespace zuvo
