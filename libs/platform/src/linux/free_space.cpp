#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "platform/files.hpp"

namespace platform {

namespace {

FileResult<std::uint64_t> available_on(const std::filesystem::path& path) {
    struct statvfs vfs {};
    int rc = 0;
    do {
        rc = ::statvfs(path.c_str(), &vfs);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(FileError::from_errno(errno));
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(vfs.f_bavail),
                               static_cast<std::uint64_t>(vfs.f_frsize), &bytes))
        return std::numeric_limits<std::uint64_t>::max();
    return bytes;
}

}  // namespace

FileResult<std::uint64_t> free_space(const std::filesystem::path& folder) {
    // Walk up to the nearest path that can be inspected: the folder of a
    // download may not have been created yet.
    // A relative path ends its walk at the working folder.
    std::filesystem::path candidate = folder;
    for (;;) {
        const std::filesystem::path probe =
            candidate.empty() ? std::filesystem::path(".") : candidate;
        struct stat st {};
        if (::stat(probe.c_str(), &st) == 0) return available_on(probe);
        if (candidate.empty()) break;
        auto parent = candidate.parent_path();
        if (parent == candidate) break;  // the root
        candidate = std::move(parent);
    }
    // Nothing on the way exists: ask about the folder itself for its error.
    return available_on(folder);
}

}  // namespace platform
