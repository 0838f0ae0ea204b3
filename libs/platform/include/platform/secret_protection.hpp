// Protection of small secrets for the current user: authenticated
// encryption (libsodium crypto_secretbox) under a random per-user key kept
// in a 0600 file of the user's config folder.
//
// This guards a secret against other users of the machine and against a
// copy of the data folder taken elsewhere; it does not guard against
// someone who can read this user's own files.
//
// Every function here touches the disk: callers on the runtime run them on
// the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

enum class ProtectionError : std::uint8_t {
    KeyUnavailable,  // the key file could not be read or created
    Failed,          // encryption failed, or the blob does not decrypt
};

// The key file inside a config folder: "<config>/TavrineDownload/secret-store.key".
std::filesystem::path secret_key_path(const std::filesystem::path& config_home);

// The user's config folder from an environment: $XDG_CONFIG_HOME when it
// is absolute, else $HOME/.config; nullopt when neither is usable.
std::optional<std::filesystem::path> config_home_from(
    const std::map<std::string, std::string>& environment);

// The same for this process (falls back to the password database for HOME).
std::optional<std::filesystem::path> user_config_home();

class SecretProtector {
  public:
    // The key lives in `key_file`; nothing is touched until first use.
    explicit SecretProtector(std::filesystem::path key_file);

    // The protector for this user's key file; nullopt without a config folder.
    static std::optional<SecretProtector> for_current_user();

    // Encrypts `plain`: a random nonce followed by the ciphertext. Creates
    // the key (folder 0700, file 0600) when there is none yet, and replaces
    // a key file that others could read or that is not a plain 32-byte file
    // of this user (such a key no longer protects anything).
    std::expected<std::vector<std::uint8_t>, ProtectionError> protect(
        std::span<const std::uint8_t> plain) const;

    // Decrypts a blob made by `protect` with the same key. Never creates a
    // key; a missing, foreign or exposed key file is KeyUnavailable, and a
    // blob that fails authentication is Failed.
    std::expected<std::vector<std::uint8_t>, ProtectionError> unprotect(
        std::span<const std::uint8_t> blob) const;

    const std::filesystem::path& key_file() const { return key_file_; }

  private:
    std::filesystem::path key_file_;
};

}  // namespace platform
