// Every transfer's one decision: the segmented engine or the single-stream
// downloader, and for a download with segmented state whether it can be
// continued at all; then the segmented road with its control watcher.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "download_core/ids.hpp"
#include "download_core/plan.hpp"
#include "download_http/http_downloader.hpp"
#include "download_http/stop_signal.hpp"
#include "persistence/store.hpp"
#include "runtime/blocking.hpp"
#include "runtime/control.hpp"
#include "segmented/attempt_config.hpp"
#include "segmented/outcome.hpp"

namespace segmented {

namespace control {

// Turns the control value into the stop signal: the current value first (a
// pause or cancel sent before the attempt began counts at once), then each
// change; completes when a call latched a reason, or when the channel
// closes (latching "closed" unless a reason is latched).
asio::awaitable<void> await_change(runtime::ControlReceiver control,
                                   download_http::StopSignal signal);

}  // namespace control

namespace dispatcher {

inline constexpr std::string_view kNotResumableText = "This download could not be resumed.";
inline constexpr std::string_view kUnavailableText =
    "Segmented downloads are unavailable in this version.";

enum class Entry : std::uint8_t { Fresh, Resumed };

// The entry decision from the two reads (marked "segmented", the stored
// plan); a refusal text otherwise.
std::expected<Entry, std::string_view> decide_entry(
    const std::expected<bool, persistence::StoreError>& marked,
    const std::expected<std::optional<download_core::DownloadPlan>, persistence::StoreError>& plan,
    bool engine_available);

// Runs one segmented attempt (the application's segment lifecycle) with the
// download's stop signal.
using SegmentedRunner = std::function<asio::awaitable<SegmentedAttemptOutcome>(
    SegmentedAttemptConfig config, download_http::StopSignal signal)>;

struct TransferContext {
    persistence::Store store;
    runtime::BlockingExecutor blocking;  // the store reads
    const download_http::http_downloader::HttpDownloader* downloader = nullptr;
    SegmentedRunner segmented;
    bool segmented_engine_available = true;
};

// What a caller knows of a fresh start whose own last write dropped any
// stored plan and the segmented mark: the entry's reads are then skipped.
struct KnownFresh {
    bool place_taken = false;  // something held the partial path when it looked
};

// One transfer: the single-stream request (its control receiver is the
// download's control channel) and whether the service resumes it.
struct TransferRequest {
    download_http::http_downloader::SingleStreamRequest stream;
    std::uint8_t resume = 0;
    // Where the segmented engine starts its own ranged probe (the stored
    // address, before redirects); the stream's address when absent.
    std::optional<whatwg::Url> segmented_source = std::nullopt;
    std::optional<KnownFresh> known_fresh = std::nullopt;  // only with resume 0
};

struct Refusal {
    std::string text;
};

// A segmented attempt's outcome with the stop signal's latched reason.
struct SegmentedEnd {
    SegmentedAttemptOutcome outcome;
    std::optional<download_http::StopReason> reason;
};

using DispatchResult =
    std::variant<Refusal, download_http::http_downloader::SingleStreamOutcome, SegmentedEnd>;

// Decides, then runs the road decided. A segmented attempt that finds the
// download not eligible hands the same request to the single-stream
// downloader.
asio::awaitable<DispatchResult> run_transfer(download_core::DownloadId id, TransferContext context,
                                             TransferRequest request,
                                             download_http::StopSignal signal);

}  // namespace dispatcher
}  // namespace segmented
