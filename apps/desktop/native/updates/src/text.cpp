/*
 * Checks text for well-formed UTF-8 and reduces it to a bounded form for display. Both entry
 * points walk the input with next_scalar, which moves the position by at least one byte on each
 * call, so the loops end even on broken input. is_valid_utf8 stops at the first ill-formed
 * sequence, while plain_text replaces it and goes on, encoding the kept characters again with
 * append_utf8.
 */
#include "updates/text.hpp"

#include <cstdint>
#include <optional>

namespace updates {
namespace {

// The next scalar value of `text` from `at` (advanced past it), or nothing
// for an ill-formed sequence (advanced by one byte).
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // The caller makes sure that at lies inside the text.
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        // minimum is the smallest value that needs this length, so that overlong forms can be
        // refused: C0 80 decodes to 0, below 0x80.
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        ++at;
        return std::nullopt;
    }
    // A sequence cut off by the end fails byte by byte: E2 82 at the end gives two failures.
    if (at + length > text.size()) {
        ++at;
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            ++at;
            return std::nullopt;
        }
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++at;
        return std::nullopt;
    }
    at += length;
    return value;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Characters that would change how the surrounding text shows: C0 and C1
// controls, and the bidirectional embeddings, overrides and isolates.
bool is_hidden_control(char32_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0xFEFF;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        if (!next_scalar(text, at)) return false;
    }
    return true;
}

std::string plain_text(std::string_view text, std::size_t max_chars, bool single_line) {
    std::string out;
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t c = next_scalar(text, at).value_or(U'\uFFFD');
        // CR LF and a lone CR both become one line feed. This and the next test come before the
        // control check, which would drop these characters.
        if (c == '\r') {
            if (at < text.size() && text[at] == '\n') ++at;
            c = '\n';
        }
        if (c == '\n' || c == '\t') {
            if (single_line) c = ' ';
        } else if (is_hidden_control(c)) {
            // Skipped ahead of the limit test, so hidden characters neither count nor cause a cut.
            continue;
        }
        // Reached only when one more character is to be kept: with a limit of 3, abc stays whole
        // and abcd becomes ab plus the mark.
        if (count == max_chars) {
            // Room for the mark: drop the last character kept.
            while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) {
                out.pop_back();
            }
            // The loop took the continuation bytes; this takes the lead byte or a single ASCII
            // byte.
            if (!out.empty()) out.pop_back();
            out += "\u2026";
            return out;
        }
        append_utf8(out, c);
        ++count;
    }
    return out;
}

}  // namespace updates
