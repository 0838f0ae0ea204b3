// The system's wall clock in milliseconds: the one source of every time the
// store writes.
#pragma once

#include <cstdint>

namespace persistence {

// Milliseconds since 1970-01-01 UTC, rounded down; 0 when the clock reads
// before 1970. Not monotonic: it follows changes of the system time.
std::int64_t now_ms();

}  // namespace persistence
