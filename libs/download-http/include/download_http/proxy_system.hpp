// The user's system proxy, read once at start, and the network policy:
// the one proxy setup every HTTP client is built from and every operation
// that sends requests consults first.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "download_http/proxy.hpp"

namespace proxy {

enum class SystemProxyIssue : std::uint8_t { Script = 0, AutoDetect = 1, Exception = 2 };

// The text the settings view shows for an issue.
std::string_view message(SystemProxyIssue issue);

// What the system settings say, before the servers are validated.
struct SystemProxyReading {
    enum class Kind : std::uint8_t { Direct, Servers, Unsupported };
    Kind kind = Kind::Direct;
    std::string bypass;                                    // Servers: bypass-list text
    std::optional<std::string> http;                       // Servers
    std::optional<std::string> https;                      // Servers
    SystemProxyIssue issue = SystemProxyIssue::Exception;  // Unsupported
};

// Reads the proxy variables of this process (http_proxy, https_proxy,
// no_proxy, either case). Never fails as a whole.
SystemProxyReading read_system_proxy();
// The same over a given environment.
SystemProxyReading read_system_proxy_from(const std::map<std::string, std::string>& environment);

class SystemProxy {
  public:
    enum class Kind : std::uint8_t { Direct, Manual, Unsupported, Unreadable };

    static SystemProxy direct() { return SystemProxy(Kind::Direct); }
    static SystemProxy manual(ProxyConfig config) {
        SystemProxy s(Kind::Manual);
        s.config_ = std::move(config);
        return s;
    }
    static SystemProxy unsupported(SystemProxyIssue issue) {
        SystemProxy s(Kind::Unsupported);
        s.issue_ = issue;
        return s;
    }
    static SystemProxy unreadable() { return SystemProxy(Kind::Unreadable); }

    Kind kind() const { return kind_; }
    const ProxyConfig& config() const { return config_; }  // Manual; never has a credential
    SystemProxyIssue issue() const { return issue_; }      // Unsupported

    friend bool operator==(const SystemProxy&, const SystemProxy&) = default;

  private:
    explicit SystemProxy(Kind kind) : kind_(kind) {}
    Kind kind_;
    ProxyConfig config_;
    SystemProxyIssue issue_ = SystemProxyIssue::Exception;
};

inline constexpr std::string_view system_proxy_unreadable_text =
    "this computer's proxy configuration could not be read";

// Validates a reading's servers and exceptions into a snapshot.
SystemProxy snapshot_from_reading(const SystemProxyReading& reading);
// read_system_proxy, then snapshot_from_reading.
SystemProxy system_proxy_snapshot();

// Why a loaded configuration is unusable.
enum class ProxyProblem : std::uint8_t {
    Configuration = 0,
    Credential = 1,
    SystemUnsupported = 2,
    SystemUnreadable = 3,
};

// "configuration", "credential", "systemUnsupported" or "systemUnreadable".
std::string_view as_str(ProxyProblem problem);

inline constexpr std::string_view policy_unusable_log_text =
    "the stored proxy configuration cannot be used; outbound requests are refused";

// The setup start-up loaded; immutable, shared by reference for the run.
class NetworkPolicy {
  public:
    explicit NetworkPolicy(ProxySetup setup) : setup_(std::move(setup)) {}

    const ProxySetup& setup() const { return setup_; }
    bool usable() const { return setup_.kind() != ProxySetup::Kind::Unusable; }

  private:
    ProxySetup setup_;
};

using SharedNetworkPolicy = std::shared_ptr<const NetworkPolicy>;

}  // namespace proxy
