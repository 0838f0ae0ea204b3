/*
 * Builds the proxy setup from stored settings, the secret store and a snapshot of the system
 * proxy, and produces the rows that save such settings. The public loads share one coroutine: it
 * reads the mode first, follows the snapshot in system mode, and otherwise adds the password and
 * resolves the stored texts. Store and secret reads go through the blocking pool. An unusable
 * setup comes with a ProxyProblem naming the source of the trouble, and start-up keeps such a
 * policy instead of failing.
 */
#include "commands/network_policy.hpp"

#include <sodium.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdint>

#include "download_core/text.hpp"
#include "persistence/settings.hpp"
#include "secrets_offload/secrets_offload.hpp"

namespace commands {
namespace {

using proxy::ProxyProblem;
using proxy::ProxySetup;
using proxy::SystemProxy;

using download_core::text::trim;

bool is_blank(const std::optional<std::string>& text) { return !text || trim(*text).empty(); }

// Outer blanks are ignored but case counts: " system " matches "system", "System" does not.
bool trimmed_mode_is(const std::optional<std::string>& mode, std::string_view wanted) {
    return mode && trim(*mode) == wanted;
}

bool valid_utf8(const secret_store::SecretBytes& bytes) {
    return download_core::text::is_valid_utf8(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

NetworkPolicyLoad follow_snapshot(const SystemProxy& snapshot) {
    switch (snapshot.kind()) {
        case SystemProxy::Kind::Direct:
            return {ProxySetup::direct(), std::nullopt};
        case SystemProxy::Kind::Manual:
            return {ProxySetup::manual(proxy::clone_config(snapshot.config())), std::nullopt};
        case SystemProxy::Kind::Unsupported:
            return {ProxySetup::unusable(), ProxyProblem::SystemUnsupported};
        case SystemProxy::Kind::Unreadable:
            return {ProxySetup::unusable(), ProxyProblem::SystemUnreadable};
    }
    // Reached only for a value outside the listed kinds, which is treated like an unreadable
    // system setting.
    return {ProxySetup::unusable(), ProxyProblem::SystemUnreadable};
}

// A store failure counts as no row.
std::optional<std::string> read_or_absent(const persistence::Store& store, std::string_view key) {
    auto value = store.run(persistence::get_setting, key);
    // Two layers fold into one: a failed call and a missing row both give nullopt, so callers
    // cannot tell them apart.
    return value ? std::move(*value) : std::nullopt;
}

// The shared steps of both loads. `all_texts` reads every key even when the
// mode is "system" (for display only). Jobs and arguments of co_await are
// named locals: g++ 12 may destroy temporaries in a co_await expression twice.
asio::awaitable<ProxySettingsLoad> load(runtime::BlockingExecutor pool, persistence::Store store,
                                        secret_store::SharedSecretStore secrets,
                                        SystemProxy snapshot, bool all_texts) {
    ProxySettingsLoad result;
    // Refers into `result`, which lives in the coroutine frame, so the reads below fill the value
    // that is returned.
    proxy::StoredProxyTexts& texts = result.texts;
    try {
        auto read_mode = [&store] { return read_or_absent(store, setting_keys::kProxyMode); };
        texts.mode = co_await runtime::spawn_blocking(pool, read_mode);
    } catch (...) {
        // Without a mode the load carries on as non-system; if the other texts are absent too, the
        // outcome is a direct setup.
        texts.mode.reset();
    }

    const bool system = trimmed_mode_is(texts.mode, "system");
    if (!system || all_texts) {
        try {
            // One job does all four reads, which saves three trips to the pool. It writes straight
            // into `texts` while the coroutine is suspended.
            auto read_texts = [&store, &texts] {
                texts.http = read_or_absent(store, setting_keys::kProxyHttp);
                texts.https = read_or_absent(store, setting_keys::kProxyHttps);
                texts.bypass = read_or_absent(store, setting_keys::kProxyBypass);
                texts.username = read_or_absent(store, setting_keys::kProxyUsername);
            };
            co_await runtime::spawn_blocking(pool, read_texts);
        } catch (...) {
            // Whatever was read stays; the rest counts as absent.
        }
    }
    // System mode ends here, before the secret is looked at, so a leftover user name or a damaged
    // secret has no effect on it.
    if (system) {
        result.policy = follow_snapshot(snapshot);
        co_return result;
    }

    // A secret that cannot be read ends the load only when the password
    // matters (mode "manual"); otherwise it counts as no password, so a stale
    // secret never blocks a direct configuration.
    const bool manual = trimmed_mode_is(texts.mode, "manual");
    std::optional<std::string> password;
    // Without a user name a password has no use, so the secret store is not asked.
    if (!is_blank(texts.username)) {
        std::string name(secret_store::proxy_credential_name);
        auto secret = co_await secrets_offload::read_secret(pool, secrets, std::move(name));
        bool unreadable = !secret;
        // The outer layer tells whether the read worked, the inner one whether a secret is stored.
        // A missing secret is not unreadable; it goes on without a password and is judged after
        // the resolve call.
        if (secret && *secret) {
            secret_store::SecretBytes& bytes = **secret;
            if (valid_utf8(bytes)) {
                password.emplace(bytes.begin(), bytes.end());
                result.password_saved = true;
            } else {
                unreadable = true;
            }
            // Wipes the raw bytes whether or not they were valid text; the copy in `password` has
            // been made by now.
            sodium_memzero(bytes.data(), bytes.size());
        }
        if (unreadable && manual) {
            result.policy = {ProxySetup::unusable(), ProxyProblem::Credential};
            co_return result;
        }
    }

    ProxySetup setup = proxy::resolve_stored_settings(
        texts, password ? std::optional<std::string_view>(*password) : std::nullopt);
    // Must follow the resolve call, which reads the password through a view of this string; wiped
    // earlier, it would see zeros.
    if (password) sodium_memzero(password->data(), password->size());

    std::optional<ProxyProblem> problem;
    if (setup.kind() == ProxySetup::Kind::Unusable) {
        problem = (!is_blank(texts.username) && !password) ? ProxyProblem::Credential
                                                           : ProxyProblem::Configuration;
    }
    result.policy = {std::move(setup), problem};
    co_return result;
}

}  // namespace

// Leaves out the display-only reads in system mode and returns just the policy.
asio::awaitable<NetworkPolicyLoad> load_network_policy(runtime::BlockingExecutor pool,
                                                       persistence::Store store,
                                                       secret_store::SharedSecretStore secrets,
                                                       proxy::SystemProxy snapshot) {
    auto loaded =
        co_await load(pool, std::move(store), std::move(secrets), std::move(snapshot), false);
    co_return std::move(loaded.policy);
}

// Reads the texts in system mode too, so the result carries saved values even while they are not
// in force.
asio::awaitable<ProxySettingsLoad> load_proxy_settings(runtime::BlockingExecutor pool,
                                                       persistence::Store store,
                                                       secret_store::SharedSecretStore secrets,
                                                       proxy::SystemProxy snapshot) {
    auto loaded =
        co_await load(pool, std::move(store), std::move(secrets), std::move(snapshot), true);
    co_return loaded;
}

// Takes the snapshot once and passes a copy to the load, so the caller gets back the same snapshot
// that the policy was built from.
asio::awaitable<StartupNetworkPolicy> start_network_policy(
    runtime::BlockingExecutor pool, persistence::Store store,
    secret_store::SharedSecretStore secrets) {
    StartupNetworkPolicy started;
    started.snapshot = proxy::system_proxy_snapshot();
    auto loaded =
        co_await load_network_policy(pool, std::move(store), std::move(secrets), started.snapshot);
    started.policy = std::make_shared<const proxy::NetworkPolicy>(std::move(loaded.setup));
    // The policy is returned even when it is unusable; usable() tells the caller.
    if (!started.policy->usable()) spdlog::warn("{}", proxy::policy_unusable_log_text);
    co_return started;
}

// Gives a value for each of the five proxy keys, with empty text for a part the config lacks, so
// that saving them replaces what an earlier setup left behind. The password is not among the rows.
SettingWrites manual_proxy_settings(const proxy::ProxyConfig& config) {
    SettingWrites writes;
    writes.emplace_back(setting_keys::kProxyMode, "manual");
    writes.emplace_back(setting_keys::kProxyHttp,
                        config.http ? proxy::endpoint_text(*config.http) : "");
    writes.emplace_back(setting_keys::kProxyHttps,
                        config.https ? proxy::endpoint_text(*config.https) : "");
    writes.emplace_back(setting_keys::kProxyBypass, config.bypass_text);
    writes.emplace_back(setting_keys::kProxyUsername,
                        config.credential ? config.credential->username : "");
    return writes;
}

// Sets the mode and blanks the four other keys, so a switch to "system" also clears the old
// endpoints, bypass list and user name.
SettingWrites plain_proxy_settings(std::string_view mode) {
    SettingWrites writes;
    writes.emplace_back(setting_keys::kProxyMode, std::string(mode));
    for (auto key : {setting_keys::kProxyHttp, setting_keys::kProxyHttps,
                     setting_keys::kProxyBypass, setting_keys::kProxyUsername}) {
        writes.emplace_back(key, "");
    }
    return writes;
}

}  // namespace commands
