/*
 * Turns a watched control value into the end of running work, either by racing one wait against it
 * or by forwarding it to a StopSource. Both paths first look at the current value without
 * suspending, and only then park in a loop that goes back to waiting whenever the value is run.
 * ControlStop keeps the raw value beside its kind, so that the link can still tell one pause from
 * the other. A link starts at most one forwarding task, on a strand of its own, and its destructor
 * cancels through that same strand.
 */
#include "runtime/control.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <system_error>

namespace runtime {

std::pair<ControlSender, ControlReceiver> control_channel() {
    return watch_channel<ControlValue>(control_run);
}

// Both pause values share one kind but keep their own number. A value that matches none of the
// three constants counts as Cancel, so an unexpected number stops the work instead of letting it
// run on.
std::optional<ControlStop> ControlStop::from_value(ControlValue value) {
    if (value == control_run) return std::nullopt;
    if (value == control_pause || value == control_pause_all)
        return ControlStop{Kind::Pause, value};
    return ControlStop{Kind::Cancel, value};
}

std::optional<ControlStop> check_control(ControlReceiver& control) {
    return ControlStop::from_value(control.borrow_and_update());
}

namespace {

OnClose watch_mode(ControlClose on_close) {
    return on_close == ControlClose::EndsWait ? OnClose::Returns : OnClose::KeepsWaiting;
}

// The control side of a race: cancelled whenever the wait wins, so it
// ends without throwing; nothing then.
asio::awaitable<std::optional<ControlStop>> control_side(ControlReceiver& control,
                                                         ControlClose on_close) {
    std::error_code ec;
    auto stop = co_await wait_for_control_stop(control, on_close, ec);
    // With ec set, the Closed result is only a filler and is dropped here. A close that ends the
    // wait without an error still passes through as a real Closed stop.
    if (ec) co_return std::nullopt;
    co_return stop;
}

}  // namespace

asio::awaitable<ControlStop> wait_for_control_stop(ControlReceiver& control,
                                                   ControlClose on_close) {
    std::error_code ec;
    auto stop = co_await wait_for_control_stop(control, on_close, ec);
    if (ec) throw std::system_error(ec);
    co_return stop;
}

asio::awaitable<ControlStop> wait_for_control_stop(ControlReceiver& control, ControlClose on_close,
                                                   std::error_code& ec) {
    for (;;) {
        auto value = co_await control.changed(watch_mode(on_close), ec);
        // A failed wait and a closed channel give the same result, so the caller must look at ec
        // first to tell them apart.
        if (ec || !value) co_return ControlStop{ControlStop::Kind::Closed, 0};
        if (auto stop = ControlStop::from_value(*value)) co_return *stop;
    }
}

asio::awaitable<std::optional<ControlStop>> race_control(ControlReceiver& control,
                                                         asio::awaitable<void> wait,
                                                         ControlClose on_close) {
    // A stop that is already there wins before the wait is started at all.
    if (auto stop = check_control(control)) co_return stop;
    // A value that came in after the check above still shows as a change, so it is left to the
    // race and not hidden behind Closed.
    if (on_close == ControlClose::EndsWait && control.is_closed() && !control.has_changed()) {
        co_return ControlStop{ControlStop::Kind::Closed, 0};
    }

    auto executor = co_await asio::this_coro::executor;
    // The group cancels the loser but resumes only when both sides have ended, so neither can
    // still be using the control reference after this. order[0] is the index of the side that
    // finished first: 0 for control, 1 for the wait.
    auto [order, control_error, stop, wait_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, control_side(control, on_close), asio::experimental::deferred),
            asio::co_spawn(executor, std::move(wait), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

    if (order[0] == 0) {
        if (control_error) std::rethrow_exception(control_error);
        if (stop) co_return stop;
        // The control side ended first only by a cancellation: the race
        // itself was cancelled.
        if (wait_error) std::rethrow_exception(wait_error);
        throw std::system_error(asio::error::operation_aborted);
    }
    if (wait_error) std::rethrow_exception(wait_error);
    co_return std::nullopt;
}

}  // namespace runtime

// ------------------------------------------------------------ control link

namespace runtime {

std::optional<StopReason> stop_reason_of(ControlValue value) {
    if (value == control_run) return std::nullopt;
    if (value == control_pause) return StopReason::Pause;
    if (value == control_pause_all) return StopReason::PauseAll;
    return StopReason::Cancel;
}

struct ControlLink::State {
    asio::cancellation_signal signal;
    // Stays empty when the constructor returns early, which tells the destructor that there is no
    // task to cancel.
    asio::any_io_executor strand;
};

namespace {

StopReason reason_of(const ControlStop& stop) {
    // Tested before the value is mapped, because a closed stop carries a filler 0 that nobody
    // sent.
    if (stop.is_closed()) return StopReason::Closed;
    return stop_reason_of(stop.value).value_or(StopReason::Cancel);
}

// Holds the link's state: the signal its cancellation slot lives in must
// outlive every wait of this task.
asio::awaitable<void> forward_control(std::shared_ptr<ControlLink::State> state,
                                      ControlReceiver control, StopSource source,
                                      ControlClose on_close) {
    (void)state;
    std::error_code dropped;  // the link's destructor cancels the wait
    const auto stop = co_await wait_for_control_stop(control, on_close, dropped);
    if (!dropped) source.request_stop(reason_of(stop));
}

}  // namespace

ControlLink::ControlLink(asio::any_io_executor executor, ControlReceiver& control,
                         StopSource source, ControlClose on_close)
    : state_(std::make_shared<State>()) {
    // A stop known by now is passed on inside the constructor, so the source is already stopped
    // when it returns, with no task involved.
    if (auto stop = check_control(control)) {
        source.request_stop(reason_of(*stop));
        return;
    }
    if (on_close == ControlClose::EndsWait && control.is_closed() && !control.has_changed()) {
        source.request_stop(StopReason::Closed);
        return;
    }
    if (source.stop_requested()) return;
    state_->strand = asio::make_strand(executor);
    asio::co_spawn(state_->strand, forward_control(state_, control, std::move(source), on_close),
                   asio::bind_cancellation_slot(state_->signal.slot(), asio::detached));
}

ControlLink::~ControlLink() {
    if (!state_->strand) return;
    // The signal may only be touched on the task's strand, hence the post. The handler's copy of
    // the state keeps the signal alive until then, as the destructor does not wait for the task to
    // end.
    asio::post(state_->strand,
               [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

}  // namespace runtime
