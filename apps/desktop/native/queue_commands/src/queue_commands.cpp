/*
 * Carries out the schedule and queue commands against the store: each one parses its request,
 * refuses bad input with a command error, writes, and answers with the changed downloads or the
 * whole queue. The commands for a single download's schedule read the row first to choose a
 * fitting refusal, then go by the number of rows the write changed, because the row may have moved
 * on in between. The batch does all its writes in one store call, so it takes effect whole or not
 * at all. Changes to a schedule or a priority wake the scheduler, while a reorder does not.
 */
#include "queue_commands/queue_commands.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "commands/command_error.hpp"
#include "commands/refusals.hpp"
#include "listing/listing.hpp"
#include "persistence/listing.hpp"

namespace queue_commands {
namespace {

using commands::CommandError;
using contract::DownloadDto;
using contract::DownloadList;
using download_core::DownloadId;
using download_core::DownloadStatus;

CommandError not_future() {
    return CommandError::make("schedule_not_future", "pick a time that has not already passed");
}

// The latest instant the interface's numbers hold exactly (2^53 - 1 ms):
// a later one would come back there as another time.
constexpr std::int64_t kLatestInstantMs = (std::int64_t{1} << 53) - 1;

// Refuses an instant past kLatestInstantMs: 9007199254740991 is still accepted, 9007199254740992
// is not.
CommandError too_far() {
    return CommandError::make("schedule_out_of_range", "that time is too far in the future");
}

CommandError not_scheduled() {
    return CommandError::make("not_scheduled", "this download is not waiting for a scheduled time");
}

std::unexpected<CommandError> store_failure(const persistence::StoreError& error) {
    return std::unexpected(commands::from_store_error(error));
}

// The statuses a single schedule request may start from. The batch command does not use this
// check: it goes through release_held and takes held downloads only.
bool schedulable(DownloadStatus status) {
    return status == DownloadStatus::Held || status == DownloadStatus::Queued;
}

// Ranks count from 1: in a queue of a, b, c the id b gets 2, and an id that is not in the queue
// gets no rank.
std::optional<std::int64_t> rank_in(const std::vector<DownloadId>& queue, const std::string& id) {
    for (std::size_t i = 0; i < queue.size(); ++i) {
        if (queue[i].text() == id) return static_cast<std::int64_t>(i + 1);
    }
    return std::nullopt;
}

// The DTO with its place in the queue, or null when it has none.
command_bus::Result<DownloadDto> with_queue_rank(const persistence::Store& store, DownloadDto dto) {
    // The ranks come from a read of their own, separate from the one that fetched the row, so they
    // show the queue as it is at this moment.
    auto queue = store.run(persistence::queue_ids);
    if (!queue) return store_failure(queue.error());
    dto.queue_rank = rank_in(*queue, dto.id);
    return dto;
}

// Re-reads the changed row, wakes the scheduler and ranks it.
command_bus::Result<DownloadDto> answer_changed(const control::CommandState& state,
                                                const DownloadId& id) {
    auto row = state.store.run(persistence::get_download, id);
    if (!row) return store_failure(row.error());
    auto dto = listing::download_dto(*row);
    // Notified after the caller's write, so the scheduler finds the new state when it looks, and
    // before the ranking, so a failure there does not hold the wake-up back.
    state.limits->wake.notify();
    return with_queue_rank(state.store, std::move(dto));
}

// Not every id of a batch was a held download in the queue.
struct NotAllScheduled {};
using BatchError = std::variant<persistence::StoreError, NotAllScheduled>;

}  // namespace

std::int64_t system_now_ms() {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // The clamp matters for a clock set before 1970, whose count would be negative.
    return since.count() < 0 ? 0 : since.count();
}

// There is no trimming or case folding, so "High" gives no value, and set_queue_priority turns
// that into invalid_queue_priority.
std::optional<download_core::QueuePriority> priority_of(std::string_view text) {
    if (text == "high") return download_core::QueuePriority::High;
    if (text == "normal") return download_core::QueuePriority::Normal;
    if (text == "low") return download_core::QueuePriority::Low;
    return std::nullopt;
}

// An unknown text gives no value, which reorder_queue reports as invalid_queue_move before it
// touches the store.
std::optional<persistence::QueueMove> move_of(std::string_view text) {
    if (text == "top") return persistence::QueueMove::Top;
    if (text == "up") return persistence::QueueMove::Up;
    if (text == "down") return persistence::QueueMove::Down;
    if (text == "bottom") return persistence::QueueMove::Bottom;
    return std::nullopt;
}

// Checks the id, then the status, then the time, and only then writes. The order decides which
// refusal the user sees when several apply.
command_bus::Result<DownloadDto> schedule_download(const control::CommandState& state,
                                                   const contract::ScheduleDownloadRequest& request,
                                                   const Clock& clock) {
    auto id = commands::parse_download_id(request.id);
    if (!id) return std::unexpected(std::move(id.error()));
    const std::int64_t now = clock();
    auto row = state.store.run(persistence::get_download, *id);
    if (!row) return store_failure(row.error());
    // The status speaks first: a running download is "already started"
    // whatever time was asked for.
    if (!schedulable(row->status)) return std::unexpected(commands::schedule_refusal(row->status));
    // The present instant itself is refused: with now at 1000, a request for 1000 fails and one
    // for 1001 passes.
    if (request.at <= now) return std::unexpected(not_future());
    if (request.at > kLatestInstantMs) return std::unexpected(too_far());
    auto changed = state.store.run(persistence::schedule_start, *id, request.at);
    if (!changed) return store_failure(changed.error());
    // The write changed no row although the first read allowed it, so the status must be read
    // again: the refusal should name the status the download has now, not the one seen earlier.
    if (*changed == 0) {
        auto again = state.store.run(persistence::get_download, *id);
        if (!again) return store_failure(again.error());
        return std::unexpected(commands::schedule_refusal(again->status));
    }
    return answer_changed(state, *id);
}

// Releases a batch of held downloads to one common start time. The answer lists them in the order
// of the request, not in queue order, each with its rank.
command_bus::Result<DownloadList> schedule_downloads(
    const control::CommandState& state, const contract::ScheduleDownloadsRequest& request,
    const Clock& clock) {
    std::vector<DownloadId> ids;
    ids.reserve(request.ids.size());
    // All ids are parsed before anything is written, so one malformed id refuses the request with
    // the store untouched.
    for (const auto& text : request.ids) {
        auto id = commands::parse_download_id(text);
        if (!id) return std::unexpected(std::move(id.error()));
        ids.push_back(*id);
    }
    const std::int64_t now = clock();
    // An empty batch succeeds whatever time it names, because this comes before the time checks.
    // The ids read here go unused, but a failing store is still reported as an error.
    if (ids.empty()) {
        state.limits->wake.notify();
        auto queue = state.store.run(persistence::queue_ids);
        if (!queue) return store_failure(queue.error());
        return DownloadList{};
    }
    if (request.at <= now) return std::unexpected(not_future());
    if (request.at > kLatestInstantMs) return std::unexpected(too_far());

    // The callback's error type holds either a store failure or the marker for an unsuitable id,
    // so the two can be told apart once the write has been undone.
    auto written =
        state.store.write([&](persistence::Connection& c) -> std::expected<void, BatchError> {
            // Taken once, so all rows of the batch carry the same time of change.
            const std::int64_t stamp = persistence::now_ms();
            for (const auto& id : ids) {
                auto changed = persistence::release_held(c, id, request.at, stamp);
                if (!changed) return std::unexpected(BatchError(std::move(changed.error())));
                // The first id that is not a held download undoes the batch.
                if (*changed == 0) return std::unexpected(BatchError(NotAllScheduled{}));
            }
            return {};
        });
    if (!written) {
        // A store failure keeps its own error; the only other case is NotAllScheduled, which
        // becomes the refusal below.
        if (const auto* store_error = std::get_if<persistence::StoreError>(&written.error()))
            return store_failure(*store_error);
        return std::unexpected(
            CommandError::make("batch_not_schedulable",
                               "these downloads could not all be scheduled, so none of them were"));
    }

    DownloadList list;
    list.reserve(ids.size());
    // Read back after the write, so the answer shows the rows as stored rather than as requested.
    for (const auto& id : ids) {
        auto row = state.store.run(persistence::get_download, id);
        if (!row) return store_failure(row.error());
        list.push_back(listing::download_dto(*row));
    }
    state.limits->wake.notify();
    // One read of the queue serves the whole batch, where with_queue_rank would read it again for
    // each download.
    auto queue = state.store.run(persistence::queue_ids);
    if (!queue) return store_failure(queue.error());
    for (auto& dto : list) dto.queue_rank = rank_in(*queue, dto.id);
    return list;
}

// Only removes the start time. Starting the download is left to the scheduler, which
// answer_changed wakes, so the answer may still show it queued with a rank.
command_bus::Result<DownloadDto> start_scheduled_now(const control::CommandState& state,
                                                     const contract::DownloadIdRequest& request) {
    auto id = commands::parse_download_id(request.id);
    if (!id) return std::unexpected(std::move(id.error()));
    auto row = state.store.run(persistence::get_download, *id);
    if (!row) return store_failure(row.error());
    // Tested before the status, so a download without a start time gets not_scheduled whatever
    // state it is in.
    if (!row->scheduled_start_at) return std::unexpected(not_scheduled());
    if (row->status != DownloadStatus::Queued)
        return std::unexpected(commands::schedule_refusal(row->status));
    auto changed = state.store.run(persistence::clear_scheduled_start, *id);
    if (!changed) return store_failure(changed.error());
    // The row had a start time when it was read, but the write found nothing to clear, so by now
    // it no longer counts as scheduled.
    if (*changed == 0) return std::unexpected(not_scheduled());
    return answer_changed(state, *id);
}

std::expected<DownloadList, persistence::StoreError> queue_listing(
    const persistence::Store& store) {
    auto queue = store.run(persistence::list_queue);
    if (!queue) return std::unexpected(std::move(queue.error()));
    // The same rows are passed twice, since the downloads to show and the queue that ranks them
    // are one list here.
    return listing::download_dtos_with_ranks(*queue, *queue);
}

command_bus::Result<DownloadList> set_queue_priority(const control::CommandState& state,
                                                     const contract::SetPriorityRequest& request) {
    auto id = commands::parse_download_id(request.id);
    if (!id) return std::unexpected(std::move(id.error()));
    // The text is checked before the write, so an unknown priority changes nothing.
    auto priority = priority_of(request.priority);
    if (!priority)
        return std::unexpected(CommandError::make("invalid_queue_priority",
                                                  "that is not a priority this queue understands"));
    auto changed = state.store.run(persistence::set_queue_priority, *id, *priority);
    if (!changed) return store_failure(changed.error());
    // A new priority can change which download should go next, so the scheduler is woken before
    // the fresh listing is read.
    state.limits->wake.notify();
    auto listing = queue_listing(state.store);
    if (!listing) return store_failure(listing.error());
    return std::move(*listing);
}

// Answers with the whole queue rather than the moved download alone, because one move can shift
// the ranks of others.
command_bus::Result<DownloadList> reorder_queue(const control::CommandState& state,
                                                const contract::ReorderRequest& request) {
    auto id = commands::parse_download_id(request.id);
    if (!id) return std::unexpected(std::move(id.error()));
    auto move = move_of(request.move);
    if (!move)
        return std::unexpected(
            CommandError::make("invalid_queue_move", "that is not a move this queue understands"));
    auto moved = state.store.run(persistence::move_in_queue, *id, *move);
    if (!moved) return store_failure(moved.error());
    // Not woken: the scheduler takes the new order at its next pass.
    auto listing = queue_listing(state.store);
    if (!listing) return store_failure(listing.error());
    return std::move(*listing);
}

// The handlers capture copies of state and, where they need it, of clock, because they run after
// this call has returned and its arguments may be gone.
void register_commands(command_bus::CommandBus& bus, const control::CommandState& state,
                       Clock clock) {
    bus.add_request<contract::ScheduleDownloadRequest>(
        "schedule_download", [state, clock](contract::ScheduleDownloadRequest request) {
            return schedule_download(state, request, clock);
        });
    bus.add_request<contract::ScheduleDownloadsRequest>(
        "schedule_downloads", [state, clock](contract::ScheduleDownloadsRequest request) {
            return schedule_downloads(state, request, clock);
        });
    bus.add_request<contract::DownloadIdRequest>("start_scheduled_now",
                                                 [state](contract::DownloadIdRequest request) {
                                                     return start_scheduled_now(state, request);
                                                 });
    // Takes no request body. queue_listing reports a bare store error, so the handler converts it
    // into a command error for the bus.
    bus.add_plain("list_queue", [state]() -> command_bus::Result<DownloadList> {
        auto listing = queue_listing(state.store);
        if (!listing) return store_failure(listing.error());
        return std::move(*listing);
    });
    bus.add_request<contract::SetPriorityRequest>("set_queue_priority",
                                                  [state](contract::SetPriorityRequest request) {
                                                      return set_queue_priority(state, request);
                                                  });
    bus.add_request<contract::ReorderRequest>(
        "reorder_queue",
        [state](contract::ReorderRequest request) { return reorder_queue(state, request); });
}

}  // namespace queue_commands
