// The one shared record through which the rest of the system steers the
// scheduler: how many downloads may run at once and per host, whether
// dispatching runs, the daily download window, and the scheduler's
// wake-up signal.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "download_window/window.hpp"
#include "runtime/notifier.hpp"

namespace scheduler {

// Wakes the scheduler. A wake-up given while nobody waits is kept (at most
// one) and ends the next wait at once, so a change made during a pass is
// never lost.
class WakeSignal {
  public:
    void notify();
    // Completes at once when a wake-up is pending (consuming it), else at
    // the next one. For one waiter, the scheduler.
    asio::awaitable<void> wait();
    // Consumes a pending wake-up without waiting; whether there was one.
    bool take_pending();

  private:
    std::atomic<bool> pending_{false};
    runtime::Notifier notifier_;
};

inline constexpr std::uint32_t kMaxActiveLimit = 8;

class DispatchLimits {
  public:
    DispatchLimits(std::uint32_t max_active, bool dispatch_running);

    WakeSignal wake;
    std::atomic<std::uint32_t> max_active;   // 1 to 8
    std::atomic<std::uint32_t> per_host{0};  // 0: no per-host limit, else 1 to 8
    std::atomic<bool> dispatch_running;      // false while the user paused all

    // A copy taken under the read lock.
    download_window::DownloadWindow window() const;
    // Stores under the write lock; wakes nobody (see service::set_download_window).
    void store_window(const download_window::DownloadWindow& window);

  private:
    mutable std::shared_mutex window_mutex_;
    download_window::DownloadWindow window_;
};

using SharedDispatchLimits = std::shared_ptr<DispatchLimits>;

// 0 becomes 1, above 8 becomes 8.
std::uint32_t clamp_max_active(std::uint32_t max_active);

// Per host 0 (no limit), window disabled.
SharedDispatchLimits new_dispatch_limits(std::uint32_t max_active, bool dispatch_running);

// The writers the commands use after storing the setting; each but
// pause_dispatch wakes the scheduler after writing.
void set_max_active(DispatchLimits& limits, std::uint32_t max_active);
void set_per_host(DispatchLimits& limits, std::uint32_t per_host);  // 0: off; above 8: 8
void pause_dispatch(DispatchLimits& limits);
void resume_dispatch(DispatchLimits& limits);

// Time from `now_ms` until the window next opens or closes: nothing when
// the window is disabled or cannot be evaluated; zero when the boundary is
// not after now.
std::optional<std::chrono::milliseconds> time_until(const DispatchLimits& limits,
                                                    std::int64_t now_ms);
std::optional<std::chrono::milliseconds> time_until(const DispatchLimits& limits,
                                                    std::int64_t now_ms,
                                                    const download_window::OffsetLookup& offsets);

}  // namespace scheduler
