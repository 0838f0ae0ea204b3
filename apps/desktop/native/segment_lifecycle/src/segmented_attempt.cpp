/*
 * Awaits one engine attempt while its live view is registered, then pairs the outcome with figures
 * read from the report.
 */
#include "segment_lifecycle/segmented_attempt.hpp"

#include <mutex>

namespace segment_lifecycle {

asio::awaitable<SegmentedOutcome<segmented::SegmentedAttemptOutcome>> run_segmented_attempt(
    segmented::EngineContext context, segmented::SegmentedAttemptConfig config) {
    LiveGuard guard = register_live(config.download_id, context.live);
    // Taken before context is moved into the engine, because the report is read after the await.
    auto report = context.report;
    auto outcome = co_await segmented::executor::run_attempt(std::move(context), std::move(config));
    std::lock_guard lock(report->mutex);
    co_return SegmentedOutcome<segmented::SegmentedAttemptOutcome>{
        report->transfer_window, report->peak_speed, std::move(outcome)};
}

}  // namespace segment_lifecycle
