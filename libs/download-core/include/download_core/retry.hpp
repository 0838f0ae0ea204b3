// The automatic retry delay.
#pragma once

#include <cstdint>
#include <optional>

namespace download_core {

struct RetryPolicy {
    std::int64_t base_ms = 2000;
    std::int64_t cap_ms = 60000;
    std::uint32_t max_attempts = 5;  // read by the runner, not by delay_ms
    std::uint32_t factor = 2;

    // The longest server hint that can win, in milliseconds.
    static constexpr std::int64_t kMaxHintMs = 120000;

    // Delay before attempt `attempt` (counted from 1): base_ms * factor^(n-1)
    // with saturating arithmetic, never above cap_ms. A hint larger than that
    // replaces it, clamped to [0, kMaxHintMs].
    std::int64_t delay_ms(std::uint32_t attempt, std::optional<std::int64_t> hint_ms) const;

    // The longest delay delay_ms can give: a deadline further ahead than this
    // was set before the clock went back.
    std::int64_t longest_delay_ms() const { return cap_ms > kMaxHintMs ? cap_ms : kMaxHintMs; }
};

}  // namespace download_core
