// Process-wide memory settings, made once at the start of main, before any
// other thread runs.
#pragma once

namespace platform {

// Buffers below 4 MiB come from the C library's heaps, which keep up to
// 32 MiB they no longer use rather than trimming it (MALLOC_MMAP_THRESHOLD_
// and MALLOC_TRIM_THRESHOLD_ override these). Each thread keeps glibc's
// heap of its own: with one heap for all, the threads of many short
// downloads queued on its lock.
void configure_process_memory();

}  // namespace platform
