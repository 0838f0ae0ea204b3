/*
 * Provides the text primitives for trimming, decoding, validating and comparing. The UTF-8
 * routines rest on sequence_at, which decodes one character forwards; sequence_before reuses it to
 * step backwards from an end. The trims return views into the caller's buffer, so that buffer must
 * outlive them, while the conversions return new strings. Letter case and digits are handled for
 * ASCII alone, without regard to the locale.
 */
#include "download_core/text.hpp"

#include <limits>

namespace download_core::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Width of the well-formed sequence starting at `i`, or 0. Follows the
// table of well-formed byte sequences of the Unicode Standard (no
// overlongs, no surrogates, nothing above U+10FFFF). On 0, `valid_prefix`
// holds how many bytes form the maximal invalid subpart (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, char32_t& cp,
                        std::size_t& valid_prefix) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    valid_prefix = 1;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t width = 0;
    // These bounds apply to the second byte only, and four lead bytes narrow them. After ED, for
    // example, the second byte may not pass 9F, because ED A0 80 would encode the surrogate
    // U+D800.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        width = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        width = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Bytes 80 to BF are continuations, C0 and C1 could only start overlong forms, and F5
        // upwards would exceed U+10FFFF.
        return 0;
    }
    // The mask strips the length bits from the lead byte. For E2 82 AC the width is 3, so 0xFF >>
    // 4 leaves 2, and the two following bytes extend it to 0x82 and then 0x20AC.
    char32_t value = b0 & (0xFF >> (width + 1));
    for (std::size_t k = 1; k < width; ++k) {
        if (i + k >= s.size()) return 0;
        const auto b = static_cast<unsigned char>(s[i + k]);
        const bool ok = (k == 1) ? (b >= lo && b <= hi) : is_continuation(b);
        if (!ok) return 0;
        value = (value << 6) | (b & 0x3F);
        // Counts the bytes accepted so far, for use if a later one fails: F0 9F 41 returns 0 with
        // valid_prefix 2, and the 41 is left to be read afresh.
        valid_prefix = k + 1;
    }
    // cp is written only on success, so callers must look at the width before using it.
    cp = value;
    return width;
}

// The code point that ends exactly at `end`, with its width; 0 when the
// bytes before `end` do not form one.
std::size_t sequence_before(std::string_view s, std::size_t end, char32_t& cp) {
    std::size_t start = end;
    // Four bytes is the longest sequence, so a longer run of continuation bytes cannot belong to
    // one character and the search gives up.
    for (std::size_t n = 0; n < 4 && start > 0; ++n) {
        --start;
        if (!is_continuation(static_cast<unsigned char>(s[start]))) {
            std::size_t prefix = 0;
            const std::size_t width = sequence_at(s, start, cp, prefix);
            // The sequence must end exactly at `end`. In "A" followed by a stray 80 byte, the "A"
            // decodes with width 1 but stops one byte short, so the result is 0.
            return (width != 0 && start + width == end) ? width : 0;
        }
    }
    return 0;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Works byte by byte, so is_space should accept ASCII only; matching a byte of 80 or above could
// cut a UTF-8 character in half.
template <class IsSpace>
std::string_view trim_bytes(std::string_view text, IsSpace is_space) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

bool is_reordering_control(char32_t cp) {
    // The first range holds the directional embeddings and overrides with their terminator, the
    // second the isolates with theirs. The plain marks U+200E and U+200F lie outside both.
    return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

std::string drop_reordering_controls(std::string_view text) {
    // In UTF-8 they are E2 80 AA-AE and E2 81 A6-A9; no other character's
    // encoding holds those three bytes in a row.
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) == 0xE2 && i + 2 < text.size()) {
            const auto second = static_cast<unsigned char>(text[i + 1]);
            const auto third = static_cast<unsigned char>(text[i + 2]);
            if ((second == 0x80 && third >= 0xAA && third <= 0xAE) ||
                (second == 0x81 && third >= 0xA6 && third <= 0xA9)) {
                // Two bytes are skipped here and the loop's own increment skips the third.
                i += 2;
                continue;
            }
        }
        kept.push_back(text[i]);
    }
    return kept;
}

bool is_white_space(char32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim_start(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp = 0;
        std::size_t prefix = 0;
        const std::size_t width = sequence_at(text, begin, cp, prefix);
        if (width == 0 || !is_white_space(cp)) break;
        begin += width;
    }
    return text.substr(begin);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        char32_t cp = 0;
        const std::size_t width = sequence_before(text, end, cp);
        // An undecodable tail ends the trim, so damaged bytes stay in the text along with any
        // space before them.
        if (width == 0 || !is_white_space(cp)) break;
        end -= width;
    }
    return text.substr(0, end);
}

// Text made only of white space is already empty after trim_start, and trim_end then returns it
// unchanged.
std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

// Looks at ASCII white space alone, so it also suits text in no known encoding; a no-break space
// stays, unlike with trim.
std::string_view trim_ascii_space(std::string_view text) {
    return trim_bytes(text, [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    });
}

std::string_view trim_blanks(std::string_view text) {
    return trim_bytes(text, [](char c) { return c == ' ' || c == '\t'; });
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Non-ASCII letters must match byte for byte, so "É" and "é" differ.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so the ending of "100%4" is copied as it stands.
        // Output is not decoded again: "%2541" gives "%41".
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp = 0;
        std::size_t prefix = 0;
        const std::size_t width = sequence_at(bytes, i, cp, prefix);
        if (width == 0) return false;
        i += width;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp = 0;
        std::size_t prefix = 0;
        const std::size_t width = sequence_at(bytes, i, cp, prefix);
        if (width == 0) {
            out.append(kReplacement);
            // The prefix is at least 1, which guarantees progress. Using it instead of 1 gives a
            // truncated F0 9F one replacement character, not two.
            i += prefix;
        } else {
            out.append(bytes.substr(i, width));
            i += width;
        }
    }
    return out;
}

// Each Latin-1 byte equals its code point, so two bytes are enough for the upper half: E9 becomes
// C3 A9. The result can be up to twice as long as the input, more than the space reserved.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out.push_back(c);
        } else {
            out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return out;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate towards the sign so that the minimum value fits.
    std::int64_t value = 0;
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (negative) {
            // The test comes before the multiplication because signed overflow is undefined. At
            // -922337203685477580 a further 8 still fits and gives the minimum, while for 9 the
            // limit becomes -922337203685477579 and the text is refused.
            if (value < (kMin + digit) / 10) return std::nullopt;
            value = value * 10 - digit;
        } else {
            // The same test mirrored: at 922337203685477580 the digit 7 still fits and 8 is
            // refused.
            if (value > (kMax - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
        }
    }
    return value;
}

}  // namespace download_core::text
