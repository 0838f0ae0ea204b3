// Domain to ASCII: UTS #46 ToASCII with CheckHyphens, UseSTD3ASCIIRules and
// VerifyDnsLength off, non-transitional, CheckBidi and CheckJoiners on.
//
// libidn2 does the mapping and validation of labels that hold non-ASCII,
// one label at a time so its DNS length limit on whole names and its hyphen
// rules never touch plain ASCII labels. Where libidn2 is stricter than
// UTS #46 we step around it:
//  - it applies the IDNA2008 DISALLOWED test (rejecting e.g. emoji that
//    UTS #46 allows); its transitional mode validates against the UTS #46
//    table instead, and gives the same answer for labels without the four
//    deviation characters;
//  - it enforces CheckHyphens; a label refused only for hyphen placement is
//    converted piece by piece between its hyphens and re-encoded.
// A-labels in ASCII input are kept as they are when their Punycode decodes.
#include <idn2.h>

#include <cstdlib>
#include <memory>

#include "host.hpp"
#include "percent_encode.hpp"

namespace whatwg::detail {
namespace {

// Punycode work grows with the square of a label's length; DNS allows 63
// octets, so anything past this bound is refused rather than decoded.
constexpr std::size_t max_coded_label = 1024;

constexpr bool is_forbidden_domain_byte(unsigned char c) {
    switch (c) {
        case ' ': case '#': case '/': case ':': case '<': case '>': case '?': case '@':
        case '[': case '\\': case ']': case '^': case '|': case '%': case 0x7F:
            return true;
        default:
            return c < 0x20;
    }
}

bool has_forbidden_domain_byte(std::string_view s) {
    for (char c : s) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return true;
    }
    return false;
}

bool is_ascii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Strict UTF-8: no overlong forms, surrogates or values above U+10FFFF.
std::optional<std::u32string> decode_utf8(std::string_view s) {
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            out += static_cast<char32_t>(b0);
            ++i;
            continue;
        }
        std::size_t len;
        char32_t cp;
        char32_t min;
        if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
        else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
        else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
        else return std::nullopt;
        if (i + len > s.size()) return std::nullopt;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        out += cp;
        i += len;
    }
    return out;
}

// Characters whose transitional and non-transitional handling differ.
bool has_deviation(std::string_view label) {
    return label.find("\xC3\x9F") != std::string_view::npos        // U+00DF sharp s
           || label.find("\xCF\x82") != std::string_view::npos     // U+03C2 final sigma
           || label.find("\xE2\x80\x8C") != std::string_view::npos  // U+200C ZWNJ
           || label.find("\xE2\x80\x8D") != std::string_view::npos; // U+200D ZWJ
}

struct Idn2Result {
    int rc;
    std::string ascii;
};

Idn2Result idn2_ascii(const std::string& label, int flags) {
    char* raw = nullptr;
    const int rc = idn2_to_ascii_8z(label.c_str(), &raw, flags);
    std::unique_ptr<char, decltype(&idn2_free)> out(raw, &idn2_free);
    if (rc != IDN2_OK || !out) return {rc == IDN2_OK ? IDN2_ENCODING_ERROR : rc, {}};
    return {IDN2_OK, std::string(out.get())};
}

// One label holding non-ASCII through libidn2 (no hyphen work-around).
Idn2Result convert_with_idn2(std::string_view label) {
    const std::string z(label);
    auto result = idn2_ascii(z, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (result.rc == IDN2_DISALLOWED && !has_deviation(label)) {
        result = idn2_ascii(z, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
    }
    return result;
}

bool is_acceptable_decoded(char32_t cp) {
    if (cp >= 0x80 && cp <= 0x9F) return false;  // C1 controls
    if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
    if ((cp & 0xFFFE) == 0xFFFE) return false;  // noncharacters
    return true;
}

// An ASCII label beginning "xn--" (already lower-cased).
bool is_acceptable_a_label(std::string_view label) {
    if (label.size() > max_coded_label) return false;
    const auto decoded = punycode_decode(label.substr(4));
    if (!decoded) return false;
    bool non_ascii = false;
    for (char32_t cp : *decoded) {
        if (cp >= 0x80) non_ascii = true;
        if (!is_acceptable_decoded(cp)) return false;
    }
    // An A-label that only spells ASCII has no reason to exist, but the
    // empty one is accepted.
    return non_ascii || decoded->empty();
}

// The code points an ASCII result stands for: A-labels decoded.
std::optional<std::u32string> to_code_points(std::string_view ascii) {
    if (ascii.size() >= 4 && ascii.substr(0, 4) == "xn--") return punycode_decode(ascii.substr(4));
    std::u32string out;
    for (char c : ascii) out += static_cast<char32_t>(static_cast<unsigned char>(c));
    return out;
}

// libidn2 refused the label only for hyphen placement: convert the pieces
// between ASCII hyphens, then encode the joined label ourselves.
std::optional<std::string> convert_around_hyphens(std::string_view label) {
    if (label.size() > max_coded_label) return std::nullopt;
    std::u32string joined;
    std::size_t start = 0;
    while (true) {
        const auto end = label.find('-', start);
        const auto piece = label.substr(start, end == std::string_view::npos ? label.size() - start
                                                                              : end - start);
        if (!piece.empty()) {
            std::string ascii;
            if (is_ascii(piece)) {
                for (char c : piece) ascii += ascii_lower(c);
            } else {
                auto result = convert_with_idn2(piece);
                if (result.rc != IDN2_OK) return std::nullopt;
                ascii = std::move(result.ascii);
            }
            if (ascii.find('.') != std::string::npos) return std::nullopt;
            const auto points = to_code_points(ascii);
            if (!points) return std::nullopt;
            joined += *points;
        }
        if (end == std::string_view::npos) break;
        joined += U'-';
        start = end + 1;
    }
    bool non_ascii = false;
    for (char32_t cp : joined) non_ascii = non_ascii || cp >= 0x80;
    if (!non_ascii) {
        std::string out;
        for (char32_t cp : joined) out += static_cast<char>(cp);
        return out;
    }
    auto encoded = punycode_encode(joined);
    if (!encoded) return std::nullopt;
    return "xn--" + *encoded;
}

std::optional<std::string> convert_label(std::string_view label) {
    if (label.empty()) return std::string();
    if (is_ascii(label)) {
        // UTS #46 maps ASCII to its lower case and, with these options,
        // checks nothing else unless the label is an A-label.
        std::string lower;
        lower.reserve(label.size());
        for (char c : label) lower += ascii_lower(c);
        if (lower.starts_with("xn--") && !is_acceptable_a_label(lower)) return std::nullopt;
        return lower;
    }
    auto result = convert_with_idn2(label);
    if (result.rc == IDN2_OK) return std::move(result.ascii);
    if ((result.rc == IDN2_2HYPHEN || result.rc == IDN2_HYPHEN_STARTEND) &&
        label.find('-') != std::string_view::npos) {
        return convert_around_hyphens(label);
    }
    return std::nullopt;
}

// Length of the label separator at `s[i]` (U+002E, U+3002, U+FF0E, U+FF61), or 0.
std::size_t separator_at(std::string_view s, std::size_t i) {
    if (s[i] == '.') return 1;
    const auto rest = s.substr(i);
    if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") ||
        rest.starts_with("\xEF\xBD\xA1")) {
        return 3;
    }
    return 0;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
    // Invalid UTF-8 decodes to U+FFFD, which UTS #46 disallows.
    if (!decode_utf8(domain)) return std::nullopt;
    // ASCII maps to itself or its lower case, so a forbidden ASCII byte
    // fails now; checking first also keeps NUL away from libidn2.
    if (has_forbidden_domain_byte(domain)) return std::nullopt;

    std::string result;
    std::size_t start = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t sep = 0;
        while (i < domain.size() && (sep = separator_at(domain, i)) == 0) ++i;
        const auto label = convert_label(domain.substr(start, i - start));
        if (!label) return std::nullopt;
        result += *label;
        if (i >= domain.size()) break;
        result += '.';
        i += sep;
        start = i;
    }
    if (result.empty() || !is_ascii(result) || has_forbidden_domain_byte(result)) {
        return std::nullopt;
    }
    return result;
}

}  // namespace whatwg::detail
