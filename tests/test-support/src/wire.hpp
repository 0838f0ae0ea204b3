/*
 * Parses a request head into owned strings, builds answers without a body and encodes base64.
 * Parsing copies what it keeps, so read_request_head can erase its buffer straight afterwards.
 * Letter case and blanks are handled as plain ASCII, independent of the locale.
 */
#pragma once
// Small HTTP/1.1 text helpers shared by the test server and proxy.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/http_server.hpp"

namespace test_support::detail {

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool iequals(std::string_view a, std::string_view b) {
    // Equal sizes let the loop index both views with one counter.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The result points into the caller's text and is valid only as long as that text; all blanks give
// an empty view.
inline std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

struct RequestHead {
    std::string method;
    std::string target;
    std::string version;
    std::vector<Header> headers;
};

// Parses a request line and header fields ending in an empty line.
inline std::optional<RequestHead> parse_request_head(std::string_view text) {
    RequestHead head;
    bool first = true;
    while (!text.empty()) {
        auto eol = text.find("\r\n");
        if (eol == std::string_view::npos) return std::nullopt;
        auto line = text.substr(0, eol);
        text.remove_prefix(eol + 2);
        if (first) {
            // Splits at the first and last space: "GET /x HTTP/1.1" has a=3 and b=6, so the target
            // is the two characters between. With one space a equals b and the line is refused.
            auto a = line.find(' ');
            auto b = line.rfind(' ');
            if (a == std::string_view::npos || a == b) return std::nullopt;
            head.method = std::string(line.substr(0, a));
            head.target = std::string(line.substr(a + 1, b - a - 1));
            head.version = std::string(line.substr(b + 1));
            if (!head.version.starts_with("HTTP/")) return std::nullopt;
            first = false;
            continue;
        }
        // The only successful exit; text that runs out before the empty line is refused below.
        if (line.empty()) return head;
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        // Repeated names are kept as separate entries in their order of arrival, and an empty
        // value is allowed.
        head.headers.push_back(
            {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    return std::nullopt;
}

// An answer without a body that closes the connection; `extra` holds whole
// header lines.
inline std::string empty_answer(int status, std::string_view reason, std::string_view extra = {}) {
    // Content-Length follows `extra` directly, so each line in it must end with CRLF.
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" +
           std::string(extra) + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

inline std::string base64(std::string_view in) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // The casts stop bytes from 0x80 up being sign-extended over their neighbours. Three bytes
        // give four digits: "Man" becomes "TWFu".
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                     (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    if (i + 1 == in.size()) {
        // One byte left fills two digits: "M" becomes "TQ==".
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        // Two bytes left fill three digits: "Ma" becomes "TWE=".
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                     (static_cast<unsigned char>(in[i + 1]) << 8);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace test_support::detail
