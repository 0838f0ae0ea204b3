// The stop request of one segmented transfer: a stop flag with a wake-up
// notifier, plus the reason, latched once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "runtime/notifier.hpp"

namespace download_http {

// A shared flag with a wake-up notifier: false when made; once set it stays
// set, and setting it wakes every task waiting at that moment. Copies share
// the flag and the notifier.
struct StopToken {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    runtime::Notifier notifier;

    bool is_set() const { return flag->load(); }
    // Sets the flag (sequentially consistent), then wakes every waiter.
    void set() const;
    // Completes once the flag is set: checked before waiting and after every
    // wake-up. Cancelling withdraws the waiter.
    asio::awaitable<void> wait() const;
};

// Why a transfer was asked to stop.
enum class StopReason : std::uint8_t {
    Pause,
    Cancel,
    ControlChannelClosed,
};

struct StopSignal {
    struct Reason {
        std::mutex mutex;
        std::optional<StopReason> latched;  // under mutex; set once
    };

    StopToken token;  // what the attempt waits on
    std::shared_ptr<Reason> reason = std::make_shared<Reason>();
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
