// One single-stream transfer: the request phase through the request
// walker, the body through the shared body loop, and the pause, cancel and
// finish paths. The transfer runs bound to a stop source fed by the
// download's control value, so every wait ends at a stop without a race of
// its own.
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "download_core/probe_report.hpp"
#include "download_core/response_headers.hpp"
#include "download_core/source_url.hpp"
#include "download_core/status.hpp"
#include "download_http/body_loop.hpp"
#include "download_http/http_downloader.hpp"
#include "download_http/identity_request.hpp"
#include "download_http/rename_without_replace.hpp"
#include "download_http/request_error.hpp"
#include "download_http/request_walker.hpp"
#include "download_http/stream_digest.hpp"
#include "persistence/details.hpp"
#include "persistence/status.hpp"

namespace download_http::http_downloader {

namespace {

using std::chrono::milliseconds;
using Kind = DownloadError::Kind;
using Instant = TransferClock::Instant;

std::int64_t ms_between(Instant from, Instant to) {
    return std::chrono::duration_cast<milliseconds>(to - from).count();
}

// Saturates both ways: a stored duration from an older row may be negative.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
}

template <class T>
struct is_file_result : std::false_type {};
template <class T>
struct is_file_result<platform::FileResult<T>> : std::true_type {};

SingleStreamOutcome failed(Kind kind) { return Failed{DownloadError::of(kind)}; }
SingleStreamOutcome failed(DownloadError error) { return Failed{std::move(error)}; }
SingleStreamOutcome failed(DownloadError error, std::optional<std::int64_t> durable) {
    return Failed{std::move(error), durable};
}

SingleStreamOutcome file_failure(const platform::FileError& error) {
    return failed(write_error_kind(error));
}

// -- the store calls of a transfer, in one place ------------------------------

// Nothing, or the store's error.
auto mark_verifying(const persistence::Store& store, const download_core::DownloadId& id) {
    return store.run(persistence::set_status, id, download_core::DownloadStatus::Verifying);
}

// ------------------------------------------------------------------------------

// What the control value asked for.
enum class StopKind { Pause, Cancel, Closed };

StopKind stop_kind(std::optional<runtime::StopReason> reason) {
    if (!reason) return StopKind::Cancel;
    switch (*reason) {
        case runtime::StopReason::Pause:
        case runtime::StopReason::PauseAll:
            return StopKind::Pause;
        case runtime::StopReason::Closed:
            return StopKind::Closed;
        default:
            return StopKind::Cancel;
    }
}

DownloadError walk_error(const walker::WalkError& error) {
    using WK = walker::WalkError::Kind;
    switch (error.kind) {
        case WK::HeadTimeout:
            return DownloadError::of(Kind::Timeout);
        case WK::Transport:
            return classify_request_error(error.transport, RequestStage::Send);
        case WK::MissingLocation:
            return DownloadError::redirect_error(RedirectErrorKind::MissingLocation);
        case WK::InsecureDowngrade:
            return DownloadError::redirect_error(RedirectErrorKind::InsecureDowngrade);
        case WK::Loop:
            return DownloadError::redirect_error(RedirectErrorKind::RedirectLoop);
        case WK::TooManyRedirects:
            return DownloadError::redirect_error(RedirectErrorKind::LimitExceeded);
        case WK::UnresolvableTarget:
        case WK::RefusedTarget:
        case WK::CredentialsInTarget:
        case WK::Stopped:
            break;
    }
    return DownloadError::redirect_error(RedirectErrorKind::UnusableTarget);
}

// The page rules over the answer's own head, kept to documents: a picture,
// a PDF or a text file where the probe saw some other file type is still
// what the address serves, while an HTML page there is a sign-in or an
// expired link's page.
bool answers_with_page(const http_client::Response& response) {
    const auto type = header_text(response.headers(), "Content-Type");
    const auto disposition = header_text(response.headers(), "Content-Disposition");
    const auto page = download_core::probe::page_media_type(
        static_cast<std::uint16_t>(response.status()),
        type ? std::optional<std::string_view>(*type) : std::nullopt,
        download_core::probe::disposition_kind(
            disposition ? std::optional<std::string_view>(*disposition) : std::nullopt));
    return page && download_core::probe::is_html_essence(*page);
}

class Transfer {
  public:
    Transfer(const HttpDownloader& downloader, SingleStreamRequest request)
        : d_(downloader), r_(std::move(request)) {
        // A caller that keeps neither still gets a working transfer.
        if (!r_.clock) r_.clock = std::make_shared<TransferClock>();
        if (!r_.context) r_.context = std::make_shared<SingleStreamContext>();
    }

    asio::awaitable<SingleStreamOutcome> run();

  private:
    // Runs a file or store job on the blocking pool; a job that throws counts
    // as a failed file operation.
    template <class F>
    asio::awaitable<std::invoke_result_t<F&>> blocking(F job);

    asio::awaitable<void> attempt(runtime::StopScope& scope);
    asio::awaitable<SingleStreamOutcome> steps(runtime::StopScope& scope);
    asio::awaitable<SingleStreamOutcome> stop_before_body(StopKind stop);
    asio::awaitable<std::int64_t> partial_length_or_zero();
    // Runs `before_open` without an answer to store (the request failed).
    asio::awaitable<bool> let_through();
    asio::awaitable<SingleStreamOutcome> already_complete();
    asio::awaitable<SingleStreamOutcome> body(runtime::StopScope& scope, ResponseVerdict verdict);
    asio::awaitable<SingleStreamOutcome> pause_body();
    asio::awaitable<SingleStreamOutcome> cancel_body();
    asio::awaitable<SingleStreamOutcome> finish_body();
    // The end of a clean body on the blocking pool, the file written up to
    // `bytes`: sync and close, the final report, "verifying", the move and
    // the caller's `completed`. Keeps its outcome (or what it threw) in
    // `finished_`.
    void finish_on_pool(std::int64_t bytes);
    asio::awaitable<SingleStreamOutcome> finished_outcome();
    asio::awaitable<SingleStreamOutcome> rename_into_place(std::int64_t bytes, bool synced);
    struct StoredValidators {
        download_core::SourceValidators validators;
        std::optional<std::int64_t> expected;
        // Only the content coding changes; the stored validators hold.
        bool coding_only = false;
    };
    // The steps before the file, then the file: the caller's `before_open`
    // (or the validators alone), the open, the clock. On the blocking pool,
    // in the body's first write or in a trip of its own; `open_failure_`
    // says why it gave nothing.
    platform::FileResult<const platform::File*> open_on_pool(bool resuming);
    // The same in a trip of its own, for a body that ended before its first
    // write: the error the transfer ends with, nothing when it may go on.
    asio::awaitable<std::optional<DownloadError>> open_partial_file(bool resuming);
    // Why open_on_pool gave no file, as the transfer's error; nothing for a
    // `before_open` that refused (the transfer ends Withheld).
    std::optional<DownloadError> open_error() const;
    asio::awaitable<void> report_progress(bool final_report);
    asio::awaitable<void> on_progress(std::int64_t position);
    asio::awaitable<void> close_ignoring_errors();
    // Syncs and closes the file after a failure: the bytes it holds when the
    // sync held, else nothing.
    asio::awaitable<std::optional<std::int64_t>> sync_and_close();

    // Drops the response, then the permit that travelled with it.
    void drop_response() {
        response_.reset();
        permit_.reset();
    }

    const HttpDownloader& d_;
    SingleStreamRequest r_;
    std::optional<http_client::Response> response_;
    std::optional<download_request_arbiter::RequestPermit> permit_;
    std::optional<platform::File> file_;
    std::optional<SingleStreamOutcome> outcome_;
    std::int64_t downloaded_ = 0;
    std::optional<std::int64_t> expected_;
    Instant start_{};
    Instant last_report_at_{};
    std::int64_t last_report_bytes_ = 0;
    // Written by finish_on_pool while the transfer waits for it.
    std::optional<SingleStreamOutcome> finished_;
    std::exception_ptr finish_error_;
    // `before_open` answered true (set on the pool, read after its trip).
    bool let_through_ = false;
    // What open_on_pool stores and why it gave no file (set on the pool,
    // read once its job has ended).
    std::optional<StoredValidators> validators_;
    enum class OpenFailure : std::uint8_t { None, Refused, NotStored, File };
    OpenFailure open_failure_ = OpenFailure::None;
    platform::FileError open_file_error_{};
    // The file is open and the steps before it recorded: progress may be
    // reported from here on (set on the pool, read on the transfer's thread).
    std::atomic<bool> file_ready_{false};
    // The file's hash as its bytes are written, when it is written whole.
    std::unique_ptr<StreamDigest> digest_;
};

template <class F>
asio::awaitable<std::invoke_result_t<F&>> Transfer::blocking(F job) {
    using R = std::invoke_result_t<F&>;
    try {
        co_return co_await runtime::spawn_blocking(d_.blocking, std::move(job));
    } catch (const std::exception&) {
        if constexpr (is_file_result<R>::value) {
            co_return std::unexpected(platform::FileError{platform::FileErrorKind::Other, 0});
        } else {
            throw;
        }
    }
}

asio::awaitable<SingleStreamOutcome> Transfer::run() {
    // Runs on the client's strand (see `download`), where its chunk waits
    // complete without a thread hop.
    auto executor = co_await asio::this_coro::executor;
    runtime::StopSource stop;
    // Looked at first: a stop already asked for is latched before anything
    // is sent.
    runtime::ControlLink link(executor, r_.control, stop);
    runtime::StopScope scope(stop);
    co_await scope.run(executor, attempt(scope));
    co_return std::move(*outcome_);
}

asio::awaitable<void> Transfer::attempt(runtime::StopScope& scope) {
    outcome_ = co_await steps(scope);
    // Nothing was recorded for this transfer: the caller takes its usual way.
    if (r_.before_open && !let_through_) {
        drop_response();
        outcome_ = Withheld{};
    }
}

asio::awaitable<SingleStreamOutcome> Transfer::steps(runtime::StopScope& scope) {
    const bool resuming = r_.resume_offset > 0;
    walker::RequestBuilder build = [this, resuming](const whatwg::Url& address) {
        auto request = identity_get_request(address, r_.credentials);
        // Never kept for another transfer: what comes next to this server
        // is a probe on another client, which a server that allows one
        // connection per client would turn away while this one idled.
        request.keep_connection = false;
        if (resuming) {
            request.headers.push_back({"Range", "bytes=" + std::to_string(r_.resume_offset) + "-"});
            if (r_.if_range) request.headers.push_back({"If-Range", *r_.if_range});
        }
        return request;
    };
    walker::WalkPolicy policy;
    policy.max_redirects = max_redirects;
    policy.location = walker::LocationRule::Trimmed;
    policy.permits = walker::PermitRule::PerHop;
    policy.head_limit = d_.response_head_limit;

    auto walked =
        co_await walker::walk(d_.client, d_.arbiter, r_.source, std::move(build), policy, &scope);
    if (!walked) {
        if (walked.error().kind == walker::WalkError::Kind::Stopped) {
            if (r_.before_open) co_return Withheld{};
            co_return co_await stop_before_body(stop_kind(scope.reason()));
        }
        // A failed request is the transfer's failure once the caller's steps
        // are recorded.
        if (r_.before_open && !co_await let_through()) co_return Withheld{};
        co_return failed(walk_error(walked.error()));
    }
    // The permit now travels with the response.
    permit_ = std::move(walked->permit);
    response_.emplace(std::move(walked->response));

    if (r_.expect_file && answers_with_page(*response_)) {
        drop_response();
        if (r_.before_open && !co_await let_through()) co_return Withheld{};
        co_return failed(Kind::ResponseIsPage);
    }

    // The whole file to a resume: the caller may have it start over.
    const bool restart = resuming && r_.restart_if_range_ignored && response_->status() == 200;
    // Without a baseline no coding was recorded: the held bytes count as
    // identity (a segmented plan's are).
    std::optional<std::string> held_coding;
    if (const auto& baseline = r_.context->baseline())
        held_coding = baseline->validators.content_coding;
    auto verdict = check_resume_response(static_cast<std::uint16_t>(response_->status()),
                                         response_->headers(), resuming && !restart,
                                         r_.resume_offset, r_.expected_size, held_coding);
    if (!verdict) {
        drop_response();
        if (r_.before_open && !co_await let_through()) co_return Withheld{};
        co_return failed(std::move(verdict.error()));
    }
    if (*verdict == ResponseVerdict::AlreadyComplete) co_return co_await already_complete();
    if (restart) r_.context->mark_restarted();
    co_return co_await body(scope, *verdict);
}

asio::awaitable<bool> Transfer::let_through() {
    auto job = [this] {
        const ValidatorsWrite none =
            [](persistence::Connection&) -> std::expected<void, persistence::StoreError> {
            return {};
        };
        let_through_ = r_.before_open(none);
        return let_through_;
    };
    co_return co_await blocking(std::move(job));
}

asio::awaitable<std::int64_t> Transfer::partial_length_or_zero() {
    auto job = [path = r_.partial_path] { return platform::symlink_metadata(path); };
    auto meta = co_await blocking(std::move(job));
    co_return meta && meta->kind == platform::EntryKind::File ? meta->size : 0;
}

asio::awaitable<SingleStreamOutcome> Transfer::stop_before_body(StopKind stop) {
    if (stop == StopKind::Pause) co_return Paused{co_await partial_length_or_zero()};
    if (stop == StopKind::Closed) co_return failed(Kind::ControlChannelClosed);
    co_return Canceled{};
}

asio::awaitable<SingleStreamOutcome> Transfer::already_complete() {
    drop_response();
    auto job = [path = r_.partial_path]() -> platform::FileResult<std::int64_t> {
        auto meta = platform::symlink_metadata(path);
        if (!meta) return std::unexpected(meta.error());
        if (meta->kind != platform::EntryKind::File)
            return std::unexpected(platform::FileError{platform::FileErrorKind::NotRegularFile, 0});
        return meta->size;
    };
    auto length = co_await blocking(std::move(job));
    if (!length) co_return file_failure(length.error());
    if (r_.expected_size && *r_.expected_size != *length)
        co_return failed(DownloadError::size_mismatch(*r_.expected_size, *length));
    // An earlier attempt may have closed the file without syncing it.
    co_return co_await rename_into_place(*length, false);
}

asio::awaitable<SingleStreamOutcome> Transfer::rename_into_place(std::int64_t bytes, bool synced) {
    // Nothing moves into place before its bytes are on the disk.
    if (!synced) {
        auto sync = [path = r_.partial_path]() -> platform::FileResult<void> {
            auto file = platform::open_partial_file(path, platform::OpenMode::OpenExisting);
            if (!file) return std::unexpected(file.error());
            if (auto done = file->sync(); !done) return done;
            return file->close();
        };
        auto done = co_await blocking(std::move(sync));
        if (!done) co_return file_failure(done.error());
    }

    // "verifying" is committed before the file moves (start-up recovery
    // reads it); both in one trip to the pool.
    auto finalize = [store = r_.store, id = r_.download_id, from = r_.partial_path,
                     to = r_.destination] {
        if (!mark_verifying(store, id)) return false;
        return rename_without_replace(from, to) == RenameOutcome::Moved;
    };
    // The file is whole and synced: a later resume finds it complete.
    if (!co_await blocking(std::move(finalize)))
        co_return failed(DownloadError::of(Kind::Finalize), bytes < 0 ? 0 : bytes);
    Completed done{r_.destination, bytes < 0 ? 0 : bytes};
    if (digest_) done.sha256 = digest_->finish();
    co_return done;
}

platform::FileResult<platform::File> open_partial(const std::filesystem::path& path, bool resuming,
                                                  std::int64_t offset, bool is_new) {
    const auto mode = resuming ? platform::OpenMode::OpenExisting
                      : is_new ? platform::OpenMode::CreateNew
                               : platform::OpenMode::CreateOrTruncate;
    auto file = platform::open_partial_file(path, mode);
    if (!file || !resuming) return file;
    // New bytes go right after the ones counted. A longer file holds
    // bytes the resumed answer replaces; a shorter one has lost bytes a
    // resume would leave as a hole.
    auto length = file->size();
    if (!length) return std::unexpected(length.error());
    if (*length < offset)
        return std::unexpected(platform::FileError{platform::FileErrorKind::InvalidPosition, 0});
    if (*length > offset) {
        if (auto cut = file->set_size(offset); !cut) return std::unexpected(cut.error());
    }
    return file;
}

platform::FileResult<const platform::File*> Transfer::open_on_pool(bool resuming) {
    const platform::FileError no_file{platform::FileErrorKind::Other, 0};
    // The validators are stored before the partial file is opened: with the
    // caller's steps in their transaction, or alone. No row to store them in
    // refuses them too.
    const ValidatorsWrite write =
        [this](persistence::Connection& c) -> std::expected<void, persistence::StoreError> {
        if (!validators_) return {};
        auto stored = validators_->coding_only
                          ? persistence::set_content_coding(c, r_.download_id,
                                                            validators_->validators.content_coding)
                          : persistence::set_source_validators(
                                c, r_.download_id, validators_->validators, validators_->expected);
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (*stored == 0) return std::unexpected(persistence::StoreError::not_found());
        return {};
    };
    if (r_.before_open) {
        if (!r_.before_open(write)) {
            open_failure_ = OpenFailure::Refused;
            return std::unexpected(no_file);
        }
        let_through_ = true;
    } else if (validators_ && !r_.store.write(write)) {
        open_failure_ = OpenFailure::NotStored;
        return std::unexpected(no_file);
    }
    if (validators_ && !validators_->coding_only)
        r_.context->set_expected_size(validators_->expected);
    platform::FileResult<platform::File> opened = std::unexpected(no_file);
    // As any file job: one that throws is a failed file operation.
    try {
        opened = open_partial(r_.partial_path, resuming, r_.resume_offset,
                              r_.partial_is_new && r_.resume_offset == 0);
    } catch (const std::exception&) {
    }
    if (!opened) {
        open_failure_ = OpenFailure::File;
        open_file_error_ = opened.error();
        return std::unexpected(opened.error());
    }
    file_.emplace(std::move(*opened));
    start_ = std::chrono::steady_clock::now();
    start_clock(*r_.clock, start_);
    last_report_at_ = start_;
    file_ready_.store(true, std::memory_order_release);
    return &*file_;
}

std::optional<DownloadError> Transfer::open_error() const {
    switch (open_failure_) {
        case OpenFailure::None:
        case OpenFailure::Refused:
            return std::nullopt;
        case OpenFailure::NotStored:
            return DownloadError::of(Kind::MetadataPersistFailed);
        case OpenFailure::File:
            return DownloadError::of(write_error_kind(open_file_error_));
    }
    return std::nullopt;
}

asio::awaitable<std::optional<DownloadError>> Transfer::open_partial_file(bool resuming) {
    auto job = [this, resuming] { return open_on_pool(resuming).has_value(); };
    const bool opened = co_await runtime::spawn_blocking(d_.blocking, std::move(job));
    if (opened) co_return std::nullopt;
    if (auto error = open_error()) co_return error;
    co_return DownloadError::of(Kind::DiskWrite);
}

asio::awaitable<SingleStreamOutcome> Transfer::body(runtime::StopScope& scope,
                                                    ResponseVerdict verdict) {
    const bool resuming = verdict == ResponseVerdict::ResumeAtOffset;
    const auto meta =
        read_response_meta(static_cast<std::uint16_t>(response_->status()), response_->headers());

    // The size this transfer is to reach: the Content-Range total when one
    // was read, else the Content-Length.
    std::optional<std::int64_t> expected =
        meta.content_range ? meta.content_range->total : meta.content_length;
    if (expected && *expected < 0) expected.reset();
    // A resumed answer that leaves its total open ("*") is still to reach
    // the size stored for the download; otherwise a server that sends less
    // than the rest would leave a short file that counts as complete.
    if (resuming && !expected && r_.expected_size && *r_.expected_size >= 0)
        expected = r_.expected_size;

    if (const auto& baseline = r_.context->baseline()) {
        if (!matches_baseline(*baseline, meta)) co_return failed(Kind::RepresentationMismatch);
        // Written from byte 0, the file is in this answer's coding: a later
        // resume must continue that one.
        if (!resuming && meta.content_coding != baseline->validators.content_coding)
            validators_ = StoredValidators{
                {std::nullopt, std::nullopt, meta.content_coding}, std::nullopt, true};
    } else {
        // Stored before the partial file is opened and before any body byte
        // is written. The size stored is the whole file's (for a resumed
        // answer the Content-Length only counts the rest).
        validators_ =
            StoredValidators{{meta.etag, meta.last_modified, meta.content_coding}, expected};
    }
    // A stop that came with the answer: the caller's own steps see it.
    if (r_.before_open && scope.reason()) co_return Withheld{};

    expected_ = expected;
    downloaded_ = resuming ? r_.resume_offset : 0;
    last_report_bytes_ = downloaded_;

    // The file is opened in the job of the body's first write, with the
    // steps before it (the caller's status writes, the validators).
    body::BodyTarget target{
        .download = r_.download_id,
        .lane = 0,
        .limiter = d_.limiter,
        .blocking = d_.blocking,
        .file = nullptr,
        .open_file = [this, resuming] { return open_on_pool(resuming); },
        .position = downloaded_,
        // Bytes past the declared size can belong to no file of that size:
        // the body stops there rather than writing on without end.
        .last_byte = expected ? std::optional<std::int64_t>(*expected - 1) : std::nullopt,
        .idle_limit = d_.body_idle_limit,
        .progress_interval = progress_interval,
        .pacing = d_.blocking,
    };
    body::ProgressFn progress = [this](std::int64_t position) { return on_progress(position); };
    body::BodyTarget last_write = target;
    // From byte 0 of a file opened empty, every byte of it passes the loop.
    if (r_.digest_as_written && downloaded_ == 0) {
        digest_ = std::make_unique<StreamDigest>();
        last_write.digest = digest_.get();
    }
    if (r_.final_progress)
        last_write.after_last_write = [this](std::int64_t end) { finish_on_pool(end); };

    auto ended = co_await body::run_body(scope, *response_, last_write, progress);
    if (open_failure_ != OpenFailure::None) {
        // The first write's job refused or failed the steps before the file.
        drop_response();
        if (r_.before_open && !let_through_) co_return Withheld{};
        co_return failed(open_error().value_or(DownloadError::of(Kind::DiskWrite)));
    }
    if (!ended.opened) {
        // The loop ended without opening the file (it opens it at every end
        // it can): the steps before the file and the file in a trip of
        // their own, then that end. A stop leaves the caller's steps to it.
        if (r_.before_open && ended.end == body::BodyEnd::Stopped) co_return Withheld{};
        if (auto error = co_await open_partial_file(resuming)) {
            drop_response();
            if (r_.before_open && !let_through_) co_return Withheld{};
            co_return failed(std::move(*error));
        }
    }
    downloaded_ = ended.position;
    switch (ended.end) {
        case body::BodyEnd::Finished:
            if (ended.finished_after_write) co_return co_await finished_outcome();
            co_return co_await finish_body();
        case body::BodyEnd::Stopped:
            switch (stop_kind(scope.reason())) {
                case StopKind::Pause:
                    co_return co_await pause_body();
                case StopKind::Cancel:
                    co_return co_await cancel_body();
                case StopKind::Closed: {
                    drop_response();
                    const auto durable = co_await sync_and_close();
                    co_return failed(DownloadError::of(Kind::ControlChannelClosed), durable);
                }
            }
            break;
        case body::BodyEnd::IdleTimeout: {
            drop_response();
            const auto durable = co_await sync_and_close();
            co_return failed(DownloadError::of(Kind::Timeout), durable);
        }
        case body::BodyEnd::ReadFailed: {
            drop_response();
            const auto durable = co_await sync_and_close();
            const bool short_of_size = expected_ && downloaded_ < *expected_;
            co_return failed(
                classify_request_error(ended.transport, short_of_size ? RequestStage::ShortBody
                                                                      : RequestStage::OpenBody),
                durable);
        }
        case body::BodyEnd::Overrun: {
            drop_response();
            const auto durable = co_await sync_and_close();
            // The body holds at least one byte more than declared.
            co_return failed(DownloadError::size_mismatch(*expected_, *expected_ + 1), durable);
        }
        case body::BodyEnd::WriteFailed:
            break;
    }
    drop_response();
    const auto durable = co_await sync_and_close();
    co_return failed(DownloadError::of(write_error_kind(ended.file_error)), durable);
}

asio::awaitable<void> Transfer::on_progress(std::int64_t position) {
    downloaded_ = position;
    // Nothing is reported (or stored) before the steps before the file are
    // recorded and announced.
    if (!file_ready_.load(std::memory_order_acquire)) co_return;
    co_await report_progress(false);
}

asio::awaitable<void> Transfer::report_progress(bool final_report) {
    const auto now = std::chrono::steady_clock::now();
    TransferProgress report;
    report.downloaded = downloaded_ < 0 ? 0 : downloaded_;
    report.expected = expected_;
    if (final_report) {
        report.elapsed_ms =
            saturating_add(transfer_elapsed_ms(*r_.clock, now).value_or(0), r_.earlier_transfer_ms);
    } else {
        const auto since_last = ms_between(last_report_at_, now);
        if (since_last < progress_interval.count()) co_return;
        report.speed_bps = speed_bps(downloaded_ - last_report_bytes_, since_last);
        report.eta_seconds = eta_seconds(expected_, downloaded_, report.speed_bps);
        report.elapsed_ms = saturating_add(ms_between(start_, now), r_.earlier_transfer_ms);
    }
    if (r_.progress) co_await r_.progress(*r_.context, report);
    last_report_at_ = now;
    last_report_bytes_ = downloaded_;
}

asio::awaitable<std::optional<std::int64_t>> Transfer::sync_and_close() {
    if (!file_) co_return std::nullopt;
    // The file's own length, not the bytes counted: a write that failed
    // part-way (a full volume) leaves the first of its bytes in place, a
    // prefix of the body like the rest, and a resume must find the recorded
    // progress and the file in step.
    auto job = [&file = *file_]() -> platform::FileResult<std::int64_t> {
        auto synced = file.sync();
        auto held = synced ? file.size() : std::unexpected(synced.error());
        (void)file.close();
        return held;
    };
    const auto held = co_await blocking(std::move(job));
    file_.reset();
    if (!held) co_return std::nullopt;
    co_return *held < 0 ? 0 : *held;
}

asio::awaitable<void> Transfer::close_ignoring_errors() {
    if (!file_) co_return;
    auto job = [&file = *file_] { return file.close(); };
    (void)co_await blocking(std::move(job));
    file_.reset();
}

asio::awaitable<SingleStreamOutcome> Transfer::pause_body() {
    freeze_clock(*r_.clock, ms_between(start_, std::chrono::steady_clock::now()));
    drop_response();
    auto job = [&file = *file_]() -> platform::FileResult<std::int64_t> {
        if (auto synced = file.sync(); !synced) return std::unexpected(synced.error());
        return file.size();
    };
    auto length = co_await blocking(std::move(job));
    if (!length) {
        co_await close_ignoring_errors();
        co_return file_failure(length.error());
    }
    co_await close_ignoring_errors();
    co_return Paused{*length < 0 ? 0 : *length};
}

asio::awaitable<SingleStreamOutcome> Transfer::cancel_body() {
    drop_response();
    co_await close_ignoring_errors();
    co_return Canceled{};
}

void Transfer::finish_on_pool(std::int64_t bytes) {
    try {
        freeze_clock(*r_.clock, ms_between(start_, std::chrono::steady_clock::now()));
        // The permit goes with the body's end; the response itself is let go
        // on the transfer's own thread (its buffers go back to it).
        permit_.reset();
        downloaded_ = bytes;
        if (auto synced = file_->sync(); !synced) {
            finished_ = file_failure(synced.error());
            return;
        }
        if (auto closed = file_->close(); !closed) {
            finished_ = file_failure(closed.error());
            return;
        }
        TransferProgress report;
        report.downloaded = downloaded_ < 0 ? 0 : downloaded_;
        report.expected = expected_;
        report.elapsed_ms =
            saturating_add(transfer_elapsed_ms(*r_.clock).value_or(0), r_.earlier_transfer_ms);
        // The report's byte count and "verifying" commit together; a size
        // that does not match records only the report.
        const bool sized = !expected_ || *expected_ == downloaded_;
        std::function<void()> announce;
        auto recorded = r_.store.write(
            [&](persistence::Connection& c) -> std::expected<bool, persistence::StoreError> {
                announce = r_.final_progress(*r_.context, report, c);
                if (!sized) return false;
                auto set = persistence::set_status(c, r_.download_id,
                                                   download_core::DownloadStatus::Verifying);
                if (!set) return std::unexpected(std::move(set.error()));
                return true;
            });
        if (announce) announce();
        if (!sized) {
            finished_ =
                failed(DownloadError::size_mismatch(*expected_, downloaded_), report.downloaded);
            return;
        }
        // "verifying" is committed before the file moves (start-up recovery
        // reads it).
        if (!recorded ||
            rename_without_replace(r_.partial_path, r_.destination) != RenameOutcome::Moved) {
            finished_ = failed(DownloadError::of(Kind::Finalize), report.downloaded);
            return;
        }
        Completed done{r_.destination, downloaded_ < 0 ? 0 : downloaded_};
        if (digest_) done.sha256 = digest_->finish();
        if (r_.completed) r_.completed(done);
        finished_ = std::move(done);
    } catch (...) {
        finish_error_ = std::current_exception();
    }
}

asio::awaitable<SingleStreamOutcome> Transfer::finished_outcome() {
    drop_response();
    file_.reset();
    if (finish_error_) std::rethrow_exception(finish_error_);
    co_return std::move(*finished_);
}

asio::awaitable<SingleStreamOutcome> Transfer::finish_body() {
    if (r_.final_progress) {
        // Everything was written before the end came: the same steps, in a
        // trip of their own.
        drop_response();
        auto job = [this] { finish_on_pool(downloaded_); };
        co_await runtime::spawn_blocking(d_.blocking, std::move(job));
        co_return co_await finished_outcome();
    }
    freeze_clock(*r_.clock, ms_between(start_, std::chrono::steady_clock::now()));
    drop_response();
    auto job = [&file = *file_]() -> platform::FileResult<void> {
        if (auto synced = file.sync(); !synced) return synced;
        return file.close();
    };
    auto closed = co_await blocking(std::move(job));
    file_.reset();
    if (!closed) co_return file_failure(closed.error());

    co_await report_progress(true);

    if (expected_ && *expected_ != downloaded_)
        co_return failed(DownloadError::size_mismatch(*expected_, downloaded_),
                         downloaded_ < 0 ? 0 : downloaded_);
    co_return co_await rename_into_place(downloaded_, true);
}

}  // namespace

asio::awaitable<SingleStreamOutcome> download(const HttpDownloader& downloader,
                                              SingleStreamRequest request) {
    Transfer transfer(downloader, std::move(request));
    // The transfer runs on its client's strand: each body chunk is then
    // handed over where curl produced it. Spawned directly on that strand
    // (not runtime::spawn, which would wrap a second strand around it).
    co_return co_await asio::co_spawn(downloader.client.executor(), transfer.run(),
                                      asio::use_awaitable);
}

}  // namespace download_http::http_downloader
