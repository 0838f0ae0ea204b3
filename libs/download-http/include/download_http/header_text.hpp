// The rule every reader of a response header applies before using its
// value: only tab and visible ASCII (0x20..0x7E) are readable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http_client/client.hpp"

namespace download_http {

// Every byte is a tab or 0x20..0x7E (an empty value is too).
bool is_header_text(std::string_view value);

// The named header's first value, trimmed of spaces and tabs; nothing when
// absent, empty after trimming, or holding a byte that is not header text.
std::optional<std::string> header_text(const http_client::Headers& headers, std::string_view name);
std::optional<std::string> header_text(const http_client::Response& response,
                                       std::string_view name);

}  // namespace download_http
