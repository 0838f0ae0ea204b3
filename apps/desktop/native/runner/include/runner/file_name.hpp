// The rules every file name this program writes follows: accepted by any
// Windows folder (no forbidden characters, no reserved device name), and
// within 250 UTF-16 units and 250 UTF-8 bytes, so that the name with
// ".part" appended still fits the 255-byte limit of Linux file systems.
// Pure; names are UTF-8 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace runner {

// The limit of a final file name, in UTF-16 units and in UTF-8 bytes alike.
inline constexpr std::size_t kFileNameLimit = 250;

// What a name with nothing usable in it becomes.
inline constexpr std::string_view kFallbackFileName = "download";

inline constexpr std::string_view kPartialSuffix = ".part";

// A name's length in UTF-16 code units (a character above U+FFFF counts 2).
std::size_t utf16_length(std::string_view name);

// The last path segment of `text`, without control characters, the
// bidirectional controls that reorder text and `"*:<>?|`, trimmed of white
// space and dots, never a reserved device name, cut to the limit;
// "download" when nothing is left. Bytes that are not UTF-8 become U+FFFD
// first.
std::string sanitize_file_name(std::string_view text);

// Whether the part before the first "." is CON, PRN, AUX, NUL, COM1-9,
// COM¹²³, LPT1-9 or LPT¹²³ (ASCII letters in any case).
bool is_reserved_device_name(std::string_view name);

// `name` cut at a character boundary so that it is at most `limit` UTF-16
// units and `limit` bytes long, keeping its extension when the extension
// leaves room for at least one character of the stem.
std::string truncate_name(std::string_view name, std::size_t limit);

// The n-th numbered variant (n >= 1) of a sanitized name: "report (1).pdf",
// "archive.tar (2).gz", "download (3)"; the stem is cut so that the whole
// name stays within the limit.
std::string candidate_name(std::string_view name, std::uint64_t n);

// The partial file of a destination: the path with ".part" appended.
std::string part_path(std::string_view destination);

}  // namespace runner
