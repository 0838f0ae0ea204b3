// The pure rules of a single-stream transfer: reading and judging answers,
// redirects, the clock and the progress arithmetic.
#include <limits>
#include <variant>

#include "download_core/response_headers.hpp"
#include "download_core/source_url.hpp"
#include "download_core/text.hpp"
#include "download_http/http_downloader.hpp"
#include "download_http/request_walker.hpp"

namespace download_http::http_downloader {

namespace {

using download_core::text::parse_i64;

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

std::optional<std::uint64_t> retry_after(const http_client::Headers& headers) {
    auto ms = parse_retry_after_ms(http_client::find_header(headers, "Retry-After"));
    if (!ms) return std::nullopt;
    return static_cast<std::uint64_t>(*ms);
}

DownloadError status_error(std::uint16_t status, const http_client::Headers& headers) {
    return DownloadError::http_status(status, retry_after(headers));
}

// A 416's Content-Range proves the file complete when it reads "bytes ",
// anything, "/" and a decimal total equal to the bytes already held.
bool proves_complete(std::optional<std::string_view> header, std::int64_t resume_offset) {
    if (!header) return false;
    const auto read = download_core::probe::read_content_range(
        *header, download_core::probe::content_range_rules::completion);
    return read && read->total == resume_offset;
}

// Every Content-Encoding field as one list; none for identity.
std::optional<std::string> answer_coding(const http_client::Headers& headers) {
    std::string joined;
    for (const auto value : http_client::find_headers(headers, "Content-Encoding")) {
        if (!joined.empty()) joined += ',';
        joined += value;
    }
    return download_core::content_coding(joined);
}

// The body length an answer states: none, or one decimal number, given
// once or repeated (a list or several fields, as intermediaries leave it).
// Anything else is unreadable: curl frames such a body by its own reading
// (the leading digits, or up to the close), so its end proves nothing.
std::expected<std::optional<std::int64_t>, std::monostate> stated_length(
    const http_client::Headers& headers) {
    std::optional<std::int64_t> length;
    for (const auto field : http_client::find_headers(headers, "Content-Length")) {
        std::string_view rest = field;
        for (;;) {
            const std::size_t comma = rest.find(',');
            const auto value = download_core::text::trim_ascii_space(rest.substr(0, comma));
            if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
                return std::unexpected(std::monostate{});
            const auto read = parse_i64(value);
            if (!read || (length && *length != *read)) return std::unexpected(std::monostate{});
            length = read;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return length;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::optional<std::string_view> header) {
    if (!header) return std::nullopt;
    const auto read = download_core::probe::read_content_range(
        *header, download_core::probe::content_range_rules::resume);
    if (!read) return std::nullopt;
    return ContentRange{*read->first, read->total};
}

ResponseMeta read_response_meta(std::uint16_t status, const http_client::Headers& headers) {
    ResponseMeta meta;
    meta.status = status;
    // An unreadable one leaves the length unknown.
    meta.content_length = stated_length(headers).value_or(std::nullopt);
    meta.etag = header_text(headers, "ETag");
    meta.last_modified = header_text(headers, "Last-Modified");
    meta.content_range = parse_content_range(http_client::find_header(headers, "Content-Range"));
    meta.content_coding = answer_coding(headers);
    return meta;
}

namespace {

std::expected<ResponseVerdict, DownloadError> judge_status_and_range(
    std::uint16_t status, const http_client::Headers& headers, bool resuming,
    std::int64_t resume_offset, std::optional<std::int64_t> expected_size,
    const std::optional<std::string>& held_coding) {
    if (!resuming) {
        // A partial answer to a plain GET is written from the file's start:
        // only one that starts at the first byte belongs there, and only
        // its total can tell whether it is the whole file.
        if (status == 206) {
            auto range = parse_content_range(http_client::find_header(headers, "Content-Range"));
            if (range && range->start == 0 && range->total) return ResponseVerdict::FreshStart;
            return std::unexpected(DownloadError::of(DownloadError::Kind::InvalidContentRange));
        }
        if (status >= 200 && status <= 299 && status != 204 && status != 205)
            return ResponseVerdict::FreshStart;
        return std::unexpected(status_error(status, headers));
    }
    switch (status) {
        case 200:
            // Never restarts a file on its own.
            return std::unexpected(DownloadError::of(DownloadError::Kind::RangeIgnored));
        case 206: {
            // Bytes of another coding cannot continue the ones held.
            if (answer_coding(headers) != held_coding)
                return std::unexpected(DownloadError::of(DownloadError::Kind::InvalidContentRange));
            auto range = parse_content_range(http_client::find_header(headers, "Content-Range"));
            if (range && range->start == resume_offset &&
                (!range->total || !expected_size || *range->total == *expected_size))
                return ResponseVerdict::ResumeAtOffset;
            return std::unexpected(DownloadError::of(DownloadError::Kind::InvalidContentRange));
        }
        case 416:
            if (proves_complete(http_client::find_header(headers, "Content-Range"), resume_offset))
                return ResponseVerdict::AlreadyComplete;
            return std::unexpected(DownloadError::of(DownloadError::Kind::RangeUnsatisfiable));
        default:
            return std::unexpected(status_error(status, headers));
    }
}

}  // namespace

std::expected<ResponseVerdict, DownloadError> check_resume_response(
    std::uint16_t status, const http_client::Headers& headers, bool resuming,
    std::int64_t resume_offset, std::optional<std::int64_t> expected_size,
    const std::optional<std::string>& held_coding) {
    auto verdict = judge_status_and_range(status, headers, resuming, resume_offset, expected_size,
                                          held_coding);
    // A body to keep whose length cannot be read could end early and still
    // look whole: as broken an answer as one curl refuses. A transfer coding
    // frames the body itself (the chunks, or the close), and curl then does
    // not read the length at all.
    if (verdict && *verdict != ResponseVerdict::AlreadyComplete &&
        !http_client::find_header(headers, "Transfer-Encoding") && !stated_length(headers))
        return std::unexpected(DownloadError::of(DownloadError::Kind::Network));
    return verdict;
}

std::expected<whatwg::Url, RedirectErrorKind> resolve_redirect(
    const whatwg::Url& current, const http_client::Headers& headers) {
    // A blank Location names no destination either.
    auto location = header_text(headers, "Location");
    if (!location) return std::unexpected(RedirectErrorKind::MissingLocation);
    auto next = download_core::parse_source_url_with_base(current, *location);
    // A server must not hand us credentials to send elsewhere.
    if (!next || walker::has_handed_credentials(current, *next))
        return std::unexpected(RedirectErrorKind::UnusableTarget);
    if (current.scheme == "https" && next->scheme == "http")
        return std::unexpected(RedirectErrorKind::InsecureDowngrade);
    return std::move(*next);
}

bool matches_baseline(const StoredBaseline& baseline, const ResponseMeta& meta) {
    const auto& stored = baseline.validators;
    if (stored.etag) {
        if (meta.etag && *meta.etag != *stored.etag) return false;
    } else if (stored.last_modified) {
        if (meta.last_modified && *meta.last_modified != *stored.last_modified) return false;
    }
    if (baseline.expected_size) {
        // The whole file's size: the Content-Range total of a range, or the
        // length of an answer that carries the whole file.
        const auto size = meta.content_range ? meta.content_range->total : meta.content_length;
        if (size && *size != *baseline.expected_size) return false;
    }
    return true;
}

std::optional<std::int64_t> eta_seconds(std::optional<std::int64_t> expected,
                                        std::int64_t downloaded,
                                        std::optional<std::int64_t> speed) {
    if (!expected || !speed || *speed <= 0) return std::nullopt;
    if (*expected < downloaded) return std::nullopt;
    return (*expected - downloaded) / *speed;
}

std::optional<std::int64_t> speed_bps(std::int64_t bytes, std::int64_t elapsed_ms) {
    if (bytes < 0 || elapsed_ms < 1) return std::nullopt;
    if (bytes > int64_max / 1000) return int64_max / elapsed_ms;
    return bytes * 1000 / elapsed_ms;
}

DownloadError::Kind write_error_kind(const platform::FileError& error) {
    switch (error.kind) {
        case platform::FileErrorKind::DiskFull:
            return DownloadError::Kind::DiskFull;
        case platform::FileErrorKind::AlreadyExists:  // a partial file that must be new
            return DownloadError::Kind::PlaceTaken;
        default:
            return DownloadError::Kind::DiskWrite;
    }
}

void start_clock(TransferClock& clock, TransferClock::Instant start) {
    std::lock_guard lock(clock.mutex_);
    clock.start_ = start;
}

void freeze_clock(TransferClock& clock, std::int64_t elapsed_ms) {
    std::lock_guard lock(clock.mutex_);
    clock.frozen_ms_ = elapsed_ms < 0 ? 0 : elapsed_ms;
}

std::optional<std::int64_t> transfer_elapsed_ms(const TransferClock& clock,
                                                TransferClock::Instant now) {
    std::lock_guard lock(clock.mutex_);
    if (clock.frozen_ms_) return clock.frozen_ms_;
    if (!clock.start_) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - *clock.start_).count();
}

std::expected<HttpDownloader, DownloadError> build_downloader(
    asio::any_io_executor executor, runtime::BlockingExecutor blocking,
    std::shared_ptr<bandwidth::BandwidthLimiter> limiter,
    std::shared_ptr<download_request_arbiter::RequestArbiter> arbiter,
    const proxy::ProxySetup& setup) {
    auto client = build_client(std::move(executor), setup, downloader_client_settings());
    if (!client) return std::unexpected(DownloadError::of(DownloadError::Kind::ClientBuild));
    return HttpDownloader{std::move(*client), std::move(limiter), std::move(arbiter), blocking};
}

}  // namespace download_http::http_downloader
