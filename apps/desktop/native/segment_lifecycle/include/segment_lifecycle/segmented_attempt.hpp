// One segmented attempt as the application runs it: the engine's attempt
// with the download's live view registered while it runs, and the result
// it hands back.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "segment_lifecycle/live_segmentation.hpp"
#include "segmented/executor.hpp"

namespace segment_lifecycle {

// Handed to the executor's shared attempt state.
inline constexpr std::uint64_t kFirstEngineValue = 1000;
// Minimum milliseconds between two progress publications of an attempt.
inline constexpr std::uint64_t kProgressIntervalMs = 200;

// A result slot the engine fills in: absent stays absent, a negative value
// becomes 0.
std::optional<std::uint64_t> slot_value(std::optional<std::int64_t> slot);

// The result of one attempt: the engine's active-time and peak-speed slots
// and the executor's outcome.
template <class AttemptOutcome>
struct SegmentedOutcome {
    std::optional<std::uint64_t> active_time_ms;
    std::optional<std::uint64_t> peak_speed_bps;
    AttemptOutcome attempt;
};

// Gives the attempt a fresh view (0, 0, false), publishes it for the
// download while `attempt(view)` runs and removes it afterwards, also when
// `attempt` throws. A coroutine attempt keeps the entry for as long as it is
// awaited: register with `registry.register_live` inside the coroutine so
// the guard lives in its frame and an abandoned attempt drops it too.
template <class Attempt>
auto with_live_view(LiveRegistry& registry, const DownloadId& id, Attempt&& attempt) {
    auto view = std::make_shared<LiveSegmentation>();
    LiveGuard guard = registry.register_live(id, view);
    return std::forward<Attempt>(attempt)(view);
}

// Runs one attempt of the segmented engine with `context`'s live view
// registered for the download (the guard lives in the coroutine's frame, so
// an abandoned attempt unregisters too); the active time and peak speed are
// the ones the engine left in the context's report.
asio::awaitable<SegmentedOutcome<segmented::SegmentedAttemptOutcome>> run_segmented_attempt(
    segmented::EngineContext context, segmented::SegmentedAttemptConfig config);

}  // namespace segment_lifecycle
