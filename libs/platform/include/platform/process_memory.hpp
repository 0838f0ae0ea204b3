// Process-wide memory settings, made once at the start of main, before any
// other thread runs.
#pragma once

#include <cstddef>

namespace platform {

// Buffers below 4 MiB come from the C library's heaps, which keep up to
// 32 MiB they no longer use rather than trimming it (MALLOC_MMAP_THRESHOLD_
// and MALLOC_TRIM_THRESHOLD_ override these). Each thread keeps glibc's
// heap of its own: with one heap for all, the threads of many short
// downloads queued on its lock.
void configure_process_memory();

// Hands the free memory of every heap back to the system (glibc's
// malloc_trim) once the heaps hold more than `keep` bytes they no longer
// use. Each thread's heap keeps what its jobs freed, so after a burst of
// work spread over many threads the process would stay as large as all
// their peaks together. Looking costs microseconds; trimming a few
// milliseconds, and the memory given back is faulted in again when used.
void release_free_memory(std::size_t keep = 0);

}  // namespace platform
