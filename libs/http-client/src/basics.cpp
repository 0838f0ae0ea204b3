// The parts of the public API that need neither Asio nor curl.
#include <curl/curl.h>

#include <enum_text/enum_text.hpp>

#include "http_client/client.hpp"

namespace http_client {

namespace {

// Looks up headers by name and turns transport errors and curl version codes into text. Both
// lookups compare names through one ASCII-only helper, and error messages start from a table of
// fixed texts with the transfer's own detail added. Nothing here keeps mutable state.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only A to Z are folded, whatever the locale; bytes outside ASCII must match exactly.
        auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

using K = TransportErrorKind;
// Other has the fallback text.
constexpr enum_text::Table<TransportErrorKind, 8> kKinds = {{
    {K::ConnectFailed, "ConnectFailed", "could not connect to the server"},
    {K::Dns, "Dns", "could not resolve the host name"},
    {K::Tls, "Tls", "the secure connection failed"},
    {K::Timeout, "Timeout", "the request timed out"},
    {K::Proxy, "Proxy", "the proxy failed the request"},
    {K::Incomplete, "Incomplete", "the connection closed before the body was complete"},
    {K::Aborted, "Aborted", "the request was aborted"},
    {K::NoAnswer, "NoAnswer", "the server closed the connection without answering"},
}};
static_assert(enum_text::is_ordered_and_distinct(kKinds));

}  // namespace

// The view points into `headers`, so it is valid only while that entry lives unchanged. A header
// present with an empty value gives an empty view, not nullopt.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

// Repeated headers stay separate entries and are not joined; no match gives an empty vector.
std::vector<std::string_view> find_headers(const Headers& headers, std::string_view name) {
    std::vector<std::string_view> out;
    for (const auto& h : headers) {
        if (iequals(h.name, name)) out.emplace_back(h.value);
    }
    return out;
}

std::string_view TransportError::text() const {
    return enum_text::text(kKinds, kind, "the network transfer failed");
}

std::string TransportError::message() const {
    std::string out(text());
    // Without a detail the fixed text stands alone, with no trailing colon.
    if (!detail.empty()) {
        out += ": ";
        out += detail;
    }
    return out;
}

// On nullopt the engine's `deliver_head` falls back to the protocol text of the status line.
std::optional<std::string_view> http_version_text(long curl_http_version) {
    switch (curl_http_version) {
        case CURL_HTTP_VERSION_1_0:
            return "HTTP/1.0";
        case CURL_HTTP_VERSION_1_1:
            return "HTTP/1.1";
        case CURL_HTTP_VERSION_2_0:
            return "HTTP/2";
        case CURL_HTTP_VERSION_3:
            return "HTTP/3";
        default:
            return std::nullopt;
    }
}

}  // namespace http_client
