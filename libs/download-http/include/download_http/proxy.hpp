// Proxy configuration: endpoints, bypass lists and credentials with their
// validation texts, the stored settings' reading, and the per-request
// choice between a proxy and a direct connection.
//
// Plain functions without input or output; every value is immutable once
// built and may be shared between threads.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proxy {

struct ProxyEndpoint {
    std::string host;  // ASCII lower case, without brackets
    std::uint16_t port = 80;
    friend bool operator==(const ProxyEndpoint&, const ProxyEndpoint&) = default;
};

// The password is a secret: nothing in this module logs or formats it.
struct ProxyCredential {
    std::string username;  // trimmed, non-empty
    std::string password;  // as given, may be empty
    friend bool operator==(const ProxyCredential&, const ProxyCredential&) = default;
};

struct IpAddress {
    enum class Family : std::uint8_t { V4, V6 };
    Family family = Family::V4;
    std::array<std::uint8_t, 16> bytes{};  // V4 uses the first four
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// An IPv4 address in dotted-quad form or an IPv6 address (no brackets).
std::optional<IpAddress> parse_ip_address(std::string_view text);

struct BypassRule {
    enum class Kind : std::uint8_t { Any, Address, Domain, Local };
    Kind kind = Kind::Any;
    IpAddress address{};  // Address
    std::string domain;   // Domain: lower case, without leading dots

    static BypassRule any() { return {}; }
    static BypassRule local() { return {Kind::Local, {}, {}}; }
    static BypassRule for_address(IpAddress a) { return {Kind::Address, a, {}}; }
    static BypassRule for_domain(std::string d) { return {Kind::Domain, {}, std::move(d)}; }

    // `host`: lower case, without brackets.
    bool matches(std::string_view host) const;

    friend bool operator==(const BypassRule&, const BypassRule&) = default;
};

struct ProxyConfig {
    std::vector<BypassRule> bypass;
    std::string bypass_text;  // accepted entries, lower-cased, joined with ", "
    std::optional<ProxyEndpoint> http;
    std::optional<ProxyEndpoint> https;
    std::optional<ProxyCredential> credential;
    friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
};

class ProxySetup {
  public:
    enum class Kind : std::uint8_t { Direct, Manual, Unusable };

    static ProxySetup direct() { return ProxySetup(Kind::Direct, {}); }
    static ProxySetup manual(ProxyConfig config) {
        return ProxySetup(Kind::Manual, std::move(config));
    }
    static ProxySetup unusable() { return ProxySetup(Kind::Unusable, {}); }

    Kind kind() const { return kind_; }
    bool is_manual() const { return kind_ == Kind::Manual; }
    // The manual configuration; only meaningful for Manual.
    const ProxyConfig& config() const { return config_; }

    friend bool operator==(const ProxySetup&, const ProxySetup&) = default;

  private:
    ProxySetup(Kind kind, ProxyConfig config) : kind_(kind), config_(std::move(config)) {}
    Kind kind_;
    ProxyConfig config_;
};

enum class ProxyConfigError : std::uint8_t {
    UnsupportedScheme = 0,
    CredentialsInEndpoint = 1,
    PathInEndpoint = 2,
    InvalidHost = 3,
    InvalidPort = 4,
    InvalidBypassEntry = 5,
    NoEndpoint = 6,
    PasswordMissing = 7,
    InvalidUsername = 8,
};

// The text shown to the user, e.g. "that is not a usable proxy port".
std::string_view message(ProxyConfigError error);

// Where one request goes.
enum class Route : std::uint8_t { Proxied, Direct };
// "proxied" or "direct".
std::string_view as_str(Route route);

// The stored texts of the five proxy settings; each may be absent.
struct StoredProxyTexts {
    std::optional<std::string> mode;
    std::optional<std::string> http;
    std::optional<std::string> https;
    std::optional<std::string> bypass;
    std::optional<std::string> username;
};

ProxySetup resolve_stored_settings(const StoredProxyTexts& texts,
                                   std::optional<std::string_view> password);

// Validates the manual texts (the mode is not read).
std::expected<ProxyConfig, ProxyConfigError> validate_manual_proxy(
    const StoredProxyTexts& texts, std::optional<std::string_view> password);

std::expected<ProxyEndpoint, ProxyConfigError> parse_endpoint(std::string_view text);

struct ParsedBypass {
    std::vector<BypassRule> rules;
    std::string text;  // the normal form
};
std::expected<ParsedBypass, ProxyConfigError> parse_bypass(std::string_view text);

std::expected<ProxyCredential, ProxyConfigError> parse_credential(std::string_view username,
                                                                  std::string_view password);

// "host:port", the host in brackets when it holds a colon.
std::string endpoint_text(const ProxyEndpoint& endpoint);

// The proxy URL ("http://host:port") for a request, or nullopt for direct.
// `host` as the address parser gives it (IPv6 in brackets).
std::optional<std::string> route_for(const ProxySetup& setup, std::string_view scheme,
                                     std::string_view host);

// Like route_for, with the credential written into the URL
// ("http://user:pass@host:port", percent-encoded). Treat the result as a
// secret: never log it.
std::optional<std::string> proxy_url_for(const ProxySetup& setup, std::string_view scheme,
                                         std::string_view host);

bool is_loopback_host(std::string_view host);

ProxyConfig clone_config(const ProxyConfig& config);

}  // namespace proxy
