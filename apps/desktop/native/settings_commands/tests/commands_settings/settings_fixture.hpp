// A running system for the settings commands over a real database and a
// real secret store in a temporary folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "persistence/settings.hpp"
#include "persistence/store.hpp"
#include "runtime/runtime.hpp"
#include "secret_store/secret_store.hpp"
#include "settings_commands/settings_state.hpp"
#include "test_support/temp_dir.hpp"

namespace settings_test {

// Builds a complete SettingsState in a temporary folder, with a real database and secret store and
// a small runtime for its executors. Commands under test take the state, while the helpers read
// and write the same store and secrets directly, so a test can prepare or inspect data without
// going through a command. A helper whose storage call fails throws, which keeps a broken set-up
// from looking like a missing value.
class SettingsFixture {
  public:
    // Tests that need a proxy in force from the start pass it here; without one the policy is
    // direct.
    explicit SettingsFixture(proxy::ProxySetup in_force = proxy::ProxySetup::direct())
        : dir_("tavrine-settings"), rt_(runtime::Runtime::Options{2, 2}) {
        auto store = persistence::open_database(dir_.path() / "downloads.db");
        if (!store) throw std::runtime_error("store did not open");
        secrets_ = std::make_shared<secret_store::FileSecretStore>(
            dir_.path(), platform::SecretProtector(dir_.path() / "config" / "secret.key"));
        // Only the path is made here, not the folder. It serves as both the download folder and
        // the user's folder, so the two start out equal.
        downloads_ = dir_.path() / "Downloads";
        state_ =
            std::make_shared<settings_commands::SettingsState>(settings_commands::SettingsState{
                .store = std::move(*store),
                .limits = scheduler::new_dispatch_limits(3, true),
                .limiter = download_http::bandwidth::new_limiter(),
                .policy = std::make_shared<const proxy::NetworkPolicy>(std::move(in_force)),
                .system_proxy = proxy::SystemProxy::direct(),
                .secrets = secrets_,
                .download_folder = std::make_shared<settings_commands::DownloadFolder>(downloads_),
                .user_downloads = downloads_,
                .executor = rt_.executor(),
                .pool = rt_.blocking_executor(),
            });
    }

    settings_commands::SettingsState& state() { return *state_; }
    // A read-only handle to the same object that state() lets tests change.
    std::shared_ptr<const settings_commands::SettingsState> shared() { return state_; }
    const persistence::Store& store() { return state_->store; }
    const std::shared_ptr<secret_store::FileSecretStore>& secrets() { return secrets_; }
    const std::filesystem::path& root() const { return dir_.path(); }

    // There are two layers: a failed read throws, and an empty optional means the key is not
    // stored.
    std::optional<std::string> setting(std::string_view key) {
        auto value = store().run(persistence::get_setting, key);
        if (!value) throw std::runtime_error("setting unreadable");
        return *value;
    }
    // Stores the text as given, without the checks of the commands, so a test can plant values
    // such as "250" or "7:30". Live values are not updated.
    void set(std::string_view key, std::string_view value) {
        if (!store().run(persistence::set_setting, key, value))
            throw std::runtime_error("setting not written");
    }
    // As with setting(), a failed read throws and only an absent secret gives nullopt.
    std::optional<std::string> secret() {
        auto read = secrets_->get(secret_store::proxy_credential_name);
        if (!read) throw std::runtime_error("secret unreadable");
        if (!*read) return std::nullopt;
        return std::string((*read)->begin(), (*read)->end());
    }
    void put_secret(std::string_view value) {
        if (!secrets_->put(secret_store::proxy_credential_name,
                           secret_store::SecretBytes(value.begin(), value.end())))
            throw std::runtime_error("secret not stored");
    }
    // A secret file that no key can decrypt.
    void corrupt_secret() {
        // The folder may not exist yet, and an ofstream that cannot open its file reports nothing
        // by default, so the bad secret would silently be missing.
        std::filesystem::create_directories(secrets_->folder());
        std::ofstream(secrets_->folder() / "proxy-credential.bin", std::ios::binary)
            << "TSS1\x01garbage-that-is-no-sealed-box";
    }
    // Every later write of `key` fails inside the database.
    void fail_writes_of(std::string_view key) {
        // The trigger aborts an insert with this key and lets other keys through. The key goes
        // into both the trigger's name and an SQL literal, so it must be a plain setting name,
        // used once per fixture.
        const std::string sql = "CREATE TRIGGER fail_" + std::string(key) +
                                " BEFORE INSERT ON app_settings WHEN NEW.key = '" +
                                std::string(key) +
                                "' BEGIN SELECT RAISE(ABORT, 'forced failure'); END;";
        auto created =
            store().run([&sql](persistence::Connection& c) { return c.execute_script(sql); });
        if (!created) throw std::runtime_error("trigger not created");
    }

  private:
    // Members are destroyed in reverse order: the state is released first, then the secret store
    // and the runtime, and the folder holding their files goes last.
    test_support::TempDir dir_;
    runtime::Runtime rt_;
    std::shared_ptr<secret_store::FileSecretStore> secrets_;
    std::filesystem::path downloads_;
    std::shared_ptr<settings_commands::SettingsState> state_;
};

}  // namespace settings_test
