// Browser cookies handed over with a capture: which are accepted at all and
// which of them a given request may carry. The credentials live in memory
// only; nothing here logs or prints a cookie value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download_core/origin.hpp"

namespace download_core::request_credentials {

// A cookie as the browser sends it. It carries no domain: the
// credentials are bound to the captured origin as a whole.
struct BrowserCookie {
    std::string name;
    std::string value;
    std::string path;  // may be empty: then it matches every path
    bool secure = false;

    friend bool operator==(const BrowserCookie&, const BrowserCookie&) = default;
};

inline constexpr std::size_t kMaxCookieNameBytes = 256;
inline constexpr std::size_t kMaxCookieValueBytes = 4096;
inline constexpr std::size_t kMaxCookiePathBytes = 1024;
inline constexpr std::size_t kMaxCaptureCookies = 64;

// Name 1-256 bytes, value up to 4096, path up to 1024; ASCII only; no NUL,
// CR or LF anywhere, no ";" in name or value, no "=" in the name.
bool cookie_is_valid(const BrowserCookie& cookie);

// The accepted cookies of one capture, bound to its origin. Always holds
// 1 to 64 valid cookies in the order the browser sent them.
class CaptureCredentials {
  public:
    // Nothing when the captured address has no origin or no cookie is
    // valid; otherwise the first 64 valid cookies.
    static std::optional<CaptureCredentials> create(std::string_view captured_url,
                                                    std::vector<BrowserCookie> cookies);

    const std::string& origin() const { return origin_; }
    const std::vector<BrowserCookie>& cookies() const { return cookies_; }

  private:
    CaptureCredentials(std::string origin, std::vector<BrowserCookie> cookies)
        : origin_(std::move(origin)), cookies_(std::move(cookies)) {}

    std::string origin_;
    std::vector<BrowserCookie> cookies_;
};

// The Cookie header value for a request to `request_url`, or nothing. Only
// a request to the captured origin carries cookies; secure cookies only
// over https; a cookie's path must match the request path (equal, or a
// prefix ending in "/" or followed by "/"). Kept in the browser's order,
// joined with "; ".
std::optional<std::string> cookie_header(const CaptureCredentials& credentials,
                                         std::string_view request_url);

}  // namespace download_core::request_credentials

namespace download_core {
using request_credentials::BrowserCookie;
using request_credentials::CaptureCredentials;
}  // namespace download_core
