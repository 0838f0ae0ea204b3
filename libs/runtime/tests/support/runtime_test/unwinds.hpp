// Counts the C++ exception unwinds a test causes, to show that a path ends
// without throwing. Link `runtime_test_unwinds`.
#pragma once

#include <cstdint>

namespace drive {

// Unwinds started on the calling thread so far: every throw, rethrow and
// std::rethrow_exception, caught or not.
std::uint64_t unwinds();

}  // namespace drive
