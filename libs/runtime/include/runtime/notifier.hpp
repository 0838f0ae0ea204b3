// A wake-up object: `notify_all` wakes every task waiting at that moment and
// stores nothing for a task that starts waiting later.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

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

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Waits until `flag` is true: checks it before waiting and after every
// wake-up of `notifier`. Whoever sets the flag notifies afterwards. Both must
// outlive the wait.
asio::awaitable<void> wait_until_set(const std::atomic<bool>& flag, const Notifier& notifier);

}  // namespace runtime
