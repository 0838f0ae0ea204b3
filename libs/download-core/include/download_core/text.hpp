// Small text helpers shared by the download rules and the libraries above
// them. Texts are UTF-8; nothing here allocates more than its result.
//
// Three trims, because callers differ in what counts as white space:
//   trim             Unicode White_Space (user-entered and stored texts)
//   trim_ascii_space the six ASCII spaces: space, \t, \n, \v, \f, \r
//   trim_blanks      space and tab only (HTTP optional white space)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace download_core::text {

// Unicode White_Space, the set `trim` removes.
bool is_white_space(char32_t cp);

// The bidirectional embeddings, overrides and isolates (U+202A-U+202E,
// U+2066-U+2069). They draw nothing and only reorder the text around them,
// so in a file name they can disguise its extension.
bool is_reordering_control(char32_t cp);

// `text` (UTF-8) without them.
std::string drop_reordering_controls(std::string_view text);

// `text` without Unicode white space at either end. Bytes that do not
// decode as UTF-8 stop the trim.
std::string_view trim(std::string_view text);
// The same at one end only.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// `text` without space, \t, \n, \v, \f or \r at either end.
std::string_view trim_ascii_space(std::string_view text);

// `text` without spaces and tabs at either end.
std::string_view trim_blanks(std::string_view text);

// A-Z turned into a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);

bool ascii_iequals(std::string_view a, std::string_view b);

// "%" followed by two hexadecimal digits becomes that byte; any other "%"
// stays as written.
std::string percent_decode(std::string_view text);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The bytes read as UTF-8, each maximal invalid subsequence replaced by
// U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The bytes read as ISO-8859-1 (each byte its own code point), in UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

// An optional "+" or "-" followed by decimal digits only, within the
// signed 64-bit range. Nothing is trimmed.
std::optional<std::int64_t> parse_i64(std::string_view text);

}  // namespace download_core::text
