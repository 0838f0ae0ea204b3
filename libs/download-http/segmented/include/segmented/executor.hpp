// One segmented attempt end to end: plan admission or creation, the
// partial file, the lanes that fetch the units, the final commit and the
// attempt's one outcome. Also the live view the engine writes (registered
// for the download service by segment_lifecycle::run_segmented_attempt).
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "download_http/bandwidth.hpp"
#include "download_http/clients.hpp"
#include "download_http/stop_signal.hpp"
#include "persistence/store.hpp"
#include "runtime/blocking.hpp"
#include "runtime/notifier.hpp"
#include "runtime/watch.hpp"
#include "segmented/adaptive_capacity.hpp"
#include "segmented/attempt_config.hpp"
#include "segmented/outcome.hpp"
#include "segmented/progress.hpp"
#include "segmented/protocol.hpp"

namespace segmented {

// The shared live view of one running segmented download: the engine
// writes it, segment_lifecycle registers it for the download service. Each
// value is atomic on its own.
struct LiveSegmentation {
    std::atomic<std::uint64_t> active_segments{0};  // lanes working a unit
    std::atomic<std::uint64_t> adaptive_target{0};  // the lane target last acted on
    std::atomic<bool> adaptive{false};
};

// Waits of a lane and of the probe (shorter in tests).
struct EngineLimits {
    std::chrono::milliseconds response_head = download_http::lane_head_timeout;
    std::chrono::milliseconds body_chunk = std::chrono::seconds(60);
};

// What the attempt leaves for its lifecycle.
struct AttemptReport {
    std::mutex mutex;
    std::optional<std::uint64_t> peak_speed;       // bytes per second
    std::optional<std::uint64_t> transfer_window;  // ms from first to last body byte
};

// The services one attempt runs on (built per attempt by the lifecycle).
struct EngineContext {
    persistence::Store store;
    runtime::BlockingExecutor blocking;
    std::shared_ptr<download_http::bandwidth::BandwidthLimiter> limiter;  // and its clock
    download_http::SegmentClients clients;
    download_http::StopSignal stop;
    SegmentedProgressSink sink;
    std::uint64_t checkpoint_interval_ms = 1000;
    std::uint64_t publication_interval_ms = 200;
    std::shared_ptr<LiveSegmentation> live = std::make_shared<LiveSegmentation>();
    std::shared_ptr<AttemptReport> report = std::make_shared<AttemptReport>();
    EngineLimits limits{};
    std::uint32_t attempt_number = 0;
    // The extra lanes of adaptive attempts; the application shares one pool
    // across its downloads (unbounded unless told otherwise).
    std::shared_ptr<adaptive_capacity::AdaptiveCapacityPool> capacity =
        adaptive_capacity::AdaptiveCapacityPool::unbounded();
};

// A lane target channel and the lane-control state that travel together
// (the adaptive driver's, or a test's).
struct LaneControlState {
    std::uint64_t lanes_started = 0;
    std::uint64_t retire_requests = 0;
    std::uint64_t lanes_revived = 0;
    std::uint64_t lanes_finished = 0;
    std::uint64_t peak_owned = 0;
    std::uint64_t peak_active_units = 0;
    std::uint64_t owned = 0;
    std::uint64_t running = 0;
    std::uint64_t retiring = 0;
    std::uint64_t active_units = 0;
    std::uint64_t target = 0;
    bool closed = false;
    bool channel_closed = false;
};

struct ResizeHook {
    runtime::WatchReceiver<std::uint64_t> target;
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<LaneControlState> state = std::make_shared<LaneControlState>();
    runtime::Notifier changed;  // after every update of `state`
};

namespace executor {

// Runs one attempt; never retries anything itself.
asio::awaitable<SegmentedAttemptOutcome> run_attempt(EngineContext context,
                                                     SegmentedAttemptConfig config);

}  // namespace executor

}  // namespace segmented
