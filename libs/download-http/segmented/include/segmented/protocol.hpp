// The origin range probe: one ranged GET for "bytes=0-0" that decides
// whether a download may be transferred in segments, and the plan seed an
// eligible answer yields. Also the header and Content-Range readers that
// the lane requests share.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <whatwg/url.hpp>

#include "download_core/cookies.hpp"
#include "download_core/validators.hpp"
#include "download_http/clients.hpp"
#include "download_http/header_text.hpp"
#include "download_http/stop_signal.hpp"
#include "http_client/client.hpp"
#include "segmented/failure.hpp"

namespace segmented::protocol {

// The smallest file that is split into ranges (16 MiB).
inline constexpr std::int64_t kMinSegmentedSize = 16'777'216;
// Redirects the range probe follows; the next one fails.
inline constexpr std::uint32_t kMaxProbeRedirects = 10;
// The probe stops reading the body once it holds more than this.
inline constexpr std::uint64_t kProbeBodyCap = 8;

// The named header's first value by the shared header rule: trimmed of
// spaces and tabs; nothing when absent, empty after trimming, or holding a
// byte other than a tab or 0x20..0x7E.
using download_http::header_text;

struct ContentRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t total = 0;
    friend bool operator==(const ContentRange&, const ContentRange&) = default;
};

// "bytes first-last/total" with 0 <= first <= last < total; nothing for
// anything else ("*" totals included).
std::optional<ContentRange> parse_content_range(std::string_view text);

// What the probe keeps of the final answer (headers read by header_text).
struct ProbeResponse {
    std::optional<std::uint64_t> content_length;  // declared body length
    whatwg::Url final_url;
    std::optional<std::string> content_range;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::optional<std::string> content_encoding;
    std::uint64_t body_bytes = 0;  // collected, at most a few beyond the cap
    std::uint16_t status = 0;
};

// The seed of a segment plan.
struct OriginRangeProbe {
    whatwg::Url final_url;                                         // what every lane requests
    download_core::StrongEtag etag;                                // sent back in If-Match
    std::optional<download_core::CaptureCredentials> credentials;  // lanes send the same cookies
    std::int64_t total = 0;                                        // the file size in bytes
};

// Judges an answer; the first rule that fails gives the verdict.
std::expected<OriginRangeProbe, Ineligibility> check_eligibility(
    bool segmentation_allowed, std::optional<std::int64_t> expected_size,
    const ProbeResponse& response, std::optional<download_core::CaptureCredentials> credentials);

// The members of the attempt configuration the probe reads.
struct RangeProbeInput {
    std::optional<std::int64_t> expected_size;  // from the earlier address probe
    whatwg::Url source;
    std::optional<download_core::CaptureCredentials> credentials;
    bool segmentation_allowed = true;  // off: nothing is sent
};

// Waits the probe bounds, so that a server that accepts and never answers,
// or never sends the body, ends in a time-out (which the service retries)
// instead of hanging the attempt. The head limit is the lanes' own.
struct RangeProbeLimits {
    std::chrono::milliseconds response_head = download_http::lane_head_timeout;
    std::chrono::milliseconds body_chunk = std::chrono::seconds(60);
};

struct RangeProbeServices {
    download_http::SegmentClients clients;  // the probe sends with the first; its arbiter
    download_http::StopToken stop;          // the download's stop flag and notifier
    RangeProbeLimits limits{};
};

// The stop signal was raised before the probe ended.
struct ProbeStopped {
    friend bool operator==(const ProbeStopped&, const ProbeStopped&) = default;
};
using ProbeEnd = std::variant<SegmentFailure, ProbeStopped>;

// Sends GET "bytes=0-0" (identity encoding, the capture's cookies),
// following 301/302/303/307/308 by hand: no userinfo, no https-to-http, no
// address twice, at most kMaxProbeRedirects. Each wait is raced against
// the stop flag; the permit is kept across hops on the same authority.
asio::awaitable<std::expected<OriginRangeProbe, ProbeEnd>> probe_origin(
    RangeProbeInput input, RangeProbeServices services);

}  // namespace segmented::protocol
