/*
 * Looks up a header and returns its trimmed text, or nothing when it is absent, blank or holds a
 * disallowed byte.
 */
#include "download_http/header_text.hpp"

#include <algorithm>

#include "download_core/text.hpp"

namespace download_http {

bool is_header_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        // 0x7F and UTF-8 bytes such as 0xC3 fail; an empty value passes.
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
}

std::optional<std::string> header_text(const http_client::Headers& headers, std::string_view name) {
    const auto value = http_client::find_header(headers, name);
    if (!value || !is_header_text(*value)) return std::nullopt;
    const auto trimmed = download_core::text::trim_blanks(*value);
    // Blank-only values pass the byte check, so they are turned away here.
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> header_text(const http_client::Response& response,
                                       std::string_view name) {
    return header_text(response.headers(), name);
}

}  // namespace download_http
