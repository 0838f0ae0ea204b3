/*
 * Writes a download's status, message and metrics to the store and sends the matching update to
 * the event sink. The recorders that return bool announce only after their write succeeded; the
 * void ones that record a status announce whatever the store answered, so a listener still learns
 * how the run ended. A failed transfer passes through failure_text, which picks the status, the
 * sentence and whether metrics are kept, and then through set_status. Writes that must stand or
 * fall together go through record_statuses, which announces after the transaction.
 * DurationAccumulator guards its state with its own mutex, and the free-space check touches
 * neither store nor sink.
 */
#include "run_status/run_status.hpp"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <string>

#include "persistence/clock.hpp"
#include "persistence/details.hpp"
#include "persistence/events.hpp"
#include "persistence/listing.hpp"
#include "persistence/status.hpp"

namespace run_status {

using download_http::DownloadError;
using download_http::RedirectErrorKind;
using Kind = download_http::DownloadError::Kind;

// The recorders below all announce through here, so their payloads have one shape. A nullopt
// last_error is how an update without a message is sent.
void emit_status_update(command_bus::EventSink& events, const DownloadId& id, DownloadStatus status,
                        std::optional<std::int64_t> expected_size, std::int64_t downloaded_bytes,
                        std::optional<std::string> last_error) {
    command_bus::send(events, contract::kDownloadUpdateEvent,
                      contract::status_update(id, status, downloaded_bytes, expected_size,
                                              std::move(last_error)));
}

void emit_name_update(command_bus::EventSink& events, const DownloadId& id, DownloadStatus status,
                      std::optional<std::int64_t> expected_size,
                      std::optional<std::string> display_name) {
    // Starts from an ordinary status payload with no error text, then adds the name before
    // sending.
    auto payload = contract::status_update(id, status, 0, expected_size, std::nullopt);
    payload.display_name = std::move(display_name);
    command_bus::send(events, contract::kDownloadUpdateEvent, payload);
}

// Serves record_failure and set_status, which take no byte count from their callers. After a
// failed read the announcement therefore shows 0, whatever the row holds.
std::int64_t reload_downloaded_bytes(const persistence::Store& store, const DownloadId& id) {
    auto row = store.run(persistence::get_download, id);
    return row ? row->downloaded_bytes : 0;
}

// The first outcome sticks, even when it is "no time": after set(nullopt), a later set(50) changes
// nothing and read() still returns nothing.
void DurationAccumulator::set(std::optional<std::int64_t> run_ms) {
    std::lock_guard lock(mutex_);
    if (state_ != State::Unset) return;
    if (run_ms) {
        state_ = State::Value;
        // A negative run time counts as 0, so the total never drops below the stored duration.
        run_ms_ = std::max<std::int64_t>(0, *run_ms);
    } else {
        state_ = State::None;
    }
}

// Closing the unset state under the same lock as set() means every later read gives the same
// answer. With 1200 ms stored and a run of 300 ms it returns 1500. Without a run time it returns
// nothing rather than the stored 1200, and write_transfer_metrics then leaves the row's duration
// alone.
std::optional<std::int64_t> DurationAccumulator::read() {
    std::lock_guard lock(mutex_);
    if (state_ == State::Unset) state_ = State::None;
    if (state_ != State::Value) return std::nullopt;
    return stored_ms_ + run_ms_;
}

namespace {

// The peak to store: the higher of the stored and the observed one.
std::optional<std::int64_t> peak_to_store(const TransferMetrics& metrics) {
    // Empty only when both peaks are missing. Stored 5,000,000 and observed 3,000,000 give
    // 5,000,000; with nothing stored, the observed 3,000,000 wins.
    std::optional<std::int64_t> peak = metrics.stored_peak_bps;
    if (metrics.observed_peak_bps && (!peak || *metrics.observed_peak_bps > *peak))
        peak = metrics.observed_peak_bps;
    return peak;
}

// The two writes are independent: a failed peak write does not stop the duration write. A missing
// value skips its write, so it never clears what the row already has.
void write_transfer_metrics(persistence::Connection& c, const DownloadId& id,
                            const TransferMetrics& metrics) {
    if (const auto peak = peak_to_store(metrics)) (void)persistence::set_peak_speed(c, id, *peak);
    if (metrics.duration_ms) (void)persistence::set_transfer_duration(c, id, *metrics.duration_ms);
}

}  // namespace

void record_transfer_metrics(const persistence::Store& store, const DownloadId& id,
                             const TransferMetrics& metrics) {
    // One connection serves both writes. When none can be had the metrics are dropped silently,
    // and failure_message still goes on to write the status.
    auto connection = store.acquire();
    if (!connection) return;
    write_transfer_metrics(**connection, id, metrics);
}

void record_failure(const RunContext& run, const DownloadId& id,
                    std::optional<std::int64_t> expected_size, std::string_view message,
                    download_core::FailureCause cause,
                    std::optional<download_core::SafeDetail> detail) {
    // Read before the transaction opens and used only for the announcement; a removed row gives 0
    // here.
    const std::int64_t bytes = reload_downloaded_bytes(run.store, id);
    const std::string text(message);
    // Kept outside the lambda because event_detail is only a view into this string, which must
    // outlive the insert.
    const std::optional<std::string> detail_text =
        detail ? std::optional<std::string>(detail->to_text()) : std::nullopt;
    (void)run.store.write(
        [&](persistence::Connection& tx) -> std::expected<void, persistence::StoreError> {
            // One clock reading stamps both the row and its event, so the two times are equal.
            const std::int64_t now = persistence::now_ms();
            auto changed =
                persistence::set_status_and_error(tx, id, DownloadStatus::Failed, text, now);
            // Returning an error from the lambda is what undoes the transaction.
            if (!changed) return std::unexpected(changed.error());
            // A removed row gets no event: roll back.
            if (*changed == 0) return std::unexpected(persistence::StoreError::not_found());
            const std::optional<std::string_view> event_detail =
                detail_text ? std::optional<std::string_view>(*detail_text) : std::nullopt;
            // A failed insert also takes back the status written above, so a row never turns
            // failed here without its event.
            return persistence::insert_event(tx, id, now, download_core::event_kind(cause),
                                             event_detail);
        });
    // Reached whatever the write returned: listeners hear "failed" even when the transaction was
    // rolled back.
    emit_status_update(run.events, id, DownloadStatus::Failed, expected_size, bytes, text);
}

void set_status(const RunContext& run, const DownloadId& id,
                std::optional<std::int64_t> expected_size, DownloadStatus status,
                std::string_view message) {
    // The two writes below are separate, so one can succeed without the other. The message goes
    // first: a reader that sees the new status finds its message already there, provided that
    // write succeeded.
    const std::int64_t bytes = reload_downloaded_bytes(run.store, id);
    const std::string text(message);
    (void)run.store.run(persistence::set_last_error, id, std::optional<std::string>(text));
    (void)run.store.run(persistence::set_status, id, status);
    emit_status_update(run.events, id, status, expected_size, bytes, text);
}

bool record_status(const RunContext& run, const DownloadId& id,
                   std::optional<std::int64_t> expected_size, DownloadStatus status,
                   std::int64_t downloaded_bytes) {
    // Leaves last_error alone and does not store downloaded_bytes, which only goes into the
    // announcement. On false the sink has heard nothing, so the caller has to act on the result.
    if (!run.store.write(persistence::set_status, id, status)) return false;
    emit_status_update(run.events, id, status, expected_size, downloaded_bytes, std::nullopt);
    return true;
}

namespace {

// `statuses` in turn, then `also`, in one transaction; each announced in
// that order once committed. Only the last is written: no reader can see
// the ones before it inside the transaction, and each status written
// moves the row in two indexes.
bool record_statuses(const RunContext& run, const DownloadId& id,
                     std::optional<std::int64_t> expected_size,
                     std::initializer_list<DownloadStatus> statuses, std::int64_t downloaded_bytes,
                     const AlsoWrite& also) {
    // For {Preparing, Downloading} the row receives only Downloading, while the sink receives both
    // in turn. The list must not be empty, since its last element is read, and `also` must hold a
    // callable because it is called without a check. If the status write fails, `also` is not run.
    auto written = run.store.write(
        [&](persistence::Connection& c) -> std::expected<void, persistence::StoreError> {
            if (auto set = persistence::set_status(c, id, *std::prev(statuses.end())); !set)
                return set;
            return also(c);
        });
    if (!written) return false;
    // Runs after the commit, so no listener hears of a status that was rolled back.
    for (const auto status : statuses)
        emit_status_update(run.events, id, status, expected_size, downloaded_bytes, std::nullopt);
    return true;
}

}  // namespace

bool record_status_with(const RunContext& run, const DownloadId& id,
                        std::optional<std::int64_t> expected_size, DownloadStatus status,
                        std::int64_t downloaded_bytes, const AlsoWrite& also) {
    return record_statuses(run, id, expected_size, {status}, downloaded_bytes, also);
}

bool record_status_pair(const RunContext& run, const DownloadId& id,
                        std::optional<std::int64_t> expected_size, DownloadStatus first,
                        DownloadStatus then, std::int64_t downloaded_bytes, const AlsoWrite& also) {
    // The list order is the order of announcement, and its last entry is the status the row keeps.
    return record_statuses(run, id, expected_size, {first, then}, downloaded_bytes, also);
}

bool record_completion(const RunContext& run, const DownloadId& id,
                       std::optional<std::int64_t> expected_size, const TransferMetrics& metrics,
                       std::int64_t bytes, const std::optional<std::string>& actual_sha256) {
    // Unlike failure_message, which writes metrics and status separately, this hands everything to
    // one store call. The peak is settled first, so the call receives a single value or nothing.
    auto written = run.store.write(persistence::complete_download, id, peak_to_store(metrics),
                                   metrics.duration_ms, bytes, actual_sha256);
    if (!written) return false;
    emit_status_update(run.events, id, DownloadStatus::Completed, expected_size, bytes,
                       std::nullopt);
    return true;
}

// Announces the caller's byte count without reading the row again. Both store results are ignored,
// so the update goes out even if neither write succeeded.
void record_disk_full(const RunContext& run, const DownloadId& id,
                      std::optional<std::int64_t> expected_size, std::int64_t downloaded_bytes) {
    (void)run.store.run(persistence::set_last_error, id,
                        std::optional<std::string>(std::string(kNotEnoughSpace)));
    (void)run.store.run(persistence::set_status, id, DownloadStatus::DiskFull);
    emit_status_update(run.events, id, DownloadStatus::DiskFull, expected_size, downloaded_bytes,
                       std::string(kNotEnoughSpace));
}

namespace {

// The switch has no default, which lets a compiler warn when a new kind is not handled. The return
// after it covers a value outside the listed kinds.
std::string_view redirect_text(RedirectErrorKind kind) {
    switch (kind) {
        case RedirectErrorKind::MissingLocation:
            return "the server returned a redirect without a destination";
        case RedirectErrorKind::UnusableTarget:
            return "the server redirected to an invalid or unsupported destination";
        case RedirectErrorKind::LimitExceeded:
            return "the server redirected too many times";
        case RedirectErrorKind::InsecureDowngrade:
            return "the server tried to redirect to an insecure HTTP connection";
        case RedirectErrorKind::RedirectLoop:
            return "the server redirected in a loop";
    }
    return "the server redirected in a loop";
}

}  // namespace

// Only maps the error and touches no store, so it can be compared directly in a test. The last
// field decides whether failure_message saves the peak and duration; it is false for range errors,
// a changed file and a download that could not be recorded. A 404 becomes Failed with "the server
// returned HTTP 404" and metrics kept.
FailureText failure_text(const DownloadError& error) {
    using S = DownloadStatus;
    switch (error.kind) {
        case Kind::HttpStatus:
            return {S::Failed, "the server returned HTTP " + std::to_string(error.status), true};
        case Kind::Network:
            if (error.no_answer)
                return {S::Interrupted, "the server closed the connection without answering", true};
            return {S::Interrupted, "the connection was interrupted", true};
        case Kind::Timeout:
            return {S::Interrupted, "the connection timed out", true};
        case Kind::UnexpectedEof:
            return {S::Interrupted, "the server closed the connection early", true};
        case Kind::SizeMismatch:
            return {S::Failed, "the download failed size verification", true};
        case Kind::RangeIgnored:
            return {S::Interrupted,
                    "the server does not support resuming; retry from the beginning", false};
        case Kind::InvalidContentRange:
        case Kind::RangeUnsatisfiable:
            return {S::Interrupted, "the server sent an invalid range; retry from the beginning",
                    false};
        case Kind::DiskFull:
            return {S::DiskFull, "the destination volume is full", true};
        case Kind::MetadataPersistFailed:
            return {S::Interrupted, "could not record the download; it was not started", false};
        case Kind::RepresentationMismatch:
            return {S::SourceChanged, "the file on the server changed; retry from the beginning",
                    false};
        case Kind::ControlChannelClosed:
            return {S::Interrupted, "the download was interrupted", true};
        case Kind::Redirect:
            // Copied into a string because redirect_text returns a view and FailureText owns its
            // message.
            return {S::Failed, std::string(redirect_text(error.redirect)), true};
        case Kind::DiskWrite:
            return {S::Interrupted, "the file could not be written to disk", true};
        case Kind::Finalize:
            // Nothing retries a finalize failure by itself; say what the user can do.
            return {S::Interrupted, "could not finalize the downloaded file; retry the download",
                    true};
        case Kind::ClientBuild:
            return {S::Failed, "could not start the download", true};
        case Kind::ResponseIsPage:
            return {S::Failed, "the server sent a web page instead of the file", true};
        case Kind::PlaceTaken:
            return {S::Interrupted, "another file already exists in this download's place", true};
    }
    // Reached only by a kind outside the cases above; it reads the same as ClientBuild.
    return {S::Failed, "could not start the download", true};
}

void failure_message(const RunContext& run, const DownloadId& id,
                     std::optional<std::int64_t> expected_size, const DownloadError& error,
                     TransferMetrics metrics) {
    const FailureText text = failure_text(error);
    // Metrics are written before set_status announces, so a listener that reloads the row on that
    // update can already find them. When skipped, the row keeps the peak and duration it had.
    if (text.metrics) record_transfer_metrics(run.store, id, metrics);
    set_status(run, id, expected_size, text.status, text.message);
}

// Has the signature of FreeSpaceProvider, so it can be passed directly to has_free_space.
platform::FileResult<std::uint64_t> free_space_of(const std::filesystem::path& folder) {
    return platform::free_space(folder);
}

bool has_free_space(const FreeSpaceProvider& provider, const std::filesystem::path& folder,
                    std::int64_t required) {
    auto free = provider(folder);
    if (!free) return true;
    // Clamped before the cast, because a negative value such as -5 would otherwise become a huge
    // unsigned number and refuse every volume.
    const auto need = static_cast<std::uint64_t>(std::max<std::int64_t>(required, 0));
    // The sum cannot wrap: the largest int64 plus the margin is still far below the uint64 limit.
    // A requirement of 1,000,000 bytes needs 537,870,912 free.
    return *free >= need + kFreeSpaceMargin;
}

}  // namespace run_status
