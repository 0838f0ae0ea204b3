// Process-wide memory settings, made once at the start of main, before any
// other thread runs.
#pragma once

namespace platform {

// Keeps the C library's allocator to a single heap shared by all threads,
// unless MALLOC_ARENA_MAX is set in the environment. glibc otherwise gives
// each allocating thread its own heap, and the body buffers one network
// thread frees and another allocates stay resident in both (about 3 MiB
// more for a single download). The program allocates little once running:
// the buffers are reused, small objects come from the per-thread cache.
// Buffers below 4 MiB come from that heap, which keeps up to 32 MiB it no
// longer uses rather than trimming it (MALLOC_MMAP_THRESHOLD_ and
// MALLOC_TRIM_THRESHOLD_ override these).
void configure_process_memory();

}  // namespace platform
