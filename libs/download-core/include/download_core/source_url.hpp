// Source addresses: the one validation rule and the derived forms.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <whatwg/url.hpp>

#include "download_core/errors.hpp"

namespace download_core {

// Longest source address, in bytes, as given (trimmed) and as serialised:
// every listing sends it again, and servers refuse far shorter ones.
inline constexpr std::size_t kMaxSourceUrlBytes = 65'536;

// Trims white space, parses as an absolute URL, requires scheme http or
// https and a non-empty host, and no more than kMaxSourceUrlBytes. Errors:
// UrlTooLong, MalformedUrl, UnsupportedScheme (carrying the normalised
// scheme), MissingHost.
std::expected<whatwg::Url, DomainError> parse_source_url(std::string_view text);

// The same rules without the length limit, for an address read back from
// the store: a row stored before the limit still reads.
std::expected<whatwg::Url, DomainError> parse_stored_source_url(std::string_view text);

// Trims, resolves against `base`, then applies parse_source_url to the
// serialised result.
std::expected<whatwg::Url, DomainError> parse_source_url_with_base(const whatwg::Url& base,
                                                                   std::string_view text);

// scheme "://" host [":" port] path. Never user info, query or fragment.
std::string display_url(const whatwg::Url& url);

// The host as the parser serialised it; empty when none. Borrowed from `url`.
std::string_view url_host(const whatwg::Url& url);

// Owned host text without a name's root dot (empty when none): the per-host
// grouping key.
std::string host_key(const whatwg::Url& url);

// Last path segment as it stands (still percent-encoded) when not empty,
// else the host, else empty.
std::string file_name_from_url(const whatwg::Url& url);

// Per-server key: scheme, host, explicit non-default port.
struct AuthorityKey {
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;

    friend bool operator==(const AuthorityKey&, const AuthorityKey&) = default;
};

AuthorityKey authority_key(const whatwg::Url& url);

// Formats an address as display_url gives it: the only form in which logs
// carry addresses. Holds a reference; keep the address alive while formatting.
struct DisplayUrl {
    explicit DisplayUrl(const whatwg::Url& u) : url(u) {}
    const whatwg::Url& url;
};

}  // namespace download_core

template <>
struct std::hash<download_core::AuthorityKey> {
    std::size_t operator()(const download_core::AuthorityKey& key) const noexcept;
};

template <>
struct fmt::formatter<download_core::DisplayUrl> : fmt::formatter<std::string_view> {
    auto format(const download_core::DisplayUrl& d, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(download_core::display_url(d.url), ctx);
    }
};
