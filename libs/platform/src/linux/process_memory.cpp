#include "platform/process_memory.hpp"

#include <malloc.h>

#include <cstdlib>

namespace platform {

void configure_process_memory() {
    // Every transfer takes and gives back buffers of a few hundred KiB (the
    // client's receive buffer, its body chunks). With glibc's defaults each
    // one is mapped and unmapped, or the heap top trimmed, again and again:
    // every unmap stops all of the process's processors to flush their
    // address caches, and the next buffer faults its pages in anew. Buffers
    // that size now come from the heap, which keeps up to 32 MiB it no
    // longer uses instead of handing it back at once.
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    if (std::getenv("MALLOC_TRIM_THRESHOLD_") == nullptr) ::mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

void release_free_memory(std::size_t keep) {
    if (keep > 0 && ::mallinfo2().fordblks <= keep) return;
    ::malloc_trim(0);
}

}  // namespace platform
