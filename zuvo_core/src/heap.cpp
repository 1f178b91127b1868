#include "zuvo_core/src/heap.h"

#include <malloc.h>

namespace zuvo {

void keepMessageBuffersInHeap(std::size_t largest) {
    // Fixing the mapping threshold also fixes the trim threshold at 128 KiB (glibc stops adjusting both
    // once either is set), so both are set.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(largest));
    ::mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
}

QByteArray sharedSlice(const QByteArray& whole, qsizetype from, qsizetype n) {
    if (from == 0 && n == whole.size()) return whole;
    QByteArray::DataPointer part = const_cast<QByteArray&>(whole).data_ptr(); // takes a reference
    part.ptr += from;
    part.size = n;
    return QByteArray(std::move(part));
}

} // namespace zuvo
