// The adaptive driver of one segmented attempt: closes measurement windows,
// asks the controller for a decision, leases extra lanes from the capacity
// pool, publishes the lane target to the executor, waits until the executor
// has acted on it, and logs one "adaptive_window" event per decision.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "download_http/bandwidth.hpp"
#include "runtime/notifier.hpp"
#include "runtime/watch.hpp"
#include "segmented/adaptive.hpp"
#include "segmented/adaptive_capacity.hpp"
#include "segmented/executor.hpp"
#include "segmented/metrics.hpp"

namespace spdlog {
class logger;
}

namespace segmented::driver {

// The log target of the lanes' and the driver's debug events.
inline constexpr const char* kLogTarget = "tavrine::adaptive";
std::shared_ptr<spdlog::logger> adaptive_logger();

// -- the window source ----------------------------------------------------------

struct Closed {};
struct PendingActive {
    std::optional<std::uint64_t> deadline;  // clock ms
};
struct PendingIdle {
    std::optional<std::uint64_t> deadline;
};
using CloseResult = std::variant<Closed, PendingActive, PendingIdle, WindowSummary>;

// Cuts the attempt's running time into windows of at least
// `active_window_ms`; `take` snapshots the registry and the executor.
class WindowSource {
  public:
    using Take = std::function<WindowSnapshot(std::uint64_t now)>;
    WindowSource(AdaptivePolicy policy, Take take, std::shared_ptr<LaneMetrics> metrics,
                 std::uint64_t now);

    CloseResult close_window(std::uint64_t now);

  private:
    WindowSummary evaluate(const WindowSnapshot& current);

    AdaptivePolicy policy_;
    Take take_;
    std::shared_ptr<LaneMetrics> metrics_;
    WindowSnapshot previous_;
    std::uint64_t seq_ = 0;
    bool closed_ = false;
};

// -- the driver's shared state ------------------------------------------------------

struct Services {
    std::shared_ptr<adaptive_capacity::AdaptiveCapacityPool> pool;
    std::shared_ptr<LaneMetrics> metrics;
    std::shared_ptr<download_http::bandwidth::LimiterClock> clock;
};

struct LeaseState {
    std::uint64_t held = 0;  // units of the pool, one per lane above the baseline
    std::optional<adaptive_capacity::CapacityLease> lease;
    std::uint64_t baseline = 0;  // lanes the attempt always has
    std::uint64_t ceiling = 0;   // the composed upper target
};

class AdaptiveDriverState {
  public:
    AdaptiveDriverState(const AdaptivePolicy& composed, std::uint64_t initial_target,
                        Services services, std::uint32_t attempt);

    const std::uint32_t attempt;
    const AdaptivePolicy policy;
    const Services services;
    // The executor's side of the target channel with its lane-control state
    // (set once by the constructor).
    std::shared_ptr<ResizeHook> lanes;

    std::mutex controller_mutex;
    adaptive::ControllerState controller;  // under controller_mutex

    std::mutex sender_mutex;
    std::optional<runtime::WatchSender<std::uint64_t>> sender;  // under sender_mutex

    std::mutex lease_mutex;
    LeaseState lease;  // under lease_mutex

    RequestStates seen;  // the driver's own: counters at the previous event

    std::atomic<bool> finish_flag{false};
    std::atomic<bool> end_flag{false};
    runtime::Notifier end;
};

// The initial target must not be 0.
std::shared_ptr<AdaptiveDriverState> new_state(const AdaptivePolicy& composed,
                                               std::uint64_t initial_target, Services services,
                                               std::uint32_t attempt);

struct DriverResult {
    // 0 window source closed, 1 end notified, 2 target channel closed,
    // 3 controller disabled or metrics fault, 4 internal error (message).
    std::uint8_t code = 0;
    std::string message;
};

// The driver; returns when the attempt ends or the driver cannot go on.
asio::awaitable<DriverResult> run(std::shared_ptr<AdaptiveDriverState> state,
                                  std::shared_ptr<WindowSource> source);

// Executor-side operations.
void finish(AdaptiveDriverState& state);
void notify_end(AdaptiveDriverState& state);
void close_target_channel(AdaptiveDriverState& state);

// Lease steps (each under the lease lock).
std::uint64_t units_needed(AdaptiveDriverState& state, std::uint64_t target);
enum class Grow : std::uint8_t { Granted, NotAvailable, Overflow };
Grow grow_capacity_lease(AdaptiveDriverState& state, std::uint64_t needed);
void roll_back_capacity(AdaptiveDriverState& state, std::uint64_t grown);
// An error message, or nothing when the lease now holds target - baseline.
std::optional<std::string> converge_capacity(AdaptiveDriverState& state, std::uint64_t target);

void emit_adaptive_window(const adaptive::AdaptiveWindowReport& report);

}  // namespace segmented::driver
