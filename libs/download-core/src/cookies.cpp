/*
 * Keeps browser cookies tied to the origin they were captured for and builds the Cookie header
 * value for a later request. CaptureCredentials::create filters the cookies once, so cookie_header
 * joins names and values without checking or escaping them again. It then chooses by origin,
 * secure flag and path for each request address.
 */
#include "download_core/cookies.hpp"

#include <string>
#include <string_view>

namespace download_core::request_credentials {
namespace {

// ASCII without the bytes that would end or split a header line.
bool clean_ascii(std::string_view text, std::string_view also_forbidden) {
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would slip past the range test
        // without this cast.
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80 || b == 0x00 || b == '\n' || b == '\r') return false;
        if (also_forbidden.find(c) != std::string_view::npos) return false;
    }
    return true;
}

// A cookie path matches whole segments: "/docs" covers "/docs/a" but not "/docsets", while
// "/docs/" covers all below it. An empty path matches every request.
bool path_matches(std::string_view cookie_path, std::string_view request_path) {
    if (cookie_path.empty() || cookie_path == request_path) return true;
    if (!request_path.starts_with(cookie_path)) return false;
    // The index is in range: the request path starts with the cookie path and differs from it, so
    // it is longer.
    return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

}  // namespace

// "=" is refused in a name, where it would end the name early, but allowed in a value. Empty
// values and paths pass.
bool cookie_is_valid(const BrowserCookie& cookie) {
    return !cookie.name.empty() && cookie.name.size() <= kMaxCookieNameBytes &&
           clean_ascii(cookie.name, ";=") && cookie.value.size() <= kMaxCookieValueBytes &&
           clean_ascii(cookie.value, ";") && cookie.path.size() <= kMaxCookiePathBytes &&
           clean_ascii(cookie.path, "");
}

std::optional<CaptureCredentials> CaptureCredentials::create(std::string_view captured_url,
                                                             std::vector<BrowserCookie> cookies) {
    auto origin = normalize_origin(captured_url);
    if (!origin) return std::nullopt;
    std::vector<BrowserCookie> kept;
    for (auto& cookie : cookies) {
        // The limit counts kept cookies, so rejected ones use up no place.
        if (kept.size() == kMaxCaptureCookies) break;
        if (cookie_is_valid(cookie)) kept.push_back(std::move(cookie));
    }
    if (kept.empty()) return std::nullopt;
    return CaptureCredentials(std::move(*origin), std::move(kept));
}

std::optional<std::string> cookie_header(const CaptureCredentials& credentials,
                                         std::string_view request_url) {
    const auto origin = normalize_origin(request_url);
    if (!origin || *origin != credentials.origin()) return std::nullopt;

    const bool secure = request_url.starts_with("https://");
    // The origin has the same length as the address's scheme and authority.
    std::string_view path = request_url.substr(origin->size());
    if (path.starts_with('/')) {
        path = path.substr(0, path.find_first_of("?#"));
    } else {
        path = "/";
    }

    std::string header;
    bool any = false;
    for (const auto& cookie : credentials.cookies()) {
        if (cookie.secure && !secure) continue;
        if (!path_matches(cookie.path, path)) continue;
        if (any) header += "; ";
        header += cookie.name;
        header += '=';
        header += cookie.value;
        any = true;
    }
    if (!any) return std::nullopt;
    return header;
}

}  // namespace download_core::request_credentials
