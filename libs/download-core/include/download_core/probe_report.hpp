// What a probe learnt about an address, and the predicates every later
// decision reads from it. Filled by the probe; pure data here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <whatwg/url.hpp>

#include "download_core/response_headers.hpp"

namespace download_core::probe {

// One followed redirect.
struct RedirectHop {
    whatwg::Url from;
    whatwg::Url to;
    std::uint16_t status = 0;

    friend bool operator==(const RedirectHop&, const RedirectHop&) = default;
};

// The answer's protocol version; an unlisted one keeps the text it came as.
class HttpVersion {
  public:
    enum class Kind : std::uint8_t { Http09, Http10, Http11, Http2, Http3, Other };

    HttpVersion() = default;
    // Implicit: a listed version is nothing but its kind.
    HttpVersion(Kind kind) : kind_(kind) {}
    static HttpVersion other(std::string text) {
        HttpVersion v(Kind::Other);
        v.other_ = std::move(text);
        return v;
    }
    // A listed version's text (exactly) gives its kind; any other is kept.
    static HttpVersion parse(std::string_view text);

    Kind kind() const { return kind_; }
    // "HTTP/0.9", "HTTP/1.0", "HTTP/1.1", "HTTP/2", "HTTP/3" or the
    // carried text.
    std::string text() const;

    friend bool operator==(const HttpVersion&, const HttpVersion&) = default;

  private:
    Kind kind_ = Kind::Http11;
    std::string other_;
};

// Which request produced the answer.
enum class ProbeMethod : std::uint8_t {
    Head,      // a HEAD request
    RangeGet,  // a GET for the range "bytes=0-0"
};

// "head", "range_get".
std::string_view as_str(ProbeMethod method);

struct ProbeReport {
    // The total from Content-Range on a 206, else a non-negative
    // Content-Length.
    std::optional<std::uint64_t> content_length;
    whatwg::Url requested_url;
    whatwg::Url final_url;  // after the followed redirects
    std::vector<RedirectHop> redirects;
    std::optional<std::string> content_type;  // as sent
    // disposition_filename, else the final address's file name when not
    // empty.
    std::optional<std::string> suggested_filename;
    // The Content-Disposition name alone; never shown to the interface.
    std::optional<std::string> disposition_filename;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::optional<std::string> server;
    std::optional<std::string> transfer_encoding;
    // The wait a refusal's Retry-After asked for, in milliseconds.
    std::optional<std::uint64_t> retry_after_ms;
    HttpVersion http_version;
    std::uint16_t status = 0;
    ProbeMethod probe_method = ProbeMethod::Head;
    DispositionKind disposition = DispositionKind::Absent;
    RangeSupport range_support = RangeSupport::Unknown;

    // 200 to 299.
    bool is_success() const;
    // 200 to 299 but neither 204 nor 205.
    bool is_success_with_content() const;
    // Transfer-Encoding names "chunked" in any case.
    bool is_chunked() const;
    // A length is present and the answer is not chunked.
    bool has_known_size() const;
    // Success and byte ranges supported.
    bool resume_possible() const;
    // Success, ranges supported, a known size of at least 2 bytes.
    bool segmentation_possible() const;
    // The essence of a page a browser would display (a 2xx answer that is
    // not an attachment with a page media type), or nothing.
    std::optional<std::string> page_media_type() const;
    bool is_page_like() const { return page_media_type().has_value(); }
    std::string http_version_text() const { return http_version.text(); }

    friend bool operator==(const ProbeReport&, const ProbeReport&) = default;
};

// The page rule of any answer: the essence of a page a browser would
// display (a 2xx status, not an attachment, a page media type), or nothing.
std::optional<std::string> page_media_type(std::uint16_t status,
                                           std::optional<std::string_view> content_type,
                                           DispositionKind disposition);

}  // namespace download_core::probe

namespace download_core {
using probe::DispositionKind;
using probe::HttpVersion;
using probe::ProbeMethod;
using probe::ProbeReport;
using probe::RangeSupport;
using probe::RedirectHop;
}  // namespace download_core
