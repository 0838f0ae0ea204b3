/*
 * Keeps each secret as one encrypted file and reads it back. A write encrypts the bytes, puts a
 * five-byte header in front and replaces the old file through a temporary one; a read takes the
 * same steps backwards, checking size and header before it decrypts. Each operation checks the
 * name first, so a bad name reaches neither the disk nor the key. Failures are reported by the
 * step that failed: file access, decoding, encryption or size.
 */
#include "secret_store/secret_store.hpp"

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <enum_text/enum_text.hpp>
#include <string>

#include "platform/files.hpp"

namespace secret_store {
namespace {

constexpr std::array<std::uint8_t, 4> magic{'T', 'S', 'S', '1'};
constexpr std::uint8_t format_version = 1;
// Four magic bytes and one version byte make 5, the offset where the protected blob starts.
constexpr std::size_t header_size = magic.size() + 1;
// Far above any real secret file; a larger file is not one of ours.
constexpr std::size_t max_file_size = 1 << 20;

using E = SecretStoreError;
constexpr enum_text::Table<SecretStoreError, 5> kErrors = {{
    {E::NoSecureStorage, "NoSecureStorage",
     "this computer has no secure place to keep the password"},
    {E::Refused, "Refused", "the secure store refused: unlock your keyring and try again"},
    {E::Unreadable, "Unreadable", "the saved password could not be read and must be set again"},
    {E::Unavailable, "Unavailable", "the secure store could not be used right now"},
    {E::TooLarge, "TooLarge", "the password is too long to keep"},
}};
// A new error needs its own row above, in enum order, and a larger table size.
static_assert(enum_text::is_ordered_and_distinct(kErrors));

// Joins the name as it stands, so callers must validate it first: a '/' in it would lead out of
// the folder.
std::filesystem::path secret_path(const std::filesystem::path& folder, std::string_view name,
                                  std::string_view suffix) {
    return folder / (std::string(name) + std::string(suffix));
}

// Only the name itself is missing; a folder on the way that is a file is a
// storage failure.
bool no_such_entry(const platform::FileError& error) { return error.os_error == ENOENT; }

}  // namespace

std::string_view message(SecretStoreError error) {
    return enum_text::text(kErrors, error, "the secure store could not be used right now");
}
// Plain ASCII ranges keep the answer independent of the locale and refuse the bytes of UTF-8
// letters. As '.' is refused too, no name can climb with ".." or clash with another secret's
// ".new" file.
bool is_valid_secret_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// A missing protector does not fail here: the store is still built, and get and put report it when
// they need the key.
SharedSecretStore FileSecretStore::open(const std::filesystem::path& data_dir) {
    return std::make_shared<FileSecretStore>(data_dir,
                                             platform::SecretProtector::for_current_user());
}

FileSecretStore::FileSecretStore(std::filesystem::path data_dir,
                                 std::optional<platform::SecretProtector> protector)
    : folder_(std::move(data_dir) / "secrets"), protector_(std::move(protector)) {}

std::expected<std::optional<SecretBytes>, SecretStoreError> FileSecretStore::get(
    std::string_view name) const {
    if (!is_valid_secret_name(name)) return std::unexpected(SecretStoreError::Unavailable);
    auto file = platform::open_for_reading(secret_path(folder_, name, ".bin"));
    if (!file) {
        // A secret never stored is a success without a value, also when the folder itself does not
        // exist yet.
        if (no_such_entry(file.error())) return std::nullopt;
        return std::unexpected(SecretStoreError::NoSecureStorage);
    }
    auto contents = file->read_to_end(max_file_size);
    if (!contents) {
        // An oversized file was reached but cannot be a secret of ours, so it counts as damaged,
        // not as a storage failure.
        if (contents.error().kind == platform::FileErrorKind::TooLarge)
            return std::unexpected(SecretStoreError::Unreadable);
        return std::unexpected(SecretStoreError::NoSecureStorage);
    }
    const std::span<const std::uint8_t> bytes(
        reinterpret_cast<const std::uint8_t*>(contents->data()), contents->size());
    // The size test must come first: it keeps the magic and version reads inside the buffer. A
    // file of 5 bytes is refused as a header without a blob; 6 is the least that passes.
    if (bytes.size() <= header_size || std::memcmp(bytes.data(), magic.data(), magic.size()) != 0 ||
        bytes[magic.size()] != format_version) {
        return std::unexpected(SecretStoreError::Unreadable);
    }
    // Checked only after the file was found, so a store without a key still tells a missing secret
    // from one it cannot decrypt.
    if (!protector_) return std::unexpected(SecretStoreError::Unreadable);
    auto plain = protector_->unprotect(bytes.subspan(header_size));
    if (!plain) return std::unexpected(SecretStoreError::Unreadable);
    return std::optional<SecretBytes>(std::move(*plain));
}

std::expected<void, SecretStoreError> FileSecretStore::put(
    std::string_view name, std::span<const std::uint8_t> bytes) const {
    if (!is_valid_secret_name(name)) return std::unexpected(SecretStoreError::Unavailable);
    if (!protector_) return std::unexpected(SecretStoreError::NoSecureStorage);
    auto blob = protector_->protect(bytes);
    if (!blob) return std::unexpected(SecretStoreError::Unavailable);
    // Never write what `get` would refuse to read back.
    if (blob->size() > max_file_size - header_size) {
        // The largest blob allowed is 1048576 - 5 = 1048571 bytes. Nothing on disk has changed
        // yet, so an earlier secret under this name stays.
        sodium_memzero(blob->data(), blob->size());
        return std::unexpected(SecretStoreError::TooLarge);
    }

    std::vector<std::uint8_t> contents(magic.begin(), magic.end());
    contents.push_back(format_version);
    contents.insert(contents.end(), blob->begin(), blob->end());
    sodium_memzero(blob->data(), blob->size());

    // The folder is made only once there is something to write, so reads and failed encryptions
    // leave no folder behind.
    if (!platform::make_private_dirs(folder_))
        return std::unexpected(SecretStoreError::NoSecureStorage);
    // Writers of one name share its ".new" file; the file layer takes them
    // one at a time, so neither can rename the other's half-written bytes.
    platform::PrivateWrite how;
    how.placement = platform::Placement::Replace;
    // The temporary file sits in the same folder as the final one, so moving it into place never
    // crosses file systems.
    how.temp = secret_path(folder_, name, ".new");
    if (!platform::write_private_file(secret_path(folder_, name, ".bin"),
                                      std::as_bytes(std::span(contents)), how))
        return std::unexpected(SecretStoreError::NoSecureStorage);
    return {};
}

std::expected<void, SecretStoreError> FileSecretStore::remove(std::string_view name) const {
    if (!is_valid_secret_name(name)) return std::unexpected(SecretStoreError::Unavailable);
    const auto removed = platform::remove_file(secret_path(folder_, name, ".bin"));
    // The key is not needed here, so a secret that can no longer be decrypted can still be
    // removed.
    if (removed || no_such_entry(removed.error())) return {};
    return std::unexpected(SecretStoreError::NoSecureStorage);
}

}  // namespace secret_store
