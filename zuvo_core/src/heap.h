#pragma once

#include <cstddef>

#include <QByteArray>

namespace zuvo {

// Buffers up to this size come from the heap in a device's program: a device reads its socket in
// pieces of whatever has arrived, often 1 to 3 MiB while a transfer runs, and a mapping made and
// unmapped for each of them costs the receiving device about a sixth of its CPU in page faults.
inline constexpr std::size_t kDeviceHeapBuffers = 16 * 1024 * 1024;
// The relay keeps only its own message buffers (about 256 KiB) in the heap: what a hostile client's
// unfinished message takes, up to the message cap, goes back to the system when freed.
inline constexpr std::size_t kRelayHeapBuffers = 1024 * 1024;

// Keeps glibc's heap from handing freed message buffers back to the system after every message.
// Transfers allocate and free buffers of about 256 KiB per chunk; with glibc's defaults the heap's top
// is trimmed and faulted in again each time (or the buffers are mapped and unmapped), which costs
// more CPU than sealing and sending the chunk. Buffers up to `largest` bytes come from the heap, and
// up to 32 MiB of free heap stays with the process; larger allocations are still mapped and returned.
// Programs call this once at start.
void keepMessageBuffersInHeap(std::size_t largest = kDeviceHeapBuffers);

// A received message or frame of at least this many bytes (a data chunk's) is taken as a slice of the
// piece read from the socket rather than copied out of it (and on a direct link, sent without a copy).
// Below it a copy costs less, and a small message does not hold a large piece alive.
inline constexpr qsizetype kShareFrom = 16 * 1024;

// Bytes [from, from + n) of `whole` as an array sharing its buffer (no copy), for a message that lies
// inside a piece read from a socket. Like one made by QByteArray::fromRawData, it is not followed by a
// terminating zero; writing to it copies it first while `whole` still holds the buffer.
QByteArray sharedSlice(const QByteArray& whole, qsizetype from, qsizetype n);

} // namespace zuvo
