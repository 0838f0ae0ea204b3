/*
 * Wraps a runtime stop source as a download's stop signal. A stop is raised by a control value or
 * by closing, and the reason is read back in the download's own terms.
 */
#include "download_http/stop_signal.hpp"

#include "runtime/control.hpp"

namespace download_http {

// A stop raised here has no counterpart in stop_reason, which gives nullopt for Abort.
void StopToken::set() const { source.request_stop(runtime::StopReason::Abort); }

StopSignal new_stop_signal() { return StopSignal{}; }

bool request_stop(const StopSignal& signal, std::uint8_t control_value) {
    const auto reason = runtime::stop_reason_of(control_value);
    // A value that maps to no reason raises nothing.
    if (!reason) return false;
    return signal.token.source.request_stop(*reason);
}

bool close_stop_signal(const StopSignal& signal) {
    return signal.token.source.request_stop(runtime::StopReason::Closed);
}

std::optional<StopReason> stop_reason(const StopSignal& signal) {
    const auto reason = signal.token.source.reason();
    if (!reason) return std::nullopt;
    switch (*reason) {
        // Both kinds of pause look the same to the download.
        case runtime::StopReason::Pause:
        case runtime::StopReason::PauseAll:
            return StopReason::Pause;
        case runtime::StopReason::Cancel:
            return StopReason::Cancel;
        case runtime::StopReason::Closed:
            return StopReason::ControlChannelClosed;
        default:
            return std::nullopt;  // not raised through the control value
    }
}

}  // namespace download_http
