// The stop model: one cancellation source per thing that can be stopped (a
// download, its attempt, each lane), with children that stop with their
// parent, a reason latched once, and subscriptions that remove themselves
// when dropped. A task bound to a source (StopScope::run) has whatever it is
// waiting for cancelled through Asio's per-operation cancellation: no
// coroutine is spawned and nothing is thrown per wait.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "runtime/notifier.hpp"

namespace runtime {

// Why a source stopped. The first reason requested stays.
enum class StopReason : std::uint8_t {
    Pause,     // control value 1
    PauseAll,  // control value 2
    Cancel,    // control value 3 and above
    Closed,    // the control channel's sender is gone
    Shutdown,  // the application is closing
    Abort,     // the task's owner gave up on it (another part failed)
    Retire,    // the task is no longer wanted (fewer lanes)
};

// "Pause", "PauseAll", ...
std::string_view name(StopReason reason);

namespace detail {
struct StopState;
}

// A callback registered with a source. Dropping it unregisters the
// callback; one already running may still finish, so a callback holds
// (shared) everything it touches.
class StopSubscription {
  public:
    StopSubscription() = default;
    StopSubscription(StopSubscription&& other) noexcept;
    StopSubscription& operator=(StopSubscription&& other) noexcept;
    StopSubscription(const StopSubscription&) = delete;
    StopSubscription& operator=(const StopSubscription&) = delete;
    ~StopSubscription() { reset(); }

    void reset();
    explicit operator bool() const { return !state_.expired(); }

  private:
    friend class StopSource;
    StopSubscription(std::weak_ptr<detail::StopState> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    std::weak_ptr<detail::StopState> state_;
    std::uint64_t id_ = 0;
};

// Copies share the source. Safe from any thread.
class StopSource {
  public:
    StopSource();

    // A new source that stops, with the same reason, when this one does
    // (at once when this one already has); stopping it leaves this one
    // running.
    StopSource child() const;

    // Latches `reason` unless one is latched, then (lock released) raises
    // the flag, wakes the notifier's waiters and, the first time, runs the
    // callbacks and stops the children. True when this call latched.
    bool request_stop(StopReason reason) const;

    bool stop_requested() const;
    std::optional<StopReason> reason() const;

    // Runs `on_stop(reason)` once when the source stops: at once, on this
    // thread, when it has already; else on the thread that stops it.
    [[nodiscard]] StopSubscription subscribe(std::function<void(StopReason)> on_stop) const;

    // Woken at every request_stop. Waiters check stop_requested() first.
    const Notifier& notifier() const;

    // Completes once the source has stopped. Cancelling withdraws the waiter.
    asio::awaitable<void> wait() const;

  private:
    explicit StopSource(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::StopState> state_;
};

// What one task does with its source: it runs bound to it (see `run`), and
// each wait it makes through `wait` ends early, without starting when it
// can, once the source stops or the task's deadline passes. Use on the
// task's own executor only (the one `run` gives it).
class StopScope {
  public:
    explicit StopScope(StopSource source);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

    const StopSource& source() const { return source_; }
    bool stop_requested() const { return source_.stop_requested(); }
    std::optional<StopReason> reason() const { return source_.reason(); }

    // Waits after this are cut off at `at`. Costs a timer operation only
    // when `at` is earlier than the time the timer is armed for, so moving
    // the deadline forward per chunk is a store.
    void set_deadline(std::chrono::steady_clock::time_point at);
    void set_deadline_after(std::chrono::steady_clock::duration limit) {
        set_deadline(std::chrono::steady_clock::now() + limit);
    }
    void clear_deadline();
    bool deadline_passed() const;

    // The source stopped or the deadline passed.
    bool interrupted() const { return stop_requested() || deadline_passed(); }

    // Runs `task` as a coroutine of its own on `executor` (a strand of it;
    // a strand is used as it is),
    // bound to this scope: a stop or the deadline cancels whatever the task
    // is waiting for. One coroutine per task, not per wait.
    asio::awaitable<void> run(asio::any_io_executor executor, asio::awaitable<void> task);

    // `op`'s result; nothing when the stop or the deadline ended it (and,
    // when either came first, `op` is not started). Only the interruption
    // is caught; other errors pass through.
    template <class T>
    asio::awaitable<std::optional<T>> wait(asio::awaitable<T> op) {
        if (interrupted()) co_return std::nullopt;
        std::optional<T> result;
        try {
            result.emplace(co_await std::move(op));
        } catch (const std::system_error& e) {
            if (e.code() != asio::error::operation_aborted || !interrupted()) throw;
        }
        co_return result;
    }

    // True when `op` ran to its end.
    asio::awaitable<bool> wait(asio::awaitable<void> op);

    // Runs `op` out of reach of the stop and the deadline (a progress sink,
    // a store update): the task sees them at its next wait.
    asio::awaitable<void> shielded(asio::awaitable<void> op);

    struct Link;

  private:
    asio::awaitable<void> enter(asio::awaitable<void> task);

    StopSource source_;
    std::shared_ptr<Link> link_;  // shared with the timer's and the stop's handlers
    StopSubscription subscription_;
};

}  // namespace runtime
