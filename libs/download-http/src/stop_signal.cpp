#include "download_http/stop_signal.hpp"

namespace download_http {

void StopToken::set() const {
    flag->exchange(true, std::memory_order_seq_cst);
    notifier.notify_all();
}

namespace {

// Owns copies of the flag and notifier, so the token may be a temporary.
asio::awaitable<void> wait_for(std::shared_ptr<std::atomic<bool>> flag, runtime::Notifier notifier) {
    co_await runtime::wait_until_set(*flag, notifier);
}

}  // namespace

asio::awaitable<void> StopToken::wait() const { return wait_for(flag, notifier); }

StopSignal new_stop_signal() { return StopSignal{}; }

namespace {

// Latches `reason` unless one is there, then (lock released) raises the flag
// and wakes the waiters.
bool latch_and_raise(const StopSignal& signal, StopReason reason) {
    bool latched = false;
    {
        std::lock_guard lock(signal.reason->mutex);
        if (!signal.reason->latched) {
            signal.reason->latched = reason;
            latched = true;
        }
    }
    signal.token.set();
    return latched;
}

}  // namespace

bool request_stop(const StopSignal& signal, std::uint8_t control_value) {
    if (control_value == 0) return false;
    const auto reason = control_value <= 2 ? StopReason::Pause : StopReason::Cancel;
    return latch_and_raise(signal, reason);
}

bool close_stop_signal(const StopSignal& signal) {
    return latch_and_raise(signal, StopReason::ControlChannelClosed);
}

std::optional<StopReason> stop_reason(const StopSignal& signal) {
    std::lock_guard lock(signal.reason->mutex);
    return signal.reason->latched;
}

}  // namespace download_http
