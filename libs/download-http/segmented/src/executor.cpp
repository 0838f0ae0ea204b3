// One segmented attempt: plan admission or creation, the partial file, the
// lane-control loop, the final commit.
#include "segmented/executor.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <stdexcept>
#include <unordered_map>

#include "download_core/validators.hpp"
#include "lane.hpp"
#include "persistence/clock.hpp"
#include "persistence/plans.hpp"
#include "runtime/blocking.hpp"
#include "segmented/checkpoint.hpp"
#include "segmented/driver.hpp"
#include "segmented/part_file.hpp"

namespace segmented {

namespace executor {

namespace {

using namespace asio::experimental::awaitable_operators;
using download_http::DownloadError;
using download_http::FileOutcome;
using persistence::Connection;
using persistence::StoreError;
using Local = LocalFailureCode;

// Moves store and file work to the blocking pool while the coroutine waits. The job runs on
// another thread, so the callers below capture what it needs by value.
template <class F>
auto blocking(const EngineContext& context, F job) {
    return runtime::spawn_blocking(context.blocking, std::move(job));
}

AttemptFailure probe_failure(const SegmentFailure& failure, bool plan_stored) {
    // A verdict of ineligibility only holds while no plan is stored. Once one exists, the same
    // failure goes through attempt_failure like any other.
    if (const auto* verdict = failure.ineligibility()) {
        if (!plan_stored) return AttemptFailure::not_eligible(*verdict);
    }
    return attempt_failure(failure);
}

// -- the lane-control loop ----------------------------------------------------

struct LaneEntry {
    std::uint32_t id = 0;
    std::shared_ptr<LaneSlot> slot;  // the lane's own source, shared with its task
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

// Keeps as many lanes at work as the target asks: 1, or the hook's channel.
// `adaptive`: the adaptive driver sets the target (the live view shows it).
asio::awaitable<void> run_lane_control(std::shared_ptr<AttemptState> state,
                                       std::shared_ptr<ResizeHook> hook, bool adaptive) {
    // Each pass of the loop below compares the lanes with the target, starts, revives or retires
    // some, reports to the hook and sleeps until something changes. It returns only when no lane
    // is left after a pass, so lanes that finish their work also end the loop.
    auto executor = co_await asio::this_coro::executor;
    std::vector<LaneEntry> lanes;
    std::uint32_t next_id = 0;
    bool channel_open = hook != nullptr;
    state->context.live->adaptive.store(adaptive);
    for (;;) {
        // Read before the claims and lanes are examined, so a lane that ends during this pass
        // still ends the wait at the bottom.
        const auto epoch = state->wake.epoch();
        const std::uint64_t target = hook ? hook->target.borrow_and_update() : 1;
        state->context.live->adaptive_target.store(target);

        std::uint64_t pending = 0;
        std::uint64_t active = 0;
        bool may_add = false;
        {
            std::lock_guard lock(state->claims.mutex);
            for (const auto& [index, claim] : state->claims.units) {
                // Only pending units in an open claim table justify a new lane. Claimed and
                // written units count as active, since a lane has them in hand.
                if (claim.state == UnitState::Pending && state->claims.claims_open) ++pending;
                if (claim.state == UnitState::Claimed || claim.state == UnitState::Written)
                    ++active;
            }
            may_add = state->claims.lanes_may_be_added;
        }
        // Lanes that ended leave the list.
        std::uint64_t finished = 0;
        // The completion handler only raises the flag; the entry is removed here, so the vector is
        // changed by this coroutine alone.
        std::erase_if(lanes, [&](const LaneEntry& lane) {
            if (!lane.ended->load()) return false;
            ++finished;
            return true;
        });
        std::uint64_t running = 0;
        // Retiring lanes are still owned but do not count towards the target.
        for (const auto& lane : lanes) running += lane.slot->retiring() ? 0 : 1;

        std::uint64_t started = 0;
        std::uint64_t revived = 0;
        std::uint64_t retired = 0;
        if (running < target && may_add) {
            // A retiring lane that has not left yet is taken back; one that
            // is leaving still counts until it has ended, so no lane is
            // started in its place before then (its end wakes this loop).
            std::uint64_t leaving = 0;
            for (auto& lane : lanes) {
                if (running >= target) break;
                if (!lane.slot->retiring()) continue;
                if (lane.slot->revive(state->attempt_stop)) {
                    ++running;
                    ++revived;
                } else {
                    ++leaving;
                }
            }
            // With target 4, running 1 and 2 lanes leaving, one new lane fits; with 3 leaving,
            // none does. The comparison comes first because the unsigned subtraction would wrap if
            // more lanes were leaving than are wanted.
            const std::uint64_t room = target - running > leaving ? target - running - leaving : 0;
            // No more lanes start than there are units to claim: with room for 3 and 2 units
            // pending, 2 start.
            for (std::uint64_t n = std::min(pending, room); n > 0; --n) {
                // The lane's stop source is a child of the attempt's, so stopping the attempt
                // reaches every lane, while a single lane can be retired without touching the
                // others.
                LaneEntry lane{next_id++, std::make_shared<LaneSlot>(state->attempt_stop.child())};
                auto ended = lane.ended;
                auto wake = state->wake;
                asio::co_spawn(executor, run_lane(lane.id, state, lane.slot),
                               [ended, wake](std::exception_ptr error) {
                                   // The flag goes up before the wake, otherwise the loop could
                                   // run, find the lane still listed as alive and sleep again.
                                   ended->store(true);
                                   wake.notify_all();
                                   // An exception that escapes a lane is thrown on into whatever
                                   // runs the executor. It is not turned into an attempt failure
                                   // here.
                                   if (error) std::rethrow_exception(error);
                               });
                lanes.push_back(std::move(lane));
                ++running;
                ++started;
            }
        }
        // Walks from the back, so the lanes started last retire first. A retired lane stays in the
        // list until its task has ended, and a later pass may still revive it.
        for (auto it = lanes.rbegin(); it != lanes.rend() && running > target; ++it) {
            if (!it->slot->retiring()) {
                it->slot->retire();
                --running;
                ++retired;
            }
        }
        if (hook) {
            // The whole picture is written under one lock, so the driver never sees the new target
            // beside old lane counts. Started, retired, revived and finished add up over the
            // attempt; the other counts describe this pass.
            std::lock_guard lock(*hook->mutex);
            auto& s = *hook->state;
            s.lanes_started += started;
            s.retire_requests += retired;
            s.lanes_revived += revived;
            s.lanes_finished += finished;
            s.owned = lanes.size();
            s.running = running;
            // Whatever is owned but not running is retiring. With 4 lanes listed and 3 running
            // this is 1, and the driver holds back its confirmation until it is 0.
            s.retiring = lanes.size() - running;
            s.active_units = active;
            s.target = target;
            s.peak_owned = std::max(s.peak_owned, s.owned);
            s.peak_active_units = std::max(s.peak_active_units, active);
            s.channel_closed = !channel_open;
            // No lane is left and this pass started none, so the loop is about to return. The
            // closed mark tells the driver that no target will be acted on any more.
            if (lanes.empty()) {
                s.closed = true;
                s.owned = s.running = s.retiring = s.active_units = 0;
            }
        }
        // Sent after the hook's lock is released, and before the return below, so that the closed
        // state is announced as well.
        if (hook) hook->changed.notify_all();
        if (lanes.empty()) co_return;
        if (channel_open) {
            auto changed = hook->target.changed();
            auto woke = co_await (state->wake.wait(epoch) || std::move(changed));
            // A false answer means the sender is gone. The lanes are not stopped by that: the loop
            // carries on with lane wakes alone, since waiting on a closed channel again would
            // return at once and spin.
            if (woke.index() == 1 && !std::get<1>(woke)) channel_open = false;
        } else {
            co_await state->wake.wait(epoch);
        }
    }
}

// -- the final commit ---------------------------------------------------------

asio::awaitable<SegmentedAttemptOutcome> commit(std::shared_ptr<AttemptState> state,
                                                bool consult_stop) {
    auto& s = *state;
    // A checkpoint still running beside the lanes ends first: its failure
    // is the attempt's, and nothing may touch the file or the plan after.
    co_await checkpoints_settled(s);
    // The last figures have to go out before the record is closed. Peak speed and transfer window
    // are copied into the report after that, when they can no longer move.
    co_await progress::publish(s.progress, s.now(), s.config.earlier_transfer_ms, s.context.sink);
    s.progress->close();
    {
        std::lock_guard lock(s.context.report->mutex);
        s.context.report->peak_speed = s.progress->peak_speed();
        s.context.report->transfer_window = s.progress->transfer_window();
    }
    if (s.metrics) s.metrics->mark_terminal();

    std::optional<checkpoint::CheckpointResult> last;
    // Bytes written since the last checkpoint are made durable here. The result is kept aside and
    // not acted on yet, because an earlier lane error takes precedence over it.
    if (s.work.has_unflushed()) {
        last = co_await checkpoint::write_unit_checkpoint(
            s.work, s.config.download_id, s.plan.generation, s.context.store, s.context.blocking,
            s.file, s.now(), run_figures(s));
    }
    std::vector<PlanUnit> durable;
    // Collected after the last checkpoint, so the units include what it has just saved.
    for (const auto& e : s.work.units()) {
        durable.push_back({static_cast<std::int64_t>(e.start), static_cast<std::int64_t>(e.end),
                           e.index, static_cast<std::int64_t>(e.durable)});
    }
    const bool every_unit_durable =
        validate_complete_partition(durable, s.plan.expected_total).has_value();
    {
        // A lane that failed on the way while the others took its unit
        // over leaves nothing to retry: a passing failure gives way to the
        // completion checks once every unit is durable. Anything worse
        // (a protocol violation, a local failure) still ends the attempt.
        std::lock_guard lock(s.first_error_mutex);
        if (s.first_error &&
            !(every_unit_durable &&
              s.first_error->kind() == AttemptFailure::Kind::TransientTransferFailure))
            co_return *s.first_error;
    }
    if (last) {
        if (const auto* file = std::get_if<FileOutcome>(&*last)) co_return partial_write(*file);
        if (const auto* store = std::get_if<StoreError>(&*last)) {
            co_return AttemptFailure::local(Local::ProgressNotSaved, store->message());
        }
    }
    // The fixed road honours a stop request even when every unit is durable. The adaptive road
    // passes false, so a stop that arrives after the last byte does not keep the attempt from
    // completing.
    if (consult_stop && s.context.stop.token.is_set()) co_return AttemptFailure::stopped();
    // Lanes can end without an error and still leave units open, for instance after a stop. The
    // attempt then counts as stopped and not as failed, whatever consult_stop says.
    if (!every_unit_durable) co_return AttemptFailure::stopped();
    auto total = durable_total(durable);
    if (!total || *total != s.plan.expected_total) {
        co_return AttemptFailure::local(Local::Inconsistent, "durable total differs from the plan");
    }
    // Sync comes before the length check and both run in one job. An attempt is reported complete
    // only after the sync has succeeded.
    auto check = [file = s.file] {
        const auto synced = file.sync();
        if (synced != FileOutcome::Success)
            return std::expected<std::int64_t, FileOutcome>(std::unexpect, synced);
        auto len = file.len();
        if (!len)
            return std::expected<std::int64_t, FileOutcome>(std::unexpect, FileOutcome::Missing);
        return len;
    };
    auto length = co_await blocking(s.context, std::move(check));
    if (!length) {
        co_return length.error() == FileOutcome::Missing
            ? AttemptFailure::local(Local::PartialMissing)
            : partial_write(length.error());
    }
    // Both directions fail: a shorter file lacks bytes the plan calls durable, and a longer one
    // holds bytes the plan does not know.
    if (*length != s.plan.expected_total) {
        co_return AttemptFailure::local(Local::PartialLength, "partial file length differs");
    }
    if (!s.seed.etag.matches(s.plan.etag)) {
        co_return AttemptFailure::protocol(
            ProtocolViolation::of(ProtocolViolation::Code::RepresentationChanged));
    }
    co_return AttemptFailure::completed(
        Completion{s.plan.etag, s.config.partial_path, s.plan.generation, s.plan.expected_total});
}

// -- attempt start --------------------------------------------------------------

using Opened = std::expected<download_http::PartFile, AttemptFailure>;

// Translates the file layer's answers into attempt failures. Something unusable at the path means
// the place is taken, while any other error except a full volume is reported as a missing partial
// file.
Opened create_file(const std::filesystem::path& path) {
    auto created = download_http::create_partial_file(path);
    if (created) return *created;
    switch (created.error()) {
        case FileOutcome::VolumeFull:
            return std::unexpected(partial_write(FileOutcome::VolumeFull));
        case FileOutcome::NotUsable:
            return std::unexpected(AttemptFailure::local(Local::PlaceTaken));
        default:
            return std::unexpected(AttemptFailure::local(Local::PartialMissing));
    }
}

// Opens the stored plan's file: it must hold every durable byte and be no
// longer than the total.
Opened open_stored_file(const std::filesystem::path& path, const SegmentPlan& plan,
                        std::int64_t durable) {
    auto opened = download_http::open_partial_file(path);
    if (!opened) {
        if (opened.error() == FileOutcome::VolumeFull) {
            return std::unexpected(partial_write(FileOutcome::VolumeFull));
        }
        if (opened.error() == FileOutcome::Missing) {
            // Without durable bytes a missing file loses nothing and is created anew. With even
            // one, the plan promises data that is gone, so the attempt fails.
            if (durable > 0) return std::unexpected(AttemptFailure::local(Local::PartialMissing));
            return create_file(path);
        }
        return std::unexpected(AttemptFailure::local(Local::PlaceTaken));
    }
    auto length = opened->len();
    if (!length) return std::unexpected(AttemptFailure::local(Local::PartialMissing));
    for (const auto& u : plan.units) {
        // The length is compared with each started unit's own position, not with the durable sum.
        // If units cover 0 to 100 and 100 to 200 and only the second has reached 150, just 50
        // bytes are durable but the file must be at least 150 long. Units without progress ask for
        // nothing.
        if (u.next > u.start && *length < u.next) {
            return std::unexpected(AttemptFailure::local(
                Local::PartialShort, fmt::format("length {} below {}", *length, u.next)));
        }
    }
    // Shorter than the total is normal for an unfinished file; longer cannot come from this plan.
    if (*length > plan.expected_total) {
        return std::unexpected(AttemptFailure::local(
            Local::PartialLength, fmt::format("length {} above {}", *length, plan.expected_total)));
    }
    return *opened;
}

// The plan's facts on the download row; a plan that changed meanwhile is
// RepresentationChanged.
std::expected<void, AttemptFailure> record_plan(persistence::Store& store,
                                                const download_core::DownloadId& id,
                                                const SegmentPlan& plan, std::int64_t durable) {
    const auto metadata = [](const StoreError& e) {
        return AttemptFailure::local(Local::MetadataNotSaved, e.message());
    };
    // The plan is read again because time has passed since it was loaded or saved. Generation,
    // etag and total must all agree before the download row is touched.
    auto reloaded = store.read(persistence::load_plan, id);
    if (!reloaded) return std::unexpected(metadata(reloaded.error()));
    if (!*reloaded)
        return std::unexpected(AttemptFailure::local(Local::MetadataNotSaved, "plan gone"));
    const auto& stored = **reloaded;
    if (stored.generation != plan.generation || stored.etag != plan.etag ||
        stored.expected_total != plan.expected_total) {
        return std::unexpected(AttemptFailure::protocol(
            ProtocolViolation::of(ProtocolViolation::Code::RepresentationChanged)));
    }
    auto marked = store.run(persistence::is_segmented, id);
    if (!marked) return std::unexpected(metadata(marked.error()));
    if (!*marked)
        return std::unexpected(AttemptFailure::local(Local::MetadataNotSaved, "not segmented"));
    const std::string validators =
        download_core::SourceValidators{plan.etag, std::nullopt}.to_json();
    const std::string id_text = id.text();
    auto facts = store.run([&](Connection& c) -> std::expected<std::int64_t, StoreError> {
        const auto now = persistence::now_ms();
        // A plan's lanes take identity answers only: its bytes are in no coding.
        auto rows = c.execute(
            "UPDATE downloads SET source_validators = ?, content_coding = NULL, expected_size = ?, "
            "updated_at = ? WHERE id = ?",
            {validators, plan.expected_total, now, id_text});
        // An error or a missing row skips the second update. Zero rows is not a store error, so it
        // is passed on as a count and turned into "no row" below.
        if (!rows || *rows == 0) return rows;
        return c.execute("UPDATE downloads SET downloaded_bytes = ?, updated_at = ? WHERE id = ?",
                         {durable, now, id_text});
    });
    if (!facts) return std::unexpected(metadata(facts.error()));
    if (*facts == 0)
        return std::unexpected(AttemptFailure::local(Local::MetadataNotSaved, "no row"));
    return {};
}

// What the driver's window source sees of the attempt at `now`.
WindowSnapshot take_window(AttemptState& state, driver::AdaptiveDriverState& driven,
                           std::uint64_t now) {
    WindowSnapshot w;
    // The metrics, the lane state and the claims are read one after the other, with no two of the
    // locks taken here held together. The parts can therefore stem from slightly different
    // moments.
    w.metrics = state.metrics->snapshot(now);
    const auto durable = state.work.durable_bytes();
    const auto total = static_cast<std::uint64_t>(state.plan.expected_total);
    // If the durable sum cannot be formed the field stays empty, and the window source then
    // refuses to treat the snapshot as progress.
    if (durable) w.remaining_bytes = total > *durable ? total - *durable : 0;
    {
        std::lock_guard lock(*driven.lanes->mutex);
        const auto& lanes = *driven.lanes->state;
        w.owned = lanes.owned;
        w.running = lanes.running;
        // pending holds lanes that are retiring; units waiting for a lane are counted in
        // pending_units below.
        w.pending = lanes.retiring;
        w.lanes_started = lanes.lanes_started;
        w.lanes_finished = lanes.lanes_finished;
        w.closed = lanes.closed;
    }
    {
        std::lock_guard lock(state.claims.mutex);
        for (const auto& [index, claim] : state.claims.units) {
            if (claim.state == UnitState::Pending && state.claims.claims_open) ++w.pending_units;
            if (claim.state == UnitState::Claimed || claim.state == UnitState::Written)
                ++w.active_units;
        }
    }
    w.finished = driven.finish_flag.load();
    // The limit is split evenly over the downloads that share it: 9000000 with 3 downloads gives a
    // share of 3000000. Without a limit the field is left unset.
    if (const auto limit = download_http::bandwidth::current_limit(*state.context.limiter))
        w.limit_share_bps =
            *limit / download_http::bandwidth::sharing_downloads(*state.context.limiter);
    return w;
}

// The lanes at the driver's target, then the final commit; the driver is
// told when the attempt is over.
asio::awaitable<void> adaptive_lanes_then_commit(
    std::shared_ptr<AttemptState> state, std::shared_ptr<driver::AdaptiveDriverState> driven,
    std::optional<SegmentedAttemptOutcome>& out) {
    co_await run_lane_control(state, driven->lanes, true);
    co_await close_lane_connections(*state);
    // Told before the commit starts, so the driver can return while the final checkpoint and sync
    // are still running. The lanes have ended by now, and there is nothing left to steer.
    driver::finish(*driven);
    out.emplace(co_await commit(state, false));
    // The channel is closed after the outcome is stored, on every normal way out, so a driver
    // still waiting is woken and can return. run_adaptive waits for both sides and would hang if
    // it did not.
    if (out->kind() == SegmentedAttemptOutcome::Kind::Stopped) driver::notify_end(*driven);
    driver::close_target_channel(*driven);
}

// The adaptive road: the lanes start at one and follow the driver.
asio::awaitable<SegmentedAttemptOutcome> run_adaptive(std::shared_ptr<AttemptState> state,
                                                      AdaptivePolicy composed) {
    auto metrics = std::make_shared<LaneMetrics>();
    // Must be set before the window source is built, because its constructor already takes a
    // snapshot through state->metrics.
    state->metrics = metrics;
    // The initial target counts as confirmed before the first window.
    metrics->confirm_target(1);
    auto clock = state->context.limiter->clock();
    auto driven = driver::new_state(composed, 1, {state->context.capacity, metrics, clock},
                                    state->context.attempt_number);
    // The callback keeps the attempt alive but refers to the driver state only weakly, so a window
    // source that is kept longer does not prolong it. A call after that point throws instead of
    // reading freed state.
    driver::WindowSource::Take take = [state, weak = std::weak_ptr(driven)](std::uint64_t now) {
        auto d = weak.lock();
        if (!d) throw std::logic_error("the window source lives within its driver's attempt");
        return take_window(*state, *d, now);
    };
    auto source =
        std::make_shared<driver::WindowSource>(composed, std::move(take), metrics, clock->now_ms());

    std::optional<SegmentedAttemptOutcome> outcome;
    auto body = adaptive_lanes_then_commit(state, driven, outcome);
    auto driving = driver::run(driven, source);
    // Both sides must finish. What the driver returns is not read: if it ends early, the lanes go
    // on at the last target sent, and the outcome still comes from the commit alone.
    co_await (std::move(body) && std::move(driving));
    if (!outcome) throw std::logic_error("the adaptive road ends with the final commit");
    co_return std::move(*outcome);
}

}  // namespace

// Admits a stored plan or creates a new one, then runs the lanes and commits. The origin is probed
// before anything is written, so a refused probe leaves neither a plan nor a file behind. On a
// fresh start the plan is saved before its file is created, and no lane starts until the download
// row carries the plan's facts.
asio::awaitable<SegmentedAttemptOutcome> run_attempt(EngineContext context,
                                                     SegmentedAttemptConfig config) {
    if (config.segmentation_allowed == 0) {
        co_return AttemptFailure::not_eligible(
            Ineligibility::of(Ineligibility::Kind::SegmentationOff));
    }
    if (context.stop.token.is_set()) co_return AttemptFailure::stopped();

    // The plan, and without one on a fresh start whether the partial file's
    // place is free, in one trip to the pool.
    struct Looked {
        decltype(context.store.read(persistence::load_plan, config.download_id)) plan;
        bool place_taken = false;
    };
    auto looking = [store = context.store, id = config.download_id, path = config.partial_path,
                    fresh = config.resume == 0] {
        Looked looked{store.read(persistence::load_plan, id)};
        // Looked at only when the store has answered and holds no plan. With a plan, a file at
        // this path is expected and must not count as an obstacle.
        if (fresh && looked.plan && !*looked.plan)
            looked.place_taken = download_http::partial_place_taken(path);
        return looked;
    };
    auto looked = co_await blocking(context, std::move(looking));
    auto& loaded = looked.plan;
    if (!loaded) co_return AttemptFailure::local(Local::PlanStoreFailed, loaded.error().message());
    std::optional<SegmentPlan> stored;
    if (*loaded) stored = from_stored(**loaded);

    if (!stored) {
        // Bytes from an earlier transfer without a plan cannot be assigned to units, so this
        // attempt declines instead of starting over.
        if (config.resume != 0) {
            co_return AttemptFailure::not_eligible(
                Ineligibility::of(Ineligibility::Kind::ResumeWithoutPlan));
        }
        if (looked.place_taken) co_return AttemptFailure::local(Local::PlaceTaken);
    }

    protocol::RangeProbeInput probe_input{config.expected_size, config.source, config.credentials,
                                          config.segmentation_allowed != 0};
    protocol::RangeProbeServices probe_services{
        context.clients,
        context.stop.token,
        {context.limits.response_head, context.limits.body_chunk}};
    auto probed =
        co_await protocol::probe_origin(std::move(probe_input), std::move(probe_services));
    if (!probed) {
        if (std::holds_alternative<protocol::ProbeStopped>(probed.error())) {
            co_return AttemptFailure::stopped();
        }
        co_return probe_failure(std::get<SegmentFailure>(probed.error()), stored.has_value());
    }
    protocol::OriginRangeProbe seed = std::move(*probed);

    SegmentPlan plan;
    if (stored) {
        // A changed etag or total means the bytes on disk belong to another representation, and
        // continuing would mix the two in one file.
        if (!seed.etag.matches(stored->etag) || stored->expected_total != seed.total) {
            co_return AttemptFailure::protocol(
                ProtocolViolation::of(ProtocolViolation::Code::RepresentationChanged));
        }
        // The units come from the store, so they are checked to form a partition of the total
        // before any position in them is used.
        if (auto valid = validate_partition(stored->units, stored->expected_total); !valid) {
            co_return AttemptFailure::local(Local::Inconsistent, valid.error().debug());
        }
        plan = std::move(*stored);
    } else {
        auto units = partition_units(seed.total);
        if (!units) {
            co_return AttemptFailure::not_eligible(
                Ineligibility::of(Ineligibility::Kind::PlanRefused));
        }
        // The job owns the etag as a string, and the view handed to save_plan points into that
        // copy, which lives as long as the job.
        auto saving = [store = context.store, id = config.download_id, etag = seed.etag.as_str(),
                       total = seed.total, stored_units = to_stored_units(*units)] {
            return store.run(persistence::save_plan, id, std::string_view(etag), total,
                             stored_units);
        };
        auto generation = co_await blocking(context, std::move(saving));
        if (!generation) {
            co_return AttemptFailure::local(Local::PlanStoreFailed, generation.error().message());
        }
        // The generation returned by the store ties later checkpoints and the discard to exactly
        // this plan.
        plan = SegmentPlan{*generation, seed.etag.as_str(), seed.total, std::move(*units)};
    }

    auto durable = durable_total(plan.units);
    if (!durable) co_return AttemptFailure::local(Local::Inconsistent, "durable total");
    // Fresh means that no plan was stored, which is not the same as resume being 0. With a plan
    // and a resume of 0 the existing file is opened, not created.
    const bool fresh = !loaded->has_value();
    auto opening = [store = context.store, id = config.download_id, path = config.partial_path,
                    plan, d = *durable, fresh] {
        if (!fresh) return open_stored_file(path, plan, d);
        auto created = create_file(path);
        // A plan without its file would send a later resume into whatever
        // took the place meanwhile.
        if (!created) (void)store.run(persistence::discard_plan, id, plan.generation);
        return created;
    };
    auto file = co_await blocking(context, std::move(opening));
    if (!file) co_return file.error();

    // mutable is needed because record_plan takes the store by non-const reference, and captured
    // copies are const otherwise.
    auto recording = [store = context.store, id = config.download_id, plan,
                      d = *durable]() mutable { return record_plan(store, id, plan, d); };
    auto recorded = co_await blocking(context, std::move(recording));
    if (!recorded) co_return recorded.error();

    const auto clock = context.limiter->clock();
    // The record starts at the durable bytes, so a resumed download shows its earlier progress at
    // once and not from zero.
    auto progress = progress::new_record(*durable, plan.expected_total, clock->now_ms(),
                                         context.publication_interval_ms);
    co_await progress::publish(progress, clock->now_ms(), config.earlier_transfer_ms, context.sink);

    std::uint64_t claimable = 0;
    // A unit is claimable while its next byte lies before its end: next 150 with end 200 counts,
    // next 200 does not.
    for (const auto& u : plan.units) claimable += u.next < u.end ? 1 : 0;
    const std::int64_t remaining = plan.expected_total - *durable;
    if (remaining < 0) {
        throw std::logic_error(
            "durable progress never exceeds the proven partition total, so the remainder is "
            "always a representable non-negative count");
    }
    // Bytes left and units left must be both present or both absent. Both absent is legal: it is a
    // plan whose bytes all arrived earlier and which only needs its commit.
    if ((remaining > 0) != (claimable > 0)) {
        throw std::logic_error(
            "the proven partition makes remaining bytes and claimable units mutually consistent "
            "at the admission point");
    }

    const auto adaptive_policy = attempt_composition::adaptive_template(config);
    std::optional<AdaptivePolicy> composed;
    // With fewer than two claimable units a second lane would have nothing to do, so the attempt
    // takes the fixed road.
    if (adaptive_policy && claimable >= 2) {
        // The request is bounded by the work and by kMaxLanes, whichever is smaller, and compose
        // fits the template's targets to it.
        const std::uint64_t requested = std::min<std::uint64_t>(claimable, kMaxLanes);
        auto fitted = attempt_composition::compose(*adaptive_policy, requested);
        if (!fitted) {
            throw std::logic_error(
                "an adaptive candidate's template configures an upper target of at least three");
        }
        // run_adaptive starts the driver and confirms the first target at 1, so a policy with
        // another lower bound would contradict both.
        if (fitted->lower_target != 1) {
            throw std::logic_error(
                "a composed adaptive attempt always starts at the reviewed baseline");
        }
        composed = *fitted;
    }

    // Copied out first, because config is moved into the state by the next statement. After that
    // only state may be used.
    auto hook = config.resize;
    auto state =
        std::make_shared<AttemptState>(std::move(context), std::move(config), std::move(seed),
                                       std::move(plan), std::move(*file), progress);
    // The adaptive road brings its own channel through the driver state, so the configured resize
    // hook plays no part there.
    if (composed) co_return co_await run_adaptive(state, *composed);

    // The fixed road: one lane, or the target of a resize hook.
    co_await run_lane_control(state, hook, false);
    co_await close_lane_connections(*state);
    co_return co_await commit(state, true);
}

}  // namespace executor

}  // namespace segmented
