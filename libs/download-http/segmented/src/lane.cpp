// The lane: claims units and fetches each one's missing bytes over one
// ranged request (the request walker) into the partial file (the body
// loop), with checkpoints; gives its unit back and records its failure when
// it fails. Every wait runs bound to the lane's stop source, a child of the
// attempt's, itself a child of the download's.
#include "lane.hpp"

#include <spdlog/spdlog.h>

#include <asio/this_coro.hpp>
#include <utility>

#include "download_http/body_loop.hpp"
#include "download_http/request_walker.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "segmented/checkpoint.hpp"
#include "segmented/driver.hpp"
#include "segmented/lane_events.hpp"
#include "segmented/lane_request.hpp"
#include "segmented/request_error.hpp"

namespace segmented::executor {

namespace {

using download_http::DownloadError;
namespace walker = download_http::walker;

// -- claims and the first-error slot ------------------------------------------

}  // namespace

// Turns a file outcome into the attempt's failure. A full volume has a failure kind of its own;
// the other outcomes share PartialWrite and differ only in the detail text. Body writes and
// checkpoints both report through here.
AttemptFailure partial_write(download_http::FileOutcome outcome) {
    std::string detail(download_http::as_str(outcome));
    if (outcome == download_http::FileOutcome::VolumeFull)
        return AttemptFailure::volume_full(std::move(detail));
    return AttemptFailure::local(LocalFailureCode::PartialWrite, std::move(detail));
}

// Gives the lane the first Pending unit in the table's iteration order. The search and the change
// to Claimed happen under one lock, so two lanes cannot take the same unit. Empty when claims are
// closed or nothing is pending; lane_loop ends on either.
std::optional<std::uint32_t> claim_unit(ClaimTable& table, std::uint32_t lane) {
    std::lock_guard lock(table.mutex);
    if (!table.claims_open) return std::nullopt;
    for (auto& [index, claim] : table.units) {
        if (claim.state == UnitState::Pending) {
            claim = Claim{UnitState::Claimed, lane};
            return index;
        }
    }
    return std::nullopt;
}

// Puts a unit back for another claim. A Done unit stays Done and an unknown index is ignored,
// while a Claimed or Written unit becomes Pending again.
void release_unit(ClaimTable& table, std::uint32_t unit) {
    std::lock_guard lock(table.mutex);
    auto it = table.units.find(unit);
    if (it != table.units.end() && it->second.state != UnitState::Done) {
        it->second.state = UnitState::Pending;
    }
}

// Overwrites the claim whatever its state was, and adds an entry if the index is new, so callers
// pass only an index they hold a claim on.
void mark_unit(ClaimTable& table, std::uint32_t unit, UnitState state, std::uint32_t lane) {
    std::lock_guard lock(table.mutex);
    table.units[unit] = Claim{state, lane};
}

// Clears both flags under one lock. lane_loop sets lanes_may_be_added again only while claims_open
// holds, so a unit that completes after this cannot let new lanes in.
void close_claims(ClaimTable& table) {
    std::lock_guard lock(table.mutex);
    table.claims_open = false;
    table.lanes_may_be_added = false;
}

void record_failure(AttemptState& state, AttemptFailure failure) {
    std::lock_guard lock(state.first_error_mutex);
    // The comparison is strict: among failures of equal severity the earliest stays, and only a
    // more severe one replaces it.
    if (!state.first_error || failure.severity() > state.first_error->severity()) {
        state.first_error = std::move(failure);
    }
}

// Ends the whole attempt. The failure is recorded and the claims are closed before the stop goes
// out, so a lane that reacts to the stop finds both already in place. The wake-up comes last, so
// that whoever wakes sees the finished state.
void fail_attempt(AttemptState& state, AttemptFailure failure) {
    record_failure(state, std::move(failure));
    close_claims(state.claims);
    state.attempt_stop.request_stop(runtime::StopReason::Abort);
    state.wake.notify_all();
}

checkpoint::RunFigures run_figures(const AttemptState& state) {
    checkpoint::RunFigures figures;
    constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
    // The time the lanes moved bytes, as the attempt's end reckons it.
    if (const auto window = state.progress->transfer_window()) {
        // A negative earlier time counts as zero; cast directly to unsigned it would become a huge
        // duration.
        const auto earlier =
            static_cast<std::uint64_t>(std::max<std::int64_t>(state.config.earlier_transfer_ms, 0));
        // Adds without overflow by comparing before the sum. A window of 5000 and an earlier time
        // of 2000 give 7000; a window above kMax - earlier gives kMax. The subtraction cannot
        // wrap, because earlier came from a non-negative int64.
        figures.duration_ms =
            static_cast<std::int64_t>(*window > kMax - earlier ? kMax : *window + earlier);
    }
    if (const auto peak = state.progress->peak_speed())
        figures.peak_bps = static_cast<std::int64_t>(std::min(*peak, kMax));
    return figures;
}

namespace {

// -- why a lane stopped -------------------------------------------------------

enum class LaneStop { Stopped, Aborted, Retired };

// The lane's source stops with its attempt, which stops with the download;
// the highest one stopped names it.
LaneStop stop_of(const AttemptState& state) {
    // Tested from the top down, because a stop of the download also stops the attempt and the
    // lane. Retired is reached by elimination, so call this only once some stop has been seen;
    // with nothing stopped it would answer Retired as well.
    if (state.context.stop.token.is_set()) return LaneStop::Stopped;
    if (state.attempt_stop.stop_requested()) return LaneStop::Aborted;
    return LaneStop::Retired;
}

// -- the lane's range request -------------------------------------------------

using Opened = std::variant<walker::Walked, SegmentFailure, LaneStop>;

// Sends the ranged GET for `range` through the request walker (permit and
// head raced against the lane's stop, the head bounded) and validates the
// answer's head; no byte of a refused answer is read. The permit stays with
// the answer for the whole range.
asio::awaitable<Opened> open_lane_range(const AttemptState& state, protocol::UnitRange range,
                                        const http_client::BodyBuffers& buffers,
                                        runtime::StopScope& scope) {
    const auto& clients = state.context.clients;
    const bool kept = state.lane_pool.has_value();
    // The builder holds the state by reference, which is sound because the walk is awaited in this
    // frame. It ignores the URL it is handed, since the request is made from the seed and the
    // range.
    walker::RequestBuilder build = [&state, range, buffers, kept](const whatwg::Url&) {
        auto request = protocol::lane_request(state.seed, range);
        request.buffers = buffers;
        // Kept only in the attempt's own pool, which is closed with the
        // lanes; never in the shared one, where it would outlive them.
        request.keep_connection = kept;
        return request;
    };
    walker::WalkPolicy policy;
    policy.follow_redirects = false;  // a redirect answer is refused below
    policy.max_redirects = 0;
    policy.permits = walker::PermitRule::PerHop;
    policy.head_limit = state.context.limits.response_head;
    auto walked = co_await walker::walk(kept ? *state.lane_pool : clients.second(), clients.arbiter,
                                        state.seed.final_url, std::move(build), policy, &scope);
    if (!walked) {
        using WK = walker::WalkError::Kind;
        switch (walked.error().kind) {
            // The walker reports only that it was stopped; stop_of finds out which level asked for
            // it.
            case WK::Stopped:
                co_return stop_of(state);
            case WK::HeadTimeout:
                co_return SegmentFailure::transfer(DownloadError::of(DownloadError::Kind::Timeout));
            case WK::Transport:
                co_return SegmentFailure::transfer(download_http::classify_request_error(
                    walked.error().transport, download_http::RequestStage::Send));
            default:
                // Only a followed redirect gives these; a lane follows none.
                co_return SegmentFailure::protocol(
                    ProtocolViolation::of(ProtocolViolation::Code::Redirected));
        }
    }
    // The head is checked against both the seed and the asked range before the answer is handed
    // on, so fetch_unit starts the body loop only on an accepted response.
    auto valid = protocol::validate_unit_response(protocol::lane_answer(walked->response),
                                                  state.seed, range);
    if (!valid) co_return valid.error();
    co_return std::move(*walked);
}

// -- the lane -----------------------------------------------------------------

// What ended a unit early.
using UnitEnd = std::variant<AttemptFailure, LaneStop>;

// Call only when checkpoint_ok said no: a result that holds neither a file outcome nor a store
// error would make std::get throw.
AttemptFailure checkpoint_failure(const checkpoint::CheckpointResult& result) {
    if (std::holds_alternative<download_http::FileOutcome>(result))
        return partial_write(std::get<download_http::FileOutcome>(result));
    return AttemptFailure::local(LocalFailureCode::ProgressNotSaved,
                                 std::get<persistence::StoreError>(result).message());
}

// Having nothing to write counts as success, so a request that finds its bytes already recorded by
// an earlier pass does not fail the attempt.
bool checkpoint_ok(const checkpoint::CheckpointResult& result) {
    return std::holds_alternative<checkpoint::Written>(result) ||
           std::holds_alternative<checkpoint::NothingToWrite>(result);
}

// Takes the state by reference, so the caller has to keep it alive across the await;
// checkpoint_beside does so with its shared pointer.
asio::awaitable<checkpoint::CheckpointResult> write_checkpoint(AttemptState& state) {
    co_return co_await checkpoint::write_unit_checkpoint(
        state.work, state.config.download_id, state.plan.generation, state.context.store,
        state.context.blocking, state.file, state.now(), run_figures(state));
}

// The single checkpoint runner of an attempt, spawned by request_checkpoint beside the lanes. It
// owns a shared pointer because it may outlast the lane that asked for it. A failed checkpoint
// fails the whole attempt, as no lane is waiting for the result.
asio::awaitable<void> checkpoint_beside(std::shared_ptr<AttemptState> state) {
    for (;;) {
        auto result = co_await write_checkpoint(*state);
        const bool ok = checkpoint_ok(result);
        if (!ok) fail_attempt(*state, checkpoint_failure(result));
        bool timed = false;
        {
            std::lock_guard lock(state->checkpoint_mutex);
            // A request that came in during the write may concern bytes that write did not cover,
            // so one more pass is made. Ten requests during one write still cost a single extra
            // pass. After a failure the waiting request is dropped.
            if (ok && state->checkpoint_again) {
                state->checkpoint_again = false;
                continue;
            }
            // Cleared under the same lock as the test of checkpoint_again. Otherwise a request
            // could slip in between, see a runner still active, leave only its flag and never be
            // served.
            state->checkpoint_running = false;
            state->checkpoint_again = false;
            // The timed mark survives the extra passes and is taken once at the end, so
            // end_checkpoint runs once for the whole run, and only if a timed request was part of
            // it.
            timed = std::exchange(state->checkpoint_timed, false);
        }
        if (timed) state->work.end_checkpoint();
        // Sent after checkpoint_running is false, so that checkpoints_settled finds the runner
        // gone when it wakes.
        state->checkpoint_ended.notify_all();
        co_return;
    }
}

// Publishes a snapshot when the publication interval allows it.
asio::awaitable<void> maybe_publish(AttemptState& state) {
    const auto now = state.now();
    // Every lane comes through here on each progress call; those refused the claim return without
    // touching the sink.
    if (!state.progress->claim_publication(now)) co_return;
    co_await progress::publish(state.progress, now, state.config.earlier_transfer_ms,
                               state.context.sink);
}

// Runs the body loop over the accepted range from `position` to the unit's
// end. The work table moves only to bytes the loop reports written, so a
// checkpoint (which flushes before it records) never runs ahead of the disk.
asio::awaitable<std::optional<UnitEnd>> drain_range(AttemptState& state, std::uint32_t lane,
                                                    const PlanUnit& unit,
                                                    http_client::Response& response,
                                                    std::int64_t& position, std::size_t batch_bytes,
                                                    runtime::StopScope& scope,
                                                    lane_events::RequestLifecycle lifecycle) {
    bool lifecycle_logged = false;
    const auto executor = co_await asio::this_coro::executor;
    // Positions are absolute file offsets. Reaching the unit's end is deliberately not recorded
    // here: fetch_unit does that after the body loop has finished and the unit is marked Written.
    auto on_written = [&state, &unit](std::int64_t written) {
        if (written < unit.end) state.work.advance(unit.index, static_cast<std::uint64_t>(written));
    };
    // Unit ends are exclusive while last_byte is inclusive: a unit ending at 1000 gives 999. The
    // callbacks refer to locals of this frame, which stay alive because run_body is awaited below.
    const download_http::body::BodyTarget target{
        .download = state.config.download_id,
        .lane = lane,
        .limiter = state.context.limiter,
        .blocking = state.writes,
        .file = &state.file.file(),
        .position = position,
        .last_byte = unit.end - 1,
        .idle_limit = state.context.limits.body_chunk,
        .progress_interval = std::chrono::milliseconds(0),
        .on_written = on_written,
        .on_limit_hold =
            [&state] {
                if (state.metrics) state.metrics->limit_held();
            },
        .batch_bytes = batch_bytes,
    };
    // Starts at the resume position, so bytes from an earlier request for this unit are not
    // counted again.
    std::int64_t counted = position;
    download_http::body::ProgressFn progress = [&](std::int64_t granted) -> asio::awaitable<void> {
        const auto now = state.now();
        state.progress->note_body(now);
        // Only growth is counted. Resumed at 400 and granted up to 650, the call adds 250 bytes; a
        // further call still at 650 adds none.
        if (granted > counted) {
            state.progress->add_bytes(static_cast<std::uint64_t>(granted - counted));
            if (state.metrics) {
                state.metrics->record_bytes(lane, unit.index, static_cast<std::uint64_t>(counted),
                                            static_cast<std::uint64_t>(granted), now);
            }
            counted = granted;
            // Logged once per request, when its first new bytes arrive; that moment fills the zero
            // first_body_ms set by fetch_unit. A request that yields no bytes logs no lifecycle.
            if (!lifecycle_logged) {
                lifecycle_logged = true;
                lifecycle.first_body_ms = now;
                lane_events::request_lifecycle(lifecycle);
            }
        }
        co_await maybe_publish(state);
        // The clock is read again because publishing may have taken time. The checkpoint is passed
        // on as timed, so that its runner later calls end_checkpoint to match this begin. The body
        // loop does not wait for it.
        if (state.work.begin_checkpoint_if_due(state.now()))
            request_checkpoint(state, executor, true);
    };

    auto ran = co_await download_http::body::run_body(scope, response, target, progress);
    // Done before looking at how the loop ended: after a stop or failure the bytes already written
    // stay in the work table, and the next claim of this unit resumes behind them.
    position = ran.position;
    if (position < unit.end) state.work.advance(unit.index, static_cast<std::uint64_t>(position));
    using End = download_http::body::BodyEnd;
    switch (ran.end) {
        case End::Finished:
            // A body that ends cleanly but short is a transfer failure. With a unit end of 1000
            // and a stop at 800, the remaining 200 bytes are left for a later claim.
            if (position != unit.end) {
                co_return attempt_failure(SegmentFailure::transfer(
                    DownloadError::of(DownloadError::Kind::UnexpectedEof)));
            }
            co_return std::nullopt;
        case End::Stopped:
            co_return stop_of(state);
        case End::IdleTimeout:
            co_return attempt_failure(
                SegmentFailure::transfer(DownloadError::of(DownloadError::Kind::Timeout)));
        case End::ReadFailed:
            co_return attempt_failure(
                SegmentFailure::transfer(download_http::classify_request_error(
                    ran.transport, download_http::RequestStage::Body)));
        case End::WriteFailed:
            co_return partial_write(download_http::file_outcome(ran.file_error));
        case End::Overrun:
            co_return attempt_failure(
                SegmentFailure::protocol(ProtocolViolation::of(ProtocolViolation::Code::Overrun)));
    }
    co_return std::nullopt;
}

// One unit, claimed by `lane`: nothing when it is complete.
asio::awaitable<std::optional<UnitEnd>> fetch_unit(AttemptState& state, std::uint32_t lane,
                                                   const PlanUnit& unit,
                                                   runtime::StopScope& scope) {
    // The resume point comes from the work table, not from unit.start, so a unit given back
    // halfway continues where its last lane left off.
    const auto next = state.work.next_offset(unit.index);
    if (!next) co_return AttemptFailure::local(LocalFailureCode::Inconsistent, "unknown unit");
    auto position = static_cast<std::int64_t>(*next);
    // Everything is already there, so no request is sent; the empty result lets lane_loop mark the
    // unit Done.
    if (position >= unit.end) co_return std::nullopt;

    auto range = protocol::unit_range(unit.start, unit.end, position, state.plan.expected_total);
    if (!range) co_return attempt_failure(SegmentFailure::protocol(range.error()));
    // Sized for the lanes running now: each unit is a new request, so a lane
    // follows the count from one unit to the next.
    const auto& live = *state.context.live;
    // The larger of the planned and the running lane count is used, so buffers already fit a count
    // still growing: a target of 8 with 5 active sizes for 8.
    const auto buffers =
        protocol::lane_buffers(std::max(live.adaptive_target.load(), live.active_segments.load()));
    const auto dispatched_at = state.now();
    if (state.metrics) state.metrics->request_dispatched(lane, unit.index, dispatched_at);
    auto opened = co_await open_lane_range(state, *range, buffers.body, scope);
    // Called on each way out after request_dispatched, so the metrics see every dispatched request
    // end.
    const auto finish_request = [&] {
        if (state.metrics) state.metrics->request_finished(lane, unit.index);
    };
    if (auto* stop = std::get_if<LaneStop>(&opened)) {
        finish_request();
        co_return *stop;
    }
    if (auto* failure = std::get_if<SegmentFailure>(&opened)) {
        finish_request();
        co_return attempt_failure(*failure);
    }
    auto& walked = std::get<walker::Walked>(opened);
    const auto headers_at = state.now();
    if (state.metrics) state.metrics->response_validated(lane, unit.index, headers_at);
    const auto attempt = state.context.attempt_number;
    {
        lane_events::SegmentOpened opened_event{
            attempt,     lane, unit.index, position, unit.end - 1, walked.response.http_version(),
            std::nullopt};
        if (const auto& peer = walked.response.remote_endpoint())
            opened_event.endpoint = lane_events::endpoint_text(peer->address, peer->port);
        lane_events::segment_opened(opened_event);
    }
    const lane_events::RequestLifecycle lifecycle{attempt, unit.index, dispatched_at, headers_at,
                                                  0};

    auto drained = co_await drain_range(state, lane, unit, walked.response, position,
                                        buffers.batch_bytes, scope, lifecycle);
    finish_request();
    if (drained) co_return drained;
    // Written means the body is complete; lane_loop turns it into Done once this returns. The
    // advance to unit.end follows here because on_written held that last step back.
    mark_unit(state.claims, unit.index, UnitState::Written, lane);
    state.work.advance(unit.index, static_cast<std::uint64_t>(unit.end));
    state.progress->note_body(state.now());
    // The lane takes its next unit while this one's bytes are synced.
    if (state.work.has_unflushed())
        request_checkpoint(state, co_await asio::this_coro::executor, false);
    co_return std::nullopt;
}

// The lane's claim loop, bound to the lane's stop scope. `retired`: it
// ended because its own source stopped, nothing else.
asio::awaitable<void> lane_loop(std::uint32_t lane, std::shared_ptr<AttemptState> state,
                                runtime::StopScope& scope, bool& retired) {
    for (;;) {
        // The order of these three tests matters. The lane's source also stops when a parent does,
        // so testing scope first would mistake an abort or a stopped download for retirement. An
        // aborted attempt needs no record here, since fail_attempt stores the failure before it
        // requests the stop.
        if (state->attempt_stop.stop_requested() && !state->context.stop.token.is_set()) co_return;
        if (state->context.stop.token.is_set()) {
            close_claims(state->claims);
            co_return;
        }
        if (scope.stop_requested()) {
            retired = true;
            co_return;
        }
        // With no unit left the lane ends with retired still false, and run_lane then does not
        // start it again.
        auto claimed = claim_unit(state->claims, lane);
        if (!claimed) co_return;
        auto known = state->units_by_index.find(*claimed);
        if (known == state->units_by_index.end()) {
            release_unit(state->claims, *claimed);
            fail_attempt(*state, AttemptFailure::local(LocalFailureCode::Inconsistent,
                                                       "a claimed unit the plan does not know"));
            co_return;
        }
        const PlanUnit unit = known->second;
        if (state->metrics) state->metrics->lane_started(lane, state->now());
        // Raised before fetch_unit, so the buffer sizing there counts this lane too.
        state->context.live->active_segments.fetch_add(1);
        auto ended = co_await fetch_unit(*state, lane, unit, scope);
        state->context.live->active_segments.fetch_sub(1);
        if (state->metrics) state->metrics->lane_stopped(lane, state->now());

        if (!ended) {
            mark_unit(state->claims, unit.index, UnitState::Done, lane);
            bool wake = false;
            {
                std::lock_guard lock(state->claims.mutex);
                // A completed unit shows that transfers work again and lifts the ban a transient
                // failure had put on adding lanes. Waiters are woken only when the flag actually
                // changes, and not at all once claims are closed.
                if (state->claims.claims_open && !state->claims.lanes_may_be_added) {
                    state->claims.lanes_may_be_added = true;
                    wake = true;
                }
            }
            if (wake) state->wake.notify_all();
            continue;
        }
        // Given back for every early end, before the reason is examined, so that other lanes can
        // claim it while the attempt still runs.
        release_unit(state->claims, unit.index);
        if (auto* stop = std::get_if<LaneStop>(&*ended)) {
            switch (*stop) {
                // Retirement is no failure: nothing is recorded, and run_lane decides whether the
                // lane leaves or goes on under a new source.
                case LaneStop::Retired:
                    retired = true;
                    co_return;
                case LaneStop::Stopped:
                    close_claims(state->claims);
                    [[fallthrough]];
                case LaneStop::Aborted:
                    fail_attempt(*state, AttemptFailure::stopped());
                    co_return;
            }
        }
        auto& failure = std::get<AttemptFailure>(*ended);
        // A transient failure costs only this lane. The others go on and may take the unit just
        // released, but no lanes may be added until some unit completes. Any other failure ends
        // the attempt for all lanes.
        if (failure.kind() == AttemptFailure::Kind::TransientTransferFailure) {
            record_failure(*state, std::move(failure));
            std::lock_guard lock(state->claims.mutex);
            state->claims.lanes_may_be_added = false;
        } else {
            fail_attempt(*state, std::move(failure));
        }
        co_return;
    }
}

}  // namespace

// Asks for a checkpoint without waiting for it. At most one runner is active: a request made
// meanwhile only leaves a flag, which the runner picks up after its current write. The state must
// be owned by a shared pointer, as shared_from_this requires.
void request_checkpoint(AttemptState& state, const asio::any_io_executor& executor, bool timed) {
    {
        std::lock_guard lock(state.checkpoint_mutex);
        // Set even when a runner is already active, so that runner also closes the timed
        // checkpoint.
        if (timed) state.checkpoint_timed = true;
        if (state.checkpoint_running) {
            state.checkpoint_again = true;
            return;
        }
        state.checkpoint_running = true;
    }
    runtime::spawn(executor, checkpoint_beside(state.shared_from_this()));
}

asio::awaitable<void> checkpoints_settled(AttemptState& state) {
    for (;;) {
        // The epoch is taken before the test. If the runner ends between the test and the wait,
        // the epoch has moved on and the wait returns instead of missing the notification.
        const auto epoch = state.checkpoint_ended.epoch();
        {
            std::lock_guard lock(state.checkpoint_mutex);
            if (!state.checkpoint_running) co_return;
        }
        co_await state.checkpoint_ended.wait(epoch);
    }
}

asio::awaitable<void> close_lane_connections(AttemptState& state) {
    // Only the attempt's own pool is closed; without one, lane requests did not ask to keep their
    // connections and there is nothing to do.
    if (state.lane_pool) (void)co_await state.lane_pool->close_idle_connections();
}

// Returns a copy taken under the lock, because revive may replace the source at any moment.
runtime::StopSource LaneSlot::source() const {
    std::lock_guard lock(mutex_);
    return source_;
}

bool LaneSlot::retiring() const {
    std::lock_guard lock(mutex_);
    return source_.stop_requested();
}

// The slot's lock is already released when the stop goes out, so code that runs in response may
// call back into the slot.
void LaneSlot::retire() const { source().request_stop(runtime::StopReason::Retire); }

// Cancels a retirement the lane has not yet acted on for good, by giving the slot a fresh child of
// the parent. False when the lane was not retiring or has already decided to leave; the caller
// then cannot count on this lane.
bool LaneSlot::revive(const runtime::StopSource& parent) {
    std::lock_guard lock(mutex_);
    if (leaving_ || !source_.stop_requested()) return false;
    source_ = parent.child();
    return true;
}

// The lane's side of the race with revive, settled by the shared mutex. If revive came first, the
// source is fresh and the lane stays; if this comes first, leaving_ is set and every later revive
// is refused.
bool LaneSlot::stay() {
    std::lock_guard lock(mutex_);
    if (!source_.stop_requested()) return true;
    leaving_ = true;
    return false;
}

bool LaneSlot::leaving() const {
    std::lock_guard lock(mutex_);
    return leaving_;
}

asio::awaitable<void> run_lane(std::uint32_t lane, std::shared_ptr<AttemptState> state,
                               std::shared_ptr<LaneSlot> slot) {
    auto executor = co_await asio::this_coro::executor;
    // Each round binds a new scope to the source the slot holds at that time, since a scope on the
    // old source would be stopped from the start. The flag starts false again, so an earlier
    // retirement does not carry over.
    for (;;) {
        // A revived lane goes on under the fresh source its slot now holds.
        runtime::StopScope scope(slot->source());
        bool retired = false;
        co_await scope.run(executor, lane_loop(lane, state, scope, retired));
        // The slot is asked only after a retirement; a lane that ended because of a failure, a
        // stop or a lack of units leaves directly.
        if (!retired || !slot->stay()) co_return;
    }
}

}  // namespace segmented::executor
