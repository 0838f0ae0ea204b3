/*
 * Keeps each secret in its own file in the "secrets" folder, named after the secret with ".bin"
 * added. A file is a magic number, a version byte and the blob made by the platform's protector.
 * put protects the bytes, writes them to a ".new" file and renames it into place; get checks the
 * header before it unprotects the rest; remove deletes the file. All three check the name first,
 * because it becomes part of a path.
 */
#include "desktop_native/secret_store.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/files.hpp"

namespace secret_store {
namespace {

// get compares these bytes and the version below with each file, so changing either makes every
// secret already stored Unreadable.
constexpr std::array<std::uint8_t, 4> magic{'T', 'S', 'S', '1'};
constexpr std::uint8_t format_version = 1;
constexpr std::size_t header_size = magic.size() + 1;
// Far above any real secret file; a larger file is not one of ours.
constexpr off_t max_file_size = 1 << 20;

// Owns one descriptor and closes it on every way out. Copying is deleted so that none is closed
// twice; a negative value from a failed open is accepted and left alone.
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

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        // A write may take only part of the data, so the loop goes on from `done`. A result of 0
        // counts as failure, as retrying it could loop forever.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

enum class ReadOutcome { Read, Missing, Failed, TooLarge };

ReadOutcome read_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out) {
    // O_NOFOLLOW makes a symbolic link at the path fail. O_NONBLOCK keeps the open from waiting
    // for a writer on a FIFO, which the regular-file test then refuses.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ReadOutcome::Failed;
    if (st.st_size > max_file_size) return ReadOutcome::TooLarge;
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (true) {
        // Also runs at the normal end, since a read into no space returns 0 just like the end of
        // the file. A 60-byte file fills the buffer, grows it to 4156, reads 0 and is cut back to
        // 60.
        if (done == out.size()) out.resize(done + 4096);  // grew since fstat
        ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ReadOutcome::Failed;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
        // Repeats the size limit, because the file can grow after fstat.
        if (done > static_cast<std::size_t>(max_file_size)) return ReadOutcome::TooLarge;
    }
    out.resize(done);
    return ReadOutcome::Read;
}

}  // namespace

std::string_view message(SecretStoreError error) {
    switch (error) {
        case SecretStoreError::NoSecureStorage:
            return "this computer has no secure place to keep the password";
        case SecretStoreError::Refused:
            return "the secure store refused: unlock your keyring and try again";
        case SecretStoreError::Unreadable:
            return "the saved password could not be read and must be set again";
        case SecretStoreError::Unavailable:
            return "the secure store could not be used right now";
    }
    return "the secure store could not be used right now";
}

// With "/" and "." refused, a name plus its suffix is always a plain file directly inside the
// folder.
bool is_valid_secret_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Succeeds without a protector too; get and put report its absence when they need it.
SharedSecretStore FileSecretStore::open(const std::filesystem::path& data_dir) {
    return std::make_shared<FileSecretStore>(data_dir,
                                             platform::SecretProtector::for_current_user());
}

// Touches no disk; put creates the folder when it is needed.
FileSecretStore::FileSecretStore(std::filesystem::path data_dir,
                                 std::optional<platform::SecretProtector> protector)
    : folder_(std::move(data_dir) / "secrets"), protector_(std::move(protector)) {}

// nullopt means that no such secret is stored, which is not an error.
std::expected<std::optional<SecretBytes>, SecretStoreError> FileSecretStore::get(
    std::string_view name) const {
    if (!is_valid_secret_name(name)) return std::unexpected(SecretStoreError::Unavailable);
    std::vector<std::uint8_t> contents;
    switch (read_file(folder_ / (std::string(name) + ".bin"), contents)) {
        case ReadOutcome::Missing:
            return std::nullopt;
        case ReadOutcome::Failed:
            return std::unexpected(SecretStoreError::NoSecureStorage);
        case ReadOutcome::TooLarge:
            return std::unexpected(SecretStoreError::Unreadable);
        case ReadOutcome::Read:
            break;
    }
    // The size test comes first so that the header bytes exist before they are compared. A header
    // with nothing after it is refused as well.
    if (contents.size() <= header_size ||
        std::memcmp(contents.data(), magic.data(), magic.size()) != 0 ||
        contents[magic.size()] != format_version) {
        return std::unexpected(SecretStoreError::Unreadable);
    }
    // Checked only after the file was read, so a secret that was never stored gives nullopt even
    // without a protector.
    if (!protector_) return std::unexpected(SecretStoreError::Unreadable);
    auto plain = protector_->unprotect(std::span(contents).subspan(header_size));
    if (!plain) return std::unexpected(SecretStoreError::Unreadable);
    return std::optional<SecretBytes>(std::move(*plain));
}

std::expected<void, SecretStoreError> FileSecretStore::put(
    std::string_view name, std::span<const std::uint8_t> bytes) const {
    if (!is_valid_secret_name(name)) return std::unexpected(SecretStoreError::Unavailable);
    if (!protector_) return std::unexpected(SecretStoreError::NoSecureStorage);
    auto blob = protector_->protect(bytes);
    if (!blob) return std::unexpected(SecretStoreError::Unavailable);

    std::vector<std::uint8_t> contents(magic.begin(), magic.end());
    contents.push_back(format_version);
    contents.insert(contents.end(), blob->begin(), blob->end());
    sodium_memzero(blob->data(), blob->size());

    if (!platform::make_private_dirs(folder_))
        return std::unexpected(SecretStoreError::NoSecureStorage);
    // In the same folder as the final file, so the rename stays within one file system. O_TRUNC
    // below clears what an interrupted put may have left.
    const auto temp = folder_ / (std::string(name) + ".new");
    const auto final_path = folder_ / (std::string(name) + ".bin");
    {
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) return std::unexpected(SecretStoreError::NoSecureStorage);
        // The data must reach the disk before the rename; otherwise a crash could leave the final
        // name on an incomplete file.
        if (!write_all(fd.get(), contents.data(), contents.size()) || ::fsync(fd.get()) != 0) {
            ::unlink(temp.c_str());
            return std::unexpected(SecretStoreError::NoSecureStorage);
        }
    }
    // Replaces an older secret in one step: a reader finds the old file or the new one, and a
    // failure before this point leaves the old one untouched.
    if (::rename(temp.c_str(), final_path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return std::unexpected(SecretStoreError::NoSecureStorage);
    }
    // Syncing the folder makes the rename itself durable. A failure here is not reported, as the
    // new secret is already in place.
    Fd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return {};
}

std::expected<void, SecretStoreError> FileSecretStore::remove(std::string_view name) const {
    if (!is_valid_secret_name(name)) return std::unexpected(SecretStoreError::Unavailable);
    const auto path = folder_ / (std::string(name) + ".bin");
    // A file that is already gone counts as removed, so a repeated call succeeds. No protector is
    // needed.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected(SecretStoreError::NoSecureStorage);
}

}  // namespace secret_store
