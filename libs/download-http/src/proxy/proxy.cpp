/*
 * Turns stored proxy texts into a checked setup and decides, per scheme and host, which proxy
 * endpoint applies. resolve_stored_settings picks the mode and hands manual settings to
 * validate_manual_proxy, which runs the credential, endpoint and bypass parsers and stops at the
 * first error. route_for and proxy_url_for both go through endpoint_for, so they agree on the
 * choice. Rule names and request hosts are both lowercased and lose a root dot before they meet,
 * because BypassRule::matches compares domain names exactly.
 */
#include "download_http/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <enum_text/enum_text.hpp>

#include "download_core/text.hpp"
#include "whatwg/url.hpp"

namespace proxy {
namespace {

// Decodes one UTF-8 code point at `pos`; nullopt on a malformed sequence.
std::optional<char32_t> decode_at(std::string_view s, std::size_t pos, std::size_t& length) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        length = 1;
        return b0;
    }
    std::size_t need = 0;
    char32_t cp = 0;
    // Smallest code point that needs this many bytes; the check at the end uses it to refuse
    // overlong forms. C0 80 decodes to 0, which is below 0x80, so it fails.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        need = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    // The last continuation byte sits at pos + need, so that index must lie inside the text.
    if (pos + need >= s.size()) return std::nullopt;
    for (std::size_t i = 1; i <= need; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: C3 A9 starts with 3, then (3 << 6) | 0x29 gives
        // 0xE9.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Surrogates and values past U+10FFFF are not characters, even when the byte pattern fits. On
    // failure length is left untouched, so a caller must choose its own step.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    length = need + 1;
    return cp;
}

using download_core::text::ascii_iequals;
using download_core::text::ascii_lower;
using download_core::text::is_white_space;
using download_core::text::trim;

std::string_view strip_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

// "example.com." names the same host as "example.com".
std::string_view without_root_dot(std::string_view name) {
    if (name.size() > 1 && name.ends_with('.')) name.remove_suffix(1);
    return name;
}

// Request hosts come from the address parser in ASCII form; a name written
// in Unicode is compared in that form. One that does not convert stays as
// written and matches nothing, as before.
std::string domain_rule_name(std::string_view name) {
    std::string lower = ascii_lower(without_root_dot(name));
    const bool ascii = std::all_of(lower.begin(), lower.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Only a bare name: a port or other address part must not widen the rule.
    if (ascii || lower.find_first_of(":?#\\%[]") != std::string::npos) return lower;
    // The URL parser does the Unicode to ASCII conversion, so "münchen.de" becomes
    // "xn--mnchen-3ya.de", the form a request host has.
    auto url = whatwg::parse("http://" + lower + "/");
    if (!url || !url->host || url->host->empty()) return lower;
    // The dot is stripped a second time because the conversion can create one: an ideographic full
    // stop at the end turns into '.'.
    return std::string(without_root_dot(*url->host));
}

// The colon is let through for IPv6 literals; parse_endpoint then refuses it anywhere else.
bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == ':';
}

std::expected<std::uint16_t, ProxyConfigError> parse_port(std::string_view text) {
    // One leading plus is accepted, so "+8080" is 8080, while "++80" fails the digit check below.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::unexpected(ProxyConfigError::InvalidPort);
    for (char c : text) {
        if (c < '0' || c > '9') return std::unexpected(ProxyConfigError::InvalidPort);
    }
    std::uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A long run of digits overflows and is reported in ec; 65536 fits the 32-bit value and is
    // caught by the range test. Port 0 is refused as well.
    if (ec != std::errc() || ptr != text.data() + text.size() || value == 0 || value > 65535) {
        return std::unexpected(ProxyConfigError::InvalidPort);
    }
    return static_cast<std::uint16_t>(value);
}

// A text of nothing but white space counts as not set.
bool present(const std::optional<std::string>& text) { return text && !trim(*text).empty(); }

// The userinfo percent-encode set of the URL Standard, plus '%' itself:
// without it a password holding "%41" would reach the proxy as "A".
std::string encode_userinfo(std::string_view text) {
    static constexpr std::string_view extra = " \"#<>?`{}/:;=@[\\]^|%";
    std::string out;
    for (char ch : text) {
        // The unsigned value keeps c >> 4 within 0 to 15; a negative char would index outside the
        // hex table.
        const auto c = static_cast<unsigned char>(ch);
        // Works byte by byte, so a non-ASCII character yields one escape per UTF-8 byte: "é"
        // becomes "%C3%A9", and "%41" becomes "%2541".
        if (c < 0x21 || c > 0x7E || extra.find(ch) != std::string_view::npos) {
            static constexpr char hex[] = "0123456789ABCDEF";
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        } else {
            out += ch;
        }
    }
    return out;
}

// The endpoint a request would be sent to, or nullptr for direct.
const ProxyEndpoint* endpoint_for(const ProxySetup& setup, std::string_view scheme,
                                  std::string_view host) {
    if (!setup.is_manual()) return nullptr;
    // Brackets go first, then the root dot, then case, so that "[::1]" and "LOCALHOST." reach the
    // checks below in plain form.
    const std::string bare = ascii_lower(without_root_dot(strip_brackets(host)));
    // Loopback hosts go direct whatever the bypass list says, so this comes before the rules and
    // needs no entry from the user.
    if (is_loopback_host(bare)) return nullptr;
    const ProxyConfig& config = setup.config();
    for (const auto& rule : config.bypass) {
        if (rule.matches(bare)) return nullptr;
    }
    // Each scheme has its own endpoint and neither stands in for the other: with just an http
    // endpoint set, https requests get nullptr. The pointer is borrowed from the setup, so it must
    // not be kept longer.
    if (scheme == "http" && config.http) return &*config.http;
    if (scheme == "https" && config.https) return &*config.https;
    return nullptr;
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
    // inet_pton needs a terminated string and a view has none, hence the copy. The limit of 64
    // leaves room for the terminator in the 65-byte buffer.
    if (text.empty() || text.size() > 64) return std::nullopt;
    char buffer[65];
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    IpAddress address;
    if (::inet_pton(AF_INET, buffer, address.bytes.data()) == 1) {
        address.family = IpAddress::Family::V4;
        return address;
    }
    if (::inet_pton(AF_INET6, buffer, address.bytes.data()) == 1) {
        address.family = IpAddress::Family::V6;
        return address;
    }
    return std::nullopt;
}

bool BypassRule::matches(std::string_view host) const {
    switch (kind) {
        case Kind::Any:
            return true;
        case Kind::Address: {
            auto parsed = parse_ip_address(host);
            // Comparing parsed bytes makes spelling irrelevant: "0:0:0:0:0:0:0:1" matches a rule
            // written as "::1".
            return parsed && *parsed == address;
        }
        case Kind::Domain:
            // Matches the domain itself and its subdomains. For "cdn.example.com" and
            // "example.com" the character at 15 - 11 - 1 = 3 is '.', so it matches; in
            // "badexample.com" index 2 holds 'd', so it does not. The size test must run first, or
            // the index would wrap around.
            return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                                      host[host.size() - domain.size() - 1] == '.');
        case Kind::Local:
            // An IPv6 address such as "fe80::1" has no dot either, so the address test keeps it
            // from passing as a local name.
            return host.find('.') == std::string_view::npos && !parse_ip_address(host);
    }
    return false;
}

namespace {

using E = ProxyConfigError;
// The assertion after the table checks it at compile time, so a misplaced or repeated entry stops
// the build.
constexpr enum_text::Table<ProxyConfigError, 9> kConfigErrors = {{
    {E::UnsupportedScheme, "UnsupportedScheme", "only an http:// proxy is supported"},
    {E::CredentialsInEndpoint, "CredentialsInEndpoint",
     "a proxy that needs a username and password is not supported yet"},
    {E::PathInEndpoint, "PathInEndpoint", "enter only a host and a port, with no path"},
    {E::InvalidHost, "InvalidHost", "that is not a usable proxy host"},
    {E::InvalidPort, "InvalidPort", "that is not a usable proxy port"},
    {E::InvalidBypassEntry, "InvalidBypassEntry",
     "a bypass entry must be a host or a domain, not an address range"},
    {E::NoEndpoint, "NoEndpoint", "set at least one proxy endpoint, or choose Direct"},
    {E::PasswordMissing, "PasswordMissing", "the saved proxy password is missing; enter it again"},
    {E::InvalidUsername, "InvalidUsername", "that is not a usable proxy user name"},
}};
static_assert(enum_text::is_ordered_and_distinct(kConfigErrors));

constexpr enum_text::Table<Route, 2> kRoutes = {{
    {Route::Proxied, "proxied"},
    {Route::Direct, "direct"},
}};
static_assert(enum_text::is_ordered_and_distinct(kRoutes));

}  // namespace

std::string_view message(ProxyConfigError error) {
    return enum_text::text(kConfigErrors, error, "that is not a usable proxy setting");
}

std::string_view as_str(Route route) { return enum_text::name(kRoutes, route, "direct"); }

ProxySetup resolve_stored_settings(const StoredProxyTexts& texts,
                                   std::optional<std::string_view> password) {
    const std::string_view mode = texts.mode ? trim(*texts.mode) : std::string_view();
    // A missing or blank mode means direct. The comparison is case-sensitive, and an unknown word
    // gives an unusable setup instead of quietly going direct.
    if (mode.empty() || mode == "direct") return ProxySetup::direct();
    if (mode == "manual") {
        auto config = validate_manual_proxy(texts, password);
        // The exact error is dropped here; a caller that wants to show it calls
        // validate_manual_proxy itself.
        return config ? ProxySetup::manual(std::move(*config)) : ProxySetup::unusable();
    }
    return ProxySetup::unusable();
}

std::expected<ProxyConfig, ProxyConfigError> validate_manual_proxy(
    const StoredProxyTexts& texts, std::optional<std::string_view> password) {
    ProxyConfig config;
    if (present(texts.username)) {
        // An absent password is an error, but an empty one is accepted. With no user name the
        // password is ignored and no credential is stored.
        if (!password) return std::unexpected(ProxyConfigError::PasswordMissing);
        auto credential = parse_credential(*texts.username, *password);
        if (!credential) return std::unexpected(credential.error());
        config.credential = std::move(*credential);
    }
    if (present(texts.http)) {
        auto endpoint = parse_endpoint(*texts.http);
        if (!endpoint) return std::unexpected(endpoint.error());
        config.http = std::move(*endpoint);
    }
    if (present(texts.https)) {
        auto endpoint = parse_endpoint(*texts.https);
        if (!endpoint) return std::unexpected(endpoint.error());
        config.https = std::move(*endpoint);
    }
    auto bypass = parse_bypass(texts.bypass.value_or(""));
    if (!bypass) return std::unexpected(bypass.error());
    config.bypass = std::move(bypass->rules);
    // Keeps the tidied list text beside the rules, so it can be shown or stored again.
    config.bypass_text = std::move(bypass->text);
    // One endpoint is enough. This test runs last, so a faulty entry elsewhere is reported before
    // a missing endpoint.
    if (!config.http && !config.https) return std::unexpected(ProxyConfigError::NoEndpoint);
    return config;
}

std::expected<ProxyEndpoint, ProxyConfigError> parse_endpoint(std::string_view text) {
    text = trim(text);
    if (auto sep = text.find("://"); sep != std::string_view::npos) {
        // The scheme may be left out, but if present it must be exactly "http" in lower case.
        if (text.substr(0, sep) != "http")
            return std::unexpected(ProxyConfigError::UnsupportedScheme);
        text.remove_prefix(sep + 3);
    }
    // Tested before the port is split off, so "user:pw@host" is reported as credentials and not as
    // a bad port.
    if (text.find('@') != std::string_view::npos) {
        return std::unexpected(ProxyConfigError::CredentialsInEndpoint);
    }
    if (text.ends_with('/')) text.remove_suffix(1);
    if (text.find_first_of("/?#") != std::string_view::npos) {
        return std::unexpected(ProxyConfigError::PathInEndpoint);
    }

    std::string_view host;
    std::uint16_t port = 80;
    const bool bracketed = text.starts_with('[');
    if (bracketed) {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::unexpected(ProxyConfigError::InvalidHost);
        // For "[::1]:3128" the bracket closes at index 4, so host is "::1" and after is ":3128".
        host = text.substr(1, close - 1);
        std::string_view after = text.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected(ProxyConfigError::InvalidPort);
            auto parsed = parse_port(after.substr(1));
            if (!parsed) return std::unexpected(parsed.error());
            port = *parsed;
        }
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            host = text;
        } else {
            host = text.substr(0, colon);
            auto parsed = parse_port(text.substr(colon + 1));
            if (!parsed) return std::unexpected(parsed.error());
            port = *parsed;
        }
    }
    if (host.empty()) return std::unexpected(ProxyConfigError::InvalidHost);
    for (char c : host) {
        if (!is_host_char(c)) return std::unexpected(ProxyConfigError::InvalidHost);
    }
    // A colon belongs only to an IPv6 address in brackets: in a bare
    // "fe80::1" the last group would have been taken for the port.
    if (host.find(':') != std::string_view::npos) {
        auto address = bracketed ? parse_ip_address(host) : std::nullopt;
        if (!address || address->family != IpAddress::Family::V6)
            return std::unexpected(ProxyConfigError::InvalidHost);
    }
    // The host is stored without brackets; endpoint_text puts them back.
    return ProxyEndpoint{ascii_lower(host), port};
}

// Entries may be separated by commas, semicolons or newlines. Empty pieces are skipped, while one
// bad entry rejects the whole list.
std::expected<ParsedBypass, ProxyConfigError> parse_bypass(std::string_view text) {
    ParsedBypass parsed;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(",;\n", start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = trim(text.substr(start, end - start));
        // When no separator is left, end is text.size() and start moves one past it, which ends
        // the loop.
        start = end + 1;
        if (piece.empty()) continue;

        bool has_space = false;
        for (std::size_t i = 0; i < piece.size();) {
            std::size_t len = 1;
            auto cp = decode_at(piece, i, len);
            if (cp && is_white_space(*cp)) has_space = true;
            // A malformed byte is stepped over singly, so the scan always advances and still finds
            // white space behind it.
            i += cp ? len : 1;
        }
        const bool is_local = ascii_iequals(piece, "<local>");
        if (has_space || piece.find_first_of("/@") != std::string_view::npos ||
            (piece.starts_with('<') && !is_local)) {
            return std::unexpected(ProxyConfigError::InvalidBypassEntry);
        }

        if (is_local) {
            parsed.rules.push_back(BypassRule::local());
        } else if (piece == "*") {
            parsed.rules.push_back(BypassRule::any());
        } else if (auto address = parse_ip_address(piece)) {
            parsed.rules.push_back(BypassRule::for_address(*address));
        } else if (auto bracketed = piece.size() >= 2 && piece.front() == '[' && piece.back() == ']'
                                        ? parse_ip_address(piece.substr(1, piece.size() - 2))
                                        : std::nullopt) {
            parsed.rules.push_back(BypassRule::for_address(*bracketed));
        } else {
            // Leading dots add nothing, since a domain rule covers subdomains anyway:
            // ".example.com" and "example.com" give the same rule. An entry of dots alone is
            // refused.
            std::string_view name = piece;
            while (name.starts_with('.')) name.remove_prefix(1);
            if (name.empty()) return std::unexpected(ProxyConfigError::InvalidBypassEntry);
            parsed.rules.push_back(BypassRule::for_domain(domain_rule_name(name)));
        }
        if (!parsed.text.empty()) parsed.text += ", ";
        // Keeps the entry as typed apart from case, not the converted rule name: ".Example.com;*"
        // becomes ".example.com, *". The comma lets parse_bypass read the result again.
        parsed.text += ascii_lower(piece);
    }
    return parsed;
}

std::expected<ProxyCredential, ProxyConfigError> parse_credential(std::string_view username,
                                                                  std::string_view password) {
    username = trim(username);
    if (username.empty()) return std::unexpected(ProxyConfigError::InvalidUsername);
    for (std::size_t i = 0; i < username.size();) {
        std::size_t len = 0;
        auto cp = decode_at(username, i, len);
        // A colon separates name from password in proxy authentication, so a name holding one
        // would be split in the wrong place. Control characters, inner white space and malformed
        // UTF-8 are refused too.
        if (!cp || *cp == ':' || *cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F) ||
            is_white_space(*cp)) {
            return std::unexpected(ProxyConfigError::InvalidUsername);
        }
        i += len;
    }
    // The password is kept byte for byte, untrimmed, since spaces may belong to it.
    return ProxyCredential{std::string(username), std::string(password)};
}

std::string endpoint_text(const ProxyEndpoint& endpoint) {
    std::string text;
    // A colon in the host marks an IPv6 address, which needs brackets to set it apart from the
    // port: "::1" with 3128 gives "[::1]:3128". The port is written even when it is 80.
    if (endpoint.host.find(':') != std::string::npos) {
        text = "[" + endpoint.host + "]";
    } else {
        text = endpoint.host;
    }
    text += ':';
    text += std::to_string(endpoint.port);
    return text;
}

// Leaves out the credential even when one is set; proxy_url_for is the variant that includes it.
// Both return nullopt when endpoint_for finds no endpoint.
std::optional<std::string> route_for(const ProxySetup& setup, std::string_view scheme,
                                     std::string_view host) {
    const ProxyEndpoint* endpoint = endpoint_for(setup, scheme, host);
    if (!endpoint) return std::nullopt;
    return "http://" + endpoint_text(*endpoint);
}

std::optional<std::string> proxy_url_for(const ProxySetup& setup, std::string_view scheme,
                                         std::string_view host) {
    const ProxyEndpoint* endpoint = endpoint_for(setup, scheme, host);
    if (!endpoint) return std::nullopt;
    const auto& credential = setup.config().credential;
    if (!credential) return "http://" + endpoint_text(*endpoint);
    return "http://" + encode_userinfo(credential->username) + ":" +
           encode_userinfo(credential->password) + "@" + endpoint_text(*endpoint);
}

bool is_loopback_host(std::string_view host) {
    const std::string_view bare = strip_brackets(host);
    if (auto address = parse_ip_address(bare)) {
        if (address->family == IpAddress::Family::V4) return address->bytes[0] == 127;
        static constexpr std::array<std::uint8_t, 16> v6_loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                                  0, 0, 0, 0, 0, 0, 0, 1};
        return address->bytes == v6_loopback;
    }
    if (ascii_iequals(bare, "localhost")) return true;
    // The leading dot keeps "mylocalhost" out while "app.localhost" matches. The size test below
    // must come first, as the subtraction would wrap for a shorter host.
    constexpr std::string_view suffix = ".localhost";
    return bare.size() >= suffix.size() &&
           ascii_iequals(bare.substr(bare.size() - suffix.size()), suffix);
}

// The copy includes the credential, password and all.
ProxyConfig clone_config(const ProxyConfig& config) { return config; }

}  // namespace proxy
