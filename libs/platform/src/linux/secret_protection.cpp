#include "platform/secret_protection.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/files.hpp"

namespace platform {
namespace {

constexpr std::size_t key_size = crypto_secretbox_KEYBYTES;
static_assert(key_size == 32);

// Key bytes that wipe themselves on every way out.
struct KeyBytes {
    std::array<unsigned char, key_size> bytes{};
    KeyBytes() = default;
    KeyBytes(const KeyBytes&) = delete;
    KeyBytes& operator=(const KeyBytes&) = delete;
    ~KeyBytes() { sodium_memzero(bytes.data(), bytes.size()); }
};

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

enum class KeyState {
    Loaded,
    Missing,   // no file by that name
    Unusable,  // something is there, but not a private key of ours
    Error,     // the file could not be read right now
};

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

bool read_all(int fd, unsigned char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, out + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, const unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

KeyState load_key(const std::filesystem::path& path, KeyBytes& key) {
    // O_NONBLOCK: a FIFO planted under the key's name must not hang us.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) return KeyState::Missing;
        if (errno == ELOOP) return KeyState::Unusable;
        return KeyState::Error;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return KeyState::Error;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
        st.st_size != static_cast<off_t>(key_size)) {
        return KeyState::Unusable;
    }
    unsigned char extra = 0;
    if (!read_all(fd.get(), key.bytes.data(), key.bytes.size())) return KeyState::Unusable;
    if (::read(fd.get(), &extra, 1) != 0) return KeyState::Unusable;
    return KeyState::Loaded;
}

void sync_dir(const std::filesystem::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

enum class CreateResult { Created, Exists, Failed };

// Writes a fresh key beside the final name, then links it into place (or,
// with `replace`, renames over what is there), so no reader ever sees a
// half-written key.
CreateResult create_key(const std::filesystem::path& path, bool replace, KeyBytes& key) {
    const auto dir = path.parent_path();
    if (!dir.empty() && !make_private_dirs(dir)) return CreateResult::Failed;

    std::string temp = path.string() + ".XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return CreateResult::Failed;
    auto discard = [&] { ::unlink(temp.c_str()); };

    randombytes_buf(key.bytes.data(), key.bytes.size());
    if (::fchmod(fd.get(), 0600) != 0 || !write_all(fd.get(), key.bytes.data(), key.bytes.size()) ||
        ::fsync(fd.get()) != 0) {
        discard();
        return CreateResult::Failed;
    }
    if (replace) {
        if (::rename(temp.c_str(), path.c_str()) != 0) {
            discard();
            return CreateResult::Failed;
        }
    } else {
        int rc = ::link(temp.c_str(), path.c_str());
        int err = errno;
        discard();
        if (rc != 0) return err == EEXIST ? CreateResult::Exists : CreateResult::Failed;
    }
    sync_dir(dir.empty() ? std::filesystem::path(".") : dir);
    return CreateResult::Created;
}

// The key for encryption: the existing one, or a new one.
bool key_for_protect(const std::filesystem::path& path, KeyBytes& key) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        switch (load_key(path, key)) {
            case KeyState::Loaded:
                return true;
            case KeyState::Error:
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
                return create_key(path, true, key) == CreateResult::Created;
        }
    }
    return false;
}

std::optional<std::filesystem::path> absolute_or_none(const char* text) {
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

    std::vector<std::uint8_t> blob(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                   plain.size());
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
    if (blob.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
        return std::unexpected(ProtectionError::Failed);
    }
    KeyBytes key;
    if (load_key(key_file_, key) != KeyState::Loaded) {
        return std::unexpected(ProtectionError::KeyUnavailable);
    }
    const std::size_t cipher_size = blob.size() - crypto_secretbox_NONCEBYTES;
    std::vector<std::uint8_t> plain(cipher_size - crypto_secretbox_MACBYTES);
    if (crypto_secretbox_open_easy(plain.data(), blob.data() + crypto_secretbox_NONCEBYTES,
                                   cipher_size, blob.data(), key.bytes.data()) != 0) {
        sodium_memzero(plain.data(), plain.size());
        return std::unexpected(ProtectionError::Failed);
    }
    return plain;
}

}  // namespace platform
