#include "manual_retry/manual_retry.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>

#include "commands/refusals.hpp"
#include "listing/listing.hpp"
#include "persistence/clock.hpp"
#include "persistence/events.hpp"
#include "persistence/listing.hpp"
#include "persistence/plans.hpp"
#include "persistence/queue.hpp"
#include "persistence/retry.hpp"
#include "persistence/status.hpp"
#include "platform/files.hpp"
#include "runner/file_name.hpp"
#include "runner/partial_owner.hpp"
#include "segmented/plan.hpp"
#include "single_stream_cancel/single_stream_cancel.hpp"

namespace manual_retry {
namespace {

using commands::CommandError;
using download_core::DownloadStatus;
using download_core::QueueIntent;
using persistence::Connection;
using persistence::StoreError;

std::unexpected<CommandError> store_failure(const StoreError& error) {
    return std::unexpected(commands::from_store_error(error));
}

// Records the request in the timeline; the row must still exist.
std::expected<void, StoreError> record_request(Connection& c, const DownloadId& id) {
    auto exists = persistence::download_exists(c, id);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return std::unexpected(StoreError::not_found());
    return persistence::insert_event(c, id, persistence::now_ms(), "retry.manual", std::nullopt);
}

// A resume goes on from a stored plan only for the same file on the server,
// with a validator to send (a stop right after the plan was stored can leave
// the row without one), with units that tile it, with the plan's bytes in
// the partial file and with nothing at the destination (finalization never
// moves the file over another); otherwise it would stop at the same refusal
// after every retry. Starting over lets the fresh attempt choose a free name.
bool plan_continues(const download_core::DownloadRecord& row,
                    const download_core::DownloadPlan& plan) {
    if (row.status == DownloadStatus::SourceChanged) return false;
    if (!download_core::resume_validator(row.source_validators)) return false;
    if (!segmented::validate_partition(segmented::from_stored(plan).units, plan.expected_total))
        return false;
    if (!row.destination || row.destination->empty()) return true;
    if (platform::symlink_metadata(std::filesystem::path(*row.destination))) return false;
    std::int64_t furthest = 0;
    for (const auto& unit : plan.units)
        if (unit.next_offset > unit.start_offset) furthest = std::max(furthest, unit.next_offset);
    const std::filesystem::path partial_path(runner::part_path(*row.destination));
    // Written after the download stopped: not the bytes the plan counts.
    if (runner::someone_elses_partial(partial_path, row.updated_at)) return false;
    const auto partial = platform::symlink_metadata(partial_path);
    return partial && partial->kind == platform::EntryKind::File && partial->size >= furthest &&
           partial->size <= plan.expected_total;
}

bool empty_file(const std::filesystem::path& path) {
    const auto entry = platform::symlink_metadata(path);
    return entry && entry->kind == platform::EntryKind::File && entry->size == 0;
}

}  // namespace

bool retryable(DownloadStatus status) {
    return status == DownloadStatus::Failed || status == DownloadStatus::Interrupted ||
           status == DownloadStatus::SourceChanged || status == DownloadStatus::DiskFull;
}

command_bus::Result<contract::DownloadDto> retry_download(command_bus::EventSink& events,
                                                          const control::CommandState& state,
                                                          const DownloadId& id) {
    if (control::still_running(state, id, retryable))
        return std::unexpected(
            CommandError::make("already_running", "this download is already running"));
    auto row = state.store.run(persistence::get_download, id);
    if (!row) return store_failure(row.error());
    if (auto settled = control::settle_orphan(events, state, *row); !settled)
        return std::unexpected(std::move(settled.error()));
    if (!retryable(row->status))
        return std::unexpected(
            CommandError::make("not_retryable", "this download cannot be retried"));

    const std::array<DownloadId, 1> ids{id};
    auto failures = state.store.run(persistence::latest_failures, std::span<const DownloadId>(ids));
    if (!failures) return store_failure(failures.error());
    std::optional<persistence::FailureEvent> latest;
    if (!failures->empty()) latest = failures->front();
    if (auto refusal = listing::manual_retry_refusal(latest))
        return std::unexpected(std::move(*refusal));

    if (auto recorded = state.store.write(record_request, id); !recorded)
        return store_failure(recorded.error());

    auto has_plan = control::check_resume_plan(state.store, id);
    if (!has_plan) {
        // Marked segmented without a plan: nothing to go on from, and the
        // start-over drops the mark; refusing would leave the download
        // where start-up told the user to retry it.
        if (has_plan.error().code != "segmented_plan_missing")
            return std::unexpected(std::move(has_plan.error()));
        has_plan = false;
    }
    if (*has_plan) {
        auto plan = state.store.run(persistence::load_plan, id);
        if (!plan) return store_failure(plan.error());
        if (*plan && !plan_continues(*row, **plan)) *has_plan = false;
    }

    // A resume, cancel or other retry that landed since the status was read
    // keeps its write, and a partial file it may use stays.
    auto unchanged = [&](Connection& c) { return control::still_in(c, id, row->status); };
    auto refused = [&](const control::GuardedWriteError& error) {
        if (error.failure) return store_failure(*error.failure);
        return std::unexpected(
            CommandError::make("not_retryable", "this download cannot be retried"));
    };

    if (*has_plan) {
        auto queued = state.store.write(
            [&](Connection& c) -> std::expected<void, control::GuardedWriteError> {
                if (auto reset = persistence::reset_retry_cycle(c, id); !reset)
                    return std::unexpected(reset.error());
                if (auto same = unchanged(c); !same) return same;
                if (auto done =
                        persistence::enqueue(c, id, DownloadStatus::Queued, QueueIntent::Resume);
                    !done)
                    return std::unexpected(done.error());
                return {};
            });
        if (!queued) return refused(queued.error());
    } else {
        // One transaction: a row left "queued" without an intent or a
        // place would never be dispatched. The partial file goes inside it,
        // once the status is known unchanged: a resume that lands between a
        // check and the write would otherwise run on a deleted file.
        auto restarted = state.store.write(
            [&](Connection& c) -> std::expected<void, control::GuardedWriteError> {
                if (auto reset = persistence::reset_retry_cycle(c, id); !reset)
                    return std::unexpected(reset.error());
                if (auto same = unchanged(c); !same) return same;
                if (row->destination) {
                    // The same guard as the cancel's: a partial name that
                    // would be the final file itself is never deleted. Nor
                    // is a file written there after the download stopped:
                    // it is someone else's, and the fresh start, finding
                    // the name taken, moves to a free one.
                    // A download that counts no bytes never wrote there
                    // (one stopped because another file took the place):
                    // only an empty file can be its own.
                    if (auto partial = control::safe_partial_path(*row->destination);
                        partial && !runner::someone_elses_partial(*partial, row->updated_at) &&
                        (row->downloaded_bytes > 0 || empty_file(*partial)))
                        (void)single_stream_cancel::remove_partial(*partial);
                }
                if (auto dropped = persistence::drop_plan(c, id); !dropped)
                    return std::unexpected(dropped.error());
                auto changed = persistence::reset_for_fresh_start(c, id);
                if (!changed) return std::unexpected(changed.error());
                if (*changed == 0) return std::unexpected(StoreError::not_found());
                if (auto done =
                        persistence::enqueue(c, id, DownloadStatus::Queued, QueueIntent::Fresh);
                    !done)
                    return std::unexpected(done.error());
                return {};
            });
        if (!restarted) return refused(restarted.error());
    }

    auto read = state.store.run(persistence::get_download, id);
    if (!read) return store_failure(read.error());
    auto dto = listing::download_dto(*read);
    state.limits->wake.notify();
    return dto;
}

void register_commands(command_bus::CommandBus& bus, control::CommandState state) {
    bus.add_request<contract::DownloadIdRequest>(
        "retry_download",
        [state, &events = bus.events()](
            contract::DownloadIdRequest request) -> command_bus::Result<contract::DownloadDto> {
            auto id = commands::parse_download_id(request.id);
            if (!id) return std::unexpected(std::move(id.error()));
            return retry_download(events, state, *id);
        });
}

}  // namespace manual_retry
