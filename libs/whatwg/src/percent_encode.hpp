// Percent-encode sets and helpers shared by the parser and the host parser.
#pragma once

#include <string>

namespace whatwg::detail {

enum class EncodeSet {
    c0_control,
    fragment,
    query,
    special_query,
    path,
    userinfo,
};

// Whether byte `c` is in `set`. Every byte above 0x7E belongs to every set,
// so non-ASCII code points are encoded as their UTF-8 bytes.
constexpr bool in_encode_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    // The sets build on each other: path adds to query, and userinfo adds to path. Fragment stands
    // apart, since it has the backquote but not '#'.
    const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    switch (set) {
        case EncodeSet::c0_control:
            return false;
        case EncodeSet::fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::query:
            return query;
        case EncodeSet::special_query:
            return query || c == '\'';
        case EncodeSet::path:
            return path;
        case EncodeSet::userinfo:
            return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
    }
    return true;
}

// Writes a byte in `set` as '%' and two upper-case hex digits, so 0xE9 becomes "%E9". '%' itself
// is in none of the sets, so escapes already present in the input pass through and are not encoded
// twice.
inline void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    static constexpr char hex[] = "0123456789ABCDEF";
    if (in_encode_set(c, set)) {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 0x0F];
    } else {
        out += static_cast<char>(c);
    }
}

inline void append_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
    for (char c : bytes) append_encoded(out, static_cast<unsigned char>(c), set);
}

// These tests take an int so that the URL parser can pass its end-of-input marker, -1, which fails
// them all.
constexpr bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
constexpr bool is_ascii_hex(int c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
// `c` must already have passed is_ascii_hex: whatever is not a digit or 'a' to 'f' is treated as
// 'A' to 'F'. For example 'b' gives 98 - 97 + 10 = 11.
constexpr int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

}  // namespace whatwg::detail
