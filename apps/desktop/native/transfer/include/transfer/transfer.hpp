// A claimed download's run from the probe to its durable end: the fresh
// attempt's checks (probe, capture checks, name, free space, destination),
// the transfer by the segmented engine or the single stream with progress
// announcements, and the outcome (finalization, pause, cancel, failure or
// automatic retry, digest).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "command_bus/command_bus.hpp"
#include "contract/events.hpp"
#include "download_core/captured_name.hpp"
#include "download_core/cookies.hpp"
#include "download_core/ids.hpp"
#include "download_core/validators.hpp"
#include "download_http/bandwidth.hpp"
#include "download_http/clients.hpp"
#include "download_http/http_downloader.hpp"
#include "download_probe/http_probe.hpp"
#include "persistence/store.hpp"
#include "retry/retry.hpp"
#include "run_status/run_status.hpp"
#include "runtime/blocking.hpp"
#include "runtime/control.hpp"
#include "segmented/executor.hpp"
#include "segmented/progress.hpp"

namespace transfer {

using download_core::DownloadId;

// The shared services every run reaches; built once by the application.
struct Services {
    persistence::Store store;
    std::shared_ptr<command_bus::EventSink> events;
    runtime::BlockingExecutor blocking;
    download_probe::http_probe::ProbeClient probe;
    std::shared_ptr<const download_http::http_downloader::HttpDownloader> downloader;
    // The segmented engine; with the flag clear every download is a single
    // stream and stored plans are refused.
    bool segmented_engine = true;
    std::shared_ptr<download_http::bandwidth::BandwidthLimiter> limiter;
    std::optional<download_http::SegmentClients> segment_clients;
    segmented::EngineLimits engine_limits{};
    // The lanes above each attempt's first, shared by every download.
    std::shared_ptr<segmented::adaptive_capacity::AdaptiveCapacityPool> lane_pool =
        segmented::adaptive_capacity::AdaptiveCapacityPool::unbounded();
    run_status::FreeSpaceProvider free_space = run_status::free_space_of;
    retry::Clock clock{};  // empty: the system clock
};

// What one transfer moves.
struct TransferRequest {
    std::optional<std::int64_t> expected_size;
    std::filesystem::path partial_path;
    std::filesystem::path destination;
    std::optional<download_core::CaptureCredentials> credentials;
    DownloadId id;
    whatwg::Url address;  // the single stream fetches this
    std::optional<std::string> validator;
    std::int64_t start_offset = 0;
    // An automatic retry: a server that answers the resume with the whole
    // file cannot continue it, so that answer starts the file over.
    bool restart_if_range_ignored = false;
    // The probe saw a file, not a page: a page in the transfer's answer is
    // refused (ResponseIsPage).
    bool expect_file = false;
};

// What a resumed run carries from the row besides the request.
struct Stored {
    std::int64_t transfer_duration_ms = 0;
    std::optional<std::int64_t> peak_speed_bps;
    std::optional<download_core::SourceValidators> validators;
    std::optional<std::int64_t> expected_size;
    // A fresh start whose "downloading" write already dropped any stored
    // plan and the segmented mark in its transaction.
    bool plan_dropped = false;
    // With plan_dropped: something held the partial path right after.
    bool place_taken = false;
    // The durable bytes the download held when the transfer began; none
    // when it starts the file over (bytes stored again are no progress).
    std::optional<std::int64_t> held_bytes = 0;
};

// Moves the bytes and handles the outcome; completes once every state is
// written. `source` is the row's address (the segmented engine probes it).
// With `before_open` (a fresh small file, see the single stream's request),
// a Withheld transfer is left to the caller: nothing is handled or written.
// `downloader`: the single stream's, when not the services' own (a run's
// client that keeps its probe's connection); it must outlive the transfer.
asio::awaitable<void> execute_transfer(
    const Services& services, TransferRequest request, whatwg::Url source,
    runtime::ControlReceiver& control, Stored stored, bool resume,
    download_http::http_downloader::BeforeOpen before_open = {},
    const download_http::http_downloader::HttpDownloader* downloader = nullptr);

// A fresh download claimed as "probing", up to and through its transfer:
// start_attempt on the blocking pool, then continue_attempt.
asio::awaitable<void> run_attempt(const Services& services, DownloadId id,
                                  std::string default_folder,
                                  std::optional<download_core::CaptureCredentials> credentials,
                                  std::optional<download_core::CapturedName> captured_name,
                                  runtime::ControlReceiver& control);

// The first step of a fresh attempt, blocking (run it off the runtime's
// threads): the row, the cancel check and the "probing" announcement. The row
// when the attempt goes on; nothing when it ended here. `claimed`: the row
// as the claim that admitted it wrote it, which is then not read again.
std::optional<download_core::DownloadRecord> start_attempt(
    const Services& services, const DownloadId& id, runtime::ControlReceiver& control,
    std::optional<download_core::DownloadRecord> claimed = std::nullopt);

// The rest of the attempt once start_attempt gave `row`.
asio::awaitable<void> continue_attempt(const Services& services, download_core::DownloadRecord row,
                                       std::string default_folder,
                                       std::optional<download_core::CaptureCredentials> credentials,
                                       std::optional<download_core::CapturedName> captured_name,
                                       runtime::ControlReceiver& control);

// The "downloading" payload of a segmented progress snapshot, with the
// engine's live lane view when the download has one.
contract::DownloadProgressDto progress_update(const DownloadId& id,
                                              const segmented::SegmentedProgress& progress);

// The redacted source of the log: scheme, "://", host and port.
std::string host_of(std::string_view address);

// "report (12).pdf" gives "report.pdf".
std::string strip_candidate_number(std::string_view name);

// Whether the probe's answer said it was a file: an attachment, or a media
// type that is not a page's. One that named no type saw nothing either way,
// so the transfer's own answer is not held against it.
bool probe_saw_file(const download_core::ProbeReport& report);

// The probe of a run, raced against the control value: a cancel wins,
// pauses are left for the transfer.
using ProbeResult =
    std::expected<download_core::ProbeReport, download_probe::http_probe::ProbeError>;
enum class ProbeWait : std::uint8_t { Done, Canceled, Closed };
struct ControlledProbe {
    ProbeWait wait = ProbeWait::Closed;
    std::optional<ProbeResult> result;  // with Done
};
asio::awaitable<ControlledProbe> probe_under_control(
    const Services& services, whatwg::Url address,
    std::optional<download_core::CaptureCredentials> credentials,
    runtime::ControlReceiver& control);

// The transfer error automatic retry sees for a failed probe.
download_http::DownloadError probe_as_transfer_error(
    const download_probe::http_probe::ProbeError& error);

// Cancels on the row and its partial file, then announces "canceled" only
// when the clean-up canceled; otherwise the stored state. Synchronous.
void cancel_and_announce(const Services& services, const DownloadId& id,
                         const std::optional<std::filesystem::path>& partial);

}  // namespace transfer
