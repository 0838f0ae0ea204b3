/*
 * Encrypts and decrypts byte strings with libsodium's secretbox, under a key kept in a private
 * file in the user's configuration folder. protect makes the key file when it is missing and
 * replaces it when it is unusable; unprotect only reads it, since a fresh key could not open an
 * older blob. The key is loaded from disk for each call and wiped from memory afterwards. A blob
 * carries its own nonce, so the key file is all that is needed to open it.
 */
#include "platform/secret_protection.hpp"

#include <pwd.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <string_view>

#include "platform/files.hpp"

namespace platform {
namespace {

constexpr std::size_t key_size = crypto_secretbox_KEYBYTES;
// The key file holds exactly these raw bytes, so another size would make existing files unusable.
static_assert(key_size == 32);

// Key bytes that wipe themselves on every way out.
struct KeyBytes {
    std::array<unsigned char, key_size> bytes{};
    KeyBytes() = default;
    // Without copies, there is one place to wipe.
    KeyBytes(const KeyBytes&) = delete;
    KeyBytes& operator=(const KeyBytes&) = delete;
    // A plain memset before the object dies could be optimized away; sodium_memzero is not.
    ~KeyBytes() { sodium_memzero(bytes.data(), bytes.size()); }
};

enum class KeyState {
    Loaded,
    Missing,   // no file by that name
    Unusable,  // something is there, but not a private key of ours
    Error,     // the file could not be read right now
};

bool sodium_ready() {
    // sodium_init gives 1 when the library was already set up, so only a negative result is a
    // failure. The static makes it run once, even with several threads.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// `key` holds the file's key only when the result is Loaded; after another result it may be partly
// filled.
KeyState load_key(const std::filesystem::path& path, KeyBytes& key) {
    auto file = open_for_reading(path);
    if (!file) {
        if (file.error().os_error == ENOENT) return KeyState::Missing;
        // A link, FIFO, folder ... under the key's name.
        if (file.error().kind == FileErrorKind::NotRegularFile) return KeyState::Unusable;
        return KeyState::Error;
    }
    const auto meta = file->metadata();
    if (!meta) return KeyState::Error;
    // No permission for group or others is accepted: 0600 & 077 is 0, while 0640 & 077 leaves 040
    // and makes the key Unusable.
    if (!meta->owned_by_user || (meta->permissions & 077) != 0 ||
        meta->size != static_cast<std::int64_t>(key_size)) {
        return KeyState::Unusable;
    }
    const auto bytes = std::as_writable_bytes(std::span(key.bytes));
    std::array<std::byte, 1> extra{};
    const auto read = file->read_at(0, bytes);
    if (!read || *read != bytes.size()) return KeyState::Unusable;
    // The size was checked before the read; a byte found past the key's end shows that the file
    // has grown since.
    const auto more = file->read_at(static_cast<std::int64_t>(key_size), extra);
    if (!more || *more != 0) return KeyState::Unusable;
    return KeyState::Loaded;
}

enum class CreateResult { Created, Exists, Failed };

// Writes a fresh key beside the final name, then moves it into place without
// replacing (or, with `replace`, over what is there), so no reader ever sees
// a half-written key.
CreateResult create_key(const std::filesystem::path& path, bool replace, KeyBytes& key) {
    const auto dir = path.parent_path();
    if (!dir.empty() && !make_private_dirs(dir)) return CreateResult::Failed;

    // The new key goes straight into the caller's buffer. After Exists, these bytes are not the
    // ones on disk, and the key must be loaded again.
    randombytes_buf(key.bytes.data(), key.bytes.size());
    PrivateWrite how;
    how.placement = replace ? Placement::Replace : Placement::NoReplace;
    const auto written = write_private_file(path, std::as_bytes(std::span(key.bytes)), how);
    if (written) return CreateResult::Created;
    return written.error().kind == FileErrorKind::AlreadyExists ? CreateResult::Exists
                                                                : CreateResult::Failed;
}

// The key for encryption: the existing one, or a new one.
bool key_for_protect(const std::filesystem::path& path, KeyBytes& key) {
    // The second round serves one case: the file was missing, another writer created it first, and
    // its key is now loaded.
    for (int attempt = 0; attempt < 2; ++attempt) {
        switch (load_key(path, key)) {
            case KeyState::Loaded:
                return true;
            case KeyState::Error:
                // A read error may pass, so the file is left alone: replacing it would lose a key
                // that still opens older blobs.
                return false;
            case KeyState::Missing:
                switch (create_key(path, false, key)) {
                    case CreateResult::Created:
                        return true;
                    case CreateResult::Exists:
                        continue;  // another writer was first: use its key
                    case CreateResult::Failed:
                        return false;
                }
                break;
            case KeyState::Unusable:
                // Blobs made under an earlier key can no longer be opened after this.
                return create_key(path, true, key) == CreateResult::Created;
        }
    }
    return false;
}

std::optional<std::filesystem::path> absolute_or_none(const char* text) {
    // Unset, empty and relative values all count as absent, so the caller moves on to its next
    // source.
    if (text == nullptr || *text == '\0') return std::nullopt;
    std::filesystem::path path(text);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

}  // namespace

std::filesystem::path secret_key_path(const std::filesystem::path& config_home) {
    return config_home / "TavrineDownload" / "secret-store.key";
}

std::optional<std::filesystem::path> config_home_from(
    const std::map<std::string, std::string>& environment) {
    auto value = [&](const char* name) -> const char* {
        auto it = environment.find(name);
        return it == environment.end() ? nullptr : it->second.c_str();
    };
    // XDG_CONFIG_HOME is taken as it stands, while HOME gets a folder added: /home/u becomes
    // /home/u/.config.
    if (auto xdg = absolute_or_none(value("XDG_CONFIG_HOME"))) return xdg;
    if (auto home = absolute_or_none(value("HOME"))) return *home / ".config";
    return std::nullopt;
}

std::optional<std::filesystem::path> user_config_home() {
    std::map<std::string, std::string> environment;
    for (const char* name : {"XDG_CONFIG_HOME", "HOME"}) {
        if (const char* v = std::getenv(name)) environment[name] = v;
    }
    if (auto found = config_home_from(environment)) return found;

    // No usable HOME: ask the password database.
    struct passwd entry {};
    struct passwd* result = nullptr;
    std::array<char, 4096> buffer{};
    // getpwuid_r also returns 0 when the user has no entry; only a non-null result means one was
    // found. Its strings lie in `buffer`.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr) {
        if (auto home = absolute_or_none(result->pw_dir)) return *home / ".config";
    }
    return std::nullopt;
}

SecretProtector::SecretProtector(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

std::optional<SecretProtector> SecretProtector::for_current_user() {
    auto home = user_config_home();
    if (!home) return std::nullopt;
    return SecretProtector(secret_key_path(*home));
}

std::expected<std::vector<std::uint8_t>, ProtectionError> SecretProtector::protect(
    std::span<const std::uint8_t> plain) const {
    if (!sodium_ready()) return std::unexpected(ProtectionError::Failed);
    KeyBytes key;
    if (!key_for_protect(key_file_, key)) return std::unexpected(ProtectionError::KeyUnavailable);

    // The layout is nonce (24 bytes), authentication tag (16), then ciphertext as long as the
    // plain text: 5 bytes become 45.
    std::vector<std::uint8_t> blob(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                   plain.size());
    // A nonce must not repeat under one key but need not be secret; 24 random bytes make a repeat
    // negligible.
    randombytes_buf(blob.data(), crypto_secretbox_NONCEBYTES);
    if (crypto_secretbox_easy(blob.data() + crypto_secretbox_NONCEBYTES, plain.data(), plain.size(),
                              blob.data(), key.bytes.data()) != 0) {
        return std::unexpected(ProtectionError::Failed);
    }
    return blob;
}

std::expected<std::vector<std::uint8_t>, ProtectionError> SecretProtector::unprotect(
    std::span<const std::uint8_t> blob) const {
    if (!sodium_ready()) return std::unexpected(ProtectionError::Failed);
    // This keeps the sizes below from wrapping. The shortest blob, 40 bytes, leaves a cipher_size
    // of 16 and an empty plain text.
    if (blob.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
        return std::unexpected(ProtectionError::Failed);
    }
    KeyBytes key;
    if (load_key(key_file_, key) != KeyState::Loaded) {
        return std::unexpected(ProtectionError::KeyUnavailable);
    }
    const std::size_t cipher_size = blob.size() - crypto_secretbox_NONCEBYTES;
    std::vector<std::uint8_t> plain(cipher_size - crypto_secretbox_MACBYTES);
    // The tag is verified before anything is decrypted, so a changed byte or another key ends in
    // Failed rather than in wrong plain text.
    if (crypto_secretbox_open_easy(plain.data(), blob.data() + crypto_secretbox_NONCEBYTES,
                                   cipher_size, blob.data(), key.bytes.data()) != 0) {
        sodium_memzero(plain.data(), plain.size());
        return std::unexpected(ProtectionError::Failed);
    }
    return plain;
}

}  // namespace platform
