// The single-stream downloader: one download over one GET (after any
// redirects) into its partial file, resuming from the bytes already there,
// under the global bandwidth limit, stoppable through the download's control
// value, finishing with a move to the final name that never replaces a file.
//
// It never retries: every failure comes back as a DownloadError and the
// download service decides.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <whatwg/url.hpp>

#include "download_core/cookies.hpp"
#include "download_core/ids.hpp"
#include "download_core/validators.hpp"
#include "download_http/bandwidth.hpp"
#include "download_http/clients.hpp"
#include "download_http/header_text.hpp"
#include "download_http/proxy.hpp"
#include "download_http/proxy_client.hpp"
#include "download_http/transfer_error.hpp"
#include "download_request_arbiter/arbiter.hpp"
#include "http_client/client.hpp"
#include "persistence/store.hpp"
#include "platform/files.hpp"
#include "runtime/blocking.hpp"
#include "runtime/control.hpp"

namespace download_http::http_downloader {

// Every read of the next body chunk must complete within this.
inline constexpr std::chrono::milliseconds default_body_idle_limit{60'000};
// The answer's head must arrive within this after the request is sent (the
// same limit the segment lanes apply), so a server that accepts and never
// answers cannot hold a transfer forever.
inline constexpr std::chrono::milliseconds default_response_head_limit = lane_head_timeout;
// Progress goes to the sink at most this often.
inline constexpr std::chrono::milliseconds progress_interval{200};
// Ten redirects are followed; the eleventh redirect answer fails.
inline constexpr int max_redirects = 10;

// Built once at start-up and shared for the life of the application.
struct HttpDownloader {
    proxy::RoutedClient client;
    std::shared_ptr<bandwidth::BandwidthLimiter> limiter;
    std::shared_ptr<download_request_arbiter::RequestArbiter> arbiter;
    // Where file writes, syncs and store calls run.
    runtime::BlockingExecutor blocking;
    std::chrono::milliseconds body_idle_limit = default_body_idle_limit;
    std::chrono::milliseconds response_head_limit = default_response_head_limit;
};

// The downloader client from `setup` (build_client with
// downloader_client_settings: user agent, connect time-out 30 s, no
// redirects, no total time-out) with the shared limiter and arbiter. A
// client that cannot be built gives ClientBuild. `executor` runs the
// client's network work; `blocking` the file and store work.
std::expected<HttpDownloader, DownloadError> build_downloader(
    asio::any_io_executor executor, runtime::BlockingExecutor blocking,
    std::shared_ptr<bandwidth::BandwidthLimiter> limiter,
    std::shared_ptr<download_request_arbiter::RequestArbiter> arbiter,
    const proxy::ProxySetup& setup);

// -- transfer clock -------------------------------------------------------------

// One per attempt, shared with the runner, which reads the elapsed time for
// the stored transfer duration. Started when the partial file is open;
// frozen at a pause and at the end of the body, left running on a cancel or
// a failure.
class TransferClock {
  public:
    using Instant = std::chrono::steady_clock::time_point;

  private:
    friend void start_clock(TransferClock&, Instant);
    friend void freeze_clock(TransferClock&, std::int64_t);
    friend std::optional<std::int64_t> transfer_elapsed_ms(const TransferClock&, Instant);

    mutable std::mutex mutex_;
    std::optional<Instant> start_;
    std::optional<std::int64_t> frozen_ms_;
};

void start_clock(TransferClock& clock, TransferClock::Instant start);
// A negative value is stored as 0.
void freeze_clock(TransferClock& clock, std::int64_t elapsed_ms);
// The frozen value when set, else the milliseconds from the start to `now`;
// nothing before the start.
std::optional<std::int64_t> transfer_elapsed_ms(
    const TransferClock& clock, TransferClock::Instant now = std::chrono::steady_clock::now());

// -- progress -------------------------------------------------------------------

struct TransferProgress {
    std::int64_t downloaded = 0;  // never below 0
    std::optional<std::int64_t> expected;
    std::optional<std::int64_t> speed_bps;  // none in the final report
    std::optional<std::int64_t> eta_seconds;
    std::optional<std::int64_t> elapsed_ms;
    friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};

// What the runner stored about the download before this attempt. With it the
// downloader compares the answer instead of storing the server's
// validators; a resume continues the held bytes only in their content
// coding, and a start over from byte 0 in another coding records that one.
struct StoredBaseline {
    std::optional<std::int64_t> expected_size;
    download_core::SourceValidators validators;
};

// The runner's progress context of one single-stream transfer, handed to the
// progress sink with every report.
class SingleStreamContext {
  public:
    explicit SingleStreamContext(std::optional<StoredBaseline> baseline = std::nullopt)
        : baseline_(std::move(baseline)) {}

    const std::optional<StoredBaseline>& baseline() const { return baseline_; }

    // Set by the downloader once it has stored the server's validators.
    void set_expected_size(std::optional<std::int64_t> size) {
        std::lock_guard lock(mutex_);
        expected_size_ = size;
    }
    std::optional<std::int64_t> expected_size() const {
        std::lock_guard lock(mutex_);
        return expected_size_;
    }

    // Set when a resume was answered with the whole file and the file
    // started over from byte 0.
    void mark_restarted() { restarted_.store(true); }
    bool restarted() const { return restarted_.load(); }

    // The highest speed a report carried; kept by the sink.
    void raise_peak_speed(std::int64_t bps) {
        std::lock_guard lock(mutex_);
        if (!peak_speed_ || bps > *peak_speed_) peak_speed_ = bps;
    }
    std::optional<std::int64_t> peak_speed() const {
        std::lock_guard lock(mutex_);
        return peak_speed_;
    }

  private:
    const std::optional<StoredBaseline> baseline_;
    std::atomic<bool> restarted_{false};
    mutable std::mutex mutex_;
    std::optional<std::int64_t> expected_size_;  // under mutex_
    std::optional<std::int64_t> peak_speed_;     // under mutex_
};

// The runner's progress sink, awaited inline with every report (a slow sink
// slows the transfer). It never fails.
using ProgressSink =
    std::function<asio::awaitable<void>(SingleStreamContext& context, TransferProgress report)>;
// The same sink for the final report alone, called on the blocking pool in
// the trip that also syncs, moves and finishes the file, inside the write
// transaction that then records "verifying": what it stores goes through
// `connection`. What it gives back (if anything) announces the report, and
// is called once that transaction has ended: no announcement is made while
// the store's other writers wait. It never fails and never throws.
using FinalProgressSink = std::function<std::function<void()>(
    SingleStreamContext& context, TransferProgress report, persistence::Connection& connection)>;

struct Completed;

// Stores the answer's validators through the caller's transaction; an
// error (or no row to store them in) fails that transaction.
using ValidatorsWrite =
    std::function<std::expected<void, persistence::StoreError>(persistence::Connection&)>;
// The caller's last steps before a fresh transfer's file, run on the blocking
// pool in the trip that then opens the partial file and writes the body's
// first batch (a small file's whole body, and its end): the request went
// out first, so its answer was on its way while they ran. It commits its
// own writes with `validators` in one transaction. False: the transfer ends
// Withheld, with nothing written or opened.
using BeforeOpen = std::function<bool(const ValidatorsWrite& validators)>;

// -- one transfer ---------------------------------------------------------------

struct SingleStreamRequest {
    download_core::DownloadId download_id;
    whatwg::Url source;                  // a download address; redirects replace a copy
    std::filesystem::path partial_path;  // the destination with ".part"
    std::filesystem::path destination;
    // Bytes already in the partial file; above 0 the transfer resumes.
    std::int64_t resume_offset = 0;
    std::optional<std::int64_t> expected_size;  // as stored
    std::optional<std::string> if_range;        // sent with a resume
    std::optional<download_core::CaptureCredentials> credentials;
    std::int64_t earlier_transfer_ms = 0;  // added to the elapsed time
    persistence::Store store;
    std::shared_ptr<TransferClock> clock;
    runtime::ControlReceiver control;
    std::shared_ptr<SingleStreamContext> context;
    ProgressSink progress;
    // With it, the end of a body is one trip to the blocking pool: the last
    // write, the sync, this final report, "verifying", the move and
    // `completed`, in that order. Without it the final report goes to
    // `progress` between the sync and "verifying", in trips of their own.
    FinalProgressSink final_progress = {};
    // Called on the blocking pool right after the file has been moved into
    // place, in the same trip (only with `final_progress`), before
    // `download` returns Completed; what it throws comes out of `download`.
    std::function<void(const Completed&)> completed = {};
    // A fresh transfer only. With it, whatever ends the transfer before this
    // ran with a true answer (a failed or stopped request, an answer that
    // does not fit, a stop) ends it Withheld instead: the caller has
    // recorded nothing yet and takes its usual way.
    BeforeOpen before_open = {};
    // The caller's choice (an automatic retry): a resume answered with the
    // whole file (200) starts the partial file over from byte 0 with that
    // answer, instead of failing with RangeIgnored. The stored baseline is
    // still compared, so another file is never taken for this one.
    bool restart_if_range_ignored = false;
    // The probe saw a file: a final answer that the page rules call a web
    // page (a login page, an expired link's page sent with 200) fails with
    // ResponseIsPage before anything is stored, opened or written.
    bool expect_file = false;
    // Hash the file as it is written, when the transfer writes it whole
    // from byte 0 (Completed::sha256).
    bool digest_as_written = false;
    // A fresh transfer whose caller found nothing at `partial_path`: the
    // file is created there, never opened if it exists, and the transfer
    // fails with PlaceTaken when something took the place since (another
    // program's file, or another download's on a disk that ignores case).
    bool partial_is_new = false;
};

struct Completed {
    std::filesystem::path destination;
    std::int64_t bytes = 0;
    // The file's SHA-256 (lower-case hex) from its bytes as they were
    // written: only with `digest_as_written`, when this transfer wrote the
    // whole file from byte 0 (none for a resumed one, which did not see
    // the bytes before its start).
    std::optional<std::string> sha256;
};
struct Paused {
    std::int64_t bytes = 0;  // now in the partial file
};
struct Canceled {};
struct Failed {
    DownloadError error;
    // When the failure came after the partial file was opened: the bytes it
    // holds, synced to the disk first (none when the sync failed), which
    // the caller records so that a resume continues from them.
    std::optional<std::int64_t> durable_bytes = std::nullopt;
};
// `before_open` did not let the transfer go on, or the transfer ended before
// it was asked.
struct Withheld {};
using SingleStreamOutcome = std::variant<Completed, Paused, Canceled, Failed, Withheld>;

// Runs one transfer. `downloader` must outlive it. The transfer runs as a
// coroutine of its own bound to a stop source that the control value
// feeds, so every wait ends at a pause, cancel or closed channel.
asio::awaitable<SingleStreamOutcome> download(const HttpDownloader& downloader,
                                              SingleStreamRequest request);

// -- rules of one transfer (pure) --------------------------------------------

// A Content-Range as this downloader reads it: the start, and the total
// unless it was "*". The end of the range is not read.
struct ContentRange {
    std::int64_t start = 0;
    std::optional<std::int64_t> total;
    friend bool operator==(const ContentRange&, const ContentRange&) = default;
};
std::optional<ContentRange> parse_content_range(std::optional<std::string_view> header);

// What the downloader reads from a final answer. Header texts are present
// only when they hold nothing but tab and 0x20..0x7E and are not blank;
// they are kept trimmed.
struct ResponseMeta {
    std::optional<std::int64_t> content_length;
    std::uint16_t status = 0;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::optional<ContentRange> content_range;
    // Every Content-Encoding field by download_core::content_coding (none
    // for identity), not by the header rule.
    std::optional<std::string> content_coding;
};
ResponseMeta read_response_meta(std::uint16_t status, const http_client::Headers& headers);

// A header's value by the header rule (header_text.hpp).
using download_http::header_text;

enum class ResponseVerdict : std::uint8_t { FreshStart, ResumeAtOffset, AlreadyComplete };

// Judges a final (non-redirect) answer. A 206 must fit the file: to a
// plain GET it starts at byte 0 and names its total; to a resume it is in
// the coding of the bytes held (`held_coding`, as content_coding() gives
// it; none for identity). Else InvalidContentRange. An answer whose body is
// kept, framed by no transfer coding, and whose Content-Length cannot be
// read (not one decimal number, given once or repeated alike) is a Network
// failure.
std::expected<ResponseVerdict, DownloadError> check_resume_response(
    std::uint16_t status, const http_client::Headers& headers, bool resuming,
    std::int64_t resume_offset, std::optional<std::int64_t> expected_size,
    const std::optional<std::string>& held_coding = std::nullopt);

// The next address of a redirect answer.
std::expected<whatwg::Url, RedirectErrorKind> resolve_redirect(const whatwg::Url& current,
                                                               const http_client::Headers& headers);

// True when the answer may continue what the baseline describes.
bool matches_baseline(const StoredBaseline& baseline, const ResponseMeta& meta);

// (expected - downloaded) / speed, when both are known, the difference is
// not negative and the speed is above 0.
std::optional<std::int64_t> eta_seconds(std::optional<std::int64_t> expected,
                                        std::int64_t downloaded,
                                        std::optional<std::int64_t> speed_bps);

// Bytes per second from a byte difference over milliseconds; none when the
// difference is negative or less than 1 ms passed.
std::optional<std::int64_t> speed_bps(std::int64_t bytes, std::int64_t elapsed_ms);

// DiskFull for a full volume (ENOSPC, EDQUOT), DiskWrite for everything else.
DownloadError::Kind write_error_kind(const platform::FileError& error);

}  // namespace download_http::http_downloader
