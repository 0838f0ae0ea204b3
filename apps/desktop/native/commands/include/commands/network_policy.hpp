// Loading the stored proxy configuration into the network policy, and the
// stored form the proxy settings are saved in.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "download_http/proxy.hpp"
#include "download_http/proxy_system.hpp"
#include "persistence/store.hpp"
#include "runtime/blocking.hpp"
#include "secret_store/secret_store.hpp"

namespace commands {

namespace setting_keys {
inline constexpr std::string_view kProxyMode = "proxy_mode";
inline constexpr std::string_view kProxyHttp = "proxy_http";
inline constexpr std::string_view kProxyHttps = "proxy_https";
inline constexpr std::string_view kProxyBypass = "proxy_bypass";
inline constexpr std::string_view kProxyUsername = "proxy_username";
}  // namespace setting_keys

struct NetworkPolicyLoad {
    proxy::ProxySetup setup = proxy::ProxySetup::direct();
    std::optional<proxy::ProxyProblem> problem;  // set only when the setup is Unusable
};

// Reads the stored configuration (settings on the blocking pool, the
// password through secrets_offload) and resolves it; "system" follows the
// snapshot. Never fails: what cannot be used is Unusable with a problem.
asio::awaitable<NetworkPolicyLoad> load_network_policy(runtime::BlockingExecutor pool,
                                                       persistence::Store store,
                                                       secret_store::SharedSecretStore secrets,
                                                       proxy::SystemProxy snapshot);

// The same load for the settings view and the proxy test, with the raw
// stored texts (every key, whatever the mode) and whether a password was
// found. Never changes the running policy.
struct ProxySettingsLoad {
    NetworkPolicyLoad policy;
    proxy::StoredProxyTexts texts;
    bool password_saved = false;
};
asio::awaitable<ProxySettingsLoad> load_proxy_settings(runtime::BlockingExecutor pool,
                                                       persistence::Store store,
                                                       secret_store::SharedSecretStore secrets,
                                                       proxy::SystemProxy snapshot);

// What start-up keeps: the policy every client is built from, and the
// snapshot beside it.
struct StartupNetworkPolicy {
    proxy::SharedNetworkPolicy policy;
    proxy::SystemProxy snapshot = proxy::SystemProxy::direct();
};

// Takes the system snapshot, loads the stored configuration and logs the
// refusal warning when the result is unusable.
asio::awaitable<StartupNetworkPolicy> start_network_policy(runtime::BlockingExecutor pool,
                                                           persistence::Store store,
                                                           secret_store::SharedSecretStore secrets);

// The settings to write when saving the proxy configuration, in order.
// Manual stores the normal forms of a validated configuration; "direct" and
// "system" store the mode and clear the four manual keys. The password is
// not among them: it goes to the secret store.
using SettingWrites = std::vector<std::pair<std::string_view, std::string>>;
SettingWrites manual_proxy_settings(const proxy::ProxyConfig& config);
SettingWrites plain_proxy_settings(std::string_view mode);

}  // namespace commands
