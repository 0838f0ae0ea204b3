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
// Whether an essence names an HTML document ("text/html" or
// "application/xhtml+xml").
bool is_html_essence(std::string_view essence);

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
// last "/" or "\", control characters (U+0000-U+001F, U+007F-U+009F) and
// the reordering controls of text.hpp removed, white space trimmed; nothing when that leaves "",
// "." or "..". Bytes that are not UTF-8 become U+FFFD.
std::optional<std::string> sanitize_file_name(std::string_view name);

// One Content-Range reader. The callers differ in the white space they
// allow, in whether they read the range or only the total, and in what a
// total may look like; each caller's rule is one named value below.
struct ContentRangeRule {
    enum class Trim : std::uint8_t {
        None,
        Blanks,      // space and tab
        AsciiSpace,  // space, \t, \n, \v, \f, \r
        Unicode,     // Unicode White_Space
    };
    enum class Unit : std::uint8_t {
        None,            // no unit is looked for
        BytesSpace,      // "bytes " exactly
        BytesThenSpace,  // "bytes", then any AsciiSpace
    };
    enum class Slash : std::uint8_t {
        First,
        Last,
        LastOrWhole,  // the last; without one the whole text is the total
    };
    enum class Span : std::uint8_t {
        Ignored,      // anything may stand before the slash
        StartOnly,    // "first-" and anything after the hyphen
        StartAndEnd,  // "first-last"
    };
    enum class Total : std::uint8_t {
        StarOrSigned,  // "*" (not given) or a signed decimal
        Signed,        // a signed decimal
        Digits,        // decimal digits only
    };

    bool header_text_only = false;  // tab and 0x20..0x7E only
    Trim outer = Trim::None;        // around the whole value
    Unit unit = Unit::None;
    Slash slash = Slash::First;
    Span span = Span::Ignored;
    Trim parts = Trim::None;  // around each number
    Total total = Total::Signed;
    bool non_negative_total = false;
    bool ordered = false;  // 0 <= first <= last < total
};

struct ContentRangeValue {
    std::optional<std::int64_t> first;  // with Span StartOnly or StartAndEnd
    std::optional<std::int64_t> last;   // with Span StartAndEnd
    std::optional<std::int64_t> total;  // nothing for "*"
    friend bool operator==(const ContentRangeValue&, const ContentRangeValue&) = default;
};

// `header` read by `rule`; nothing when it does not fit.
std::optional<ContentRangeValue> read_content_range(std::string_view header,
                                                    const ContentRangeRule& rule);

namespace content_range_rules {
using R = ContentRangeRule;
// A resumed 206 answer: "bytes " start "-" anything "/" (total or "*"), the
// value trimmed of blanks as a whole and nowhere else.
inline constexpr ContentRangeRule resume{true,
                                         R::Trim::Blanks,
                                         R::Unit::BytesSpace,
                                         R::Slash::First,
                                         R::Span::StartOnly,
                                         R::Trim::None,
                                         R::Total::StarOrSigned,
                                         false,
                                         false};
// A 416 proving completion: "bytes ", anything, the last "/" and digits.
inline constexpr ContentRangeRule completion{true,
                                             R::Trim::Blanks,
                                             R::Unit::BytesSpace,
                                             R::Slash::Last,
                                             R::Span::Ignored,
                                             R::Trim::None,
                                             R::Total::Digits,
                                             false,
                                             false};
// A lane's or the range probe's 206: "bytes first-last/total", white space
// around every part, 0 <= first <= last < total.
inline constexpr ContentRangeRule lane{false,
                                       R::Trim::AsciiSpace,
                                       R::Unit::BytesThenSpace,
                                       R::Slash::First,
                                       R::Span::StartAndEnd,
                                       R::Trim::AsciiSpace,
                                       R::Total::Signed,
                                       false,
                                       true};
// The probe report's length: what follows the last "/" (or the whole
// text), trimmed, not negative.
inline constexpr ContentRangeRule report_total{false,
                                               R::Trim::None,
                                               R::Unit::None,
                                               R::Slash::LastOrWhole,
                                               R::Span::Ignored,
                                               R::Trim::Unicode,
                                               R::Total::Signed,
                                               true,
                                               false};
// A browser capture's size: what follows the last "/", trimmed of ASCII
// space, not negative.
inline constexpr ContentRangeRule capture_total{false,
                                                R::Trim::None,
                                                R::Unit::None,
                                                R::Slash::Last,
                                                R::Span::Ignored,
                                                R::Trim::AsciiSpace,
                                                R::Total::Signed,
                                                true,
                                                false};
}  // namespace content_range_rules

// The complete length of a Content-Range header ("bytes 0-0/1048576"):
// the text after the last "/", trimmed, as a non-negative signed 64-bit
// decimal. "*" and anything unreadable give nothing.
std::optional<std::uint64_t> content_range_total(std::string_view header);

// Accept-Ranges: supported when any comma-separated token is "bytes"
// (any case), else unsupported when one is "none", else unknown; no
// header gives unknown.
RangeSupport range_support(std::optional<std::string_view> header);

}  // namespace download_core::probe
