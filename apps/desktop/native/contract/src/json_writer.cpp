/*
 * Writes JSON text piece by piece into one string, placing the commas and escaping the text.
 * comma_ tells whether the next key or value needs a comma first: values and closing brackets set
 * it, opening brackets and keys clear it. The writer keeps no stack, so callers must pair each
 * begin with its end and follow each key with one value.
 */
#include "contract/json_writer.hpp"

#include <fmt/format.h>

namespace contract {

namespace {

// The length of the valid UTF-8 sequence at `i`, or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    // The bounds test comes first, so a sequence cut off by the end of the text gives 0 instead of
    // a read past it.
    const auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    if (c < 0x80) return 1;
    // C0 and C1 could only start overlong forms, so two-byte leads begin at C2.
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(i + 1) || !cont(i + 2)) return 0;
        const unsigned char c1 = b(i + 1);
        if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
        if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        const unsigned char c1 = b(i + 1);
        if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
        if (c == 0xF4 && c1 > 0x8F) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else if (const auto n = utf8_length(text, i); n == 0) {
                    // U+FFFD stands in for one bad byte, and the scan moves on by one. A cut-off
                    // E2 82 therefore gives two of them.
                    out += "\xEF\xBF\xBD";
                } else {
                    out.append(text.substr(i, n));
                    i += n;
                    // i already points past the sequence, so the ++i below must be skipped.
                    continue;
                }
        }
        ++i;
    }
    out.push_back('"');
}

}  // namespace

void JsonWriter::before_value() {
    // For an object with a = 1 and b = 2, key a adds no comma, 1 adds none because key() cleared
    // the flag, and key b adds one.
    if (comma_) out_.push_back(',');
    comma_ = true;
}

void JsonWriter::begin_object() {
    before_value();
    out_.push_back('{');
    comma_ = false;
}

void JsonWriter::end_object() {
    out_.push_back('}');
    // Set even after an empty object, so that a sibling is separated, as in [{},{}].
    comma_ = true;
}

void JsonWriter::begin_array() {
    before_value();
    out_.push_back('[');
    comma_ = false;
}

void JsonWriter::end_array() {
    out_.push_back(']');
    comma_ = true;
}

void JsonWriter::key(std::string_view name) {
    before_value();
    append_quoted(out_, name);
    out_.push_back(':');
    comma_ = false;
}

void JsonWriter::string(std::string_view text) {
    before_value();
    append_quoted(out_, text);
}

void JsonWriter::integer(std::int64_t value) {
    before_value();
    fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
    before_value();
    fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JsonWriter::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void JsonWriter::null() {
    before_value();
    out_ += "null";
}

std::string quoted(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

}  // namespace contract
