#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "file_access.hpp"
#include "platform/files.hpp"

namespace platform {

namespace {

std::unexpected<FileError> fail_errno(int err) {
    return std::unexpected(FileError::from_errno(err));
}

std::filesystem::path folder_of(const std::filesystem::path& p) {
    auto parent = p.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

FileResult<File> adopt_checked(int fd) {
    File file = detail::FileAccess::adopt(fd);
    auto meta = file.metadata();
    if (!meta) return std::unexpected(meta.error());
    if (meta->kind != EntryKind::File)
        return std::unexpected(FileError{FileErrorKind::NotRegularFile, 0});
    return file;
}

// A fresh name from mkostemp: nobody else writes it.
FileResult<File> open_unique_temp(const std::filesystem::path& target,
                                  std::filesystem::path& temp) {
    std::string name = target.string() + ".XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return fail_errno(errno);
    temp = name;
    return adopt_checked(fd);
}

// Writers that share a fixed temporary name take turns: each holds an
// exclusive lock on the folder from opening the name until the move is done.
// (A lock on the temporary file itself would not do: the rename hands that
// file to the final name while others wait on it.)
FileResult<File> lock_folder(const std::filesystem::path& folder) {
    int fd = -1;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail_errno(errno);
    File held = detail::FileAccess::adopt(fd);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return fail_errno(errno);
    }
    return held;
}

FileResult<File> open_fixed_temp(const std::filesystem::path& temp) {
    int fd = -1;
    do {
        fd = ::open(temp.c_str(),
                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ELOOP) return std::unexpected(FileError{FileErrorKind::NotRegularFile, errno});
        return fail_errno(errno);
    }
    return adopt_checked(fd);
}

FileResult<void> fill(const File& file, std::span<const std::byte> data) {
    // A reused name may hold another mode or older bytes.
    if (::fchmod(file.native_handle(), 0600) != 0) return fail_errno(errno);
    if (auto r = file.set_size(0); !r) return r;
    if (auto r = file.write_all_at(0, data); !r) return r;
    return file.sync();
}

FileResult<void> place(const std::filesystem::path& temp, const std::filesystem::path& target,
                       Placement placement) {
    if (placement == Placement::NoReplace) return rename_no_replace(temp, target);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail_errno(errno);
    return {};
}

}  // namespace

FileResult<void> sync_folder(const std::filesystem::path& folder) {
    int fd = -1;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail_errno(errno);
    const File held = detail::FileAccess::adopt(fd);
    return held.sync();
}

FileResult<void> write_private_file(const std::filesystem::path& target,
                                    std::span<const std::byte> data, const PrivateWrite& how) {
    std::filesystem::path temp = how.temp;
    File folder_lock;  // held to the end when the name is shared
    if (!temp.empty()) {
        auto locked = lock_folder(folder_of(temp));
        if (!locked) return std::unexpected(locked.error());
        folder_lock = std::move(*locked);
    }
    auto file = temp.empty() ? open_unique_temp(target, temp) : open_fixed_temp(temp);
    if (!file) return std::unexpected(file.error());

    auto written = fill(*file, data);
    if (written) written = place(temp, target, how.placement);
    if (!written) {
        // A shared name is still under the folder lock: nobody else uses it now.
        (void)remove_file(temp);
        return written;
    }
    // rename_no_replace syncs the folder itself.
    if (how.placement == Placement::Replace) (void)sync_folder(folder_of(target));
    return {};
}

}  // namespace platform
