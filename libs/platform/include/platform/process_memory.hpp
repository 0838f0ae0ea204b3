// Process-wide memory settings, made once at the start of main, before any
// other thread runs.
#pragma once

#include <cstddef>

namespace platform {

// The most heaps the C library's allocator makes (glibc's arenas), however
// many threads allocate.
inline constexpr int kProcessHeaps = 8;

// Buffers below 4 MiB come from the C library's heaps, which keep up to
// 2 MiB free at their top rather than trimming it, and the threads share
// at most `kProcessHeaps` heaps (MALLOC_MMAP_THRESHOLD_,
// MALLOC_TRIM_THRESHOLD_ and MALLOC_ARENA_MAX override these). One heap for
// all made the threads of many short downloads queue on its lock; one per
// thread kept every thread's freed memory apart.
void configure_process_memory();

// Hands the free memory of every heap back to the system (glibc's
// malloc_trim) once the heaps hold more than `keep` bytes they no longer
// use. Each heap keeps what its threads freed, so after a burst of
// work spread over many threads the process would stay as large as all
// their peaks together. Looking costs microseconds; trimming a few
// milliseconds, and the memory given back is faulted in again when used.
void release_free_memory(std::size_t keep = 0);

}  // namespace platform
