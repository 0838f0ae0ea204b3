// A wake-up object: `notify_all` wakes every task waiting at that moment and
// stores nothing for a task that starts waiting later.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "runtime/pending_op.hpp"

namespace runtime {

class Notifier {
  public:
    // Identifies the notifications seen so far; see `wait(Epoch)`.
    using Epoch = std::uint64_t;

    Notifier();  // a new wake-up object; copies share it

    // Wakes every waiter registered now, then returns.
    void notify_all() const;

    // Registers interest: a `wait(epoch)` with the returned value completes
    // at once if `notify_all` ran after this call. Take the epoch, check the
    // condition, then wait, and no wake-up in between is lost.
    Epoch epoch() const;

    // Completes when a notification came after `since` was taken. Cancelling
    // withdraws the waiter (throws operation_aborted like any Asio wait).
    asio::awaitable<void> wait(Epoch since) const;

    // Completes at the next notification.
    asio::awaitable<void> wait() const;

    // Waiters parked now (for tests and diagnostics).
    std::size_t waiting() const;

    // The callback form of `wait(since)`, for an operation that waits for
    // several things at once: `op` is completed at the next notification
    // after `since` (at once, and nothing is returned, when one came
    // already). The id takes it out again through `withdraw`.
    std::optional<std::uint64_t> park(Epoch since, PendingOpPtr<> op) const;
    // Completes a parked op with operation_aborted; nothing when it is gone.
    void withdraw(std::uint64_t id) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// A PendingOp that calls `fn` (on the completing thread, outside any lock)
// instead of resuming a coroutine.
PendingOpPtr<> callback_op(std::function<void(std::error_code)> fn);

// Waits until `flag` is true: checks it before waiting and after every
// wake-up of `notifier`. Whoever sets the flag notifies afterwards. Both must
// outlive the wait.
asio::awaitable<void> wait_until_set(const std::atomic<bool>& flag, const Notifier& notifier);

}  // namespace runtime
