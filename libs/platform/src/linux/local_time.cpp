/*
 * Gives the local zone's offset from UTC, in seconds, at a given instant.
 */
#include "platform/local_time.hpp"

#include <time.h>

#include <limits>

namespace platform {

void reload_time_zone() { ::tzset(); }

std::optional<std::int64_t> local_utc_offset(std::int64_t unix_seconds) {
    // Where time_t is narrower than 64 bits, the cast below could turn the value into another
    // instant.
    if (unix_seconds < std::numeric_limits<time_t>::min() ||
        unix_seconds > std::numeric_limits<time_t>::max())
        return std::nullopt;
    const time_t instant = static_cast<time_t>(unix_seconds);
    struct tm local {};
    if (::localtime_r(&instant, &local) == nullptr) return std::nullopt;
    return static_cast<std::int64_t>(local.tm_gmtoff);
}

}  // namespace platform
