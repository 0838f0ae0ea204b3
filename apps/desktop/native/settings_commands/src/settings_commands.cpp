/*
 * Builds the settings answer from two sources, the store and the values in force, and carries out
 * the commands that change them. A change command checks its request, writes the setting as text,
 * and for limits and the download window then updates the shared live value under one mutex. It
 * ends by building a fresh snapshot, so the caller sees the result of its own change. Proxy
 * settings take another path: the secret and the settings are saved, but the policy in force stays
 * as it is and the snapshot reports whether a restart is needed. Nothing is written before the
 * request has passed its checks.
 */
#include "settings_commands/settings_commands.hpp"

#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <charconv>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "commands/network_policy.hpp"
#include "commands/settings_readers.hpp"
#include "download_core/text.hpp"
#include "download_window/time_of_day.hpp"
#include "persistence/settings.hpp"
#include "runtime/runtime.hpp"
#include "service/dispatch_setup.hpp"

namespace settings_commands {
namespace {

namespace keys = commands::setting_keys;
using commands::CommandError;
using download_core::text::trim;

CommandError settings_unreadable() {
    return CommandError::make("settings_unreadable", "a setting could not be read");
}

// Components without empty ones: a doubled or trailing separator makes no
// difference, letter case does.
std::vector<std::string> components(const std::filesystem::path& path) {
    // For example "/home//a/" gives "/", "home", "a", the same as "/home/a".
    std::vector<std::string> out;
    for (const auto& part : path) {
        auto text = part.string();
        if (!text.empty() && text != "/") out.push_back(std::move(text));
        // The root is kept, but only as the first component, so "/a" and "a" stay different
        // folders.
        if (text == "/" && out.empty()) out.emplace_back("/");
    }
    return out;
}

// Compares the text of the paths only and never asks the file system: a symbolic link to the same
// folder, or a path through "..", counts as a different one.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    return components(a) == components(b);
}

// Turns a blank text into none, because a manual save stores an empty string for each field left
// out. Text that is not blank comes back as stored, without trimming.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
    if (!text || trim(*text).empty()) return std::nullopt;
    return text;
}

contract::ProxyProblem to_contract(proxy::ProxyProblem problem) {
    switch (problem) {
        case proxy::ProxyProblem::Configuration:
            return contract::ProxyProblem::Configuration;
        case proxy::ProxyProblem::Credential:
            return contract::ProxyProblem::Credential;
        case proxy::ProxyProblem::SystemUnsupported:
            return contract::ProxyProblem::SystemUnsupported;
        case proxy::ProxyProblem::SystemUnreadable:
            return contract::ProxyProblem::SystemUnreadable;
    }
    // Reached only by a value outside the enumerators. With no default label in the switch, a
    // compiler can warn when a new problem is added and not mapped here.
    return contract::ProxyProblem::Configuration;
}

// Starts the asynchronous load on the executor and blocks this thread until it is done. Call it
// from a pool thread: waiting on the event loop would block the thread the load needs to finish.
commands::ProxySettingsLoad load_saved_proxy(const SettingsState& state) {
    auto task =
        commands::load_proxy_settings(state.pool, state.store, state.secrets, state.system_proxy);
    return asio::co_spawn(state.executor, std::move(task), runtime::future_on(state.executor))
        .get();
}

// Sets what is saved beside what is in force. The saved side is loaded afresh on every call; the
// active side comes from the policy this run works with.
contract::ProxySettingsDto proxy_snapshot(const SettingsState& state) {
    contract::ProxySettingsDto out;
    auto saved = load_saved_proxy(state);
    const auto& setup = saved.policy.setup;

    const auto mode = saved.texts.mode ? std::string(trim(*saved.texts.mode)) : std::string();
    if (mode == "system") {
        out.saved_mode = contract::ProxyMode::System;
    } else if (mode == "manual") {
        out.saved_mode = contract::ProxyMode::Manual;
    } else if (mode == "direct") {
        out.saved_mode = contract::ProxyMode::Direct;
    } else {
        // A missing or unknown mode text says nothing, so the mode is taken from the setup the
        // load arrived at: direct stays Direct, anything else is shown as Manual.
        out.saved_mode = setup.kind() == proxy::ProxySetup::Kind::Direct
                             ? contract::ProxyMode::Direct
                             : contract::ProxyMode::Manual;
    }

    const auto& in_force = state.policy->setup();
    // The active mode is never System: a proxy in force that was taken from the system is reported
    // as Manual too.
    out.active_mode = in_force.kind() == proxy::ProxySetup::Kind::Direct
                          ? contract::ProxyMode::Direct
                          : contract::ProxyMode::Manual;
    // Whole setups are compared, not modes. Moving a manual proxy from port 3128 to 3129 leaves
    // both modes at Manual and still asks for a restart.
    out.restart_required = !(in_force == setup);

    if (saved.policy.problem) {
        out.saved_unusable = true;
        out.saved_problem = to_contract(*saved.policy.problem);
        // The detail comes from the system-proxy snapshot taken at start, so its issue is asked
        // for only when that snapshot is itself of the unsupported kind.
        if (*saved.policy.problem == proxy::ProxyProblem::SystemUnsupported &&
            state.system_proxy.kind() == proxy::SystemProxy::Kind::Unsupported) {
            out.problem_detail = std::string(proxy::message(state.system_proxy.issue()));
        } else if (*saved.policy.problem == proxy::ProxyProblem::SystemUnreadable) {
            out.problem_detail = std::string(proxy::system_proxy_unreadable_text);
        }
    }
    out.http_endpoint = non_blank(saved.texts.http);
    out.https_endpoint = non_blank(saved.texts.https);
    out.bypass = non_blank(saved.texts.bypass);
    out.username = non_blank(saved.texts.username);
    out.password_saved = saved.password_saved;
    if (!out.password_saved) {
        // The load reads the secret only where a user name needs it; a
        // password saved without one is still there for later.
        auto password = load_proxy_password(*state.secrets);
        // The outer test is for a readable secret, the inner one for a secret that exists. An
        // unreadable one leaves password_saved false and does not fail the snapshot.
        if (password && *password) {
            out.password_saved = true;
            // Only the existence of the password matters here, so its text is cleared at once. An
            // empty stored password still counts as saved.
            if (!(*password)->empty()) sodium_memzero((*password)->data(), (*password)->size());
        }
    }
    return out;
}

// Stores one setting. Only the error matters to callers: on success the answer holds a
// default-made value, which they drop in favour of settings_snapshot.
Answer write_one(const SettingsState& state, std::string_view key, std::string_view text) {
    auto written = state.store.run(persistence::set_setting, key, text);
    if (!written) return std::unexpected(commands::from_store_error(written.error()));
    return {};
}

std::string decimal(std::uint64_t n) { return std::to_string(n); }

// Uses sodium_memzero because a plain fill of memory that is not read again may be optimised away.
// The length stays, so a wiped string holds zero bytes and is not empty.
void wipe(std::string& text) {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
}
// The optional keeps its value after the wipe; testing it still says that there was a password.
void wipe(std::optional<std::string>& text) {
    if (text) wipe(*text);
}

// Makes a second copy of the secret, which the caller has to clear itself once the store has taken
// it.
secret_store::SecretBytes bytes_of(const std::string& text) {
    return secret_store::SecretBytes(text.begin(), text.end());
}

CommandError secret_error(secret_store::SecretStoreError error) {
    return CommandError::make(secret_store::error_code, secret_store::message(error));
}

// Each change stores its value and then puts it in force. Two changes side
// by side could store one value and leave the other in force until a
// restart; one at a time, the later one holds for both.
std::mutex& putting_in_force() {
    // One mutex for the whole process, created on first use. The limit and window commands hold it
    // across both the store write and the live update, and release it before the snapshot.
    static std::mutex mutex;
    return mutex;
}

}  // namespace

// Has three outcomes: an error when the store fails or the bytes are not valid UTF-8, an empty
// optional when no password is saved, and otherwise the text. The caller owns that text and has to
// wipe it.
std::expected<std::optional<std::string>, SecretUnreadable> load_proxy_password(
    const secret_store::SecretStore& secrets) {
    auto read = secrets.get(secret_store::proxy_credential_name);
    if (!read) return std::unexpected(SecretUnreadable{});
    if (!*read) return std::optional<std::string>();
    auto& bytes = **read;
    std::optional<std::string> text;
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const bool valid = download_core::text::is_valid_utf8(view);
    // The view points into the raw bytes, so the text must be copied out before they are cleared
    // below.
    if (valid) text.emplace(view);
    // Cleared on both paths, before the invalid case returns.
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
    if (!valid) return std::unexpected(SecretUnreadable{});
    return text;
}

// A new password wins even over a request to clear: "new" with clear set and "old" saved gives
// "new". An empty given text counts as not given, so "" without clear gives "old".
std::optional<std::string> effective_proxy_password(const std::optional<std::string>& given,
                                                    bool clear,
                                                    const std::optional<std::string>& saved) {
    if (given && !given->empty()) return given;
    if (clear || !saved) return std::nullopt;
    return saved;
}

// Limits and the window mode are read from what is in force; notifications, sound, window times
// and proxy texts come from the store. For a change command this runs after the write, so an error
// from here does not mean that the change was not stored.
Answer settings_snapshot(const SettingsState& state) {
    contract::SettingsDto out;
    const auto folder = state.download_folder->get();
    if (!state.user_downloads) {
        out.download_location_kind = contract::DownloadLocationKind::Unknown;
    } else {
        out.download_location_kind = same_folder(folder, *state.user_downloads)
                                         ? contract::DownloadLocationKind::SystemDownloads
                                         : contract::DownloadLocationKind::Custom;
    }

    out.max_active_downloads = state.limits->max_active.load();
    out.scheduler_running = state.limits->dispatch_running.load();
    out.global_download_limit_bps = download_http::bandwidth::current_limit(*state.limiter);
    const auto per_host = state.limits->per_host.load();
    // Zero is the live value for no limit per host. The field then stays unset instead of showing
    // 0.
    if (per_host != 0) out.per_host_download_limit = per_host;

    auto completed = commands::read_bool_setting(state.store, keys::kNotifyCompleted);
    // An unreadable notification setting fails the whole snapshot, whereas the sound and window
    // readers below have no error to pass on.
    if (!completed) return std::unexpected(settings_unreadable());
    out.notify_completed = *completed;
    auto failed = commands::read_bool_setting(state.store, keys::kNotifyFailed);
    if (!failed) return std::unexpected(settings_unreadable());
    out.notify_failed = *failed;

    out.completion_sound = commands::read_completion_sound_enabled(state.store);
    out.completion_sound_volume = commands::read_sound_volume(state.store);
    out.completion_sound_supported = true;

    out.download_window_mode = state.limits->window().enabled ? contract::DownloadWindowMode::Window
                                                              : contract::DownloadWindowMode::Off;
    out.download_window_start = commands::read_window_time(state.store, keys::kDownloadWindowStart);
    out.download_window_end = commands::read_window_time(state.store, keys::kDownloadWindowEnd);
    auto stored_mode = state.store.run(persistence::get_setting, keys::kDownloadWindowMode);
    // True when the store asks for a window but none is enabled in force, which means the saved
    // window did not take effect. A failed read of the mode gives false, not an error.
    out.download_window_unusable =
        stored_mode && *stored_mode && **stored_mode == "window" && !state.limits->window().enabled;

    out.proxy = proxy_snapshot(state);
    return out;
}

Answer set_max_active_downloads(const SettingsState& state, const contract::MaxActiveRequest& r) {
    const auto n = r.max_active_downloads;
    // Checked while still signed: cast first, -1 would become 4294967295.
    if (n < 1 || n > static_cast<std::int64_t>(scheduler::kMaxActiveLimit)) {
        return std::unexpected(CommandError::make(
            "invalid_concurrency_limit", "the maximum active downloads must be between 1 and 8"));
    }
    {
        const std::lock_guard one_at_a_time(putting_in_force());
        // The store goes first. If the write fails, the command returns here and the live limit
        // keeps its old value, so the two still agree.
        if (auto w = write_one(state, keys::kMaxActiveDownloads, decimal(n)); !w) return w;
        scheduler::set_max_active(*state.limits, static_cast<std::uint32_t>(n));
    }
    return settings_snapshot(state);
}

Answer set_per_host_download_limit(const SettingsState& state, const contract::PerHostRequest& r) {
    // Zero stands for no limit. A request for 3 stores "3" and puts 3 in force; a request without
    // a number stores "off" and puts 0 in force.
    std::uint32_t live = 0;
    if (r.per_host_download_limit) {
        const auto n = *r.per_host_download_limit;
        if (n < 1 || n > 8) {
            return std::unexpected(
                CommandError::make("invalid_per_host_limit",
                                   "the maximum downloads from one host must be between 1 and 8"));
        }
        live = static_cast<std::uint32_t>(n);
    }
    const auto text = live == 0 ? std::string("off") : decimal(live);
    {
        const std::lock_guard one_at_a_time(putting_in_force());
        if (auto w = write_one(state, keys::kPerHostDownloadLimit, text); !w) return w;
        scheduler::set_per_host(*state.limits, live);
    }
    return settings_snapshot(state);
}

Answer set_global_download_limit(const SettingsState& state,
                                 const contract::GlobalLimitRequest& r) {
    if (r.global_download_limit_bps &&
        !download_http::bandwidth::is_valid_limit(*r.global_download_limit_bps)) {
        return std::unexpected(CommandError::make(
            "invalid_speed_limit", "the speed limit must be between 64 KiB/s and 10 GiB/s"));
    }
    // No limit is stored as the word "unlimited" and passed to the limiter as an empty optional; a
    // limit of 1048576 is stored as "1048576".
    const auto text =
        r.global_download_limit_bps ? decimal(*r.global_download_limit_bps) : "unlimited";
    {
        const std::lock_guard one_at_a_time(putting_in_force());
        if (auto w = write_one(state, keys::kGlobalDownloadLimitBps, text); !w) return w;
        download_http::bandwidth::set_limit(*state.limiter, r.global_download_limit_bps);
    }
    return settings_snapshot(state);
}

// SettingsState holds no live copy of this preference, so a single store write is the whole change
// and the mutex is not needed.
Answer set_download_notification(const SettingsState& state,
                                 const contract::NotificationPreferenceRequest& r) {
    const auto key = r.kind == contract::DownloadNotificationKind::Completed
                         ? keys::kNotifyCompleted
                         : keys::kNotifyFailed;
    if (auto w = write_one(state, key, r.enabled ? "true" : "false"); !w) return w;
    return settings_snapshot(state);
}

// Accepts both times or neither. Turning the window on needs both; turning it off may still bring
// new times, which are checked and stored for later.
Answer set_download_window(const SettingsState& state, const contract::DownloadWindowRequest& r) {
    const auto bad_time = [] {
        return std::unexpected(CommandError::make(
            "invalid_window_time", "a download window needs a start and an end as HH:MM"));
    };
    const bool window = r.mode == contract::DownloadWindowMode::Window;
    download_window::DownloadWindow next;  // disabled
    std::optional<std::pair<std::string, std::string>> times;
    if (!r.start && !r.end) {
        // Without times the request can only turn the window off. The stored times are then left
        // alone and still show in the snapshot, which reads them from the store.
        if (window) return bad_time();
    } else if (!r.start || !r.end) {
        return bad_time();
    } else {
        auto start = download_window::parse_time_of_day(*r.start);
        auto end = download_window::parse_time_of_day(*r.end);
        if (!start || !end) return bad_time();
        // Only equality is refused. A start later than the end, such as 22:00 to 06:00, passes.
        if (*start == *end) {
            return std::unexpected(CommandError::make(
                "window_start_equals_end",
                "the start and the end cannot be the same time \u2014 turn the window off to "
                "allow downloads at any hour"));
        }
        // The parsed times are formatted again, so the store gets one uniform spelling and not the
        // text as it was typed.
        times.emplace(download_window::format_time_of_day(*start),
                      download_window::format_time_of_day(*end));
        next.start = *start;
        next.end = *end;
    }
    next.enabled = window;

    // The times and the mode go in together or not at all.
    auto write_all =
        [&](persistence::Connection& c) -> std::expected<void, persistence::StoreError> {
        if (times) {
            if (auto w = persistence::set_setting(c, keys::kDownloadWindowStart, times->first); !w)
                return w;
            if (auto w = persistence::set_setting(c, keys::kDownloadWindowEnd, times->second); !w)
                return w;
        }
        // The snapshot compares the stored mode with this same word "window", so the two places
        // must change together.
        return persistence::set_setting(c, keys::kDownloadWindowMode, window ? "window" : "off");
    };
    {
        const std::lock_guard one_at_a_time(putting_in_force());
        if (auto written = state.store.write(write_all); !written) {
            return std::unexpected(commands::from_store_error(written.error()));
        }
        // Reached only once the transaction has succeeded, and still under the mutex, so the
        // window in force matches the stored one.
        service::set_download_window(*state.limits, next);
    }
    return settings_snapshot(state);
}

// Works in a fixed order: check the length, read the saved password, validate, change the secret,
// then write the settings. The secret and the settings live in different stores with no common
// transaction, so a failed settings write is answered by restoring the secret. The policy in force
// is not touched. Each early return has to wipe the password copies it still holds.
Answer set_proxy_settings(const SettingsState& state, const contract::ProxySettingsRequest& r) {
    std::optional<std::string> given = r.password;
    // An empty password means that none was given, so the saved one is kept.
    const bool new_password = given && !given->empty();
    const bool manual = r.mode == contract::ProxyMode::Manual;
    // Refused before anything is read or written: kept, a password this long
    // could not be read back, and every later save keeping it would fail.
    if (given && given->size() > kMaxProxyPasswordBytes) {
        wipe(given);
        return std::unexpected(
            CommandError::make("invalid_proxy", "the proxy password is too long"));
    }

    // The saved password is needed only when a manual configuration will
    // keep using it. Switching to direct or system, clearing it or giving a
    // new one must stay possible when it cannot be read, or the user could
    // never get out of that state.
    auto saved_read = load_proxy_password(*state.secrets);
    const bool saved_unreadable = !saved_read.has_value();
    // An unreadable password and a missing one both become none here; saved_unreadable keeps them
    // apart for the check below.
    std::optional<std::string> saved = saved_read ? std::move(*saved_read) : std::nullopt;
    if (saved_unreadable && manual && !new_password && !r.clear_password) {
        wipe(given);
        return std::unexpected(CommandError::make(
            secret_store::error_code,
            "the saved proxy password could not be read, so nothing was changed"));
    }

    // This is a further copy of the password, apart from given and saved, and needs its own wipe.
    auto password = effective_proxy_password(given, r.clear_password, saved);
    std::vector<std::pair<std::string_view, std::string>> writes;
    if (manual) {
        proxy::StoredProxyTexts texts;
        texts.mode = "manual";
        texts.http = r.http_endpoint;
        texts.https = r.https_endpoint;
        texts.bypass = r.bypass;
        texts.username = r.username;
        std::optional<std::string_view> pw;
        // The view borrows the buffer of password, so the wipe must wait until validation is over.
        if (password) pw = *password;
        auto config = proxy::validate_manual_proxy(texts, pw);
        wipe(password);
        if (!config) {
            wipe(given);
            wipe(saved);
            return std::unexpected(
                CommandError::make("invalid_proxy", proxy::message(config.error())));
        }
        // The validated configuration carries its own copy of the password. Of the credential only
        // the user name goes into the settings.
        if (config->credential) wipe(config->credential->password);
        // Written from the validated form, so "Proxy.Example" is stored as "proxy.example:80". A
        // missing endpoint is written as an empty string to replace one from an earlier save.
        // Direct and system skip these keys, which keeps the manual values for a later return.
        writes.emplace_back(keys::kProxyHttp,
                            config->http ? proxy::endpoint_text(*config->http) : std::string());
        writes.emplace_back(keys::kProxyHttps,
                            config->https ? proxy::endpoint_text(*config->https) : std::string());
        writes.emplace_back(keys::kProxyBypass, config->bypass_text);
        writes.emplace_back(keys::kProxyUsername,
                            config->credential ? config->credential->username : std::string());
    }
    // Needed for direct and system, which did not pass through the wipe in the manual branch.
    wipe(password);
    writes.emplace_back(keys::kProxyMode,
                        std::string(r.mode == contract::ProxyMode::Manual   ? "manual"
                                    : r.mode == contract::ProxyMode::System ? "system"
                                                                            : "direct"));

    // The secret first: a refusal here leaves every setting as it was.
    bool secret_changed = false;
    std::optional<secret_store::SecretStoreError> refused;
    // The new password is tried before the clear flag, the same precedence as in
    // effective_proxy_password.
    if (new_password) {
        auto bytes = bytes_of(*given);
        auto put = state.secrets->put(secret_store::proxy_credential_name, bytes);
        // The refusal is noted rather than returned, so that the byte copy and the given password
        // are wiped first.
        if (!put) refused = put.error();
        sodium_memzero(bytes.data(), bytes.size());
        secret_changed = true;
    } else if (r.clear_password) {
        auto removed = state.secrets->remove(secret_store::proxy_credential_name);
        if (!removed) refused = removed.error();
        secret_changed = true;
    }
    wipe(given);
    if (refused) {
        wipe(saved);
        return std::unexpected(secret_error(*refused));
    }

    // Every setting in one transaction: a failure leaves none of them
    // changed, so only the secret needs putting back.
    auto write_all =
        [&](persistence::Connection& c) -> std::expected<void, persistence::StoreError> {
        for (const auto& [key, text] : writes) {
            if (auto w = persistence::set_setting(c, key, text); !w) return w;
        }
        return {};
    };
    auto written = state.store.write(write_all);
    if (!written) {
        // Stays true when the secret was never touched, since then nothing needs restoring.
        bool restored = true;
        if (secret_changed) {
            // A saved password that could not be read is not worth keeping:
            // it goes, as it would with any later save.
            if (saved) {
                auto bytes = bytes_of(*saved);
                restored =
                    state.secrets->put(secret_store::proxy_credential_name, bytes).has_value();
                sodium_memzero(bytes.data(), bytes.size());
            } else {
                restored = state.secrets->remove(secret_store::proxy_credential_name).has_value();
            }
        }
        wipe(saved);
        // The secret may now belong to the new settings while the store still holds the old ones.
        // This gets its own error code, because the plain storage error would suggest that nothing
        // had changed.
        if (!restored) {
            return std::unexpected(CommandError::make(
                "proxy_settings_inconsistent",
                "The proxy settings could not be saved and could not be put back. Check them "
                "before downloading, and enter the password again."));
        }
        return std::unexpected(commands::from_store_error(written.error()));
    }
    wipe(saved);
    return settings_snapshot(state);
}

// Each handler keeps its own shared pointer to the state, so the state lives at least as long as
// the handlers do.
void register_commands(command_bus::CommandBus& bus, std::shared_ptr<const SettingsState> state) {
    bus.add_plain("get_settings", [state] { return settings_snapshot(*state); });
    bus.add_request<contract::MaxActiveRequest>(
        "set_max_active_downloads",
        [state](contract::MaxActiveRequest r) { return set_max_active_downloads(*state, r); });
    bus.add_request<contract::PerHostRequest>(
        "set_per_host_download_limit",
        [state](contract::PerHostRequest r) { return set_per_host_download_limit(*state, r); });
    bus.add_request<contract::GlobalLimitRequest>(
        "set_global_download_limit",
        [state](contract::GlobalLimitRequest r) { return set_global_download_limit(*state, r); });
    bus.add_request<contract::DownloadWindowRequest>(
        "set_download_window",
        [state](contract::DownloadWindowRequest r) { return set_download_window(*state, r); });
    bus.add_request<contract::NotificationPreferenceRequest>(
        "set_download_notification", [state](contract::NotificationPreferenceRequest r) {
            return set_download_notification(*state, r);
        });
    bus.add_request<contract::ProxySettingsRequest>("set_proxy_settings",
                                                    [state](contract::ProxySettingsRequest r) {
                                                        auto answer = set_proxy_settings(*state, r);
                                                        // set_proxy_settings wipes only the copies it makes
                                                        // itself. The request arrived by value, so its
                                                        // password has to be cleared here, after the call
                                                        // has read it.
                                                        wipe(r.password);
                                                        return answer;
                                                    });
}

}  // namespace settings_commands
