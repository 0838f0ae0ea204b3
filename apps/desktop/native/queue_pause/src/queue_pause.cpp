#include "queue_pause/queue_pause.hpp"

#include <mutex>
#include <utility>

#include "listing/listing.hpp"
#include "persistence/clock.hpp"
#include "persistence/listing.hpp"
#include "persistence/queue.hpp"
#include "persistence/records.hpp"
#include "persistence/settings.hpp"
#include "persistence/status.hpp"

namespace queue_pause {
namespace {

using commands::CommandError;
using download_core::DownloadStatus;
using persistence::Connection;
using persistence::StoreError;

std::unexpected<CommandError> store_failure(const StoreError& error) {
    return std::unexpected(commands::from_store_error(error));
}

// Both commands switch the dispatch flag and the stored setting in steps of
// their own. Side by side, one's steps landed between the other's and left
// dispatching on while the setting said "paused" (or the other way round);
// one at a time, the later one's state holds.
std::mutex& switching_dispatch() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

bool signalled_by_pause_all(DownloadStatus status) {
    // A download admitted just before the flag went off may still be
    // probing or preparing; left alone it would run on after the pause.
    return status == DownloadStatus::Downloading || status == DownloadStatus::Probing ||
           status == DownloadStatus::Preparing;
}

command_bus::Result<contract::PauseAllSummaryDto> pause_all_downloads(
    command_bus::EventSink& events, const control::CommandState& state) {
    const std::lock_guard one_at_a_time(switching_dispatch());
    scheduler::pause_dispatch(*state.limits);
    (void)state.store.run(persistence::set_setting, kDispatchSetting, std::string_view("paused"));
    auto rows = state.store.run(persistence::list_downloads);
    if (!rows) return store_failure(rows.error());
    contract::PauseAllSummaryDto summary;
    for (const auto& row : *rows) {
        if (!signalled_by_pause_all(row.status)) continue;
        auto outcome =
            registry::signal_active(*state.active, row.id, registry::ControlSignal::PauseAll);
        if (outcome != registry::SignalOutcome::Sent) {
            if (row.status == DownloadStatus::Downloading) ++summary.skipped;
            continue;
        }
        // "pausing" only over "downloading": a transfer that already
        // stored "paused" keeps it, and one still starting up reports its
        // own stop.
        if (row.status == DownloadStatus::Downloading) {
            auto written = state.store.run(persistence::set_status_if, row.id,
                                           DownloadStatus::Pausing, DownloadStatus::Downloading);
            if (written && *written == 1) {
                control::emit_download_update(events, row, DownloadStatus::Pausing);
                // A transfer that stored how it ended right after that write
                // announced it before this update: the last word is its.
                if (auto now = state.store.run(persistence::get_download, row.id);
                    now && now->status != DownloadStatus::Pausing)
                    control::emit_download_update(events, *now, now->status);
            }
        }
        ++summary.requested;
    }
    return summary;
}

command_bus::Result<contract::DownloadList> resume_queue(const control::CommandState& state) {
    const std::lock_guard one_at_a_time(switching_dispatch());
    // Stored first: a download still stopping for the pause is not listed
    // below, and goes back to the queue itself once it reads this.
    (void)state.store.run(persistence::set_setting, kDispatchSetting, std::string_view("running"));
    auto marked = state.store.run(persistence::list_pause_all_continuations);
    if (!marked) return store_failure(marked.error());
    contract::DownloadList answer;
    for (const auto& row : *marked) {
        // Stopped before its first byte (a pause-all reaches downloads still
        // probing): no partial file to resume from, so it starts afresh, as
        // resume_download would start it.
        auto has_plan = control::check_resume_plan(state.store, row.id);
        const bool fresh = has_plan && !*has_plan && control::nothing_to_resume(row);
        // Only while it still waits as the pause left it: a download
        // canceled or resumed by hand since the listing keeps that state.
        auto changed = state.store.write([&](Connection& c) -> std::expected<bool, StoreError> {
            auto still = c.query_optional<std::int64_t>(
                "SELECT 1 FROM downloads WHERE id = ? AND status = 'paused' AND "
                "pause_all_continuation = 1",
                {row.id.text()}, [](const persistence::Row& r) { return r.int64(0); });
            if (!still) return std::unexpected(still.error());
            if (!*still) {
                auto exists = persistence::download_exists(c, row.id);
                if (!exists) return std::unexpected(exists.error());
                if (!*exists) return std::unexpected(StoreError::not_found());
                return false;
            }
            auto rows = persistence::requeue_in_place_as(
                c, row.id,
                fresh ? download_core::QueueIntent::Fresh : download_core::QueueIntent::Resume);
            if (!rows) return std::unexpected(rows.error());
            if (*rows == 0) return std::unexpected(StoreError::not_found());
            return true;
        });
        if (!changed) return store_failure(changed.error());
        if (!*changed) continue;
        auto read = state.store.run(persistence::get_download, row.id);
        if (!read) return store_failure(read.error());
        answer.push_back(listing::download_dto(*read));
    }
    scheduler::resume_dispatch(*state.limits);
    return answer;
}

void register_commands(command_bus::CommandBus& bus, control::CommandState state) {
    command_bus::EventSink& events = bus.events();
    bus.add_plain("pause_all_downloads",
                  [state, &events]() { return pause_all_downloads(events, state); });
    bus.add_plain("resume_queue", [state]() { return resume_queue(state); });
}

}  // namespace queue_pause
