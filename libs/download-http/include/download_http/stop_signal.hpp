// The stop request of one segmented transfer, expressed through the
// runtime's stop model: a stop source (its flag and its wake-up notifier)
// whose first reason is latched.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "runtime/notifier.hpp"
#include "runtime/stop.hpp"

namespace download_http {

// A shared stop flag with a wake-up notifier: false when made; once set it
// stays set, and setting it wakes every task waiting at that moment. Copies
// share the source. A task bound to `source` (runtime::StopScope) has its
// waits cancelled as well.
struct StopToken {
    runtime::StopSource source;
    runtime::Notifier notifier = source.notifier();  // the source's own

    bool is_set() const { return source.stop_requested(); }
    // Stops the source (reason Abort unless one is latched) and wakes every
    // waiter.
    void set() const;
    // Completes once the flag is set: checked before waiting and after every
    // wake-up. Cancelling withdraws the waiter.
    asio::awaitable<void> wait() const { return source.wait(); }
};

// Why a transfer was asked to stop.
enum class StopReason : std::uint8_t {
    Pause,
    Cancel,
    ControlChannelClosed,
};

struct StopSignal {
    StopToken token;  // what the attempt waits on; its source latches the reason
};

// A false flag, a new notifier and no reason.
StopSignal new_stop_signal();

// Control value 0 does nothing (false). 1 and 2 latch Pause, 3 and above
// Cancel, unless a reason is latched already; every value from 1 up then
// sets the flag and wakes the waiters. True when this call latched.
bool request_stop(const StopSignal& signal, std::uint8_t control_value);

// Latches ControlChannelClosed unless a reason is latched, then sets the
// flag and wakes the waiters. True when this call latched.
bool close_stop_signal(const StopSignal& signal);

std::optional<StopReason> stop_reason(const StopSignal& signal);

}  // namespace download_http
