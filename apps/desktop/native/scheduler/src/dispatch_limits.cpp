/*
 * Holds the state that the commands write and the scheduler's passes read. Each numeric setter
 * brings its value into range, stores it atomically and only then wakes, so the pass that follows
 * reads the new value. The window has several fields, so it sits behind a lock and leaves as a
 * copy, which time_until evaluates with the lock already released.
 */
#include "scheduler/dispatch_limits.hpp"

#include <algorithm>
#include <mutex>

namespace scheduler {

void WakeSignal::notify() {
    // Set before notifying: a roused waiter loops back to this flag and would sleep again if it
    // were still false.
    pending_.store(true);
    notifier_.notify_all();
}

asio::awaitable<void> WakeSignal::wait() {
    for (;;) {
        // The epoch first: a wake-up after it ends the wait even if it came
        // just after the pending flag was looked at.
        const auto epoch = notifier_.epoch();
        if (pending_.exchange(false)) co_return;
        co_await notifier_.wait(epoch);
    }
}

bool WakeSignal::take_pending() { return pending_.exchange(false); }

DispatchLimits::DispatchLimits(std::uint32_t max_active_, bool dispatch_running_)
    : max_active(clamp_max_active(max_active_)), dispatch_running(dispatch_running_) {}

download_window::DownloadWindow DispatchLimits::window() const {
    std::shared_lock lock(window_mutex_);
    return window_;
}

void DispatchLimits::store_window(const download_window::DownloadWindow& window) {
    std::unique_lock lock(window_mutex_);
    window_ = window;
}

std::uint32_t clamp_max_active(std::uint32_t max_active) {
    // With a limit of 0, admit() would find every slot taken even when nothing runs.
    return std::clamp<std::uint32_t>(max_active, 1, kMaxActiveLimit);
}

SharedDispatchLimits new_dispatch_limits(std::uint32_t max_active, bool dispatch_running) {
    return std::make_shared<DispatchLimits>(max_active, dispatch_running);
}

void set_max_active(DispatchLimits& limits, std::uint32_t max_active) {
    limits.max_active.store(clamp_max_active(max_active));
    limits.wake.notify();
}

void set_per_host(DispatchLimits& limits, std::uint32_t per_host) {
    // 0 passes through unchanged and keeps meaning no limit; 12 becomes 8.
    limits.per_host.store(std::min(per_host, kMaxActiveLimit));
    limits.wake.notify();
}

void pause_dispatch(DispatchLimits& limits) { limits.dispatch_running.store(false); }

void resume_dispatch(DispatchLimits& limits) {
    limits.dispatch_running.store(true);
    limits.wake.notify();
}

std::optional<std::chrono::milliseconds> time_until(const DispatchLimits& limits,
                                                    std::int64_t now_ms,
                                                    const download_window::OffsetLookup& offsets) {
    const auto window = limits.window();
    if (!window.enabled) return std::nullopt;
    auto state = download_window::evaluate(window.start, window.end, now_ms, offsets);
    if (!state) return std::nullopt;
    // With now at 5000, a boundary at 65000 gives 60000 ms, one at 5000 or earlier gives zero.
    if (state->next_boundary <= now_ms) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(state->next_boundary - now_ms);
}

std::optional<std::chrono::milliseconds> time_until(const DispatchLimits& limits,
                                                    std::int64_t now_ms) {
    // Spares a disabled window the system_offsets() call; the overload copies the window afresh
    // and checks again.
    if (!limits.window().enabled) return std::nullopt;
    return time_until(limits, now_ms, download_window::system_offsets());
}

}  // namespace scheduler
