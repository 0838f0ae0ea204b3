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
    // that size now come from the heap, which keeps up to 2 MiB free at its
    // top (a transfer's buffers come and go below that) instead of handing
    // it back at once. More (it was 32 MiB a heap) saved no measurable CPU
    // on a 1 GiB download or on many small ones, and each heap's share of
    // it stayed resident once the work was done.
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    if (std::getenv("MALLOC_TRIM_THRESHOLD_") == nullptr) ::mallopt(M_TRIM_THRESHOLD, 2 << 20);
    // Each heap keeps what its threads freed, so with one heap per thread
    // (the network threads, sixteen pool threads, the rest) the process
    // held the sum of every thread's own peak: 2,000 small and 20 large
    // downloads peaked at some 67 MiB, over half of it free heap spread
    // thin across 22 heaps. Eight heaps let a thread reuse what another
    // freed, and still spare the small downloads' threads the queue on one
    // heap's lock.
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, kProcessHeaps);
}

void release_free_memory(std::size_t keep) {
    if (keep > 0 && ::mallinfo2().fordblks <= keep) return;
    ::malloc_trim(0);
}

}  // namespace platform
