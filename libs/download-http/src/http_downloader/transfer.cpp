// One single-stream transfer: the request phase with its redirects, the
// body loop under the bandwidth limit, and the pause, cancel and finish
// paths. Every wait races the download's control value.
//
// The partial file is written with positioned writes and no buffer of our
// own, so "flushing" it has nothing to do; syncing is fsync.
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

#include "download_core/source_url.hpp"
#include "download_core/status.hpp"
#include "download_http/http_downloader.hpp"
#include "download_http/identity_request.hpp"
#include "download_http/rename_without_replace.hpp"
#include "persistence/details.hpp"
#include "persistence/status.hpp"

namespace download_http::http_downloader {

namespace {

using std::chrono::milliseconds;
using Kind = DownloadError::Kind;
using Instant = TransferClock::Instant;

template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> wait, std::optional<T>& out) {
    out.emplace(co_await std::move(wait));
}

asio::awaitable<void> sleep_for(milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// `wait`'s result, or nothing when `limit` passed first (the wait is then
// cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(milliseconds limit, asio::awaitable<T> wait) {
    std::optional<T> result;
    auto executor = co_await asio::this_coro::executor;
    auto [order, wait_error, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, store_into(std::move(wait), result),
                           asio::experimental::deferred),
            asio::co_spawn(executor, sleep_for(limit), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    if (order[0] == 0) {
        if (wait_error) std::rethrow_exception(wait_error);
        co_return std::move(result);
    }
    co_return std::nullopt;
}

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

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

template <class T>
struct is_file_result : std::false_type {};
template <class T>
struct is_file_result<platform::FileResult<T>> : std::true_type {};

SingleStreamOutcome failed(Kind kind) { return Failed{DownloadError::of(kind)}; }
SingleStreamOutcome failed(DownloadError error) { return Failed{std::move(error)}; }

SingleStreamOutcome file_failure(const platform::FileError& error) {
    return failed(write_error_kind(error));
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

    asio::awaitable<SingleStreamOutcome> stop_before_body(runtime::ControlStop stop);
    asio::awaitable<std::int64_t> partial_length_or_zero();
    asio::awaitable<SingleStreamOutcome> already_complete();
    asio::awaitable<SingleStreamOutcome> body(ResponseVerdict verdict);
    asio::awaitable<SingleStreamOutcome> pause_body();
    asio::awaitable<SingleStreamOutcome> cancel_body();
    asio::awaitable<SingleStreamOutcome> finish_body();
    asio::awaitable<void> sync_ignoring_errors();
    asio::awaitable<void> close_ignoring_errors();
    asio::awaitable<std::optional<DownloadError>> open_partial_file(bool resuming);
    asio::awaitable<void> report_progress(bool final_report);
    asio::awaitable<SingleStreamOutcome> rename_into_place(std::int64_t bytes);
    void drop_response() {
        response_.reset();
        permit_.reset();
    }

    const HttpDownloader& d_;
    SingleStreamRequest r_;

    std::optional<http_client::Response> response_;
    std::optional<download_request_arbiter::RequestPermit> permit_;
    std::optional<platform::File> file_;
    std::int64_t downloaded_ = 0;
    std::optional<std::int64_t> expected_;
    Instant start_{};
    Instant last_report_at_{};
    std::int64_t last_report_bytes_ = 0;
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
    whatwg::Url current = r_.source;
    const bool resuming = r_.resume_offset > 0;
    int hops = 0;

    for (;;) {
        const auto authority = download_core::authority_key(current);

        // A request permit, re-checking the control value after every change.
        std::optional<download_request_arbiter::RequestPermit> permit;
        for (;;) {
            if (auto stop = runtime::check_control(r_.control))
                co_return co_await stop_before_body(*stop);
            auto acquiring = download_request_arbiter::acquire(d_.arbiter, authority);
            auto raced = co_await runtime::race_control(r_.control, std::move(acquiring));
            if (raced.index() == 0) {
                permit = std::move(std::get<0>(raced));
                break;
            }
            if (std::get<1>(raced).is_closed()) co_return failed(Kind::ControlChannelClosed);
        }
        if (auto stop = runtime::check_control(r_.control)) {
            permit.reset();
            co_return co_await stop_before_body(*stop);
        }

        auto request = identity_get_request(current, r_.credentials);
        if (resuming) {
            request.headers.push_back({"Range", "bytes=" + std::to_string(r_.resume_offset) + "-"});
            if (r_.if_range) request.headers.push_back({"If-Range", *r_.if_range});
        }

        auto sending = d_.client.send(std::move(request));
        auto timed = within(d_.response_head_limit, std::move(sending));
        auto raced = co_await runtime::race_control(r_.control, std::move(timed));
        if (raced.index() == 1) {
            const auto stop = std::get<1>(raced);
            permit.reset();
            if (stop.is_closed()) co_return failed(Kind::ControlChannelClosed);
            co_return co_await stop_before_body(stop);
        }
        auto& answer = std::get<0>(raced);
        if (!answer) co_return failed(Kind::Timeout);  // no head within the limit
        if (!*answer) {
            co_return failed((*answer).error().kind == http_client::TransportErrorKind::Timeout
                                 ? Kind::Timeout
                                 : Kind::Network);
        }
        // The permit now travels with the response.
        response_.emplace(std::move(**answer));
        permit_ = std::move(permit);

        const int status = response_->status();
        if (is_redirect(status)) {
            auto next = resolve_redirect(current, response_->headers());
            if (!next) co_return failed(DownloadError::redirect_error(next.error()));
            if (++hops > max_redirects)
                co_return failed(DownloadError::redirect_error(RedirectErrorKind::LimitExceeded));
            drop_response();
            current = std::move(*next);
            continue;
        }

        auto verdict =
            check_resume_response(static_cast<std::uint16_t>(status), response_->headers(),
                                  resuming, r_.resume_offset, r_.expected_size);
        if (!verdict) co_return failed(std::move(verdict.error()));
        if (*verdict == ResponseVerdict::AlreadyComplete) co_return co_await already_complete();
        co_return co_await body(*verdict);
    }
}

asio::awaitable<std::int64_t> Transfer::partial_length_or_zero() {
    auto job = [path = r_.partial_path] { return platform::symlink_metadata(path); };
    auto meta = co_await blocking(std::move(job));
    co_return meta && meta->kind == platform::EntryKind::File ? meta->size : 0;
}

asio::awaitable<SingleStreamOutcome> Transfer::stop_before_body(runtime::ControlStop stop) {
    if (stop.is_pause()) co_return Paused{co_await partial_length_or_zero()};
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
    co_return co_await rename_into_place(*length);
}

asio::awaitable<SingleStreamOutcome> Transfer::rename_into_place(std::int64_t bytes) {
    auto set_verifying = [store = r_.store, id = r_.download_id] {
        return store.run(persistence::set_status, id, download_core::DownloadStatus::Verifying);
    };
    auto verifying = co_await blocking(std::move(set_verifying));
    if (!verifying) co_return failed(Kind::Finalize);

    auto move = [from = r_.partial_path, to = r_.destination] {
        return rename_without_replace(from, to);
    };
    const auto moved = co_await blocking(std::move(move));
    if (moved != RenameOutcome::Moved) co_return failed(Kind::Finalize);
    co_return Completed{r_.destination, bytes < 0 ? 0 : bytes};
}

asio::awaitable<std::optional<DownloadError>> Transfer::open_partial_file(bool resuming) {
    auto job = [path = r_.partial_path, resuming,
                offset = r_.resume_offset]() -> platform::FileResult<platform::File> {
        auto file =
            platform::open_partial_file(path, resuming ? platform::OpenMode::OpenExisting
                                                       : platform::OpenMode::CreateOrTruncate);
        if (!file || !resuming) return file;
        // New bytes go right after the ones counted. A longer file holds
        // bytes the resumed answer replaces; a shorter one has lost bytes a
        // resume would leave as a hole.
        auto length = file->size();
        if (!length) return std::unexpected(length.error());
        if (*length < offset)
            return std::unexpected(
                platform::FileError{platform::FileErrorKind::InvalidPosition, 0});
        if (*length > offset) {
            if (auto cut = file->set_size(offset); !cut) return std::unexpected(cut.error());
        }
        return file;
    };
    auto opened = co_await blocking(std::move(job));
    if (!opened) co_return DownloadError::of(write_error_kind(opened.error()));
    file_.emplace(std::move(*opened));
    co_return std::nullopt;
}

asio::awaitable<SingleStreamOutcome> Transfer::body(ResponseVerdict verdict) {
    const bool resuming = verdict == ResponseVerdict::ResumeAtOffset;
    const auto meta = read_response_meta(static_cast<std::uint16_t>(response_->status()),
                                         response_->headers(), response_->effective_url());

    // The size this transfer is to reach: the Content-Range total when one
    // was read, else the Content-Length.
    std::optional<std::int64_t> expected =
        meta.content_range ? meta.content_range->total : meta.content_length;
    if (expected && *expected < 0) expected.reset();

    if (const auto& baseline = r_.context->baseline()) {
        if (!matches_baseline(*baseline, meta)) co_return failed(Kind::RepresentationMismatch);
    } else {
        // Stored before the partial file is opened and before any body byte
        // is read. The size stored is the whole file's (for a resumed answer
        // the Content-Length only counts the rest).
        download_core::SourceValidators validators{meta.etag, meta.last_modified};
        auto store_job = [store = r_.store, id = r_.download_id, validators, expected] {
            return store.run(persistence::set_source_validators, id, validators, expected);
        };
        auto stored = co_await blocking(std::move(store_job));
        if (!stored || *stored == 0) co_return failed(Kind::MetadataPersistFailed);
        r_.context->set_expected_size(expected);
    }

    if (auto error = co_await open_partial_file(resuming)) co_return failed(std::move(*error));

    expected_ = expected;
    downloaded_ = resuming ? r_.resume_offset : 0;
    start_ = std::chrono::steady_clock::now();
    start_clock(*r_.clock, start_);
    last_report_at_ = start_;
    last_report_bytes_ = downloaded_;

    for (;;) {
        if (auto stop = runtime::check_control(r_.control)) {
            if (stop->is_pause()) co_return co_await pause_body();
            co_return co_await cancel_body();
        }

        auto reading = response_->next_chunk();
        auto timed = within(d_.body_idle_limit, std::move(reading));
        auto raced = co_await runtime::race_control(r_.control, std::move(timed));
        if (raced.index() == 1) {
            if (std::get<1>(raced).is_closed()) {
                drop_response();
                co_await sync_ignoring_errors();
                co_return failed(Kind::ControlChannelClosed);
            }
            continue;  // the check above ends the transfer
        }
        auto& read = std::get<0>(raced);
        if (!read) {
            drop_response();
            co_await sync_ignoring_errors();
            co_return failed(Kind::Timeout);
        }
        if (!*read) {
            const auto transport = (*read).error().kind;
            drop_response();
            co_await close_ignoring_errors();
            if (expected_ && downloaded_ < *expected_) co_return failed(Kind::UnexpectedEof);
            co_return failed(transport == http_client::TransportErrorKind::Timeout ? Kind::Timeout
                                                                                   : Kind::Network);
        }
        if (!**read) co_return co_await finish_body();

        const http_client::Bytes chunk = std::move(***read);
        std::size_t written = 0;
        while (written < chunk.size()) {
            auto granting = bandwidth::acquire(d_.limiter, r_.download_id, 0,
                                               static_cast<std::uint64_t>(chunk.size() - written));
            auto grant = co_await runtime::race_control(r_.control, std::move(granting),
                                                        runtime::ControlClose::Ignored);
            // A pause or cancel drops the rest of the chunk; the check at the
            // top of the loop then ends the transfer.
            if (grant.index() == 1) break;
            const auto n = static_cast<std::size_t>(std::get<0>(grant));
            auto write = [&file = *file_, offset = downloaded_,
                          piece = std::span(chunk).subspan(written, n)] {
                return file.write_all_at(offset, piece);
            };
            auto done = co_await blocking(std::move(write));
            if (!done) {
                drop_response();
                co_await close_ignoring_errors();
                co_return file_failure(done.error());
            }
            downloaded_ = saturating_add(downloaded_, static_cast<std::int64_t>(n));
            written += n;
        }

        co_await report_progress(false);
    }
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

asio::awaitable<void> Transfer::sync_ignoring_errors() {
    if (!file_) co_return;
    auto job = [&file = *file_] { return file.sync(); };
    (void)co_await blocking(std::move(job));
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

asio::awaitable<SingleStreamOutcome> Transfer::finish_body() {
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
        co_return failed(DownloadError::size_mismatch(*expected_, downloaded_));
    co_return co_await rename_into_place(downloaded_);
}

}  // namespace

asio::awaitable<SingleStreamOutcome> download(const HttpDownloader& downloader,
                                              SingleStreamRequest request) {
    Transfer transfer(downloader, std::move(request));
    co_return co_await transfer.run();
}

}  // namespace download_http::http_downloader
