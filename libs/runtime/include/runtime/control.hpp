// A download's control value and the race of a wait against it.
//
// The download service keeps one watch channel per running download holding
// one byte: 0 run (the initial value), 1 pause, 2 pause all, 3 cancel. The
// sender lives as long as the download's registry entry, so a closed
// channel means the entry is gone. Every wait of a transfer is raced against
// this value, which is looked at first.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "runtime/stop.hpp"
#include "runtime/watch.hpp"

namespace runtime {

using ControlValue = std::uint8_t;
inline constexpr ControlValue control_run = 0;
inline constexpr ControlValue control_pause = 1;
inline constexpr ControlValue control_pause_all = 2;
inline constexpr ControlValue control_cancel = 3;

using ControlSender = WatchSender<ControlValue>;
using ControlReceiver = WatchReceiver<ControlValue>;

// A channel holding 0 (run).
std::pair<ControlSender, ControlReceiver> control_channel();

// Why a raced wait was given up.
struct ControlStop {
    enum class Kind : std::uint8_t {
        Pause,   // value 1 or 2
        Cancel,  // value 3 or above
        Closed,  // the sender is gone
    };
    Kind kind = Kind::Closed;
    ControlValue value = 0;  // the value read; 0 for Closed

    // Pause for 1 and 2, Cancel for 3 and above, nothing for 0.
    static std::optional<ControlStop> from_value(ControlValue value);

    bool is_pause() const { return kind == Kind::Pause; }
    bool is_cancel() const { return kind == Kind::Cancel; }
    bool is_closed() const { return kind == Kind::Closed; }
    friend bool operator==(const ControlStop&, const ControlStop&) = default;
};

// Reads the current value and marks it seen: a stop for 1 and above,
// nothing for 0. Does not look at the closed state.
std::optional<ControlStop> check_control(ControlReceiver& control);

// Whether a closed channel ends the race.
enum class ControlClose : std::uint8_t {
    EndsWait,  // the race returns Closed
    Ignored,   // the wait goes on; the caller notices the closure later
};

// Completes when the control value changes to a stop (a change to 0 is
// marked seen and waited past) or, with EndsWait, when the channel closes.
asio::awaitable<ControlStop> wait_for_control_stop(ControlReceiver& control,
                                                   ControlClose on_close = ControlClose::EndsWait);

// As above, but a cancelled wait throws nothing: `ec` is set to
// operation_aborted and the stop returned means nothing (look at `ec`
// first). For a watcher that is cancelled on every run.
asio::awaitable<ControlStop> wait_for_control_stop(ControlReceiver& control, ControlClose on_close,
                                                   std::error_code& ec);

// Races `wait` against the control value. Looked at first: a stop already
// pending (an unseen nonzero value, or a closed channel with EndsWait)
// returns at once without starting `wait`. Then both run; a change to 0
// keeps `wait` going untouched; a stop cancels `wait` (withdrawing its
// ticket, permit or grant) and is returned. Nothing: `wait` finished first.
// An exception from `wait` is rethrown. Run it from a task on a strand
// (runtime::spawn); `control` must outlive the race.
asio::awaitable<std::optional<ControlStop>> race_control(
    ControlReceiver& control, asio::awaitable<void> wait,
    ControlClose on_close = ControlClose::EndsWait);

// The stop reason of a control value: Pause for 1, PauseAll for 2, Cancel
// for 3 and above, nothing for 0.
std::optional<StopReason> stop_reason_of(ControlValue value);

// Forwards a download's control value to a stop source for as long as it
// lives. The value is looked at first, in the constructor: a pending stop
// (an unseen value from 1 up, or with EndsWait a closed channel) stops the
// source before anything else runs. After that a change to a stop, or with
// EndsWait the closing of the channel, stops the source with its reason; a
// change to 0 is marked seen and waited past. One small task on a strand of
// `executor` does the watching; dropping the link ends it.
class ControlLink {
  public:
    ControlLink(asio::any_io_executor executor, ControlReceiver& control, StopSource source,
                ControlClose on_close = ControlClose::EndsWait);
    ~ControlLink();
    ControlLink(const ControlLink&) = delete;
    ControlLink& operator=(const ControlLink&) = delete;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

namespace detail {
template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> wait, std::optional<T>& out) {
    out.emplace(co_await std::move(wait));
}
}  // namespace detail

// As above for a wait with a result: index 0 holds the wait's result, index
// 1 the stop. A result that arrived after the stop won is dropped (a permit
// in it is released).
template <class T>
asio::awaitable<std::variant<T, ControlStop>> race_control(
    ControlReceiver& control, asio::awaitable<T> wait,
    ControlClose on_close = ControlClose::EndsWait) {
    std::optional<T> result;
    auto stop =
        co_await race_control(control, detail::store_result(std::move(wait), result), on_close);
    if (stop) co_return std::variant<T, ControlStop>(std::in_place_index<1>, *stop);
    co_return std::variant<T, ControlStop>(std::in_place_index<0>, std::move(*result));
}

}  // namespace runtime
