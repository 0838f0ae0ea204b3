// The secret store: small secrets (today the manual proxy's password, under
// "proxy-credential") kept encrypted for the current user, one file per
// secret in the `secrets` folder of the data directory.
//
// Every operation touches the disk and the user's key: call them from the
// blocking pool (see secrets_offload.hpp). The store never logs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/secret_protection.hpp"

namespace secret_store {

enum class SecretStoreError : std::uint8_t {
    NoSecureStorage = 0,  // the folder or file cannot be read, created, written or moved
    Refused = 1,          // the secure storage refused (keyring stores only)
    Unreadable = 2,       // a stored secret exists but cannot be decoded
    Unavailable = 3,      // bad name, encryption failed, or the blocking task failed
    TooLarge = 4,         // a secret whose file would be too large to read back
};

// The code the proxy settings command reports these under.
inline constexpr std::string_view error_code = "proxy_secret_store";

// The message shown beside each error.
std::string_view message(SecretStoreError error);

// The secret name of the manual proxy's password.
inline constexpr std::string_view proxy_credential_name = "proxy-credential";

// Secret bytes; callers wipe them (sodium_memzero) once used.
using SecretBytes = std::vector<std::uint8_t>;

class SecretStore {
  public:
    virtual ~SecretStore() = default;

    // The secret, nothing when none is stored, or an error.
    virtual std::expected<std::optional<SecretBytes>, SecretStoreError> get(
        std::string_view name) const = 0;
    virtual std::expected<void, SecretStoreError> put(
        std::string_view name, std::span<const std::uint8_t> bytes) const = 0;
    // Removing a secret that is not there succeeds.
    virtual std::expected<void, SecretStoreError> remove(std::string_view name) const = 0;
};

using SharedSecretStore = std::shared_ptr<const SecretStore>;

// A name is at least one ASCII letter, digit, '-' or '_'.
bool is_valid_secret_name(std::string_view name);

// Files "<name>.bin" holding "TSS1", the version byte 1 and the protected blob.
class FileSecretStore final : public SecretStore {
  public:
    // The store for this user in `data_dir`/secrets. Touches nothing on disk.
    static SharedSecretStore open(const std::filesystem::path& data_dir);

    // With an explicit protector (tests, or another key file).
    FileSecretStore(std::filesystem::path data_dir,
                    std::optional<platform::SecretProtector> protector);

    std::expected<std::optional<SecretBytes>, SecretStoreError> get(
        std::string_view name) const override;
    std::expected<void, SecretStoreError> put(std::string_view name,
                                              std::span<const std::uint8_t> bytes) const override;
    std::expected<void, SecretStoreError> remove(std::string_view name) const override;

    const std::filesystem::path& folder() const { return folder_; }

  private:
    std::filesystem::path folder_;
    std::optional<platform::SecretProtector> protector_;  // none: no config folder
};

}  // namespace secret_store
