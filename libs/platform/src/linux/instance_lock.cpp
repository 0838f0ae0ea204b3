#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<InstanceLock, InstanceLockError> lock_instance(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(InstanceLockError{false, std::strerror(errno)});
    // flock locks belong to the open file, so a second open in this very
    // process conflicts as well as one in another process.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(InstanceLockError{err == EWOULDBLOCK, std::strerror(err)});
    }
    return InstanceLock(fd);
}

}  // namespace platform
