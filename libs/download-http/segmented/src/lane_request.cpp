/*
 * Builds the ranged GET for the rest of a unit and judges the answer before its body is used. A
 * unit's half-open offsets become an inclusive HTTP range, which lane_request sends together with
 * the probe's ETag. The response is then reduced by lane_answer to a few plain fields, and
 * validate_unit_response holds them against the same range and probe. The range given to both
 * steps must therefore be the same one.
 */
#include "segmented/lane_request.hpp"

#include <fmt/format.h>

#include "download_http/bandwidth.hpp"
#include "download_http/body_loop.hpp"
#include "download_http/identity_request.hpp"

namespace segmented::protocol {

using download_http::DownloadError;
using Code = ProtocolViolation::Code;

// Gives the bytes left from `next` to the exclusive `end`: start 0, end 100, next 40, total 1000
// leaves 60. A finished unit (next equal to end) is refused, since HTTP has no way to ask for an
// empty range.
std::expected<std::int64_t, ProtocolViolation> unit_request_length(std::int64_t start,
                                                                   std::int64_t end,
                                                                   std::int64_t next,
                                                                   std::int64_t total) {
    if (start < 0 || start >= end || next < start || next >= end || end > total) {
        return std::unexpected(ProtocolViolation::of(Code::BadRangeRequest));
    }
    return end - next;
}

std::expected<UnitRange, ProtocolViolation> unit_range(std::int64_t start, std::int64_t end,
                                                       std::int64_t next, std::int64_t total) {
    auto length = unit_request_length(start, end, next, total);
    if (!length) return std::unexpected(length.error());
    // HTTP names the last byte inclusively, hence end - 1: next 40 and end 100 become
    // "bytes=40-99" with length 60.
    return UnitRange{next, end - 1, *length};
}

std::string range_header_value(const UnitRange& range) {
    return fmt::format("bytes={}-{}", range.first, range.last);
}

LaneBuffers lane_buffers(std::uint64_t lanes) {
    // Measured on 1 GiB at 32 lanes of 10 MiB/s each: the largest sizes
    // held 93 MiB resident, the smallest 50 MiB; two lanes unthrottled
    // spend about a quarter more CPU with the smallest. A chunk of one
    // limiter grant is granted whole, so the body loop takes it into its
    // batch instead of copying it grant by grant (about 9 % less CPU).
    // Up to four lanes read 128 KiB a time: eight such downloads at once
    // held 4 MiB less in curl's receive buffers than with 256 KiB, at the
    // same speed (20 x 50 MiB, paired runs).
    constexpr std::size_t KiB = 1024;
    constexpr std::size_t chunk = download_http::bandwidth::max_grant;
    if (lanes <= 4)
        return {{128 * KiB, 512 * KiB, 256 * KiB, chunk}, download_http::body::lane_batch_bytes};
    if (lanes <= 8) return {{128 * KiB, 256 * KiB, 128 * KiB, chunk}, 128 * KiB};
    return {{64 * KiB, 128 * KiB, 64 * KiB, chunk}, 128 * KiB};
}

// If-Match has the server answer 412 when the file is no longer the one probed, so bytes of two
// versions are not mixed; validate_unit_response reports that as RepresentationChanged. Over
// HTTP/1.1 concurrent requests need a connection each, where HTTP/2 could carry them as streams of
// one.
http_client::Request lane_request(const OriginRangeProbe& seed, const UnitRange& range) {
    auto request = download_http::identity_get_request(seed.final_url, seed.credentials);
    request.headers.push_back({"Range", range_header_value(range)});
    request.headers.push_back({"If-Match", seed.etag.as_str()});
    request.version = http_client::VersionPreference::Http11Only;
    return request;
}

namespace {

std::optional<std::uint64_t> digits(const std::optional<std::string>& text) {
    // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so the loop needs
    // no overflow check. Longer text gives no value, just as a missing header does.
    if (!text || text->empty() || text->size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Content codings are compared without regard to case, so "Identity" passes; folding only A to Z
// keeps the result independent of the locale.
bool is_identity(const std::string& encoding) {
    constexpr std::string_view identity = "identity";
    if (encoding.size() != identity.size()) return false;
    for (std::size_t i = 0; i < identity.size(); ++i) {
        char c = encoding[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != identity[i]) return false;
    }
    return true;
}

}  // namespace

LaneAnswer lane_answer(const http_client::Response& response) {
    LaneAnswer answer;
    answer.status = static_cast<std::uint16_t>(response.status());
    answer.content_encoding = header_text(response, "Content-Encoding");
    answer.etag = header_text(response, "ETag");
    answer.content_range = header_text(response, "Content-Range");
    answer.content_length = digits(header_text(response, "Content-Length"));
    answer.retry_after = header_text(response, "Retry-After");
    return answer;
}

// Success means the body may be written at range.first. For a 206 the checks run in order and the
// first mismatch is the one reported; other statuses become either a protocol violation or a
// transfer failure.
std::expected<void, SegmentFailure> validate_unit_response(const LaneAnswer& answer,
                                                           const OriginRangeProbe& seed,
                                                           const UnitRange& range) {
    const auto violation = [](ProtocolViolation v) {
        return std::unexpected(SegmentFailure::protocol(v));
    };
    const std::uint16_t status = answer.status;
    // A 200 carries the whole file from byte 0, so writing it at the unit's offset would put wrong
    // bytes there.
    if (status == 200) return violation(ProtocolViolation::of(Code::FullBodyReturned));
    if (status == 206) {
        // header_text trims, so an encoding is compared as sent otherwise.
        if (answer.content_encoding && !is_identity(*answer.content_encoding)) {
            return violation(ProtocolViolation::of(Code::EncodedBody));
        }
        // A 206 without an ETag passes here; one that is present must match the probe's.
        if (answer.etag && !seed.etag.matches(*answer.etag)) {
            return violation(ProtocolViolation::of(Code::RepresentationChanged));
        }
        const auto content_range =
            answer.content_range ? parse_content_range(*answer.content_range) : std::nullopt;
        // The range must be exactly the one asked for, not merely overlap it: for 40-99 of 1000,
        // an answer of 40-79 is refused, and so is 40-99 of 2000.
        if (!content_range || content_range->first != range.first ||
            content_range->last != range.last || content_range->total != seed.total) {
            return violation(ProtocolViolation::of(Code::ContentRangeMismatch));
        }
        // Content-Length may be absent, as with a chunked body, and is checked only when it could
        // be read.
        if (answer.content_length &&
            *answer.content_length != static_cast<std::uint64_t>(range.length)) {
            return violation(ProtocolViolation::length_mismatch(
                static_cast<std::uint64_t>(range.length), *answer.content_length));
        }
        return {};
    }
    if (status >= 300 && status <= 399) return violation(ProtocolViolation::redirected(status));
    if (status == 412) return violation(ProtocolViolation::of(Code::RepresentationChanged));
    if (status == 416) return violation(ProtocolViolation::of(Code::RangeNotSatisfiable));
    std::optional<std::uint64_t> retry;
    std::optional<std::string_view> retry_after;
    if (answer.retry_after) retry_after = *answer.retry_after;
    // What is left, such as 429, 503 or an unexpected 2xx, is a transfer failure with its status.
    // The server's wait goes along in milliseconds if Retry-After can be parsed; otherwise `retry`
    // stays empty.
    if (auto ms = download_http::parse_retry_after_ms(retry_after)) {
        retry = static_cast<std::uint64_t>(*ms);
    }
    return std::unexpected(SegmentFailure::transfer(DownloadError::http_status(status, retry)));
}

}  // namespace segmented::protocol
