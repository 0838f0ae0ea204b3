#include "transfer/transfer.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>

#include "download_core/capture_identity.hpp"
#include "download_core/response_headers.hpp"
#include "download_core/response_name.hpp"
#include "download_core/source_url.hpp"
#include "download_core/status.hpp"
#include "integrity/integrity.hpp"
#include "persistence/captures.hpp"
#include "persistence/details.hpp"
#include "persistence/listing.hpp"
#include "persistence/plans.hpp"
#include "persistence/queue.hpp"
#include "persistence/settings.hpp"
#include "persistence/status.hpp"
#include "platform/files.hpp"
#include "registry/active_downloads.hpp"
#include "runner/destination.hpp"
#include "runner/file_name.hpp"
#include "runner/stored_rename.hpp"
#include "runtime/log.hpp"
#include "runtime/notifier.hpp"
#include "runtime/runtime.hpp"
#include "segment_cancel/segment_cancel.hpp"
#include "segment_finalize/segment_finalize.hpp"
#include "segment_lifecycle/segmented_attempt.hpp"
#include "segmented/attempt_config.hpp"
#include "segmented/dispatcher.hpp"
#include "segmented/outcome.hpp"
#include "segmented/part_file.hpp"
#include "segmented/protocol.hpp"
#include "single_stream_cancel/single_stream_cancel.hpp"

namespace transfer {

namespace hd = download_http::http_downloader;
using download_core::DownloadStatus;
using download_http::DownloadError;
using run_status::RunContext;

namespace {

// The latest control value asks for a cancel (read without marking it seen).
bool cancel_pending(const runtime::ControlReceiver& control) {
    return control.borrow() >= runtime::control_cancel;
}

// A pause or cancel has been asked for: progress is no longer announced
// as "downloading", which would cover the command's "pausing" until the
// transfer's own last word.
bool stop_pending(const runtime::ControlReceiver& control) {
    return control.borrow() != runtime::control_run;
}

// A size the segmented engine never cuts: the single stream takes it.
bool never_cut(std::optional<std::int64_t> size) {
    return !size || *size < segmented::protocol::kMinSegmentedSize;
}

template <class F>
auto off(const Services& services, F f) {
    return runtime::spawn_blocking(services.blocking, std::move(f));
}

RunContext run_of(const Services& services) { return RunContext{services.store, *services.events}; }

// A task's result handed to a waiter that may stop waiting early; the task
// keeps running and its result is then dropped.
template <class T>
struct Handoff {
    std::mutex mutex;
    std::optional<T> value;  // under mutex
    std::atomic<bool> done{false};
    runtime::Notifier notifier;

    void put(T v) {
        {
            std::lock_guard lock(mutex);
            value.emplace(std::move(v));
        }
        done = true;
        notifier.notify_all();
    }
    T take() {
        std::lock_guard lock(mutex);
        return std::move(*value);
    }
};

constexpr std::string_view kPageMessage =
    "This link opened a web page instead of a file. Open it in your browser to continue.";

std::optional<download_core::SafeDetail> no_detail() { return std::nullopt; }

constexpr std::string_view kLogTarget = "qel_desktop_lib::runner";

void log_download(std::string_view message, const DownloadId& id) {
    runtime::log::Event(kLogTarget, runtime::log::Level::Info, message)
        .field("download", id.text())
        .emit();
}

}  // namespace

// Never-retried probe errors map to ClientBuild, which automatic retry declines.
DownloadError probe_as_transfer_error(const download_probe::http_probe::ProbeError& error) {
    using K = download_probe::http_probe::ProbeError::Kind;
    switch (error.kind) {
        case K::Timeout:
            return DownloadError::of(DownloadError::Kind::Timeout);
        case K::SecureConnection:
        case K::Connect:
        case K::Transport:
            return DownloadError::of(DownloadError::Kind::Network);
        case K::NoAnswer:
            return DownloadError::no_answer_error();
        default:
            return DownloadError::of(DownloadError::Kind::ClientBuild);
    }
}

namespace {

void forget_plan(const persistence::Store& store, const DownloadId& id) {
    (void)store.write(persistence::drop_plan, id);
}

struct OutcomeContext {
    const Services& services;
    DownloadId id;
    std::optional<std::int64_t> expected_size;
    runtime::ControlReceiver& control;
    std::shared_ptr<run_status::DurationAccumulator> duration;
    std::optional<std::int64_t> observed_peak;
    std::optional<std::int64_t> stored_peak;
    // None where the transfer starts the file over: bytes stored again are
    // no progress.
    std::optional<std::int64_t> held_at_start;
    // The single stream's context: it says whether the file started over.
    std::shared_ptr<const hd::SingleStreamContext> single;
};

run_status::TransferMetrics metrics_of(OutcomeContext& c) {
    return {c.observed_peak, c.stored_peak, c.duration->read()};
}

void announce(const OutcomeContext& c, DownloadStatus status, std::int64_t bytes,
              std::optional<std::int64_t> expected, std::optional<std::string> message) {
    run_status::emit_status_update(*c.services.events, c.id, status, expected, bytes,
                                   std::move(message));
}

// Pause of either engine: the bytes, the metrics, "paused", the pause-all
// mark. A pause of all that the user took back while this transfer was
// stopping queues it again instead: the queue's resume found it still
// "pausing", so it would have stayed paused with the queue running.
void record_pause(OutcomeContext& c, std::int64_t bytes) {
    const auto& store = c.services.store;
    run_status::record_transfer_metrics(store, c.id, metrics_of(c));
    (void)store.run(persistence::set_status, c.id, DownloadStatus::Paused);
    if (c.control.borrow() == runtime::control_pause_all) {
        // Stopped before its first byte, with no partial file: it starts
        // afresh, as the queue's resume would start it. (Looked at before
        // the write: no file-system call under the store's write lock.)
        bool partial = false;
        if (bytes <= 0) {
            const auto row = store.run(persistence::get_download, c.id);
            partial = row && row->destination && !row->destination->empty() &&
                      platform::symlink_metadata(runner::part_path(*row->destination));
        }
        // One transaction with the read: the resume stores "running" before
        // it lists the marked downloads.
        auto requeued = store.write(
            [&](persistence::Connection& conn) -> std::expected<bool, persistence::StoreError> {
                auto dispatch = persistence::get_setting(conn, persistence::kDispatchSetting);
                if (!dispatch) return std::unexpected(std::move(dispatch.error()));
                if (*dispatch != std::optional<std::string>("running")) {
                    auto marked = persistence::mark_pause_all_continuation(conn, c.id);
                    if (!marked) return std::unexpected(std::move(marked.error()));
                    return false;
                }
                bool fresh = false;
                if (bytes <= 0 && !partial) {
                    auto plan = persistence::resume_plan_state(conn, c.id);
                    if (!plan) return std::unexpected(std::move(plan.error()));
                    fresh = *plan == std::optional<bool>(false);
                }
                auto queued = persistence::requeue_in_place_as(
                    conn, c.id,
                    fresh ? download_core::QueueIntent::Fresh : download_core::QueueIntent::Resume);
                if (!queued) return std::unexpected(std::move(queued.error()));
                return true;
            });
        if (requeued && *requeued) {
            announce(c, DownloadStatus::Queued, bytes, c.expected_size, std::nullopt);
            return;
        }
    }
    announce(c, DownloadStatus::Paused, bytes, c.expected_size, std::nullopt);
}

enum class FailureLog : std::uint8_t { Silent, Logged };

// A failure: automatic retry first while no stop is pending, else its
// terminal state (logged first when asked: a failure retry takes over is
// not logged).
void record_transfer_failure(OutcomeContext& c, const DownloadError& error, bool stop_pending,
                             FailureLog log = FailureLog::Silent) {
    const RunContext run = run_of(c.services);
    const auto metrics = metrics_of(c);
    if (c.single && c.single->restarted()) c.held_at_start.reset();
    if (!stop_pending) {
        const retry::RetryRequest request{error, DownloadStatus::Downloading, c.expected_size,
                                          metrics, c.held_at_start};
        if (retry::schedule_retry(run, c.id, request, c.services.clock)) return;
    }
    if (log == FailureLog::Logged)
        runtime::log::Event(kLogTarget, runtime::log::Level::Warn, "download attempt failed")
            .field("download", c.id.text())
            .field("error", error.message())
            .emit();
    run_status::failure_message(run, c.id, c.expected_size, error, metrics);
}

bool canceled_result(single_stream_cancel::CancelResult result) {
    using R = single_stream_cancel::CancelResult;
    return result == R::Canceled || result == R::CanceledPartialKept ||
           result == R::AlreadyCanceled || result == R::AlreadyCanceledPartialKept;
}

void cancel_single(const Services& services, const DownloadId& id,
                   const std::optional<std::filesystem::path>& partial,
                   std::optional<std::int64_t> expected_size);

void verify_digest(const Services& services, const DownloadId& id);

}  // namespace

void cancel_and_announce(const Services& services, const DownloadId& id,
                         const std::optional<std::filesystem::path>& partial) {
    cancel_single(services, id, partial, std::nullopt);
}

namespace {

void cancel_single(const Services& services, const DownloadId& id,
                   const std::optional<std::filesystem::path>& partial,
                   std::optional<std::int64_t> expected_size) {
    const auto result = single_stream_cancel::cancel_single_stream({services.store}, id, partial);
    if (canceled_result(result)) {
        run_status::emit_status_update(*services.events, id, DownloadStatus::Canceled,
                                       expected_size, 0, std::nullopt);
        return;
    }
    // Nothing was canceled (it finished first, or the clean-up refused):
    // announce what the row holds instead of a cancel that did not happen.
    auto row = services.store.run(persistence::get_download, id);
    if (row)
        run_status::emit_status_update(*services.events, id, row->status, row->expected_size,
                                       row->downloaded_bytes, row->last_error);
}

void verify_digest(const Services& services, const DownloadId& id) {
    (void)integrity::verify_download(services.store, id);
}

void handle_single_outcome(OutcomeContext& c, const TransferRequest& request,
                           hd::SingleStreamOutcome outcome) {
    const auto& store = c.services.store;
    const RunContext run = run_of(c.services);
    if (auto* done = std::get_if<hd::Completed>(&outcome)) {
        log_download("download finalized", c.id);
        // The digest first, so that the completion and its digest are one
        // write (a failed check stores none). A file the stream wrote whole
        // was hashed as it was written; another one is read again.
        std::optional<std::string> digest = done->sha256;
        if (!digest)
            if (auto read = integrity::saved_file_sha256(done->destination))
                digest = std::move(*read);
        // The size the transfer's own response gave, as stored: the probe's
        // may differ (a HEAD that says 0) and the announcement must agree
        // with the file and the listing.
        // (A probe's size that the file matches is that size: no read.)
        std::optional<std::int64_t> expected = c.expected_size;
        if (expected != done->bytes)
            if (auto stored = store.run(persistence::get_download, c.id))
                expected = stored->expected_size;
        run_status::record_completion(run, c.id, expected, metrics_of(c), done->bytes,
                                      std::move(digest));
        return;
    }
    if (auto* paused = std::get_if<hd::Paused>(&outcome)) {
        log_download("download paused", c.id);
        (void)store.run(persistence::set_downloaded_bytes, c.id, paused->bytes);
        record_pause(c, paused->bytes);
        return;
    }
    if (std::holds_alternative<hd::Canceled>(outcome)) {
        log_download("download canceled", c.id);
        run_status::record_transfer_metrics(store, c.id, metrics_of(c));
        cancel_single(c.services, c.id, request.partial_path, std::nullopt);
        return;
    }
    if (std::holds_alternative<hd::Withheld>(outcome)) return;  // the caller's to handle
    const auto& failed = std::get<hd::Failed>(outcome);
    if (failed.error.kind == DownloadError::Kind::ResponseIsPage) {
        // Never saved as the file, and never retried: the page (a login,
        // an expired link) is what the server now sends for this address.
        runtime::log::Event(kLogTarget, runtime::log::Level::Info,
                            "the transfer's answer is a page where the probe saw a file")
            .field("download", c.id.text())
            .emit();
        run_status::record_transfer_metrics(store, c.id, metrics_of(c));
        run_status::record_failure(run, c.id, c.expected_size, kPageMessage,
                                   download_core::FailureCause::ResponseIsPage, no_detail());
        return;
    }
    // What the partial file holds (synced by the downloader), so that a
    // resume or the automatic retry goes on from there: the progress stored
    // while the bytes came lags them by up to a second.
    if (failed.durable_bytes)
        (void)store.run(persistence::set_downloaded_bytes, c.id, *failed.durable_bytes);
    record_transfer_failure(c, failed.error, c.control.borrow() != runtime::control_run,
                            FailureLog::Logged);
}

void handle_segmented_outcome(OutcomeContext& c, segmented::SegmentedTransferOutcome outcome) {
    using O = segmented::SegmentedTransferOutcome;
    const auto& store = c.services.store;
    const RunContext run = run_of(c.services);
    auto durable_bytes = [&] {
        std::int64_t bytes = 0;
        auto plan = store.run(persistence::load_plan, c.id);
        if (plan && *plan)
            for (const auto& u : (*plan)->units)
                bytes += std::max<std::int64_t>(0, u.next_offset - u.start_offset);
        (void)store.run(persistence::set_downloaded_bytes, c.id, bytes);
        return bytes;
    };
    switch (outcome.code) {
        case O::StoppedForPause:
            record_pause(c, durable_bytes());
            return;
        case O::StoppedForCancel: {
            run_status::record_transfer_metrics(store, c.id, metrics_of(c));
            switch (segment_cancel::cancel_segmented(store, c.id)) {
                case segment_cancel::SegmentCancel::Canceled:
                    announce(c, DownloadStatus::Canceled, 0, c.expected_size, std::nullopt);
                    return;
                case segment_cancel::SegmentCancel::NotApplied:
                    announce(c, DownloadStatus::Interrupted,
                             run_status::reload_downloaded_bytes(store, c.id), c.expected_size,
                             std::nullopt);
                    return;
                case segment_cancel::SegmentCancel::FinishedFirst: {
                    const std::string text = "the download finished before it could be canceled";
                    (void)store.run(persistence::set_last_error, c.id,
                                    std::optional<std::string>(text));
                    (void)store.run(persistence::set_status, c.id, DownloadStatus::Interrupted);
                    announce(c, DownloadStatus::Interrupted,
                             run_status::reload_downloaded_bytes(store, c.id), c.expected_size,
                             text);
                    return;
                }
            }
            return;
        }
        case O::StoppedChannelClosed: {
            const std::int64_t bytes = durable_bytes();
            run_status::record_transfer_metrics(store, c.id, metrics_of(c));
            const std::string text = "the download was interrupted";
            (void)store.run(persistence::set_last_error, c.id, std::optional<std::string>(text));
            (void)store.run(persistence::set_status, c.id, DownloadStatus::Interrupted);
            announce(c, DownloadStatus::Interrupted, bytes, c.expected_size, text);
            return;
        }
        case O::TransientRetry:
            record_transfer_failure(
                c, outcome.error.value_or(DownloadError::of(DownloadError::Kind::Network)), false);
            return;
        case O::TransientWhileStopping:
            run_status::failure_message(
                run, c.id, c.expected_size,
                outcome.error.value_or(DownloadError::of(DownloadError::Kind::Network)),
                metrics_of(c));
            return;
        case O::Completed: {
            const auto& completion = std::get<segmented::Completion>(outcome.completed->value);
            segment_finalize::FinalizeRequest request{
                c.id,
                {completion.etag, completion.partial_path, completion.generation, completion.total},
                c.expected_size,
                c.observed_peak,
                c.stored_peak,
                [duration = c.duration] { return duration->read(); }};
            const auto done = segment_finalize::finalize_completed(store, request);
            const auto& a = done.announcement;
            run_status::emit_status_update(*c.services.events, a.id, a.status, a.expected_size,
                                           a.downloaded_bytes, a.last_error);
            if (done.verdict == segment_finalize::Verdict::Finalized)
                verify_digest(c.services, c.id);
            return;
        }
        case O::SourceChanged:
            run_status::record_transfer_metrics(store, c.id, metrics_of(c));
            // The plan proves bytes of a file the server no longer has; a
            // retry continuing it would only meet the change again.
            (void)segment_cancel::discard_segment_plan(store, c.id);
            run_status::set_status(run, c.id, c.expected_size, DownloadStatus::SourceChanged,
                                   outcome.text);
            return;
        case O::Failed:
            run_status::record_transfer_metrics(store, c.id, metrics_of(c));
            run_status::set_status(run, c.id, c.expected_size, DownloadStatus::Failed,
                                   outcome.text);
            return;
        case O::Internal:
            run_status::set_status(run, c.id, c.expected_size, DownloadStatus::Interrupted,
                                   "the download could not be completed");
            return;
        default:  // a local failure: the engine gave up short of completion
            if (outcome.volume_full) {
                // As the single stream ends on a full volume: "disk_full".
                record_transfer_failure(c, DownloadError::of(DownloadError::Kind::DiskFull), false);
                return;
            }
            run_status::record_transfer_metrics(store, c.id, metrics_of(c));
            run_status::set_status(run, c.id, c.expected_size, DownloadStatus::Interrupted,
                                   outcome.text);
            return;
    }
}

// Where a download whose server withdrew ranges goes on over one stream.
struct OneStreamStart {
    std::int64_t offset = 0;  // the plan's durable bytes from the file's start
    std::optional<std::string> etag;
    std::optional<std::int64_t> total;
};

// The plan's durable run of bytes from byte 0 stays (the partial file is cut
// back to it, so that it holds nothing past the bytes recorded); the plan
// and the segmented mark go, in one transaction with that byte count.
// Nothing when a step fails.
std::optional<OneStreamStart> withdraw_ranges(const Services& services, const DownloadId& id,
                                              const std::filesystem::path& partial) {
    auto plan = services.store.run(persistence::load_plan, id);
    if (!plan) return std::nullopt;
    OneStreamStart start;
    if (*plan) {
        auto units = (*plan)->units;
        std::sort(units.begin(), units.end(),
                  [](const auto& a, const auto& b) { return a.start_offset < b.start_offset; });
        for (const auto& u : units) {
            if (u.start_offset != start.offset) break;
            if (u.next_offset < u.end_offset) {
                start.offset = std::max(u.next_offset, u.start_offset);
                break;
            }
            start.offset = u.end_offset;
        }
        start.etag = (*plan)->etag;
        start.total = (*plan)->expected_total;
    }
    auto file = platform::open_partial_file(partial, platform::OpenMode::OpenExisting);
    if (file) {
        auto size = file->size();
        if (!size) return std::nullopt;
        start.offset = std::min(start.offset, *size);
        if (*size > start.offset && !file->set_size(start.offset)) return std::nullopt;
        if (!file->sync() || !file->close()) return std::nullopt;
    } else {
        start.offset = 0;
    }
    auto written = services.store.write(
        [&](persistence::Connection& c) -> std::expected<void, persistence::StoreError> {
            if (auto dropped = persistence::drop_plan(c, id); !dropped) return dropped;
            return persistence::set_downloaded_bytes(c, id, start.offset);
        });
    if (!written) return std::nullopt;
    return start;
}

// What the segmented attempt leaves for the metrics besides its outcome.
struct SegmentedMeasures {
    std::mutex mutex;
    std::optional<std::uint64_t> active_time_ms;  // under mutex
    std::optional<std::uint64_t> peak_speed_bps;  // under mutex
};

// The one place the segmented engine is entered: one attempt with the
// download's live view registered, its progress announced.
asio::awaitable<segmented::SegmentedAttemptOutcome> run_engine(
    const Services* services, DownloadId id, std::shared_ptr<SegmentedMeasures> measures,
    segmented::SegmentedAttemptConfig config, download_http::StopSignal stop) {
    auto events = services->events;
    // Once a pause or cancel is asked for, progress no longer says
    // "downloading" over the command's "pausing".
    segmented::SegmentedProgressSink sink = [events, id,
                                             stop](const segmented::SegmentedProgress& p) {
        if (download_http::stop_reason(stop)) return;
        command_bus::send(*events, contract::kDownloadUpdateEvent, progress_update(id, p));
    };
    segmented::EngineContext context{services->store,   services->blocking,
                                     services->limiter, *services->segment_clients,
                                     std::move(stop),   std::move(sink)};
    context.limits = services->engine_limits;
    context.capacity = services->lane_pool;
    auto run =
        co_await segment_lifecycle::run_segmented_attempt(std::move(context), std::move(config));
    {
        std::lock_guard lock(measures->mutex);
        measures->active_time_ms = run.active_time_ms;
        measures->peak_speed_bps = run.peak_speed_bps;
    }
    co_return std::move(run.attempt);
}

// The engine refused the download: "interrupted" with the refusal text.
void refuse_engine(const Services& services, const DownloadId& id,
                   std::optional<std::int64_t> expected_size, const std::string& text) {
    const std::int64_t bytes = run_status::reload_downloaded_bytes(services.store, id);
    (void)services.store.run(persistence::set_last_error, id, std::optional<std::string>(text));
    (void)services.store.run(persistence::set_status, id, DownloadStatus::Interrupted);
    run_status::emit_status_update(*services.events, id, DownloadStatus::Interrupted, expected_size,
                                   bytes, text);
}
}  // namespace

contract::DownloadProgressDto progress_update(const DownloadId& id,
                                              const segmented::SegmentedProgress& progress) {
    auto dto = contract::status_update(id, DownloadStatus::Downloading, progress.downloaded,
                                       progress.total, std::nullopt);
    auto as_signed = [](std::optional<std::uint64_t> v) -> std::optional<std::int64_t> {
        if (!v) return std::nullopt;
        return static_cast<std::int64_t>(std::min<std::uint64_t>(*v, INT64_MAX));
    };
    dto.speed_bps = as_signed(progress.speed);
    dto.eta_seconds = as_signed(progress.time_left);
    dto.elapsed_ms = progress.elapsed_ms;
    if (auto live = segment_lifecycle::lookup_live(id)) {
        dto.active_segment_count = static_cast<std::int64_t>(live->active_segments);
        if (live->adaptive) {
            dto.segmentation_mode = contract::SegmentationMode::Adaptive;
            dto.adaptive_target = static_cast<std::int64_t>(live->adaptive_target);
        } else {
            dto.segmentation_mode = contract::SegmentationMode::Fixed;
        }
    }
    return dto;
}

asio::awaitable<void> execute_transfer(const Services& services, TransferRequest request,
                                       whatwg::Url source, runtime::ControlReceiver& control,
                                       Stored stored, bool resume, hd::BeforeOpen before_open,
                                       const hd::HttpDownloader* downloader) {
    if (downloader == nullptr) downloader = services.downloader.get();
    auto duration = std::make_shared<run_status::DurationAccumulator>(stored.transfer_duration_ms);
    const DownloadId id = request.id;
    if (!resume && !stored.plan_dropped) {
        // Only a resume continues a stored plan; a fresh start never needs one.
        auto forget = [&] { forget_plan(services.store, id); };
        co_await off(services, forget);
    }
    OutcomeContext outcome_context{
        services, id,           request.expected_size, control,
        duration, std::nullopt, stored.peak_speed_bps, stored.held_bytes};

    // The single stream's request, used when the engine is off or declines.
    auto clock = std::make_shared<hd::TransferClock>();
    std::optional<hd::StoredBaseline> baseline;
    if (stored.validators) baseline = hd::StoredBaseline{stored.expected_size, *stored.validators};
    std::shared_ptr<hd::SingleStreamContext> context =
        std::make_shared<hd::SingleStreamContext>(std::move(baseline));
    outcome_context.single = context;
    struct SinkState {
        std::mutex mutex;
        std::optional<std::chrono::steady_clock::time_point> last_persist;  // under mutex
    };
    auto sink_state = std::make_shared<SinkState>();
    const Services* svc = &services;
    const runtime::ControlReceiver* watched = &control;  // outlives hd::download, awaited below
    // A report's "downloading" payload (none while a stop is pending: it
    // would cover the command's own word), and whether its byte count is to
    // be stored (a report without speed always is, the others once a
    // second), with the run's time and peak so far.
    struct Report {
        std::optional<contract::DownloadProgressDto> payload;
        bool persist = true;
        std::optional<std::int64_t> duration_ms;
        std::optional<std::int64_t> peak_bps;
    };
    auto report_of = [id, sink_state, watched](hd::SingleStreamContext& ctx,
                                               const hd::TransferProgress& p) {
        Report report;
        if (!stop_pending(*watched)) {
            auto dto = contract::status_update(id, DownloadStatus::Downloading, p.downloaded,
                                               p.expected, std::nullopt);
            dto.speed_bps = p.speed_bps;
            dto.eta_seconds = p.eta_seconds;
            dto.elapsed_ms = p.elapsed_ms;
            report.payload = std::move(dto);
        }
        std::lock_guard lock(sink_state->mutex);
        const auto now = std::chrono::steady_clock::now();
        if (p.speed_bps) {
            ctx.raise_peak_speed(*p.speed_bps);
            if (sink_state->last_persist &&
                now - *sink_state->last_persist < std::chrono::seconds(1))
                report.persist = false;
        }
        if (report.persist) {
            sink_state->last_persist = now;
            report.duration_ms = p.elapsed_ms;
            report.peak_bps = ctx.peak_speed();
        }
        return report;
    };
    hd::ProgressSink sink = [svc, id, report_of](hd::SingleStreamContext& ctx,
                                                 hd::TransferProgress p) -> asio::awaitable<void> {
        auto report = report_of(ctx, p);
        if (report.payload)
            command_bus::send(*svc->events, contract::kDownloadUpdateEvent, *report.payload);
        if (!report.persist) co_return;
        auto write = [svc, id, bytes = p.downloaded, duration = report.duration_ms,
                      peak = report.peak_bps] {
            (void)svc->store.run(persistence::set_running_progress, id, bytes, duration, peak);
        };
        co_await runtime::spawn_blocking(svc->blocking, std::move(write));
    };
    // Stored inside the downloader's transaction, announced after it.
    hd::FinalProgressSink final_sink = [svc, id, report_of](hd::SingleStreamContext& ctx,
                                                            hd::TransferProgress p,
                                                            persistence::Connection& connection) {
        auto report = report_of(ctx, p);
        if (report.persist)
            (void)persistence::set_running_progress(connection, id, p.downloaded,
                                                    report.duration_ms, report.peak_bps);
        std::function<void()> announce;
        if (report.payload)
            announce = [svc, payload = std::move(*report.payload)] {
                command_bus::send(*svc->events, contract::kDownloadUpdateEvent, payload);
            };
        return announce;
    };
    hd::SingleStreamRequest single{id,
                                   request.address,
                                   request.partial_path,
                                   request.destination,
                                   request.start_offset,
                                   request.expected_size,
                                   request.validator,
                                   request.credentials,
                                   stored.transfer_duration_ms,
                                   services.store,
                                   clock,
                                   control,
                                   context,
                                   std::move(sink),
                                   std::move(final_sink)};
    single.restart_if_range_ignored = request.restart_if_range_ignored;
    single.digest_as_written = true;
    single.expect_file = request.expect_file;
    // A completed single stream is handled in the downloader's last trip to
    // the pool, right after its move: the digest and the completion then
    // cost no trip of their own.
    auto handle_single = [&](hd::SingleStreamOutcome outcome) {
        duration->set(hd::transfer_elapsed_ms(*clock));
        outcome_context.observed_peak = context->peak_speed();
        handle_single_outcome(outcome_context, request, std::move(outcome));
    };
    single.before_open = std::move(before_open);
    bool completion_handled = false;
    single.completed = [&](const hd::Completed& done) {
        handle_single(done);
        completion_handled = true;
    };

    // The engine choice and the control watcher are the dispatcher's.
    auto measures = std::make_shared<SegmentedMeasures>();
    segmented::dispatcher::SegmentedRunner engine = [svc, id, measures](
                                                        segmented::SegmentedAttemptConfig config,
                                                        download_http::StopSignal stop) {
        return run_engine(svc, id, measures, std::move(config), std::move(stop));
    };
    segmented::dispatcher::TransferContext transfer_context{
        services.store, services.blocking, downloader, std::move(engine),
        services.segmented_engine && services.segment_clients.has_value()};
    // Kept for a server that withdraws ranges in the middle of a segmented
    // transfer: the download then goes on over one stream.
    hd::SingleStreamRequest one_stream = single;
    segmented::dispatcher::TransferRequest transfer_request{
        std::move(single), static_cast<std::uint8_t>(resume ? 1 : 0), std::move(source)};
    if (!resume && stored.plan_dropped) {
        transfer_request.known_fresh = segmented::dispatcher::KnownFresh{stored.place_taken};
        // Looked at just now: what is there, then or later, is someone else's.
        transfer_request.stream.partial_is_new = true;
    }
    // Looked at in the trip that opens the file.
    if (transfer_request.stream.before_open) transfer_request.stream.partial_is_new = true;
    const auto stop = download_http::new_stop_signal();
    auto result = co_await segmented::dispatcher::run_transfer(id, std::move(transfer_context),
                                                               std::move(transfer_request), stop);

    if (auto* refused = std::get_if<segmented::dispatcher::Refusal>(&result)) {
        auto refuse = [&] { refuse_engine(services, id, request.expected_size, refused->text); };
        co_await off(services, refuse);
        co_return;
    }
    if (auto* ended = std::get_if<segmented::dispatcher::SegmentedEnd>(&result)) {
        {
            std::lock_guard lock(measures->mutex);
            if (measures->peak_speed_bps)
                outcome_context.observed_peak =
                    static_cast<std::int64_t>(*measures->peak_speed_bps);
            duration->set(measures->active_time_ms
                              ? std::optional<std::int64_t>(
                                    static_cast<std::int64_t>(*measures->active_time_ms))
                              : std::nullopt);
        }
        auto planned = segmented::plan_outcome(std::move(ended->outcome), ended->reason);
        if (planned.code != segmented::SegmentedTransferOutcome::RangesWithdrawn) {
            auto handle = [&] { handle_segmented_outcome(outcome_context, std::move(planned)); };
            co_await off(services, handle);
            co_return;
        }
        // The server answered a lane's range with the whole file: it no
        // longer splits this one. The download goes on as for a server
        // without ranges, over one stream, from what the plan made durable.
        auto withdraw = [&] { return withdraw_ranges(services, id, request.partial_path); };
        const auto from = co_await off(services, withdraw);
        if (!from) {
            auto refuse = [&] {
                run_status::set_status(run_of(services), id, request.expected_size,
                                       DownloadStatus::Interrupted, planned.text);
            };
            co_await off(services, refuse);
            co_return;
        }
        runtime::log::Event(kLogTarget, runtime::log::Level::Info,
                            "the server stopped accepting byte ranges for this download; it goes "
                            "on over one stream")
            .field("download", id.text())
            .field("from", from->offset)
            .emit();
        std::optional<hd::StoredBaseline> kept;
        if (from->etag)
            kept = hd::StoredBaseline{from->total,
                                      download_core::SourceValidators{from->etag, std::nullopt}};
        context = std::make_shared<hd::SingleStreamContext>(std::move(kept));
        one_stream.context = context;
        one_stream.resume_offset = from->offset;
        one_stream.if_range = from->etag;
        if (from->total) one_stream.expected_size = from->total;
        // A server that no longer takes a range from there sends the whole
        // file, which then starts the partial file over.
        one_stream.restart_if_range_ignored = true;
        one_stream.before_open = {};
        auto streamed = co_await hd::download(*services.downloader, std::move(one_stream));
        if (completion_handled || std::holds_alternative<hd::Withheld>(streamed)) co_return;
        auto handle = [&] { handle_single(std::move(streamed)); };
        co_await off(services, handle);
        co_return;
    }
    auto& outcome = std::get<hd::SingleStreamOutcome>(result);
    if (completion_handled || std::holds_alternative<hd::Withheld>(outcome)) co_return;
    auto handle = [&] { handle_single(std::move(outcome)); };
    co_await off(services, handle);
}

std::string host_of(std::string_view address) {
    const auto marker = address.find("://");
    if (marker == std::string_view::npos || marker == 0 || marker + 3 >= address.size())
        return "<url>";
    const auto rest = address.substr(marker + 3);
    const auto authority = rest.substr(0, rest.find_first_of("/?#"));
    const auto at = authority.rfind('@');
    const auto host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (host.empty()) return "<url>";
    return std::string(address.substr(0, marker)) + "://" + std::string(host);
}

bool probe_saw_file(const download_core::ProbeReport& report) {
    if (report.disposition == download_core::DispositionKind::Attachment) return true;
    return report.content_type && download_core::probe::media_essence(*report.content_type) &&
           !report.is_page_like();
}

std::string strip_candidate_number(std::string_view name) {
    const auto dot = name.rfind('.');
    const bool has_ext = dot != std::string_view::npos && dot != 0;
    std::string_view stem = has_ext ? name.substr(0, dot) : name;
    const auto open = stem.rfind(" (");
    if (open != std::string_view::npos && stem.ends_with(')')) {
        const auto digits = stem.substr(open + 2, stem.size() - open - 3);
        if (std::all_of(digits.begin(), digits.end(),
                        [](char ch) { return ch >= '0' && ch <= '9'; }))
            stem = stem.substr(0, open);
    }
    std::string out(stem);
    if (has_ext) out += "." + std::string(name.substr(dot + 1));
    return out;
}

namespace {

// Ends at a cancel or when the channel closes. A pause is left for the
// transfer: the control race would return a pending pause at once, every
// time, without waiting for the probe. The race cancels it whenever the
// probe answers first, so that ends it without throwing.
asio::awaitable<void> cancel_or_close(runtime::ControlReceiver& control) {
    std::error_code cancelled;
    for (;;) {
        auto value = co_await control.changed(runtime::OnClose::Returns, cancelled);
        if (cancelled || !value || *value >= runtime::control_cancel) co_return;
    }
}

asio::awaitable<ProbeWait> await_probe(std::shared_ptr<Handoff<ProbeResult>> handoff,
                                       runtime::ControlReceiver& control) {
    if (cancel_pending(control)) co_return ProbeWait::Canceled;
    auto executor = co_await asio::this_coro::executor;
    auto finished = runtime::wait_until_set(handoff->done, handoff->notifier);
    auto watched = cancel_or_close(control);
    co_await asio::experimental::make_parallel_group(
        asio::co_spawn(executor, std::move(watched), asio::experimental::deferred),
        asio::co_spawn(executor, std::move(finished), asio::experimental::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // The control first: a cancel that came with the probe's answer wins.
    if (cancel_pending(control)) co_return ProbeWait::Canceled;
    if (control.is_closed() || !handoff->done) co_return ProbeWait::Closed;
    co_return ProbeWait::Done;
}

asio::awaitable<void> probe_task(std::shared_ptr<Handoff<ProbeResult>> handoff,
                                 download_probe::http_probe::ProbeClient client, whatwg::Url url,
                                 std::optional<download_core::CaptureCredentials> credentials,
                                 bool release_connection) {
    auto result = co_await download_probe::http_probe::probe(
        std::move(client), std::move(url), std::move(credentials), release_connection);
    handoff->put(std::move(result));
}

// The probe on `client`, raced against the control value.
asio::awaitable<ControlledProbe> probe_on(
    download_probe::http_probe::ProbeClient client, bool release_connection, whatwg::Url address,
    std::optional<download_core::CaptureCredentials> credentials,
    runtime::ControlReceiver& control) {
    if (cancel_pending(control)) co_return ControlledProbe{ProbeWait::Canceled, std::nullopt};
    auto handoff = std::make_shared<Handoff<ProbeResult>>();
    auto strand = client.client.executor();
    auto started = probe_task(handoff, std::move(client), std::move(address),
                              std::move(credentials), release_connection);
    // On the probe client's own strand, where its request and answer need
    // no hop between strands of the same thread.
    runtime::spawn_on_strand(strand, std::move(started));
    const ProbeWait waited = co_await await_probe(handoff, control);
    if (waited != ProbeWait::Done) co_return ControlledProbe{waited, std::nullopt};
    co_return ControlledProbe{ProbeWait::Done, handoff->take()};
}

// A fresh run's own client (the downloader's, with a connection pool of
// its own): its probe's connection waits there for the single stream's
// GET, which then costs no connect, and a server that allows one
// connection per client serves both. No other download can take that
// connection, and it is closed when the run ends, whether or not a
// transfer took it. None where the probe and the transfer would take
// different routes.
struct RunClient {
    download_probe::http_probe::ProbeClient probe;
    hd::HttpDownloader downloader;
};

std::optional<RunClient> run_client_of(const Services& services) {
    if (!services.downloader ||
        services.probe.client.setup() != services.downloader->client.setup())
        return std::nullopt;
    auto own = services.downloader->client.with_own_pool();
    if (!own) return std::nullopt;
    RunClient run{services.probe, *services.downloader};
    run.probe.client = *own;
    run.probe.own_pool = true;
    run.downloader.client = std::move(*own);
    return run;
}

}  // namespace

asio::awaitable<ControlledProbe> probe_under_control(
    const Services& services, whatwg::Url address,
    std::optional<download_core::CaptureCredentials> credentials,
    runtime::ControlReceiver& control) {
    // The transfer runs on other clients: the probe's connection goes first,
    // or a server that allows one connection per client turns it away.
    co_return co_await probe_on(services.probe, /*release_connection=*/true, std::move(address),
                                std::move(credentials), control);
}

std::optional<download_core::DownloadRecord> start_attempt(
    const Services& services, const DownloadId& id, runtime::ControlReceiver& control,
    std::optional<download_core::DownloadRecord> claimed) {
    // The claim's own row, or a read of it.
    std::expected<download_core::DownloadRecord, persistence::StoreError> row =
        claimed && claimed->id == id
            ? std::expected<download_core::DownloadRecord, persistence::StoreError>(
                  std::move(*claimed))
            : services.store.run(persistence::get_download, id);
    if (!row || row->status != DownloadStatus::Probing) return std::nullopt;
    runtime::log::Event(kLogTarget, runtime::log::Level::Info, "download attempt started")
        .field("download", id.text())
        .field("source", host_of(row->original_url.href()))
        .emit();
    if (cancel_pending(control)) {
        cancel_single(services, id, std::nullopt, std::nullopt);
        return std::nullopt;
    }
    // The claim that admitted this row wrote "probing" a moment ago (and
    // handed the row over, or the read above found it still there): announce
    // it without writing it again
    // (a second write would only queue behind every other download's).
    run_status::emit_status_update(*services.events, id, DownloadStatus::Probing,
                                   row->expected_size, row->downloaded_bytes, std::nullopt);
    return std::move(*row);
}

asio::awaitable<void> run_attempt(const Services& services, DownloadId id,
                                  std::string default_folder,
                                  std::optional<download_core::CaptureCredentials> credentials,
                                  std::optional<download_core::CapturedName> captured_name,
                                  runtime::ControlReceiver& control) {
    auto start = [&] { return start_attempt(services, id, control); };
    auto row = co_await off(services, start);
    if (!row) co_return;
    co_await continue_attempt(services, std::move(*row), std::move(default_folder),
                              std::move(credentials), std::move(captured_name), control);
}

asio::awaitable<void> continue_attempt(const Services& services,
                                       download_core::DownloadRecord started,
                                       std::string default_folder,
                                       std::optional<download_core::CaptureCredentials> credentials,
                                       std::optional<download_core::CapturedName> captured_name,
                                       runtime::ControlReceiver& control) {
    const RunContext run = run_of(services);
    const DownloadId id = started.id;
    auto cancel = [&] { cancel_single(services, id, std::nullopt, std::nullopt); };
    const std::optional<download_core::DownloadRecord> row(std::move(started));

    // Goes with the run, closing any connection it still keeps.
    std::optional<RunClient> own = run_client_of(services);
    auto controlled = co_await probe_on(own ? own->probe : services.probe, !own.has_value(),
                                        row->original_url, credentials, control);
    const ProbeWait waited = controlled.wait;
    if (waited == ProbeWait::Canceled) {
        co_await off(services, cancel);
        co_return;
    }
    if (waited == ProbeWait::Closed) {
        auto closed = [&] {
            run_status::set_status(run, id, row->expected_size, DownloadStatus::Interrupted,
                                   "the download was interrupted");
        };
        co_await off(services, closed);
        co_return;
    }
    const ProbeResult probed = std::move(*controlled.result);
    if (!probed) {
        auto failed = [&] {
            const auto as_error = probe_as_transfer_error(probed.error());
            if (retry::schedule_retry(run, id,
                                      {as_error, DownloadStatus::Probing, row->expected_size, {}},
                                      services.clock))
                return;
            run_status::record_failure(run, id, row->expected_size, probed.error().message(),
                                       download_core::FailureCause::Network, no_detail());
        };
        co_await off(services, failed);
        co_return;
    }
    const download_core::ProbeReport& report = *probed;
    const std::optional<std::int64_t> length =
        report.content_length
            ? std::optional<std::int64_t>(static_cast<std::int64_t>(*report.content_length))
            : std::nullopt;
    // Only the single stream takes the probe's connection. Where the
    // segmented engine may take the download, its range probe and lanes
    // connect on their own clients: the kept one is closed before they do
    // (a single stream the engine hands back connects anew); so it is where
    // no transfer follows.
    const hd::HttpDownloader* downloader = own ? &own->downloader : nullptr;
    const bool single_may_follow =
        report.is_success_with_content() &&
        (never_cut(length) || !services.segmented_engine || !services.segment_clients);
    if (own && !single_may_follow) (void)co_await own->probe.client.close_idle_connections();
    if (!report.is_success_with_content()) {
        auto failed = [&] {
            const auto as_error = DownloadError::http_status(report.status, report.retry_after_ms);
            if (retry::schedule_retry(run, id,
                                      {as_error, DownloadStatus::Probing, row->expected_size, {}},
                                      services.clock))
                return;
            run_status::record_failure(run, id, row->expected_size,
                                       "the server returned HTTP " + std::to_string(report.status),
                                       download_core::FailureCause::HttpStatus,
                                       download_core::SafeDetail::http_status(report.status));
        };
        co_await off(services, failed);
        co_return;
    }

    // Capture checks, then "preparing".
    using Browser = download_core::CaptureBrowser;
    // Quiet: a refusal records nothing (and a cancel is left pending).
    auto checks = [&](bool quiet) -> std::optional<Browser> {
        if (cancel_pending(control)) {
            if (!quiet) cancel();
            return std::nullopt;
        }
        // What a capture recorded, both in one read of the store (most
        // downloads have none).
        struct Captured {
            std::optional<std::string> browser;
            std::optional<persistence::CapturedResponse> response;
        };
        std::optional<Captured> captured_by;
        if (auto read =
                services.store.read([&id](persistence::Connection& c)
                                        -> std::expected<Captured, persistence::StoreError> {
                    Captured found;
                    if (auto text = persistence::capture_browser_for_download(c, id); text)
                        found.browser = std::move(*text);
                    if (auto seen = persistence::capture_identity_for_download(c, id); seen)
                        found.response = std::move(*seen);
                    return found;
                }))
            captured_by = std::move(*read);
        Browser browser = Browser::None;
        if (captured_by && captured_by->browser)
            browser =
                download_core::is_safari(*captured_by->browser) ? Browser::Safari : Browser::Other;
        if (browser == Browser::Safari && report.is_page_like()) {
            if (quiet) return std::nullopt;
            runtime::log::Event(kLogTarget, runtime::log::Level::Info,
                                "the response is a page the browser would display, not a file")
                .field("status", report.status)
                .emit();
            run_status::record_failure(run, id, length, kPageMessage,
                                       download_core::FailureCause::ResponseIsPage, no_detail());
            return std::nullopt;
        }
        if (captured_by && captured_by->response) {
            const auto& c = *captured_by->response;
            // A browser writes a total it does not know as -1: no size to match.
            const bool sized = c.observed_total_bytes && *c.observed_total_bytes >= 0;
            download_core::request_credentials::CaptureIdentity was{
                sized ? std::optional<std::uint64_t>(
                            static_cast<std::uint64_t>(*c.observed_total_bytes))
                      : std::nullopt,
                c.observed_authority, c.observed_media_type, c.observed_etag};
            download_core::request_credentials::CaptureIdentity now{
                report.content_length, download_core::display_url(report.final_url),
                report.content_type, report.etag};
            const auto differences =
                download_core::request_credentials::check_capture_identity(was, now);
            if (!differences.empty()) {
                if (quiet) return std::nullopt;
                runtime::log::Event(kLogTarget, runtime::log::Level::Info,
                                    "the transfer did not match what the browser captured")
                    .field("mismatches", differences.size())
                    .emit();
                run_status::record_failure(
                    run, id, length,
                    "this is not the file that was captured: " + differences.front().message(),
                    download_core::FailureCause::CaptureIdentityMismatch,
                    download_core::SafeDetail::dimension(differences.front().dimension()));
                return std::nullopt;
            }
        }
        return browser;
    };
    // "preparing" by itself, where it is not committed with "downloading".
    auto preparing_alone = [&] {
        return run_status::record_status(run, id, length, DownloadStatus::Preparing, 0);
    };
    const std::string folder = row->destination_directory.value_or(default_folder);
    std::optional<std::string> destination =
        row->destination && !row->destination->empty() ? row->destination : std::nullopt;
    const std::string current =
        destination ? std::filesystem::path(*destination).filename().string() : std::string();
    const bool look_at_recorded = destination && row->downloaded_bytes <= 0 && !current.empty();
    // The name: server, captured or address name; then whether the
    // destination is prepared anew. A fresh start with nothing downloaded
    // never keeps a recorded name whose file or ".part" someone else put
    // there meanwhile; a new name goes through the download's stored rename
    // mask.
    struct Placement {
        bool prepare = false;
        std::string wanted;
    };
    auto place = [&](Browser browser, bool taken) {
        const std::string chosen =
            download_core::name_response(report, row->original_url, captured_name, browser).name;
        Placement placement{!destination, chosen};
        if (look_at_recorded) {
            if (const auto rendered = runner::render_stored_rename(*row, chosen)) {
                const std::string sanitized = runner::sanitize_file_name(*rendered);
                const bool same_name = runner::sanitize_file_name(current) == sanitized ||
                                       strip_candidate_number(current) == sanitized;
                if (!same_name || taken) {
                    placement.prepare = true;
                    placement.wanted = sanitized;
                }
            } else if (taken) {
                // A mask that no longer parses keeps the recorded name, yet
                // never someone else's file: its first free variant instead.
                placement.prepare = true;
                placement.wanted = runner::sanitize_file_name(current);
            }
        }
        return placement;
    };
    // "downloading" and the drop of any stored plan in one transaction (with
    // `preparing` first in it, when that is still to be written); then a
    // look at the partial path, which spares the transfer a trip of its own.
    bool place_taken = false;
    auto downloading = [&](bool with_preparing) {
        if (cancel_pending(control)) {
            if (with_preparing && !preparing_alone()) return false;
            cancel();
            return false;
        }
        // A plan that cannot be dropped does not hold up the start.
        run_status::AlsoWrite dropped =
            [&id](persistence::Connection& c) -> std::expected<void, persistence::StoreError> {
            (void)persistence::drop_plan(c, id);
            return {};
        };
        const bool written =
            with_preparing
                ? run_status::record_status_pair(run, id, length, DownloadStatus::Preparing,
                                                 DownloadStatus::Downloading, 0, dropped)
                : run_status::record_status_with(run, id, length, DownloadStatus::Downloading, 0,
                                                 dropped);
        if (!written) return false;
        if (destination)
            place_taken = download_http::partial_place_taken(runner::part_path(*destination));
        return true;
    };
    // The placement after a look at the recorded destination. When that one
    // stays, its folder is made again if it went away since the download was
    // added (a new name's preparation would make it again, so a kept one
    // does too; a failure shows when the transfer opens its file). One look
    // when it is there, as it nearly always is.
    auto place_looked = [&](Browser browser) {
        bool taken = false;
        if (look_at_recorded) {
            const auto on_disk = runner::destination_on_disk(*destination);
            taken = on_disk && *on_disk;
        }
        Placement placement = place(browser, taken);
        if (!placement.prepare && destination) {
            const auto parent = std::filesystem::path(*destination).parent_path();
            if (!platform::metadata(parent)) (void)platform::make_private_dirs(parent);
        }
        return placement;
    };
    // The checks, the free space, a look at the recorded destination and,
    // when the recorded one is kept, "preparing" and "downloading" in one
    // commit: one trip to the pool. The looks come before the commit, so no
    // file-system call runs while the store's write lock is held; a refusal
    // among them writes "preparing" first, as it would have been.
    struct Prepared {
        Placement placement;
        std::optional<bool> downloading_written;  // set when nothing is to prepare
    };
    auto preparing = [&]() -> std::optional<Prepared> {
        const auto browser = checks(false);
        if (!browser) return std::nullopt;
        if (length && !run_status::has_free_space(services.free_space, folder, *length)) {
            if (preparing_alone()) run_status::record_disk_full(run, id, length, 0);
            return std::nullopt;
        }
        Prepared prepared{place_looked(*browser), std::nullopt};
        if (!prepared.placement.prepare) {
            prepared.downloading_written = downloading(true);
        } else if (!preparing_alone()) {
            return std::nullopt;
        }
        return prepared;
    };
    // The name the answer gives must be the recorded one, whatever browser
    // a capture names: a new name is prepared the usual way.
    const bool keeps_name = look_at_recorded && !place(Browser::None, false).prepare &&
                            !place(Browser::Other, false).prepare;
    if (keeps_name && row->downloaded_bytes <= 0 && never_cut(length) &&
        control.borrow() == runtime::control_run) {
        // A small file's request goes out before the last steps, which then
        // run in the trip that opens its file: "preparing", "downloading"
        // and the answer's validators in one commit. Only where those steps
        // keep the recorded destination and refuse nothing; anything else,
        // and any end of the request before them, takes the way below,
        // which records it as ever.
        enum class Early : std::uint8_t { Withheld, Ended, Went };
        Early early = Early::Withheld;
        hd::BeforeOpen before_open = [&](const hd::ValidatorsWrite& validators) {
            const auto browser = checks(true);  // a pending cancel first
            if (!browser) return false;
            if (length && !run_status::has_free_space(services.free_space, folder, *length))
                return false;
            if (place_looked(*browser).prepare) return false;
            if (download_http::partial_place_taken(runner::part_path(*destination))) return false;
            if (cancel_pending(control)) return false;
            run_status::AlsoWrite dropped_and_validators =
                [&](persistence::Connection& c) -> std::expected<void, persistence::StoreError> {
                (void)persistence::drop_plan(c, id);
                return validators(c);
            };
            if (!run_status::record_status_pair(run, id, length, DownloadStatus::Preparing,
                                                DownloadStatus::Downloading, 0,
                                                dropped_and_validators)) {
                early = Early::Ended;  // as a failed status write: the attempt ends
                return false;
            }
            early = Early::Went;
            return true;
        };
        TransferRequest request{length,       runner::part_path(*destination),
                                *destination, credentials,
                                id,           report.final_url,
                                std::nullopt, 0};
        request.expect_file = probe_saw_file(report);
        Stored nothing_stored;  // named: no braced temporary inside co_await (g++ 12)
        nothing_stored.plan_dropped = true;
        co_await execute_transfer(services, std::move(request), row->original_url, control,
                                  std::move(nothing_stored), false, std::move(before_open),
                                  downloader);
        if (early != Early::Withheld) co_return;
    }

    const auto looked = co_await off(services, preparing);
    if (!looked) co_return;

    bool downloading_written = looked->downloading_written.value_or(false);
    if (looked->placement.prepare) {
        auto prepared = co_await runner::prepare_destination(
            services.store, services.blocking, id, folder, looked->placement.wanted, length);
        if (prepared) {
            destination = *prepared;
            const std::string name = std::filesystem::path(*prepared).filename().string();
            if (!name.empty())
                run_status::emit_name_update(*services.events, id, DownloadStatus::Preparing,
                                             length, name);
        } else if (!destination) {
            auto failed = [&] {
                run_status::record_failure(run, id, length, "could not prepare the download folder",
                                           download_core::FailureCause::DestinationOrDisk,
                                           no_detail());
            };
            co_await off(services, failed);
            co_return;
        }
        auto after_naming = [&] { return downloading(false); };
        downloading_written = co_await off(services, after_naming);
    }
    if (!downloading_written) co_return;
    const std::string partial = runner::part_path(*destination);

    TransferRequest request{length, partial,          *destination, credentials,
                            id,     report.final_url, std::nullopt, 0};
    request.expect_file = probe_saw_file(report);
    Stored nothing_stored;  // named: no braced temporary inside co_await (g++ 12)
    nothing_stored.plan_dropped = true;
    nothing_stored.place_taken = place_taken;
    co_await execute_transfer(services, std::move(request), row->original_url, control,
                              std::move(nothing_stored), false, {}, downloader);
}

}  // namespace transfer
