// Small text helpers shared by the response, cookie and naming rules.
// Texts are UTF-8; nothing here allocates more than its result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace download_core::rules_text {

// Unicode White_Space, the set a trim removes at both ends of a text.
bool is_white_space(char32_t cp);

// `text` without Unicode white space at either end. Bytes that do not
// decode as UTF-8 stop the trim.
std::string_view trim(std::string_view text);

// A-Z turned into a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);

bool ascii_iequals(std::string_view a, std::string_view b);

// "%" followed by two hexadecimal digits becomes that byte; any other "%"
// stays as written.
std::string percent_decode(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// The bytes read as UTF-8, each maximal invalid subsequence replaced by
// U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// An optional "+" or "-" followed by decimal digits only, within the
// signed 64-bit range.
std::optional<std::int64_t> parse_i64(std::string_view text);

}  // namespace download_core::rules_text
