// The machine's local time offset at an instant, as the OS time zone
// database gives it.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// Re-reads the time zone (TZ or /etc/localtime), so that later lookups
// follow a change made while the process runs. Not safe to call while
// another thread changes TZ.
void reload_time_zone();

// Seconds east of UTC that local time is ahead at `unix_seconds`, in the
// time zone last loaded; nothing when the OS cannot convert the instant.
std::optional<std::int64_t> local_utc_offset(std::int64_t unix_seconds);

}  // namespace platform
