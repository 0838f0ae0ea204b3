/*
 * Turns text of any origin into a file name of bounded length. sanitize_file_name repairs the
 * encoding, takes the last path segment, drops unwanted characters, trims, sets "_" before a
 * device name and cuts; candidate_name puts a number into such a result and does not sanitize
 * again. Measuring and cutting both step through the text with decode_at, so they agree on where a
 * character ends and no cut falls inside one.
 */
#include "runner/file_name.hpp"

#include <array>
#include <string>

#include "download_core/text.hpp"

namespace runner {

namespace {

namespace text = download_core::text;

// bytes is at least 1 in every result of decode_at, so the loops that advance by it always end.
struct CodePoint {
    char32_t value = 0;
    std::size_t bytes = 1;
};

// The character at `at`; a byte that does not start a well-formed sequence
// reads as one U+FFFD-sized character of one byte.
CodePoint decode_at(std::string_view s, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and up lie beyond U+10FFFF, so none
    // of them starts a character. The bytes E2 82 AC start with 2, become 0x82 and end as 0x20AC.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return {0xFFFD, 1};
    }
    if (at + length > s.size()) return {0xFFFD, 1};
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
        value = (value << 6) | (next & 0x3F);
    }
    // Two-byte forms need no check here, because a lead of 0xC2 or more already yields at least
    // 0x80.
    const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
    if (overlong || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0xFFFD, 1};
    return {value, length};
}

std::size_t units_of(char32_t cp) { return cp > 0xFFFF ? 2 : 1; }

// The longest prefix of `s` within `max_units` UTF-16 units and `max_bytes`
// bytes, ending at a character boundary.
std::string_view longest_prefix(std::string_view s, std::size_t max_units, std::size_t max_bytes) {
    std::size_t units = 0;
    std::size_t at = 0;
    while (at < s.size()) {
        const CodePoint cp = decode_at(s, at);
        if (units + units_of(cp.value) > max_units || at + cp.bytes > max_bytes) break;
        units += units_of(cp.value);
        at += cp.bytes;
    }
    return s.substr(0, at);
}

bool is_removed(char32_t cp) {
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
    if (text::is_reordering_control(cp)) return true;
    switch (cp) {
        case '"':
        case '*':
        case ':':
        case '<':
        case '>':
        case '?':
        case '|':
            return true;
        default:
            return false;
    }
}

std::string_view trim_dots(std::string_view s) {
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

constexpr std::array<std::string_view, 28> kReservedNames = {
    "CON",       "PRN",       "AUX",  "NUL",  "COM1",      "COM2",      "COM3",
    "COM4",      "COM5",      "COM6", "COM7", "COM8",      "COM9",      "COM\u00B9",
    "COM\u00B2", "COM\u00B3", "LPT1", "LPT2", "LPT3",      "LPT4",      "LPT5",
    "LPT6",      "LPT7",      "LPT8", "LPT9", "LPT\u00B9", "LPT\u00B2", "LPT\u00B3",
};

// The last "." not at position 0, or npos.
std::size_t extension_dot(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot == 0 ? std::string_view::npos : dot;
}

}  // namespace

std::size_t utf16_length(std::string_view name) {
    std::size_t units = 0;
    for (std::size_t at = 0; at < name.size();) {
        const CodePoint cp = decode_at(name, at);
        units += units_of(cp.value);
        at += cp.bytes;
    }
    return units;
}

bool is_reserved_device_name(std::string_view name) {
    const std::string_view head = name.substr(0, name.find('.'));
    for (std::string_view reserved : kReservedNames) {
        if (text::ascii_iequals(head, reserved)) return true;
    }
    return false;
}

std::string truncate_name(std::string_view name, std::size_t limit) {
    if (utf16_length(name) <= limit && name.size() <= limit) return std::string(name);
    const std::size_t dot = extension_dot(name);
    if (dot != std::string_view::npos) {
        const std::string_view extension = name.substr(dot);
        const std::size_t extension_units = utf16_length(extension);
        // Strictly less, so that at least one unit and one byte remain for the stem.
        if (extension_units < limit && extension.size() < limit) {
            const std::string_view prefix = longest_prefix(
                name.substr(0, dot), limit - extension_units, limit - extension.size());
            // The first character of the stem may still not fit: 2 bytes left cannot hold a 4-byte
            // one. Then the whole name is cut and the extension gives way.
            if (!prefix.empty()) return std::string(prefix) + std::string(extension);
        }
    }
    return std::string(longest_prefix(name, limit, limit));
}

std::string sanitize_file_name(std::string_view input) {
    const std::string valid = text::utf8_lossy(input);
    std::string_view segment = valid;
    // Both kinds of slash count on every platform, and the later one wins; a text ending in one
    // leaves an empty segment.
    if (const std::size_t sep = segment.find_last_of("/\\"); sep != std::string_view::npos)
        segment.remove_prefix(sep + 1);

    std::string kept;
    kept.reserve(segment.size());
    for (std::size_t at = 0; at < segment.size();) {
        const CodePoint cp = decode_at(segment, at);
        if (!is_removed(cp.value)) kept.append(segment.substr(at, cp.bytes));
        at += cp.bytes;
    }

    // Repeated until nothing changes: a single pass leaves "a . ." as
    // "a .", which Windows would store without its final dot.
    std::string_view name = kept;
    // name is a view into kept, which must not change from here on. "notes.txt. " loses the space,
    // then the dot; the second round changes nothing and ends the loop.
    for (std::string_view before; before != name;) {
        before = name;
        name = text::trim(trim_dots(text::trim(name)));
    }
    if (name.empty()) return std::string(kFallbackFileName);

    std::string result(name);
    // Checked after trimming, since " CON " only becomes a device name there.
    if (is_reserved_device_name(result)) result.insert(0, "_");
    result = truncate_name(result, kFileNameLimit);
    // The cut may have made a new name, so it is checked again; the extra "_" could pass the
    // limit, hence the second cut.
    if (is_reserved_device_name(result)) result = truncate_name("_" + result, kFileNameLimit);
    if (result.empty()) return std::string(kFallbackFileName);
    return result;
}

std::string candidate_name(std::string_view name, std::uint64_t n) {
    const std::string suffix = " (" + std::to_string(n) + ")";
    // " (1)" takes 4 of the 250, leaving 246 for the name. The longest number has 20 digits and
    // makes a suffix of 23, so the 0 is only a guard against unsigned wrap-around.
    const std::size_t limit = suffix.size() < kFileNameLimit ? kFileNameLimit - suffix.size() : 0;
    const std::string cut = truncate_name(name, limit);
    // Looked up in the cut name, because cutting may have moved or removed the dot.
    const std::size_t dot = extension_dot(cut);
    if (dot == std::string::npos) return cut + suffix;
    return cut.substr(0, dot) + suffix + cut.substr(dot);
}

std::string part_path(std::string_view destination) {
    return std::string(destination) + std::string(kPartialSuffix);
}

}  // namespace runner
