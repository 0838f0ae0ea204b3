// WHATWG URL Standard parsing: the basic URL parser and the URL's
// serialisation and component getters.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace whatwg {

enum class ParseError {
    failure,  // the parser returned failure
};

// A parsed URL record. Components are stored already normalised and
// percent-encoded, exactly as the standard's URL record holds them.
struct Url {
    std::string scheme;                   // lower case, without ":"
    std::string username;                 // percent-encoded, may be empty
    std::string password;                 // percent-encoded, may be empty
    std::optional<std::string> host;      // serialised host (IPv6 in brackets); nullopt: null host
    std::optional<std::uint16_t> port;    // nullopt when absent or the scheme's default
    std::vector<std::string> path;        // percent-encoded segments
    bool opaque_path = false;             // path is one opaque string in path[0]
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    bool is_special() const;
    bool has_credentials() const { return !username.empty() || !password.empty(); }

    // The URL serializer (href), optionally without the fragment.
    std::string href(bool exclude_fragment = false) const;

    // The URL API getters.
    std::string origin() const;     // "null" for opaque origins
    std::string protocol() const;   // scheme + ":"
    std::string host_port() const;  // the "host" getter: host[:port]
    std::string hostname() const;   // host or ""
    std::string port_text() const;  // port or ""
    std::string pathname() const;
    std::string search() const;  // "" or "?" + query (empty query gives "")
    std::string hash() const;    // "" or "#" + fragment

    // The scheme's default port (http 80, https 443, ws 80, wss 443, ftp 21).
    std::optional<std::uint16_t> default_port() const;

    friend bool operator==(const Url&, const Url&) = default;
};

// The basic URL parser: parse `input` against an optional base.
std::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

// Convenience: parse `input` against a base given as text.
std::expected<Url, ParseError> parse(std::string_view input, std::string_view base);

// Percent-decodes bytes ("%41" -> "A"); malformed escapes are kept as-is.
std::string percent_decode(std::string_view input);

}  // namespace whatwg
