/*
 * Sums the bytes written over a plan's units, clamping to the int64 range instead of overflowing.
 */
#include "download_core/plan.hpp"

#include <limits>

namespace download_core {

std::int64_t DownloadPlan::durable_bytes() const {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t total = 0;
    for (const DownloadUnit& unit : units) {
        std::int64_t written = 0;
        if (__builtin_sub_overflow(unit.next_offset, unit.start_offset, &written)) {
            // Subtraction overflows only when the signs differ, so the sign of next_offset tells
            // which limit was passed.
            written = unit.next_offset < 0 ? kMin : kMax;
        }
        if (__builtin_add_overflow(total, written, &total)) {
            total = written < 0 ? kMin : kMax;
        }
    }
    return total;
}

}  // namespace download_core
