#include "download_core/retry.hpp"

#include <algorithm>
#include <limits>

namespace download_core {

std::int64_t RetryPolicy::delay_ms(std::uint32_t attempt,
                                   std::optional<std::int64_t> hint_ms) const {
    std::int64_t computed = std::min(base_ms, cap_ms);
    if (attempt > 1) {
        std::int64_t value = base_ms;
        const auto f = static_cast<std::int64_t>(factor);
        for (std::uint32_t i = 1; i < attempt && value < cap_ms; ++i) {
            std::int64_t next = 0;
            if (__builtin_mul_overflow(value, f, &next)) {
                next = value < 0 ? std::numeric_limits<std::int64_t>::min()
                                 : std::numeric_limits<std::int64_t>::max();
            }
            // A factor of 0 or 1 (or a saturated value) never reaches the cap:
            // stop instead of looping up to four billion times.
            if (next == value) break;
            value = next;
        }
        computed = std::min(value, cap_ms);
    }
    if (hint_ms && *hint_ms > computed) return std::clamp<std::int64_t>(*hint_ms, 0, kMaxHintMs);
    return computed;
}

}  // namespace download_core
