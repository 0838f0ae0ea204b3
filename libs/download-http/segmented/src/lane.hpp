// The attempt state the lanes and the executor share, and the lane itself.
// Private to the engine.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/blocking.hpp"
#include "runtime/notifier.hpp"
#include "runtime/stop.hpp"
#include "segmented/checkpoint.hpp"
#include "segmented/executor.hpp"
#include "segmented/metrics.hpp"
#include "segmented/part_file.hpp"
#include "segmented/plan.hpp"

namespace segmented::executor {

enum class UnitState : std::uint8_t { Pending = 0, Claimed = 1, Written = 2, Done = 3 };

struct Claim {
    UnitState state = UnitState::Pending;
    std::uint32_t lane = 0;
};

// Units by index with their claims; claims-open and lanes-may-be-added.
struct ClaimTable {
    std::mutex mutex;
    std::map<std::uint32_t, Claim> units;
    bool claims_open = true;
    bool lanes_may_be_added = true;
};

struct AttemptState : std::enable_shared_from_this<AttemptState> {
    AttemptState(EngineContext c, SegmentedAttemptConfig cfg, protocol::OriginRangeProbe s,
                 SegmentPlan p, download_http::PartFile f,
                 std::shared_ptr<progress::ProgressRecord> record)
        : context(std::move(c)),
          config(std::move(cfg)),
          seed(std::move(s)),
          plan(std::move(p)),
          file(std::move(f)),
          writes(asio::make_strand(context.blocking)),
          work(plan.units, context.checkpoint_interval_ms),
          progress(std::move(record)),
          metrics(config.metrics),
          attempt_stop(context.stop.token.source.child()) {
        if (auto own = context.clients.second().with_own_pool()) lane_pool = std::move(*own);
        for (const auto& u : plan.units) {
            units_by_index[u.index] = u;
            claims.units[u.index] = Claim{u.complete() ? UnitState::Done : UnitState::Pending, 0};
        }
    }

    EngineContext context;
    SegmentedAttemptConfig config;
    protocol::OriginRangeProbe seed;
    SegmentPlan plan;
    std::map<std::uint32_t, PlanUnit> units_by_index;
    download_http::PartFile file;
    // The lanes' writes into the file, one at a time: the kernel takes the
    // file's lock for each write anyway, and writers queued here wait
    // without spinning on it (a fifth of the CPU at 32 lanes).
    asio::strand<runtime::BlockingExecutor> writes;
    ClaimTable claims;
    UnitWorkTable work;
    std::shared_ptr<progress::ProgressRecord> progress;
    std::shared_ptr<LaneMetrics> metrics;  // only when the attempt collects them
    std::mutex first_error_mutex;
    std::optional<AttemptFailure> first_error;
    // Stops with the download; stopped alone when the attempt gives up.
    runtime::StopSource attempt_stop;
    runtime::Notifier wake;  // the lane-control loop's: a lane ended or completed a unit
    // Checkpoints run beside the lanes (request_checkpoint): whether one
    // runs, whether it must run once more, whether it serves the table's
    // cadence; `checkpoint_ended` fires when none runs any more.
    std::mutex checkpoint_mutex;
    bool checkpoint_running = false;
    bool checkpoint_again = false;
    bool checkpoint_timed = false;
    runtime::Notifier checkpoint_ended;
    // The lanes' client with a connection pool of the attempt's own: a lane
    // goes on to its next range over the connection its last one came on,
    // so a server that allows one connection per client, and still counts
    // one a moment after it was closed, never sees it handed over to a new
    // one; none is kept past the lanes (close_lane_connections). Without
    // it, the shared client, where no lane connection is kept at all.
    std::optional<proxy::RoutedClient> lane_pool;

    std::uint64_t now() const { return context.limiter->clock()->now_ms(); }
};

// The partial file could not be written: a full volume is told apart.
AttemptFailure partial_write(download_http::FileOutcome outcome);

std::optional<std::uint32_t> claim_unit(ClaimTable& table, std::uint32_t lane);
void release_unit(ClaimTable& table, std::uint32_t unit);
void mark_unit(ClaimTable& table, std::uint32_t unit, UnitState state, std::uint32_t lane);
void close_claims(ClaimTable& table);
// Keeps the more severe failure; ties keep the first.
void record_failure(AttemptState& state, AttemptFailure failure);
void fail_attempt(AttemptState& state, AttemptFailure failure);

// Has a checkpoint run beside the lanes and returns at once: a lane goes
// on fetching while the partial file is synced and the offsets stored (on
// a busy disk a sync takes long). One runs at a time; a request while one
// runs has it run once more, for the bytes written since it collected.
// `timed`: the request took the work table's cadence
// (begin_checkpoint_if_due), ended when the checkpoint has run. A failure
// fails the attempt. The checkpoint records only bytes written before its
// flush began, so nothing claimed was unsynced.
void request_checkpoint(AttemptState& state, const asio::any_io_executor& executor, bool timed);
// Completes once no checkpoint runs beside the lanes.
asio::awaitable<void> checkpoints_settled(AttemptState& state);
// The attempt's time (earlier runs' with it) and peak, as a checkpoint
// stores them.
checkpoint::RunFigures run_figures(const AttemptState& state);
// Closes the connections the lanes kept, once every lane has ended: what
// comes next to the server (a single stream, the next attempt's probe)
// may be on another client, which a server allowing few connections per
// client would turn away while these idled.
asio::awaitable<void> close_lane_connections(AttemptState& state);

// What the lane-control loop and one lane share: the lane's current stop
// source (a child of the attempt's). Stopping it alone (reason Retire)
// retires the lane; the loop may revive it with a fresh source until the
// lane, having given its unit back, decides to leave.
class LaneSlot {
  public:
    explicit LaneSlot(runtime::StopSource source) : source_(std::move(source)) {}

    runtime::StopSource source() const;
    bool retiring() const;  // stopped, and not yet revived
    void retire() const;
    // A fresh source from `parent` for a retiring lane that has not left:
    // false when the lane is leaving (or not retiring).
    bool revive(const runtime::StopSource& parent);
    // The lane, retired, asks whether it was revived meanwhile; if not, it
    // leaves for good (no revival after this).
    bool stay();
    bool leaving() const;

  private:
    mutable std::mutex mutex_;
    runtime::StopSource source_;
    bool leaving_ = false;
};

// Runs bound to its slot's source; a retired lane gives its unit back and
// ends unless the loop revived it meanwhile, in which case it goes on
// claiming units as the same lane.
asio::awaitable<void> run_lane(std::uint32_t lane, std::shared_ptr<AttemptState> state,
                               std::shared_ptr<LaneSlot> slot);

}  // namespace segmented::executor
