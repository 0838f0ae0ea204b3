// Automatic retry: a transient failure puts the download into "retry_wait"
// with a doubling delay (or a longer server hint, capped) until the
// scheduler queues it again; a cycle allows five attempts in all, and an
// attempt that moved the download on starts a new one.
//
// Synchronous store calls: run on the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "download_core/record.hpp"
#include "download_core/retry.hpp"
#include "download_http/transfer_error.hpp"
#include "run_status/run_status.hpp"

namespace retry {

using download_core::DownloadId;
using download_core::DownloadStatus;

enum class RetryCategory : std::uint8_t { Network, Timeout, Truncated, ServerBusy, ServerError };

// "network", "timeout", "truncated", "server_busy", "server_error".
std::string_view as_str(RetryCategory category);

struct Classified {
    RetryCategory category;
    std::optional<std::int64_t> hint_ms;
    friend bool operator==(const Classified&, const Classified&) = default;
};

// Nothing for a failure that is never retried. An early end of the body is
// retried only when the stored validators can prove the file unchanged.
std::optional<Classified> classify(const download_http::DownloadError& error,
                                   const download_core::SourceValidators& stored);

struct RetryRequest {
    const download_http::DownloadError& error;
    DownloadStatus expected_status;  // "probing" or "downloading"
    std::optional<std::int64_t> expected_size;
    run_status::TransferMetrics metrics;
    // The durable bytes when the failed transfer began; none for a probe.
    // A transfer that stored more than that starts a new cycle: the
    // attempts count failures in a row, not over a download's whole life.
    std::optional<std::int64_t> held_at_start = std::nullopt;
};

// Milliseconds since 1970; replaceable so tests need not wait.
using Clock = std::function<std::int64_t()>;

// True when nothing more is to be recorded: a retry was scheduled, or the
// user took the row over (its status moved on). False when the caller must
// record the failure as terminal, also for a row that stays active with
// automatic retry off, or that a pause left "pausing": only the run ends it.
bool schedule_retry(const run_status::RunContext& run, const DownloadId& id,
                    const RetryRequest& request, const Clock& now = {});

}  // namespace retry
