/*
 * Steers how many lanes a segmented attempt runs by measuring it window by window. The loop waits
 * on notifiers, has the window source close a window, lets the controller decide, and sends a
 * named target over a watch channel to the lane-control side. Loop, executor and attempt share one
 * state object, in which the lease, the sender and the controller have separate mutexes. Order
 * matters: pool units are reserved before a higher target is sent, and surplus units go back only
 * after the lanes have acted on a lower one.
 */
#include "segmented/driver.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <limits>
#include <stdexcept>

namespace segmented::driver {

namespace {
using namespace asio::experimental::awaitable_operators;
namespace cap = adaptive_capacity;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// The test compares against kMax - b, which cannot wrap, instead of computing a + b first.
// sat_add(kMax, 1) gives kMax, where plain addition would give 0.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
// Stops at zero instead of wrapping: sat_sub(5, 3) is 2 and sat_sub(3, 5) is 0.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
}  // namespace

std::shared_ptr<spdlog::logger> adaptive_logger() {
    static std::mutex mutex;
    // Lookup and registration happen under one lock. Without it two first callers could both miss
    // the lookup, and the second register_logger would throw because the name is taken.
    std::lock_guard lock(mutex);
    if (auto existing = spdlog::get(kLogTarget)) return existing;
    auto base = spdlog::default_logger();
    auto logger =
        std::make_shared<spdlog::logger>(kLogTarget, base->sinks().begin(), base->sinks().end());
    // The default logger's level: debug events only when asked for, and the
    // same whether an event comes before or after this logger exists.
    logger->set_level(base->level());
    spdlog::register_logger(logger);
    return logger;
}

// -- the window source ----------------------------------------------------------

WindowSource::WindowSource(AdaptivePolicy policy, Take take, std::shared_ptr<LaneMetrics> metrics,
                           std::uint64_t now)
    : policy_(policy), take_(std::move(take)), metrics_(std::move(metrics)) {
    // The first snapshot is taken at construction, so the first window already has a start to be
    // measured from. The take callback must therefore work before this constructor runs.
    previous_ = take_(now);
}

// Turns the span since previous_ into a summary and makes current the start of the next window.
// The comparison has to come first, since it needs the old previous_ and the sequence number
// before it is raised.
WindowSummary WindowSource::evaluate(const WindowSnapshot& current) {
    auto summary = metrics::compare_windows(previous_, current, policy_, seq_);
    metrics_->prune(current.metrics);
    previous_ = current;
    seq_ = sat_add(seq_, 1);
    return summary;
}

// Pending answers leave previous_ alone, so a window that is too short keeps growing from the same
// start. Closed is latched: once it has been returned, take_ is not called again.
CloseResult WindowSource::close_window(std::uint64_t now) {
    if (closed_) return Closed{};
    WindowSnapshot current = take_(now);
    if (current.closed || current.finished) {
        closed_ = true;
        return Closed{};
    }
    // A metrics fault is evaluated at once, whatever the window's length, so the controller hears
    // of it without waiting for a deadline.
    if (current.metrics.fault != MetricsFault::None) return evaluate(current);
    const auto& prev = previous_;
    // An unknown remainder counts as not monotonic too, which keeps such a snapshot from becoming
    // the start of the next window. The check also guards the unsigned subtraction of aggregate_ms
    // below.
    const bool monotonic = current.remaining_bytes.has_value() &&
                           current.lanes_started >= prev.lanes_started &&
                           current.lanes_finished >= prev.lanes_finished &&
                           current.metrics.total_bytes >= prev.metrics.total_bytes &&
                           current.metrics.aggregate_ms >= prev.metrics.aggregate_ms;
    if (monotonic) {
        if (current.metrics.running.empty()) return PendingIdle{};
        const std::uint64_t elapsed = current.metrics.aggregate_ms - prev.metrics.aggregate_ms;
        if (elapsed < policy_.active_window_ms) {
            // The missing part of the window is added to the present time. With a window of 1000
            // ms, 400 ms elapsed and now at 5000, the deadline is 5600. If aggregate time is still
            // short by then, the next call hands out a new deadline.
            return PendingActive{sat_add(now, policy_.active_window_ms - elapsed)};
        }
        return evaluate(current);
    }
    // Something went backwards: a window of nothing, never Stable.
    auto summary = metrics::compare_windows(prev, prev, policy_, seq_);
    // The summary was built from the older snapshot alone, so its remainder is marked unavailable
    // instead of being passed on as current. previous_ and seq_ are not moved in this branch.
    summary.remaining_available = false;
    summary.remaining_bytes = 0;
    return summary;
}

// -- state ----------------------------------------------------------------------------

AdaptiveDriverState::AdaptiveDriverState(const AdaptivePolicy& composed,
                                         std::uint64_t initial_target, Services s,
                                         std::uint32_t number)
    : attempt(number),
      policy(composed),
      services(std::move(s)),
      controller(composed, initial_target) {
    auto [tx, rx] = runtime::watch_channel<std::uint64_t>(initial_target);
    // The sender sits in an optional so that close_target_channel can destroy it while the rest of
    // the state lives on. An empty optional is how the loop recognises a closed channel.
    sender.emplace(std::move(tx));
    lanes = std::make_shared<ResizeHook>(ResizeHook{std::move(rx)});
    // The initial target is the share the lease does not have to cover. With a baseline of 1, a
    // target of 4 needs 3 units from the pool.
    lease.baseline = initial_target;
    lease.ceiling = composed.upper_target;
}

std::shared_ptr<AdaptiveDriverState> new_state(const AdaptivePolicy& composed,
                                               std::uint64_t initial_target, Services services,
                                               std::uint32_t attempt) {
    if (initial_target == 0) throw std::logic_error("initial target is nonzero");
    return std::make_shared<AdaptiveDriverState>(composed, initial_target, std::move(services),
                                                 attempt);
}

void finish(AdaptiveDriverState& state) {
    // The flag is set before the notifications, so a woken driver finds it when it takes its next
    // snapshot. close_window then answers Closed and the loop returns.
    state.finish_flag.store(true);
    state.services.metrics->notifier().notify_all();
    state.lanes->changed.notify_all();
}

void notify_end(AdaptiveDriverState& state) {
    // Unlike finish, this ends the driver without another window: both waiting loops check
    // end_flag before anything else they look at.
    state.end_flag.store(true);
    state.end.notify_all();
}

void close_target_channel(AdaptiveDriverState& state) {
    std::optional<runtime::WatchSender<std::uint64_t>> dropped;
    {
        std::lock_guard lock(state.sender_mutex);
        // The sender is swapped out under the lock but destroyed after it is released, so its
        // destructor never runs with sender_mutex held. The notifications come last, when the
        // channel is already gone for whoever wakes.
        dropped.swap(state.sender);
    }
    dropped.reset();
    state.services.metrics->notifier().notify_all();
    state.lanes->changed.notify_all();
}

// -- the lease ------------------------------------------------------------------------

std::uint64_t units_needed(AdaptiveDriverState& state, std::uint64_t target) {
    std::lock_guard lock(state.lease_mutex);
    // With a baseline of 1 and 2 units held, a target of 5 needs 2 more. A target of 3 or less
    // needs none, so lowering the target never asks for capacity.
    return sat_sub(target, sat_add(state.lease.held, state.lease.baseline));
}

// Takes needed units on top of what is held, all or nothing. The first growth of an attempt
// acquires a lease and later ones enlarge it. held changes only after success, so a refusal leaves
// the accounting as it was.
Grow grow_capacity_lease(AdaptiveDriverState& state, std::uint64_t needed) {
    std::lock_guard lock(state.lease_mutex);
    auto& l = state.lease;
    if (!l.lease) {
        auto granted = cap::try_acquire(state.services.pool, needed);
        if (granted.units() < needed) return Grow::NotAvailable;  // the grant goes back here
        l.lease.emplace(std::move(granted));
        l.held = needed;
        return Grow::Granted;
    }
    switch (cap::grow(*l.lease, needed)) {
        case cap::GrowResult::Refused:
            return Grow::NotAvailable;
        case cap::GrowResult::Overflow:
            return Grow::Overflow;
        case cap::GrowResult::Grown:
            break;
    }
    l.held = l.lease->units();
    return Grow::Granted;
}

// Undoes a growth whose target could not be sent. With 5 held and 2 grown the lease shrinks to 3;
// with 2 held and 2 grown nothing would be left, so the whole lease is dropped.
void roll_back_capacity(AdaptiveDriverState& state, std::uint64_t grown) {
    std::lock_guard lock(state.lease_mutex);
    auto& l = state.lease;
    if (grown < l.held && l.lease) {
        const auto shrunk = cap::shrink_to(*l.lease, l.held - grown);
        if (!shrunk.reduced) {
            throw std::logic_error(fmt::format(
                "adaptive capacity roll-back of {} units was refused with {} held (to {})", grown,
                l.held, l.held - grown));
        }
        l.held -= grown;
        return;
    }
    l.lease.reset();
    l.held = 0;
}

// Fits the lease to a target the lanes have already reached, and returns an error text or nothing.
// It only ever shrinks: with a baseline of 1, a target of 3 and 4 held, the lease goes down to 2.
// A lease that is too small is an error, because the units should have been taken before the
// target was sent.
std::optional<std::string> converge_capacity(AdaptiveDriverState& state, std::uint64_t target) {
    std::lock_guard lock(state.lease_mutex);
    auto& l = state.lease;
    if (target < l.baseline) return "a converged target below the attempt's baseline";
    const std::uint64_t need = target - l.baseline;
    if (l.held == need) return std::nullopt;
    if (need == 0) {
        l.lease.reset();
        l.held = 0;
        return std::nullopt;
    }
    if (need < l.held) {
        if (!l.lease || !cap::shrink_to(*l.lease, need).reduced) {
            return "adaptive capacity shrink was not a reduction";
        }
        l.held = need;
        return std::nullopt;
    }
    return "adaptive capacity is below the converged target";
}

// -- the event ------------------------------------------------------------------------

namespace {

void field(fmt::memory_buffer& out, std::string_view name, std::uint64_t value) {
    fmt::format_to(std::back_inserter(out), " {}={}", name, value);
}
void field(fmt::memory_buffer& out, std::string_view name, std::optional<std::uint64_t> value) {
    // An empty value leaves its field out of the line, so a reader can tell "not known" from zero.
    if (value) field(out, name, *value);
}
void field(fmt::memory_buffer& out, std::string_view name, std::optional<std::uint32_t> value) {
    if (value) field(out, name, std::uint64_t{*value});
}
void field(fmt::memory_buffer& out, std::string_view name, std::string_view value) {
    fmt::format_to(std::back_inserter(out), " {}={}", name, value);
}

}  // namespace

void emit_adaptive_window(const adaptive::AdaptiveWindowReport& r) {
    auto logger = adaptive_logger();
    // Checked before any formatting, so with debug off a window costs only the logger lookup.
    if (!logger->should_log(spdlog::level::debug)) return;
    fmt::memory_buffer out;
    fmt::format_to(std::back_inserter(out), "adaptive_window");
    field(out, "attempt", std::uint64_t{r.attempt});
    field(out, "seq", r.seq);
    field(out, "window_ms", r.window_ms);
    field(out, "validity", as_str(r.validity));
    field(out, "owned", r.owned);
    field(out, "observed_target", r.observed_target);
    field(out, "confirmed_target", r.confirmed_target);
    field(out, "lanes", r.lanes);
    field(out, "aggregate_bps", r.aggregate_bps);
    field(out, "lane_min_bps", r.lane_min_bps);
    field(out, "lane_p25_bps", r.lane_p25_bps);
    field(out, "lane_median_bps", r.lane_median_bps);
    field(out, "lane_max_bps", r.lane_max_bps);
    field(out, "fair_share_bps", r.fair_share_bps);
    field(out, "weak_threshold_bps", r.weak_threshold_bps);
    field(out, "weak_lanes", r.weak_lanes);
    field(out, "weak_windows", std::uint64_t{r.weak_windows});
    field(out, "cooldown", std::uint64_t{r.cooldown});
    field(out, "dwell", std::uint64_t{r.dwell});
    field(out, "known_bad_upper", r.known_bad_upper);
    field(out, "known_bad_before", r.known_bad_before);
    field(out, "candidate_target", r.candidate_target);
    field(out, "baseline_bps", r.baseline_bps);
    field(out, "candidate_bps", r.candidate_bps);
    field(out, "gain_bp", r.gain_bp);
    field(out, "required_gain_bp", std::uint64_t{r.required_gain_bp});
    field(out, "gain_evaluation", adaptive::as_str(r.gain_evaluation));
    field(out, "weak_never_produced", r.weak_never_produced);
    field(out, "weak_silent_now", r.weak_silent_now);
    field(out, "weak_age0", r.weak_age0);
    field(out, "weak_age1", r.weak_age1);
    field(out, "weak_age2", r.weak_age2);
    field(out, "weak_age3plus", r.weak_age3plus);
    field(out, "weak_youngest_windows", r.weak_youngest_windows);
    field(out, "weak_oldest_windows", r.weak_oldest_windows);
    field(out, "weak_age_ms_min", r.weak_age_ms_min);
    field(out, "weak_age_ms_max", r.weak_age_ms_max);
    field(out, "weak_established", r.weak_established);
    field(out, "awaiting_headers", r.awaiting_headers);
    field(out, "awaiting_first_body", r.awaiting_first_body);
    field(out, "producing", r.producing);
    field(out, "dispatched_now", r.dispatched_now);
    field(out, "validated_now", r.validated_now);
    field(out, "first_body_now", r.first_body_now);
    field(out, "probe_windows", std::uint64_t{r.probe_windows});
    field(out, "probe_ms", r.probe_ms);
    field(out, "started_lanes", r.started_lanes);
    field(out, "lanes_ever_produced", r.lanes_ever_produced);
    field(out, "lanes_with_bytes", r.lanes_with_bytes);
    field(out, "pending_units", r.pending_units);
    field(out, "limiter_acquires", r.limiter_acquires);
    field(out, "limiter_wait_us", r.limiter_wait_us);
    field(out, "limiter_wait_us_max", r.limiter_wait_us_max);
    field(out, "writes", r.writes);
    field(out, "write_us", r.write_us);
    field(out, "write_us_max", r.write_us_max);
    field(out, "decision", adaptive::as_str(r.decision));
    field(out, "reason", adaptive::as_str(r.reason));
    // The text goes in as an argument and not as the format string, so braces inside it are not
    // interpreted.
    logger->debug("{}", std::string_view(out.data(), out.size()));
}

// -- the driver loop ------------------------------------------------------------------

namespace {

// A scale-up the pool refused, kept until units are released. It carries the prepared token along,
// because the controller is told to commit only once the target has really been sent.
struct PendingGrow {
    std::uint64_t target = 0;
    std::uint64_t needed = 0;
    std::optional<adaptive::Prepared> prepared;
    cap::ReleaseSnapshot snapshot;
};

// Sends `target`, commits the prepared scale-up, waits until the executor
// has acted on it, then records it and fits the lease to it.
asio::awaitable<std::optional<DriverResult>> publish_and_confirm(
    std::shared_ptr<AdaptiveDriverState> s, std::uint64_t target, std::uint64_t grown,
    std::optional<adaptive::Prepared> prepared) {
    bool sent = false;
    {
        // The lock spans both the check and the send, so close_target_channel cannot take the
        // sender away in between.
        std::lock_guard lock(s->sender_mutex);
        if (s->sender) {
            s->sender->send(target);
            sent = true;
        }
    }
    if (!sent) {
        // Nobody will act on this target, so the units taken for it go back and the prepared token
        // stays uncommitted.
        roll_back_capacity(*s, grown);
        co_return DriverResult{2, {}};
    }
    if (prepared) {
        std::lock_guard lock(s->controller_mutex);
        adaptive::commit_candidate(s->controller, *prepared);
    }
    const auto& metrics = s->services.metrics;
    for (;;) {
        // The epochs are read before the state is examined. A change that lands between the checks
        // and the wait then belongs to a later epoch and is not slept through.
        const auto end_epoch = s->end.epoch();
        const auto metrics_epoch = metrics->notifier().epoch();
        const auto lanes_epoch = s->lanes->changed.epoch();
        if (s->end_flag.load()) co_return DriverResult{1, {}};
        LaneControlState lanes;
        {
            std::lock_guard lock(*s->lanes->mutex);
            lanes = *s->lanes->state;
        }
        if (lanes.closed || lanes.channel_closed) co_return DriverResult{2, {}};
        if (metrics->fault() != MetricsFault::None) co_return DriverResult{3, {}};
        // The target counts as reached when the lane loop has adopted it and no surplus lane is
        // still on its way out. How many lanes run is not compared: a target of 4 with work for
        // only 3 lanes is confirmed as well.
        if (lanes.target == target && lanes.retiring == 0) break;
        auto ending = s->end.wait(end_epoch);
        auto measuring = metrics->notifier().wait(metrics_epoch);
        auto acting = s->lanes->changed.wait(lanes_epoch);
        co_await (std::move(ending) || std::move(measuring) || std::move(acting));
    }
    metrics->confirm_target(target);
    // Surplus units are released only here, after the retiring lanes have ended. Doing it earlier
    // would let the pool hand out capacity that those lanes still use.
    if (auto error = converge_capacity(*s, target)) co_return DriverResult{4, std::move(*error)};
    co_return std::nullopt;
}

// Grows the lease for a named target; nothing when it was granted.
struct GrowStep {
    Grow grow;
    cap::ReleaseSnapshot snapshot;
};
GrowStep try_grow(AdaptiveDriverState& s, std::uint64_t needed) {
    // The snapshot is taken before the attempt to grow. A release that comes just after a refusal
    // then already differs from it, and the loop retries instead of waiting for another one.
    auto snapshot = cap::release_snapshot(s.services.pool);
    return GrowStep{grow_capacity_lease(s, needed), std::move(snapshot)};
}

}  // namespace

// Each turn either retries a refused growth or closes a window, then publishes if there is a
// target. The result code is 0 for a closed source, 1 for end_flag, 2 for a closed channel or lane
// loop, 3 for a metrics fault or a Disabled decision, and 4 for broken accounting or deadlines,
// with a text.
asio::awaitable<DriverResult> run(std::shared_ptr<AdaptiveDriverState> s,
                                  std::shared_ptr<WindowSource> source) {
    auto& clock = *s->services.clock;
    const auto& metrics = s->services.metrics;
    std::optional<std::uint64_t> deadline;
    std::optional<PendingGrow> pending;
    for (;;) {
        const auto end_epoch = s->end.epoch();
        const auto metrics_epoch = metrics->notifier().epoch();
        const auto lanes_epoch = s->lanes->changed.epoch();
        if (s->end_flag.load()) co_return DriverResult{1, {}};
        bool released =
            pending && pending->snapshot.pool->release_count() != pending->snapshot.value;
        if (!released) {
            // While a deadline is armed only the deadline closes a window;
            // otherwise any lane activity may.
            auto ending = s->end.wait(end_epoch);
            auto timing =
                deadline ? clock.sleep_until(*deadline) : metrics->notifier().wait(metrics_epoch);
            // A lane change ends the wait even while a deadline is armed; close_window then
            // decides whether the window is long enough.
            auto acting = s->lanes->changed.wait(lanes_epoch);
            if (pending) {
                auto releasing = cap::wait_for_release(pending->snapshot);
                auto woke = co_await (std::move(ending) || std::move(timing) || std::move(acting) ||
                                      std::move(releasing));
                // Index 3 is the fourth operand, the release. Reordering the operands above would
                // break this test.
                released = woke.index() == 3;
            } else {
                co_await (std::move(ending) || std::move(timing) || std::move(acting));
            }
            if (s->end_flag.load()) co_return DriverResult{1, {}};
        }

        std::optional<std::uint64_t> target;
        std::uint64_t grown = 0;
        std::optional<adaptive::Prepared> prepared;
        if (released && pending) {
            auto step = try_grow(*s, pending->needed);
            if (step.grow == Grow::NotAvailable) {
                // Still too few units: the newer snapshot makes the next wait look for a later
                // release, and the pending growth stays as it is.
                pending->snapshot = std::move(step.snapshot);
                continue;
            }
            if (step.grow == Grow::Overflow) {
                co_return DriverResult{4, "adaptive capacity accounting overflowed"};
            }
            target = pending->target;
            grown = pending->needed;
            prepared = std::move(pending->prepared);
            pending.reset();
        } else {
            const auto now = clock.now_ms();
            auto closed = source->close_window(now);
            if (std::holds_alternative<Closed>(closed)) co_return DriverResult{0, {}};
            if (const auto* active = std::get_if<PendingActive>(&closed)) {
                if (!active->deadline) {
                    co_return DriverResult{4, "active window source supplied no deadline"};
                }
                // A deadline that is not in the future would make the sleep return at once and the
                // loop spin.
                if (*active->deadline <= now) {
                    co_return DriverResult{4, "active window source deadline did not advance"};
                }
                deadline = active->deadline;
                continue;
            }
            if (const auto* idle = std::get_if<PendingIdle>(&closed)) {
                if (idle->deadline) {
                    co_return DriverResult{4, "idle window source supplied a deadline"};
                }
                deadline.reset();
                continue;
            }
            deadline.reset();
            const auto& summary = std::get<WindowSummary>(closed);
            {
                // Checked before the controller is asked, so that it does not take a decision that
                // could no longer be sent.
                std::lock_guard lock(s->sender_mutex);
                if (!s->sender) co_return DriverResult{2, {}};
            }
            adaptive::AdaptiveWindowReport report;
            {
                // Decision and token are fetched under one lock, so the token belongs to this
                // decision.
                std::lock_guard lock(s->controller_mutex);
                report = adaptive::decide(s->controller, summary);
                prepared = adaptive::take_prepared(s->controller);
            }
            const auto requests = metrics->request_states();
            report.attempt = s->attempt;
            report.awaiting_headers = requests.awaiting_headers;
            report.awaiting_first_body = requests.awaiting_first_body;
            report.producing = requests.producing;
            // The counters run for the whole attempt, so each window reports the difference from
            // the last one: 12 dispatched now against 9 seen gives 3.
            report.dispatched_now = sat_sub(requests.dispatched, s->seen.dispatched);
            report.validated_now = sat_sub(requests.validated, s->seen.validated);
            report.first_body_now = sat_sub(requests.first_body, s->seen.first_body);
            s->seen = requests;
            // Emitted before the Disabled check, so the decision that ends the driver is logged
            // too.
            emit_adaptive_window(report);
            if (report.decision == adaptive::Decision::Disabled) co_return DriverResult{3, {}};

            target = report.named_target();
            if (!target || !prepared) pending.reset();
            if (!target) continue;
            if (*target > s->lease.ceiling) {
                throw std::logic_error(
                    "a requested target never exceeds the attempt's admission ceiling");
            }
            const std::uint64_t needed = units_needed(*s, *target);
            // Zero means the baseline and the lease already cover the target, as with every
            // lowering. It is then sent without touching the pool, and grown stays 0.
            if (needed > 0) {
                if (!prepared) {
                    throw std::logic_error(
                        "only a prepared scale-up may raise the target above what is held");
                }
                if (prepared->target != *target) {
                    throw std::logic_error(
                        "the prepared token and the published decision must name one target");
                }
                auto step = try_grow(*s, needed);
                if (step.grow == Grow::NotAvailable) {
                    pending =
                        PendingGrow{*target, needed, std::move(prepared), std::move(step.snapshot)};
                    continue;
                }
                if (step.grow == Grow::Overflow) {
                    pending.reset();
                    co_return DriverResult{4, "adaptive capacity accounting overflowed"};
                }
                grown = needed;
            }
        }
        auto confirmed = co_await publish_and_confirm(s, *target, grown, std::move(prepared));
        if (confirmed) co_return std::move(*confirmed);
    }
}

}  // namespace segmented::driver
