// The settings commands: the snapshot every one of them answers with, the
// limits, the download window, the notification preferences and the saved
// proxy settings. Bodies block on the store and the secret store: the bus
// runs them off the event loop.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "command_bus/command_bus.hpp"
#include "commands/command_error.hpp"
#include "contract/requests.hpp"
#include "contract/settings_results.hpp"
#include "settings_commands/settings_state.hpp"

namespace settings_commands {

using Answer = std::expected<contract::SettingsDto, commands::CommandError>;

// The record the settings view shows; writes nothing.
Answer settings_snapshot(const SettingsState& state);

Answer set_max_active_downloads(const SettingsState& state, const contract::MaxActiveRequest& r);
Answer set_per_host_download_limit(const SettingsState& state, const contract::PerHostRequest& r);
Answer set_global_download_limit(const SettingsState& state, const contract::GlobalLimitRequest& r);
Answer set_download_window(const SettingsState& state, const contract::DownloadWindowRequest& r);
Answer set_download_notification(const SettingsState& state,
                                 const contract::NotificationPreferenceRequest& r);
// Longest proxy password kept, in bytes: a longer one is refused
// ("invalid_proxy"). Far above any real one, and small enough for a Basic
// credential header that proxies accept.
inline constexpr std::size_t kMaxProxyPasswordBytes = 4096;

Answer set_proxy_settings(const SettingsState& state, const contract::ProxySettingsRequest& r);

// The saved proxy password: none when no secret is stored; an error when
// it cannot be read or is not UTF-8.
struct SecretUnreadable {};
std::expected<std::optional<std::string>, SecretUnreadable> load_proxy_password(
    const secret_store::SecretStore& secrets);

// A new non-empty password wins; else none when cleared or none saved;
// else the saved one.
std::optional<std::string> effective_proxy_password(const std::optional<std::string>& given,
                                                    bool clear,
                                                    const std::optional<std::string>& saved);

// get_settings and the six commands above.
void register_commands(command_bus::CommandBus& bus, std::shared_ptr<const SettingsState> state);

}  // namespace settings_commands
