#include "control/control.hpp"

#include <chrono>
#include <utility>

#include "commands/refusals.hpp"
#include "contract/events.hpp"
#include "listing/listing.hpp"
#include "persistence/clock.hpp"
#include "persistence/listing.hpp"
#include "persistence/plans.hpp"
#include "persistence/queue.hpp"
#include "persistence/records.hpp"
#include "persistence/retry.hpp"
#include "persistence/status.hpp"
#include "platform/files.hpp"
#include "recovery/recovery.hpp"
#include "runner/file_name.hpp"
#include "single_stream_cancel/single_stream_cancel.hpp"

namespace control {
namespace {

using commands::CommandError;
using commands::from_store_error;
using contract::DownloadDto;
using registry::ControlSignal;
using registry::SignalOutcome;

std::unexpected<CommandError> store_failure(const persistence::StoreError& error) {
    return std::unexpected(from_store_error(error));
}

CommandError not_pausable(std::string_view message) {
    return CommandError::make("not_pausable", message);
}

// The row as read back after a change, as the answer shows it.
command_bus::Result<DownloadDto> read_back(const persistence::Store& store, const DownloadId& id) {
    auto row = store.run(persistence::get_download, id);
    if (!row) return store_failure(row.error());
    return listing::download_dto(*row);
}

// A stopped download that cannot continue, stored "interrupted" with
// `message` and its pause-all mark cleared, and announced. A change that
// landed since the caller read `from` keeps its write.
std::expected<void, CommandError> interrupt_stopped(command_bus::EventSink& events,
                                                    const persistence::Store& store,
                                                    const DownloadId& id, DownloadStatus from,
                                                    std::string_view message) {
    auto written =
        store.write([&](persistence::Connection& c) -> std::expected<void, GuardedWriteError> {
            if (auto same = still_in(c, id, from); !same) return same;
            if (auto cleared = persistence::clear_pause_all_continuation(c, id); !cleared)
                return std::unexpected(cleared.error());
            if (auto set = persistence::set_last_error(c, id, std::string(message)); !set)
                return std::unexpected(set.error());
            if (auto set = persistence::set_status(c, id, DownloadStatus::Interrupted); !set)
                return std::unexpected(set.error());
            return {};
        });
    if (!written) {
        if (written.error().failure) return store_failure(*written.error().failure);
        return {};
    }
    if (auto now = store.run(persistence::get_download, id))
        emit_download_update(events, *now, DownloadStatus::Interrupted);
    return {};
}

}  // namespace

std::expected<void, GuardedWriteError> still_in(persistence::Connection& c, const DownloadId& id,
                                                DownloadStatus status) {
    auto now = persistence::get_download(c, id);
    if (!now) return std::unexpected(now.error());
    if (now->status != status) return std::unexpected(GuardedWriteError(now->status));
    return {};
}

void emit_download_update(command_bus::EventSink& events, const DownloadRecord& row,
                          DownloadStatus status) {
    const std::int64_t bytes = status == DownloadStatus::Canceled ? 0 : row.downloaded_bytes;
    command_bus::send(
        events, contract::kDownloadUpdateEvent,
        contract::status_update(row.id, status, bytes, row.expected_size, std::nullopt));
}

bool resumable(DownloadStatus status) {
    return status == DownloadStatus::Paused || status == DownloadStatus::Interrupted ||
           status == DownloadStatus::DiskFull;
}

bool still_running(const CommandState& state, const DownloadId& id, bool (*ended)(DownloadStatus)) {
    if (!registry::is_active(*state.active, id)) return false;
    auto row = state.store.run(persistence::get_download, id);
    if (!row || !ended(row->status)) return true;
    // Little is left to the run by then; a loaded machine can still take
    // a while over it.
    constexpr std::chrono::milliseconds kEndStepsWait{2000};
    return !registry::wait_released(*state.active, id, kEndStepsWait);
}

std::expected<bool, CommandError> check_resume_plan(const persistence::Store& store,
                                                    const DownloadId& id) {
    auto found = store.read(
        [&](persistence::Connection& c) { return persistence::resume_plan_state(c, id); });
    if (!found) return store_failure(found.error());
    if (!found->has_value())
        return std::unexpected(
            CommandError::make("segmented_plan_missing", "this download cannot be resumed"));
    return **found;
}

std::optional<std::filesystem::path> safe_partial_path(const std::string& destination) {
    std::filesystem::path partial(runner::part_path(destination));
    if (single_stream_cancel::same_path(partial, std::filesystem::path(destination)))
        return std::nullopt;
    return partial;
}

bool nothing_to_resume(const DownloadRecord& row) {
    return row.status == DownloadStatus::Paused && recovery::before_first_byte(row);
}

namespace {

// The length of a download's partial file when it is a regular file.
std::optional<std::int64_t> partial_length(const persistence::Store& store, const DownloadId& id) {
    auto row = store.run(persistence::get_download, id);
    if (!row || !row->destination || row->destination->empty()) return std::nullopt;
    auto meta = platform::symlink_metadata(runner::part_path(*row->destination));
    if (!meta || meta->kind != platform::EntryKind::File) return std::nullopt;
    return meta->size;
}

}  // namespace

command_bus::Result<std::nullptr_t> pause_retry_wait(command_bus::EventSink& events,
                                                     const persistence::Store& store,
                                                     const DownloadId& id) {
    // A failed single stream wrote bytes after its last progress write; the
    // paused row counts what its partial file holds, as a pause of a running
    // transfer does (start-up keeps a paused download only when they match).
    // A segmented download counts its plan's durable bytes instead.
    const std::optional<std::int64_t> on_disk = partial_length(store, id);
    auto changed = store.run([&](persistence::Connection& c) {
        return c.execute(
            "UPDATE downloads SET status = ?, retry_next_at = NULL, retry_auto = 0, "
            "downloaded_bytes = CASE WHEN ? IS NULL OR transfer_mode IS 'segmented' OR EXISTS "
            "(SELECT 1 FROM download_plans WHERE download_plans.download_id = downloads.id) "
            "THEN downloaded_bytes ELSE ? END, updated_at = ? WHERE id = ? AND status = ?",
            {download_core::as_str(DownloadStatus::Paused), on_disk, on_disk, persistence::now_ms(),
             id.text(), download_core::as_str(DownloadStatus::RetryWait)});
    });
    if (!changed) return store_failure(changed.error());
    if (*changed != 1)
        return std::unexpected(not_pausable("this download is not currently waiting to retry"));
    std::optional<std::string> note("paused while waiting to retry");
    (void)store.run(persistence::set_last_error, id, note);
    auto row = store.run(persistence::get_download, id);
    if (!row) return store_failure(row.error());
    // A cancel or retry that came right after the write announced its own
    // state before this: the last word is the stored one.
    emit_download_update(events, *row, row->status);
    return nullptr;
}

command_bus::Result<DownloadDto> start_download(const CommandState& state, const DownloadId& id) {
    auto row = state.store.run(persistence::get_download, id);
    if (!row) return store_failure(row.error());
    if (row->status != DownloadStatus::Held)
        return std::unexpected(commands::start_refusal(row->status));
    auto changed = state.store.run(persistence::set_status_if, id, DownloadStatus::Queued,
                                   DownloadStatus::Held);
    if (!changed) return store_failure(changed.error());
    if (*changed != 1) {
        auto now = state.store.run(persistence::get_download, id);
        if (!now) return store_failure(now.error());
        return std::unexpected(commands::start_refusal(now->status));
    }
    auto dto = read_back(state.store, id);
    if (dto) state.limits->wake.notify();
    return dto;
}

command_bus::Result<std::nullptr_t> pause_download(command_bus::EventSink& events,
                                                   const CommandState& state,
                                                   const DownloadId& id) {
    auto row = state.store.run(persistence::get_download, id);
    if (!row) return store_failure(row.error());
    switch (row->status) {
        case DownloadStatus::Downloading:
            break;
        case DownloadStatus::Pausing:
            return std::unexpected(
                CommandError::make("already_pausing", "this download is already pausing"));
        case DownloadStatus::Paused:
            return std::unexpected(
                CommandError::make("already_paused", "this download is already paused"));
        case DownloadStatus::RetryWait:
            return pause_retry_wait(events, state.store, id);
        default:
            return std::unexpected(not_pausable("this download cannot be paused"));
    }
    switch (registry::signal_active(*state.active, id, ControlSignal::Pause)) {
        case SignalOutcome::Sent: {
            // Only over "downloading": a transfer that already stored
            // "paused" keeps it.
            auto written = state.store.run(persistence::set_status_if, id, DownloadStatus::Pausing,
                                           DownloadStatus::Downloading);
            if (!written) return store_failure(written.error());
            if (*written != 1) return nullptr;
            emit_download_update(events, *row, DownloadStatus::Pausing);
            // A transfer that stored how it ended ("paused", or a cancel or
            // failure) between that write and the update above announced it
            // first: the last word must be its.
            if (auto now = state.store.run(persistence::get_download, id);
                now && now->status != DownloadStatus::Pausing)
                emit_download_update(events, *now, now->status);
            return nullptr;
        }
        case SignalOutcome::NotActive:
            if (pause_retry_wait(events, state.store, id)) return nullptr;
            return std::unexpected(not_pausable("this download is not currently active"));
        case SignalOutcome::ChannelClosed:
            break;
    }
    return std::unexpected(
        CommandError::make("control_channel_closed", "the download is already stopping"));
}

std::expected<void, CommandError> settle_orphan(command_bus::EventSink& events,
                                                const CommandState& state, DownloadRecord& row) {
    switch (row.status) {
        case DownloadStatus::Probing:
        case DownloadStatus::Preparing:
        case DownloadStatus::Downloading:
        case DownloadStatus::Pausing:
        case DownloadStatus::Verifying:
            break;
        default:
            return {};
    }
    // The scheduler registers a run before it stores "probing", and a run
    // stays registered until it has stored how it ended.
    if (registry::is_active(*state.active, row.id)) return {};
    if (auto settled = recovery::reconcile_download(state.store, row, true); !settled)
        return store_failure(settled.error());
    auto now = state.store.run(persistence::get_download, row.id);
    if (!now) return store_failure(now.error());
    if (now->status != row.status) emit_download_update(events, *now, now->status);
    row = std::move(*now);
    return {};
}

command_bus::Result<DownloadDto> resume_download(command_bus::EventSink& events,
                                                 const CommandState& state, const DownloadId& id) {
    if (still_running(state, id, resumable))
        return std::unexpected(
            CommandError::make("already_running", "this download is already running"));
    if (auto first = state.store.run(persistence::get_download, id); !first) {
        return store_failure(first.error());
    } else if (auto settled = settle_orphan(events, state, *first); !settled) {
        return std::unexpected(std::move(settled.error()));
    }
    auto has_plan = check_resume_plan(state.store, id);
    if (!has_plan) return std::unexpected(std::move(has_plan.error()));
    auto row = state.store.run(persistence::get_download, id);
    if (!row) return store_failure(row.error());
    // A stored plan carries the partial data's proof, not the status: a
    // queued, running or finished download is not requeued by it.
    if (!resumable(row->status))
        return std::unexpected(commands::resume_refusal(commands::ResumeRefusal::NotResumable));
    auto intent = download_core::QueueIntent::Resume;
    // Paused while waiting to retry a failure that came before any byte:
    // there is nothing to resume from and retry does not take a paused
    // download, so it starts afresh, as the retry would have.
    const bool afresh = !*has_plan && nothing_to_resume(*row);
    if (afresh) intent = download_core::QueueIntent::Fresh;
    if (!afresh && row->destination &&
        segment_recovery::occupied(segment_recovery::partial_kind(*row->destination).kind)) {
        // Finalizing never moves over another file: the whole transfer would
        // be fetched only to be refused. Retry chooses a fresh name.
        if (auto stopped = interrupt_stopped(events, state.store, id, row->status,
                                             recovery::kDestinationExists);
            !stopped)
            return std::unexpected(std::move(stopped.error()));
        return std::unexpected(commands::resume_refusal(commands::ResumeRefusal::NotResumable));
    }
    if (!*has_plan && !afresh) {
        std::optional<commands::ResumeRefusal> refused;
        if (!row->destination) {
            refused = commands::ResumeRefusal::PartialMissing;
        } else {
            auto partial = safe_partial_path(*row->destination);
            auto meta = partial
                            ? platform::metadata(*partial)
                            : platform::FileResult<platform::Metadata>(std::unexpected(
                                  platform::FileError{platform::FileErrorKind::NotRegularFile}));
            if (!meta || meta->kind != platform::EntryKind::File) {
                refused = commands::ResumeRefusal::PartialMissing;
            } else if (meta->size != row->downloaded_bytes) {
                refused = commands::ResumeRefusal::PartialMismatch;
            }
        }
        if (refused) {
            // The refusal says to retry, which a paused download is not
            // offered: it becomes "interrupted", as the next start-up would
            // leave it, and retry starts it over.
            if (row->status == DownloadStatus::Paused) {
                if (auto stopped =
                        interrupt_stopped(events, state.store, id, DownloadStatus::Paused,
                                          recovery::kPausedNoLongerMatches);
                    !stopped)
                    return std::unexpected(std::move(stopped.error()));
            }
            return std::unexpected(commands::resume_refusal(*refused));
        }
    }
    // The status is checked again inside the write: a cancel, retry or
    // other resume that landed since the read keeps its write.
    auto queued = state.store.write(
        [&](persistence::Connection& c) -> std::expected<void, GuardedWriteError> {
            if (auto reset = persistence::reset_retry_cycle(c, id); !reset)
                return std::unexpected(reset.error());
            if (auto same = still_in(c, id, row->status); !same) return same;
            if (auto done = persistence::enqueue(c, id, DownloadStatus::Queued, intent); !done)
                return std::unexpected(done.error());
            return {};
        });
    if (!queued) {
        if (queued.error().failure) return store_failure(*queued.error().failure);
        return std::unexpected(commands::resume_refusal(commands::ResumeRefusal::NotResumable));
    }
    auto dto = read_back(state.store, id);
    if (dto) state.limits->wake.notify();
    return dto;
}

command_bus::Result<std::nullptr_t> cancel_download(command_bus::EventSink& events,
                                                    const CommandState& state,
                                                    const DownloadId& id) {
    auto row = state.store.run(persistence::get_download, id);
    if (!row) return store_failure(row.error());
    if (row->status == DownloadStatus::Completed || row->status == DownloadStatus::Failed ||
        row->status == DownloadStatus::Canceled)
        return std::unexpected(
            CommandError::make("not_cancelable", "this download cannot be canceled"));
    if (row->retry_auto) (void)state.store.run(persistence::disable_auto_retry, id);
    // A run that has handed its download to automatic retry may still be
    // registered for a moment, but it no longer looks at a cancel: one sent
    // there would be lost and leave "retry_wait" with retry switched off.
    if (row->status != DownloadStatus::RetryWait && registry::is_active(*state.active, id) &&
        registry::signal_active(*state.active, id, ControlSignal::Cancel) == SignalOutcome::Sent)
        return nullptr;
    // Held while the row is marked and its partial file deleted: the
    // scheduler cannot start a run under it meanwhile. A run admitted since
    // the look above is told instead.
    std::optional<registry::ActiveGuard> held;
    if (row->status != DownloadStatus::RetryWait) {
        held = registry::claim_active(state.active, id, std::string());
        if (!held && registry::signal_active(*state.active, id, ControlSignal::Cancel) ==
                         SignalOutcome::Sent)
            return nullptr;
    }
    single_stream_cancel::CancelContext context{state.store};
    auto result = single_stream_cancel::cancel_single_stream(context, id, std::nullopt);
    if (held) {
        held->release();
        // The scheduler may have found every slot taken by this one.
        state.limits->wake.notify();
    }
    auto answer = single_stream_cancel::cancel_answer(result);
    if (!answer) return std::unexpected(std::move(answer.error()));
    emit_download_update(events, *row, DownloadStatus::Canceled);
    return nullptr;
}

void register_commands(command_bus::CommandBus& bus, CommandState state) {
    auto with_id = [](const contract::DownloadIdRequest& request) {
        return commands::parse_download_id(request.id);
    };
    command_bus::EventSink& events = bus.events();
    bus.add_request<contract::DownloadIdRequest>(
        "start_download",
        [state, with_id](contract::DownloadIdRequest request) -> command_bus::Result<DownloadDto> {
            auto id = with_id(request);
            if (!id) return std::unexpected(std::move(id.error()));
            return start_download(state, *id);
        });
    bus.add_request<contract::DownloadIdRequest>(
        "pause_download",
        [state, with_id,
         &events](contract::DownloadIdRequest request) -> command_bus::Result<std::nullptr_t> {
            auto id = with_id(request);
            if (!id) return std::unexpected(std::move(id.error()));
            return pause_download(events, state, *id);
        });
    bus.add_request<contract::DownloadIdRequest>(
        "resume_download",
        [state, with_id,
         &events](contract::DownloadIdRequest request) -> command_bus::Result<DownloadDto> {
            auto id = with_id(request);
            if (!id) return std::unexpected(std::move(id.error()));
            return resume_download(events, state, *id);
        });
    bus.add_request<contract::DownloadIdRequest>(
        "cancel_download",
        [state, with_id,
         &events](contract::DownloadIdRequest request) -> command_bus::Result<std::nullptr_t> {
            auto id = with_id(request);
            if (!id) return std::unexpected(std::move(id.error()));
            return cancel_download(events, state, *id);
        });
}

}  // namespace control
