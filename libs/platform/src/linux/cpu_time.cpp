/*
 * Reads the CPU time used by the calling thread, or zero if the clock fails.
 */
#include "platform/cpu_time.hpp"

#include <time.h>

namespace platform {

std::chrono::nanoseconds thread_cpu_time() {
    timespec now{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return {};
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace platform
