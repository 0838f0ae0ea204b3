#include "retry/retry.hpp"

#include <limits>
#include <string>

#include "persistence/clock.hpp"
#include "persistence/listing.hpp"
#include "persistence/retry.hpp"
#include "persistence/status.hpp"

namespace retry {

using Kind = download_http::DownloadError::Kind;

std::string_view as_str(RetryCategory category) {
    switch (category) {
        case RetryCategory::Network:
            return "network";
        case RetryCategory::Timeout:
            return "timeout";
        case RetryCategory::Truncated:
            return "truncated";
        case RetryCategory::ServerBusy:
            return "server_busy";
        case RetryCategory::ServerError:
            return "server_error";
    }
    return "network";
}

std::optional<Classified> classify(const download_http::DownloadError& error,
                                   const download_core::SourceValidators& stored) {
    switch (error.kind) {
        case Kind::HttpStatus: {
            std::optional<std::int64_t> hint;
            if (error.retry_after_ms)
                hint = static_cast<std::int64_t>(std::min<std::uint64_t>(
                    *error.retry_after_ms,
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
            switch (error.status) {
                case 408:
                case 425:
                    return Classified{RetryCategory::Timeout, hint};
                case 429:
                case 503:
                    return Classified{RetryCategory::ServerBusy, hint};
                case 500:
                case 502:
                case 504:
                case 508:
                case 509:
                    return Classified{RetryCategory::ServerError, hint};
                default:
                    return std::nullopt;
            }
        }
        case Kind::Network:
            return Classified{RetryCategory::Network, std::nullopt};
        case Kind::Timeout:
            return Classified{RetryCategory::Timeout, std::nullopt};
        case Kind::UnexpectedEof:
            if (stored.etag || stored.last_modified)
                return Classified{RetryCategory::Truncated, std::nullopt};
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

bool schedule_retry(const run_status::RunContext& run, const DownloadId& id,
                    const RetryRequest& request, const Clock& now) {
    const download_core::RetryPolicy policy;
    auto row = run.store.run(persistence::get_download, id);
    if (!row) return false;
    const auto classified = classify(request.error, row->source_validators);
    if (!classified) return false;

    // On a poor link a long download fails now and then yet gets on: only
    // failures that held no new byte between them end the cycle.
    const bool moved_on = request.held_at_start && row->downloaded_bytes > *request.held_at_start;
    const std::uint32_t n = moved_on ? 1
                            : row->retry_attempt == std::numeric_limits<std::uint32_t>::max()
                                ? row->retry_attempt
                                : row->retry_attempt + 1;
    if (n >= policy.max_attempts) {
        // The count of this last failed attempt is kept: the row then reads
        // "Gave up after 5 attempts" rather than the retry count, 4.
        (void)run.store.run(persistence::end_auto_retry, id, n);
        return false;
    }
    const std::int64_t delay = policy.delay_ms(n, classified->hint_ms);
    run_status::record_transfer_metrics(run.store, id, request.metrics);

    const std::int64_t at = std::max<std::int64_t>(0, now ? now() : persistence::now_ms());
    const std::int64_t next = at > std::numeric_limits<std::int64_t>::max() - delay
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : at + delay;
    auto changed = run.store.run(persistence::enter_retry_wait, id, n, next,
                                 as_str(classified->category), request.expected_status);
    if (!changed) return false;
    if (*changed != 1) {
        // The guard refused the write. When the row still holds the status
        // the caller expects (automatic retry was switched off meanwhile), or
        // "pausing" (a pause asked for as the transfer failed, which only
        // this run ends), no one else will end this run: the caller records
        // the failure.
        auto again = run.store.run(persistence::get_download, id);
        if (again &&
            (again->status == request.expected_status || again->status == DownloadStatus::Pausing))
            return false;
        return true;
    }

    const std::int64_t bytes = run_status::reload_downloaded_bytes(run.store, id);
    const std::string message = "attempt " + std::to_string(n) + " of " +
                                std::to_string(policy.max_attempts) + " failed; retrying";
    (void)run.store.run(persistence::set_last_error, id, std::optional<std::string>(message));
    run_status::emit_status_update(run.events, id, DownloadStatus::RetryWait, request.expected_size,
                                   bytes, message);
    return true;
}

}  // namespace retry
