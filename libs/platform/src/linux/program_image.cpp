/*
 * Finds the running executable and its arguments, installs a new program file and replaces the
 * current process with a program. An install takes two steps: stage_program leaves a complete,
 * synced temporary file beside the target, then commit_program renames it over the target or
 * discard_program deletes it. The target keeps its old content until that rename. restart_program
 * returns only when the exec failed, so its result is always an error.
 */
#include "platform/program_image.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "file_access.hpp"

namespace platform {

namespace {

std::unexpected<FileError> fail_errno(int err) {
    return std::unexpected(FileError::from_errno(err));
}

// Marks every descriptor from `first` on close-on-exec. Some libraries open
// theirs without it (curl's wake-up sockets, its connections): each would
// live on in the new program, a few more after every update.
void close_on_exec_from(int first) {
    if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11: one descriptor at a time.
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return;
    // The listing shows the descriptor it is read through as well; that one is closed below, so it
    // is skipped.
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd < first || fd == own) continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) (void)::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(folder);
}

}  // namespace

FileResult<std::filesystem::path> running_program() {
    std::string buffer(PATH_MAX, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return fail_errno(errno);
    // readlink cuts a long path without an error, so a completely filled buffer may hold only part
    // of the name.
    if (static_cast<std::size_t>(length) >= buffer.size()) {
        return std::unexpected(FileError{FileErrorKind::TooLarge, 0});
    }
    buffer.resize(static_cast<std::size_t>(length));
    // A file removed or replaced while it runs is named "<path> (deleted)":
    // writing an update under that name would install nothing that starts.
    constexpr std::string_view kDeleted = " (deleted)";
    struct stat info {};
    // A program whose real name ends this way still exists under it: lstat then succeeds and the
    // path is returned as it is.
    if (buffer.ends_with(kDeleted) && ::lstat(buffer.c_str(), &info) != 0 && errno == ENOENT)
        return std::unexpected(FileError{FileErrorKind::NotFound, ENOENT});
    return std::filesystem::path(buffer);
}

FileResult<std::vector<std::string>> program_arguments() {
    auto file = open_for_reading("/proc/self/cmdline");
    if (!file) return std::unexpected(file.error());
    auto bytes = file->read_to_end(1 << 20);
    if (!bytes) return std::unexpected(bytes.error());
    std::vector<std::string> arguments;
    std::string current;
    for (const std::byte b : *bytes) {
        // Each argument ends in a zero byte, so empty ones are kept: "a", 0, 0, "b", 0 gives "a",
        // "" and "b".
        if (b == std::byte{0}) {
            arguments.push_back(std::move(current));
            current.clear();
        } else {
            current += static_cast<char>(b);
        }
    }
    if (!current.empty()) arguments.push_back(std::move(current));
    return arguments;
}

FileResult<StagedProgram> stage_program(const std::filesystem::path& target,
                                        std::span<const std::byte> data) {
    if (detail::names_no_file(target))
        return std::unexpected(FileError{FileErrorKind::NotFound, 0});
    mode_t mode = 0755;
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0) {
        if (!S_ISREG(existing.st_mode)) {
            return std::unexpected(FileError{FileErrorKind::NotRegularFile, 0});
        }
        // An existing program hands its permission bits on to its replacement; 0755 is for a
        // target that does not exist yet.
        mode = existing.st_mode & 07777;
    } else if (errno != ENOENT) {
        return fail_errno(errno);
    }
    // The temporary file sits in the target's folder, so the later rename stays within one file
    // system.
    std::string name = target.string() + ".update-XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return fail_errno(errno);
    File file = detail::FileAccess::adopt(fd);
    StagedProgram staged{name, target};
    auto written = [&]() -> FileResult<void> {
        // mkostemp creates the file with mode 0600, which would not be executable.
        if (::fchmod(file.native_handle(), mode) != 0) return fail_errno(errno);
        if (auto r = file.write_all_at(0, data); !r) return r;
        if (auto r = file.sync(); !r) return r;
        // Linux refuses to execute a file that is still open for writing, so the descriptor is
        // closed before the name is handed out.
        return file.close();
    }();
    if (!written) {
        discard_program(staged);
        return std::unexpected(written.error());
    }
    return staged;
}

FileResult<void> commit_program(const StagedProgram& staged) {
    // Once the running program's own file is replaced, running_program reports NotFound, so its
    // path has to be taken before this call.
    if (::rename(staged.temp.c_str(), staged.target.c_str()) != 0) return fail_errno(errno);
    auto folder = staged.target.parent_path();
    // An error from this sync comes after the rename: the new program is already in place.
    return sync_folder(folder.empty() ? std::filesystem::path(".") : folder);
}

void discard_program(const StagedProgram& staged) { (void)::unlink(staged.temp.c_str()); }

FileError restart_program(const std::filesystem::path& program,
                          const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    // execv wants non-const pointers but does not change the strings; they point into `arguments`,
    // which outlives the call.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // Standard input, output and error (0 to 2) stay open for the new program. If the exec fails,
    // the other descriptors keep the mark.
    close_on_exec_from(3);
    ::execv(program.c_str(), argv.data());
    return FileError::from_errno(errno);
}

}  // namespace platform
