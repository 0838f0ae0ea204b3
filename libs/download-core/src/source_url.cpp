#include "download_core/source_url.hpp"

#include "download_core/text.hpp"

namespace download_core {

std::expected<whatwg::Url, DomainError> parse_stored_source_url(std::string_view text) {
    auto parsed = whatwg::parse(text::trim(text));
    if (!parsed) return std::unexpected(DomainError::malformed_url());
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        return std::unexpected(DomainError::unsupported_scheme(parsed->scheme));
    }
    if (!parsed->host || parsed->host->empty()) {
        return std::unexpected(DomainError::missing_host());
    }
    return std::move(*parsed);
}

std::expected<whatwg::Url, DomainError> parse_source_url(std::string_view text) {
    // Looked at before the parse, which need not read megabytes to refuse.
    if (text::trim(text).size() > kMaxSourceUrlBytes)
        return std::unexpected(DomainError::url_too_long());
    auto parsed = parse_stored_source_url(text);
    // Escaping can make the address longer than the text it came from.
    if (parsed && parsed->href().size() > kMaxSourceUrlBytes)
        return std::unexpected(DomainError::url_too_long());
    return parsed;
}

std::expected<whatwg::Url, DomainError> parse_source_url_with_base(const whatwg::Url& base,
                                                                   std::string_view text) {
    const auto joined = whatwg::parse(text::trim(text), &base);
    if (!joined) return std::unexpected(DomainError::malformed_url());
    return parse_source_url(joined->href());
}

std::string display_url(const whatwg::Url& url) {
    std::string out = url.scheme;
    out += "://";
    if (url.host) out += *url.host;
    if (url.port) {
        out += ':';
        out += std::to_string(*url.port);
    }
    out += url.pathname();
    return out;
}

std::string_view url_host(const whatwg::Url& url) {
    return url.host ? std::string_view(*url.host) : std::string_view();
}

// The parser keeps a name's root dot, yet "example.com." is the same server
// as "example.com": without it the one host would count as two.
std::string host_key(const whatwg::Url& url) {
    std::string_view host = url_host(url);
    if (host.size() > 1 && host.ends_with('.')) host.remove_suffix(1);
    return std::string(host);
}

std::string file_name_from_url(const whatwg::Url& url) {
    if (!url.opaque_path && !url.path.empty() && !url.path.back().empty()) {
        return url.path.back();
    }
    return std::string(url_host(url));
}

AuthorityKey authority_key(const whatwg::Url& url) {
    return AuthorityKey{url.scheme, host_key(url), url.port};
}

}  // namespace download_core

std::size_t std::hash<download_core::AuthorityKey>::operator()(
    const download_core::AuthorityKey& key) const noexcept {
    std::size_t h = std::hash<std::string>{}(key.scheme);
    const auto mix = [&h](std::size_t v) { h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::string>{}(key.host));
    // An absent port must not collide with port 0.
    mix(key.port ? std::hash<std::uint32_t>{}(*key.port + 1u) : 0);
    return h;
}
