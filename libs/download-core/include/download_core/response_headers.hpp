// Readers of the response headers a probe looks at: Content-Type,
// Content-Disposition, Content-Range and Accept-Ranges. Pure functions: a
// header that cannot be read gives absent, unknown or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace download_core::probe {

// The type of a Content-Disposition header.
enum class DispositionKind : std::uint8_t {
    Attachment,
    Inline,  // any type other than attachment
    Absent,  // no header, or no usable type
};

// Whether the server serves byte ranges.
enum class RangeSupport : std::uint8_t { Supported, Unsupported, Unknown };

// "attachment", "inline", "absent".
std::string_view as_str(DispositionKind kind);
// "supported", "unsupported", "unknown".
std::string_view as_str(RangeSupport support);

// The media type's essence: the text before the first ";", trimmed, A-Z
// lower-cased; nothing when that is empty.
std::optional<std::string> media_essence(std::string_view media_type);

// Attachment when the type (before the first ";", trimmed) is
// "attachment" in any ASCII case; absent when there is no header, the
// type is empty or holds "="; inline otherwise.
DispositionKind disposition_kind(std::optional<std::string_view> header);

// The file name a Content-Disposition header names, already passed
// through sanitize_file_name. filename* (an RFC 5987 ext-value: only the
// percent-encoded part after the last "'" is read, as UTF-8) wins over
// filename; parameters are split at every ";" regardless of quoting.
std::optional<std::string> disposition_filename(std::string_view header);

// A name that is safe as a single path component: only the part after the
// last "/" or "\", control characters (U+0000-U+001F, U+007F-U+009F)
// removed, white space trimmed; nothing when that leaves "", "." or "..".
// Bytes that are not UTF-8 become U+FFFD.
std::optional<std::string> sanitize_file_name(std::string_view name);

// The complete length of a Content-Range header ("bytes 0-0/1048576"):
// the text after the last "/", trimmed, as a non-negative signed 64-bit
// decimal. "*" and anything unreadable give nothing.
std::optional<std::uint64_t> content_range_total(std::string_view header);

// Accept-Ranges: supported when any comma-separated token is "bytes"
// (any case), else unsupported when one is "none", else unknown; no
// header gives unknown.
RangeSupport range_support(std::optional<std::string_view> header);

}  // namespace download_core::probe
