#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "file_access.hpp"
#include "platform/files.hpp"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace platform {

namespace {

std::unexpected<FileError> fail_errno(int err) {
    return std::unexpected(FileError::from_errno(err));
}

// The flag is refused by the kernel (ENOSYS) or by the file system (EINVAL,
// EOPNOTSUPP); then a hard link gives the same no-replace guarantee.
bool noreplace_unsupported(int err) {
    return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP;
}

// The file system cannot make hard links (vfat, exfat, some FUSE mounts).
bool link_unsupported(int err) {
    return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS;
}

std::filesystem::path folder_of(const std::filesystem::path& p) {
    auto parent = p.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// Makes a new directory entry durable. Best effort: the move itself has
// already happened, and a folder that cannot be synced changes nothing.
void sync_folder_of(const std::filesystem::path& p) { (void)sync_folder(folder_of(p)); }

struct LinkMove {
    int err = 0;           // 0: moved
    bool at_link = false;  // the link step failed (nothing changed)
};

LinkMove link_then_unlink(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (detail::names_no_file(from) || detail::names_no_file(to)) return {ENOENT, true};
    if (::link(from.c_str(), to.c_str()) != 0) return {errno, true};
    if (::unlink(from.c_str()) != 0) {
        const int err = errno;
        // Either moved or not: never leave the file under both names.
        ::unlink(to.c_str());
        return {err, false};
    }
    return {};
}

}  // namespace

namespace detail {

FileResult<void> move_by_link(const std::filesystem::path& from, const std::filesystem::path& to) {
    const LinkMove r = link_then_unlink(from, to);
    if (r.err != 0) return fail_errno(r.err);
    return {};
}

FileResult<void> move_checked(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (names_no_file(from) || names_no_file(to)) return fail_errno(ENOENT);
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return std::unexpected(FileError::from_errno(EEXIST));
    if (errno != ENOENT && errno != ENOTDIR) return fail_errno(errno);
    if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno(errno);
    return {};
}

}  // namespace detail

FileResult<void> rename_no_replace(const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
    if (detail::names_no_file(from) || detail::names_no_file(to)) return fail_errno(ENOENT);
    // The raw system call: works whether or not the C library wraps it.
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) ==
        0) {
        sync_folder_of(to);
        return {};
    }
    if (!noreplace_unsupported(errno)) return fail_errno(errno);

    const LinkMove r = link_then_unlink(from, to);
    if (r.err == 0) {
        sync_folder_of(to);
        return {};
    }
    if (!r.at_link || !link_unsupported(r.err)) return fail_errno(r.err);
    auto moved = detail::move_checked(from, to);
    if (moved) sync_folder_of(to);
    return moved;
}

}  // namespace platform
