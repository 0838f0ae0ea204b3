// The single-instance lock: an exclusive lock on one file and on the folder
// that holds it, taken without waiting and held until the process ends.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace platform {

struct InstanceLockError {
    bool held_elsewhere = false;  // another open of the file holds the lock
    std::string text;             // the system's description
};

class InstanceLock;

// Opens `path` for reading and writing (created when missing, never
// truncated) and locks the whole file and, where the file system allows,
// its folder exclusively without waiting.
std::expected<InstanceLock, InstanceLockError> lock_instance(const std::filesystem::path& path);

class InstanceLock {
  public:
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&&) = delete;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

  private:
    friend std::expected<InstanceLock, InstanceLockError> lock_instance(
        const std::filesystem::path&);
    InstanceLock(int fd, int folder_fd) : fd_(fd), folder_fd_(folder_fd) {}
    int fd_ = -1;
    int folder_fd_ = -1;
};

}  // namespace platform
