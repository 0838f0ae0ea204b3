// The processor time the calling thread has used: a bound on work that the
// machine's other load does not shorten.
#pragma once

#include <chrono>

namespace platform {

// Monotonic within a thread; compare values of the same thread only.
std::chrono::nanoseconds thread_cpu_time();

}  // namespace platform
