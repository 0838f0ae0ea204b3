#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folder_fd_(std::exchange(other.folder_fd_, -1)) {}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
    if (folder_fd_ >= 0) ::close(folder_fd_);
}

namespace {

// Opens `path` with `flags` and locks it exclusively without waiting.
std::expected<int, InstanceLockError> open_locked(const char* path, int flags) {
    const int fd = ::open(path, flags | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(InstanceLockError{false, std::strerror(errno)});
    // flock locks belong to the open file, so a second open in this very
    // process conflicts as well as one in another process.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(InstanceLockError{err == EWOULDBLOCK, std::strerror(err)});
    }
    return fd;
}

}  // namespace

std::expected<InstanceLock, InstanceLockError> lock_instance(const std::filesystem::path& path) {
    // The file can be unlinked while its holder runs, and a new one under
    // the same name would lock at once: its folder, which holds the rest of
    // the instance's files, is locked as well. Where a folder cannot be
    // locked at all (some network file systems), the file alone decides.
    auto parent = path.parent_path();
    if (parent.empty()) parent = ".";
    auto folder = open_locked(parent.c_str(), O_RDONLY | O_DIRECTORY);
    if (!folder && folder.error().held_elsewhere) return std::unexpected(std::move(folder.error()));
    const int folder_fd = folder ? *folder : -1;
    auto file = open_locked(path.c_str(), O_RDWR | O_CREAT);
    if (!file) {
        if (folder_fd >= 0) ::close(folder_fd);
        return std::unexpected(std::move(file.error()));
    }
    return InstanceLock(*file, folder_fd);
}

}  // namespace platform
