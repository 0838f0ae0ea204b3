/*
 * Reads the response headers that describe a body: its media type, its disposition and file name,
 * its content range and its range support. Each reader takes one header's raw text and signals an
 * absent or unusable value through an empty optional or a neutral kind. A file name goes through
 * sanitize_file_name after any decoding, whichever parameter it came from. Content-Range has one
 * parser driven by a rule object, so callers that differ in strictness share the same steps.
 */
#include "download_core/response_headers.hpp"

#include <cstdint>
#include <enum_text/enum_text.hpp>
#include <string>
#include <string_view>

#include "download_core/text.hpp"

namespace download_core::probe {
namespace rt = text;

namespace {

constexpr enum_text::Table<DispositionKind, 3> kDispositions = {{
    {DispositionKind::Attachment, "attachment"},
    {DispositionKind::Inline, "inline"},
    {DispositionKind::Absent, "absent"},
}};
static_assert(enum_text::is_ordered_and_distinct(kDispositions));

constexpr enum_text::Table<RangeSupport, 3> kRangeSupports = {{
    {RangeSupport::Supported, "supported"},
    {RangeSupport::Unsupported, "unsupported"},
    {RangeSupport::Unknown, "unknown"},
}};
static_assert(enum_text::is_ordered_and_distinct(kRangeSupports));

}  // namespace

std::string_view as_str(DispositionKind kind) {
    return enum_text::name(kDispositions, kind, "absent");
}

std::string_view as_str(RangeSupport support) {
    return enum_text::name(kRangeSupports, support, "unknown");
}

// "Text/HTML; charset=utf-8" gives "text/html". Without a semicolon the whole text is used, and a
// blank type gives nothing.
std::optional<std::string> media_essence(std::string_view media_type) {
    const auto semicolon = media_type.find(';');
    const auto essence = rt::trim(media_type.substr(0, semicolon));
    if (essence.empty()) return std::nullopt;
    return rt::ascii_lower(essence);
}

// Compares exactly, so pass it the result of media_essence rather than a raw header.
bool is_html_essence(std::string_view essence) {
    return essence == "text/html" || essence == "application/xhtml+xml";
}

DispositionKind disposition_kind(std::optional<std::string_view> header) {
    if (!header) return DispositionKind::Absent;
    const auto type = rt::trim(header->substr(0, header->find(';')));
    // An equals sign means the header began with a parameter, as in "filename=a.txt", and so names
    // no disposition type.
    if (type.empty() || type.find('=') != std::string_view::npos) return DispositionKind::Absent;
    if (rt::ascii_iequals(type, "attachment")) return DispositionKind::Attachment;
    // A type other than attachment, known or not, counts as Inline.
    return DispositionKind::Inline;
}

std::optional<std::string> disposition_filename(std::string_view header) {
    std::optional<std::string_view> plain;
    std::optional<std::string_view> extended;
    std::size_t start = 0;
    // The bound includes size() so that a header ending in a semicolon yields one last empty
    // piece, which has no equals sign and is passed over.
    while (start <= header.size()) {
        const auto end = header.find(';', start);
        const auto piece =
            header.substr(start, end == std::string_view::npos ? header.npos : end - start);
        const auto eq = piece.find('=');
        if (eq != std::string_view::npos) {
            const auto key = rt::ascii_lower(rt::trim(piece.substr(0, eq)));
            const auto value = rt::trim(piece.substr(eq + 1));
            if (key == "filename") {
                // A repeated parameter overwrites the earlier one, so the last wins.
                plain = value;
            } else if (key == "filename*") {
                extended = value;
            }
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }

    // The extended form is preferred wherever it stands in the header, since it can carry
    // characters the plain one cannot.
    if (extended) {
        // charset'language'value-chars: the bytes are read as UTF-8 whatever
        // the charset claims, except ISO-8859-1, the one other charset every
        // recipient must know (RFC 8187): its bytes are the code points.
        auto encoded = *extended;
        bool latin1 = false;
        // The value follows the last quote and the charset precedes the first: "UTF-8''a%20b.txt"
        // gives "a b.txt". With no quotes the whole value is decoded.
        if (const auto quote = encoded.rfind('\''); quote != std::string_view::npos) {
            const auto first = encoded.find('\'');
            latin1 = rt::ascii_lower(rt::trim(encoded.substr(0, first))) == "iso-8859-1";
            encoded.remove_prefix(quote + 1);
        }
        // Decoding comes before sanitizing, so a slash written as %2F is treated as a path
        // separator like a literal one.
        const std::string bytes = rt::percent_decode(encoded);
        return sanitize_file_name(latin1 ? rt::latin1_to_utf8(bytes) : rt::utf8_lossy(bytes));
    }
    if (plain) {
        auto name = *plain;
        while (!name.empty() && name.front() == '"') name.remove_prefix(1);
        while (!name.empty() && name.back() == '"') name.remove_suffix(1);
        return sanitize_file_name(name);
    }
    return std::nullopt;
}

std::optional<std::string> sanitize_file_name(std::string_view name) {
    // Keeps only the last path component, with either kind of slash: "dir\sub/b.txt" becomes
    // "b.txt".
    if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    // Controls go before the trim and the dot check: ".\t." must not
    // survive as "..".
    const std::string text = rt::drop_reordering_controls(rt::utf8_lossy(name));
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) continue;
        // U+0080-U+009F are C2 80 - C2 9F in UTF-8 (the text is valid now).
        if (b == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                ++i;
                continue;
            }
        }
        kept.push_back(text[i]);
    }
    const auto trimmed = rt::trim(kept);
    // An empty name and the two directory names cannot name a file, so the caller gets no name at
    // all.
    if (trimmed.empty() || trimmed == "." || trimmed == "..") return std::nullopt;
    return std::string(trimmed);
}

namespace {

std::string_view trimmed(std::string_view text, ContentRangeRule::Trim trim) {
    switch (trim) {
        case ContentRangeRule::Trim::None:
            return text;
        case ContentRangeRule::Trim::Blanks:
            return rt::trim_blanks(text);
        case ContentRangeRule::Trim::AsciiSpace:
            return rt::trim_ascii_space(text);
        case ContentRangeRule::Trim::Unicode:
            return rt::trim(text);
    }
    // Reached only by a value outside the enumeration, which is left untrimmed.
    return text;
}

bool is_header_text(std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // Allows tab and printable ASCII; bytes from 0x80 up are refused along with the controls.
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
    }
    return true;
}

}  // namespace

// With a "bytes " unit and a full span, "bytes 0-99/1000" gives first 0, last 99 and total 1000.
// The steps run in order: outer trim, unit, split at the slash, total, span, then the ordering
// check. The first failure returns nothing, so no partly read value gets out.
std::optional<ContentRangeValue> read_content_range(std::string_view header,
                                                    const ContentRangeRule& rule) {
    using R = ContentRangeRule;
    if (rule.header_text_only && !is_header_text(header)) return std::nullopt;
    std::string_view text = trimmed(header, rule.outer);

    switch (rule.unit) {
        case R::Unit::None:
            break;
        case R::Unit::BytesSpace:
            // Case-sensitive, and the space is part of the match.
            if (!text.starts_with("bytes ")) return std::nullopt;
            text.remove_prefix(6);
            break;
        case R::Unit::BytesThenSpace:
            if (!text.starts_with("bytes")) return std::nullopt;
            // Takes any amount of ASCII space after the unit, including none.
            text = rt::trim_ascii_space(text.substr(5));
            break;
    }

    std::string_view span;
    std::string_view total_text;
    const auto slash = rule.slash == R::Slash::First ? text.find('/') : text.rfind('/');
    if (slash != std::string_view::npos) {
        span = text.substr(0, slash);
        total_text = text.substr(slash + 1);
    } else if (rule.slash == R::Slash::LastOrWhole) {
        // The bare text is the total and span stays empty, so a rule that also reads the span will
        // fail further on.
        total_text = text;
    } else {
        return std::nullopt;
    }
    total_text = trimmed(total_text, rule.parts);

    ContentRangeValue value;
    if (rule.total == R::Total::StarOrSigned && total_text == "*") {
        // The total is not given.
    } else {
        // Checked before parsing so that a signed number, or "*", is refused under this rule.
        if (rule.total == R::Total::Digits &&
            (total_text.empty() || total_text.find_first_not_of("0123456789") != total_text.npos))
            return std::nullopt;
        value.total = rt::parse_i64(total_text);
        if (!value.total) return std::nullopt;
        if (rule.non_negative_total && *value.total < 0) return std::nullopt;
    }

    if (rule.span != R::Span::Ignored) {
        const auto hyphen = span.find('-');
        if (hyphen == std::string_view::npos) return std::nullopt;
        value.first = rt::parse_i64(trimmed(span.substr(0, hyphen), rule.parts));
        if (!value.first) return std::nullopt;
        // Under the start-only setting the end is not read, and last stays empty.
        if (rule.span == R::Span::StartAndEnd) {
            value.last = rt::parse_i64(trimmed(span.substr(hyphen + 1), rule.parts));
            if (!value.last) return std::nullopt;
        }
    }

    if (rule.ordered) {
        // Ordering needs all three numbers, so a "*" total is refused here.
        if (!value.first || !value.last || !value.total) return std::nullopt;
        // The last position is inclusive: 0-99/100 passes, while 0-100/100 does not.
        if (*value.first < 0 || *value.first > *value.last || *value.last >= *value.total)
            return std::nullopt;
    }
    return value;
}

std::optional<std::uint64_t> content_range_total(std::string_view header) {
    const auto read = read_content_range(header, content_range_rules::report_total);
    if (!read) return std::nullopt;
    // Relies on report_total being a rule that refuses "*" and negative totals; otherwise the
    // dereference or the cast would not hold.
    return static_cast<std::uint64_t>(*read->total);
}

// "bytes" anywhere in the list wins, so "none, bytes" is Supported. A missing header and one with
// only other units are both Unknown.
RangeSupport range_support(std::optional<std::string_view> header) {
    if (!header) return RangeSupport::Unknown;
    const std::string lower = rt::ascii_lower(*header);
    // The view points into lower, which must therefore stay a named variable for the whole loop.
    const std::string_view text = lower;
    bool none = false;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(',', start);
        const auto token = rt::trim(text.substr(start, end == text.npos ? text.npos : end - start));
        if (token == "bytes") return RangeSupport::Supported;
        if (token == "none") none = true;
        if (end == text.npos) break;
        start = end + 1;
    }
    return none ? RangeSupport::Unsupported : RangeSupport::Unknown;
}

}  // namespace download_core::probe
