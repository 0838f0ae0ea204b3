// Small helpers shared by the benchmarks: a temporary folder that goes away
// with its contents, and the number of cores this process may run on.
#pragma once

#include <sched.h>

#include <cstddef>

#include "test_support/temp_dir.hpp"

namespace bench {

using TempDir = test_support::TempDir;

// Cores in this process's affinity mask (taskset), at least 1.
inline std::size_t usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

}  // namespace bench
