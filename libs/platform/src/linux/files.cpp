/*
 * Wraps Linux file calls and returns their failures as FileError values. Paths holding a NUL byte
 * are refused before a system call sees them. Opened descriptors belong to a File or an
 * OpenFolder, whose destructors close them, and files are opened through one helper that accepts
 * only regular files. Reads and writes at an offset leave the descriptor's own position alone and
 * go on after partial transfers, while append_all writes wherever the descriptor stands or
 * appends.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <enum_text/enum_text.hpp>
#include <limits>
#include <utility>

#include "file_access.hpp"

namespace platform {

namespace {

// Offsets are signed 64-bit, so the end of a transfer must not pass this value.
constexpr std::int64_t kMaxOffset = std::numeric_limits<std::int64_t>::max();

using K = FileErrorKind;
// Other adds the system's description to its text.
constexpr enum_text::Table<FileErrorKind, 7> kErrorKinds = {{
    {K::NotFound, "NotFound", "file or folder not found"},
    {K::AlreadyExists, "AlreadyExists", "a file of that name already exists"},
    {K::DiskFull, "DiskFull", "the disk is full"},
    {K::NotRegularFile, "NotRegularFile", "not a regular file"},
    {K::InvalidPosition, "InvalidPosition", "invalid file position or length"},
    {K::NothingWritten, "NothingWritten", "the write accepted no bytes"},
    {K::TooLarge, "TooLarge", "the file is larger than expected"},
}};
static_assert(enum_text::is_ordered_and_distinct(kErrorKinds));

// For errors found by this code rather than by the system: os_error 0 makes system_text() and
// kind_text() fall back on the kind.
FileError ours(FileErrorKind kind) { return FileError{kind, 0}; }

std::unexpected<FileError> fail_errno(int err) {
    return std::unexpected(FileError::from_errno(err));
}

// Errors of open(2) that only a non-regular entry produces: a final link
// refused by O_NOFOLLOW, a directory opened for writing, a socket, or a
// device without a driver.
bool open_error_means_not_regular(int err) {
    return err == ELOOP || err == EISDIR || err == ENXIO || err == ENODEV;
}

// Special covers what is left: FIFOs, sockets and devices.
EntryKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::File;
    if (S_ISLNK(mode)) return EntryKind::Link;
    if (S_ISDIR(mode)) return EntryKind::Directory;
    return EntryKind::Special;
}

// Times before 1970 leave modified_ms empty, but modified_ns is filled in either case. A time of 1
// s and 234,567,890 ns gives 1234 ms and 1,234,567,890 ns.
Metadata metadata_of(const struct stat& st) {
    std::optional<std::int64_t> modified_ms;
    if (st.st_mtim.tv_sec >= 0)
        modified_ms =
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    // Ownership is judged by the effective user. The mask 07777 keeps the set-id and sticky bits
    // beside the nine permission bits and drops the file type.
    return Metadata{.kind = kind_of(st.st_mode),
                    .size = static_cast<std::int64_t>(st.st_size),
                    .owned_by_user = st.st_uid == ::geteuid(),
                    .permissions = static_cast<std::uint32_t>(st.st_mode & 07777),
                    .modified_ms = modified_ms,
                    .modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                                   st.st_mtim.tv_nsec,
                    .inode = static_cast<std::uint64_t>(st.st_ino),
                    .device = static_cast<std::uint64_t>(st.st_dev)};
}

// Opens with O_NOFOLLOW | O_CLOEXEC, and O_NONBLOCK | O_NOCTTY while
// opening, so a FIFO or a terminal cannot stall or adopt us; then checks
// that a regular file was opened.
FileResult<File> open_regular(const std::filesystem::path& path, int flags, mode_t create_mode) {
    if (detail::names_no_file(path)) return fail_errno(ENOENT);
    int fd = -1;
    // A signal can interrupt the open before it has a result, so it is tried again.
    do {
        fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                    create_mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Saved at once, as later calls may overwrite errno. The number stays in the error even
        // where the kind becomes NotRegularFile.
        const int err = errno;
        if (open_error_means_not_regular(err))
            return std::unexpected(FileError{FileErrorKind::NotRegularFile, err});
        return fail_errno(err);
    }
    // Adopted before the checks, so each early return below closes the descriptor.
    File file = detail::FileAccess::adopt(fd);
    auto meta = file.metadata();
    if (!meta) return std::unexpected(meta.error());
    if (meta->kind != EntryKind::File) return std::unexpected(ours(FileErrorKind::NotRegularFile));
    // O_NONBLOCK was only there to keep the open from waiting on a FIFO.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return fail_errno(errno);
    return file;
}

}  // namespace

// A kind with a fixed text gives just that. EIO has none and gives "file operation failed:
// Input/output error".
std::string FileError::message() const {
    const std::string_view fixed = enum_text::text(kErrorKinds, kind);
    if (!fixed.empty()) return std::string(fixed);
    std::string text = "file operation failed";
    if (os_error != 0) {
        const char* desc = strerrordesc_np(os_error);
        text += ": ";
        text += desc != nullptr ? desc : "unknown error " + std::to_string(os_error);
    }
    return text;
}

// Prefers the system's words even where the kind has a fixed text: for ENOTDIR this says "Not a
// directory", while message() says that the file or folder was not found.
std::string FileError::system_text() const {
    if (os_error == 0) return message();
    const char* desc = strerrordesc_np(os_error);
    return desc != nullptr ? std::string(desc) : "unknown error " + std::to_string(os_error);
}

// The system error decides first, and the kind counts only when os_error is 0. So ENOTDIR gives
// "not a directory" although its kind is NotFound.
std::string_view FileError::kind_text() const {
    switch (os_error) {
        case 0:
            break;
        case ENOENT:
            return "entity not found";
        case EACCES:
        case EPERM:
            return "permission denied";
        case EEXIST:
            return "entity already exists";
        case ENOSPC:
        case EDQUOT:
            return "no storage space";
        case ENOTDIR:
            return "not a directory";
        case EISDIR:
            return "is a directory";
        case EROFS:
            return "read-only filesystem or storage medium";
        case ELOOP:
            return "filesystem loop or indirection limit";
        case ENAMETOOLONG:
            return "invalid filename";
        case EINVAL:
            return "invalid input parameter";
        case EBUSY:
            return "resource busy";
        case ENOMEM:
            return "out of memory";
        case EINTR:
            return "operation interrupted";
        // Returns rather than breaks, so a system error without a text of its own never reaches
        // the switch on the kind.
        default:
            return "uncategorized error";
    }
    switch (kind) {
        case FileErrorKind::NotFound:
            return "entity not found";
        case FileErrorKind::AlreadyExists:
            return "entity already exists";
        case FileErrorKind::DiskFull:
            return "no storage space";
        case FileErrorKind::NotRegularFile:
            return "not a regular file";
        case FileErrorKind::InvalidPosition:
            return "invalid input parameter";
        case FileErrorKind::NothingWritten:
            return "write zero";
        case FileErrorKind::TooLarge:
            return "file too large";
        case FileErrorKind::Other:
            break;
    }
    return "uncategorized error";
}

// ENOTDIR counts as not found because a path that leads through a plain file names nothing. An
// exhausted quota counts as a full disk. The number is kept in each case for the more exact texts.
FileError FileError::from_errno(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return FileError{FileErrorKind::NotFound, err};
        case EEXIST:
            return FileError{FileErrorKind::AlreadyExists, err};
        case ENOSPC:
        case EDQUOT:
            return FileError{FileErrorKind::DiskFull, err};
        default:
            return FileError{FileErrorKind::Other, err};
    }
}

// Describes a final link itself, so a link whose target is gone still has metadata.
FileResult<Metadata> symlink_metadata(const std::filesystem::path& path) {
    if (detail::names_no_file(path)) return fail_errno(ENOENT);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail_errno(errno);
    return metadata_of(st);
}

// Follows links, so a link whose target is gone gives NotFound.
FileResult<Metadata> metadata(const std::filesystem::path& path) {
    if (detail::names_no_file(path)) return fail_errno(ENOENT);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail_errno(errno);
    return metadata_of(st);
}

FileResult<OpenFolder> OpenFolder::open(const std::filesystem::path& path) {
    if (detail::names_no_file(path)) return fail_errno(ENOENT);
    int fd = -1;
    do {
        // O_PATH gives a handle for looking up names, not for reading the folder, and so needs no
        // read permission on it. O_DIRECTORY refuses another kind of entry with ENOTDIR, which
        // from_errno reports as NotFound.
        fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail_errno(errno);
    return OpenFolder(fd);
}

// The source is left with -1, so only one of the two objects closes the descriptor.
OpenFolder::OpenFolder(OpenFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
    // Without this test, moving an object onto itself would close its descriptor and keep the dead
    // number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

OpenFolder::~OpenFolder() {
    if (fd_ >= 0) ::close(fd_);
}

// Looks the name up relative to the open descriptor, so the answer concerns the same folder even
// after that was renamed. Links are not followed: one without a target still counts as an entry.
// Only ENOENT means false, other failures are errors.
FileResult<bool> OpenFolder::has_entry(std::string_view name) const {
    const std::string text(name);
    // Anything but one plain name would reach outside the folder.
    if (text.empty() || text == "." || text == ".." ||
        text.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return fail_errno(EINVAL);
    struct stat st {};
    if (::fstatat(fd_, text.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    return fail_errno(errno);
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileResult<void> File::write_all_at(std::int64_t offset, std::span<const std::byte> data) const {
    return write_all_at(offset, std::span<const std::span<const std::byte>>(&data, 1));
}

// Writes the pieces back to back from the offset, many in one system call. After an error, a part
// of the data may already be in the file.
FileResult<void> File::write_all_at(std::int64_t offset,
                                    std::span<const std::span<const std::byte>> pieces) const {
    std::uint64_t total = 0;
    for (const auto piece : pieces) total += piece.size();
    // The limit is subtracted from rather than the total added to, which could overflow. The test
    // for a negative offset must come first, since the subtraction is only in range after it.
    if (offset < 0 || total > static_cast<std::uint64_t>(kMaxOffset - offset))
        return std::unexpected(ours(FileErrorKind::InvalidPosition));
    constexpr std::size_t kMaxCall = std::size_t{1} << 30;  // keeps the count within ssize_t
    std::vector<iovec> iov;
    // One call takes at most IOV_MAX buffers. More pieces than that are spread over several turns
    // of the loop.
    iov.reserve(std::min<std::size_t>(pieces.size(), IOV_MAX));
    std::size_t index = 0;  // the first piece not yet fully written
    std::size_t skip = 0;   // how much of it is
    std::int64_t at = offset;
    while (index < pieces.size()) {
        iov.clear();
        // Bytes gathered for this call. The gathering stops at kMaxCall, and the last piece is cut
        // to fit.
        std::size_t want = 0;
        for (std::size_t i = index; i < pieces.size() && iov.size() < IOV_MAX && want < kMaxCall;
             ++i) {
            // Only the first piece can be partly written, so only it starts at skip.
            auto piece = pieces[i].subspan(i == index ? skip : 0);
            if (piece.empty()) continue;
            const std::size_t n = std::min(piece.size(), kMaxCall - want);
            iov.push_back({const_cast<std::byte*>(piece.data()), n});
            want += n;
        }
        // Only empty pieces are left, so there is nothing more to write.
        if (want == 0) break;
        const ssize_t n =
            ::pwritev(fd_, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(at));
        if (n < 0) {
            // Nothing was written and index, skip and at are unchanged, so the next turn builds
            // the same call again.
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        // Without this a write that takes nothing would repeat forever.
        if (n == 0) return std::unexpected(ours(FileErrorKind::NothingWritten));
        at += n;
        auto left = static_cast<std::size_t>(n);
        // Moves index and skip past the bytes taken. With pieces of 4, 0 and 6 bytes and 7
        // written, the first uses 4, the empty one is passed, and 3 are left for the third: index
        // is 2 and skip 3. A piece written exactly to its end moves index on with skip 0.
        while (left > 0) {
            const std::size_t rest = pieces[index].size() - skip;
            if (left < rest) {
                skip += left;
                break;
            }
            left -= rest;
            ++index;
            skip = 0;
        }
    }
    return {};
}

FileResult<void> File::write_all_at(std::int64_t offset, std::string_view data) const {
    return write_all_at(offset, std::as_bytes(std::span(data.data(), data.size())));
}

// Reads until the buffer is full or the file ends, so a count below the buffer's size means the
// end was reached. An offset at or past the end gives 0, not an error.
FileResult<std::size_t> File::read_at(std::int64_t offset, std::span<std::byte> out) const {
    if (offset < 0 || out.size() > static_cast<std::uint64_t>(kMaxOffset - offset))
        return std::unexpected(ours(FileErrorKind::InvalidPosition));
    std::size_t done = 0;
    while (done < out.size()) {
        // Keeps a single request at 1 GiB or less. Larger buffers are filled over several turns.
        const std::size_t want = std::min<std::size_t>(out.size() - done, std::size_t{1} << 30);
        const ssize_t n = ::pread(fd_, out.data() + done, want,
                                  static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        if (n == 0) break;  // end of file
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Returns after the system reports data and metadata as flushed. A signal only makes it ask again.
FileResult<void> File::sync() const {
    while (::fsync(fd_) != 0) {
        if (errno != EINTR) return fail_errno(errno);
    }
    return {};
}

FileResult<std::int64_t> File::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail_errno(errno);
    if (st.st_size < 0) return std::unexpected(ours(FileErrorKind::InvalidPosition));
    return static_cast<std::int64_t>(st.st_size);
}

// A shorter length cuts the file, and a longer one extends it with bytes that read as zero.
FileResult<void> File::set_size(std::int64_t length) const {
    if (length < 0) return std::unexpected(ours(FileErrorKind::InvalidPosition));
    while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) return fail_errno(errno);
    }
    return {};
}

FileResult<Metadata> File::metadata() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail_errno(errno);
    return metadata_of(st);
}

// Reads from offset 0 whatever the descriptor's position. The reported size is only a first guess:
// files under /proc report 0 yet have content, and growing the buffer covers them too.
FileResult<std::vector<std::byte>> File::read_to_end(std::size_t max_bytes) const {
    // Leaves room for the one extra byte below.
    max_bytes = std::min<std::size_t>(max_bytes, std::numeric_limits<std::ptrdiff_t>::max() - 1);
    auto length = size();
    if (!length) return std::unexpected(length.error());
    if (static_cast<std::uint64_t>(*length) > max_bytes)
        return std::unexpected(ours(FileErrorKind::TooLarge));
    // One byte more than allowed tells a file that grew since fstat.
    std::vector<std::byte> out(static_cast<std::size_t>(*length) + 1);
    std::size_t done = 0;
    while (true) {
        // For a file of 100 bytes the buffer has 101: the read stops at 100, which proves the end.
        // Had the file grown to 5000, the buffer would fill and be enlarged to 4197 and then 8293.
        auto n = read_at(static_cast<std::int64_t>(done), std::span(out).subspan(done));
        if (!n) return std::unexpected(n.error());
        done += *n;
        // With a limit of 100, a 101st byte that could be read ends here rather than being cut off
        // silently.
        if (done > max_bytes) return std::unexpected(ours(FileErrorKind::TooLarge));
        if (done < out.size()) break;  // end of file
        // The buffer never exceeds the limit by more than one byte, so filling it at that size is
        // caught by the test above.
        out.resize(std::min(out.size() + 4096, max_bytes + 1));
    }
    out.resize(done);
    return out;
}

FileResult<void> File::close() {
    // Given up before the call, so neither the destructor nor a second close() can close a number
    // the system has meanwhile handed out again.
    const int fd = std::exchange(fd_, -1);
    if (fd < 0) return {};
    // Linux releases the descriptor even when close reports EINTR: never retry.
    if (::close(fd) != 0 && errno != EINTR) return fail_errno(errno);
    return {};
}

// With CreateNew an existing entry, even a link, gives AlreadyExists. With CreateOrTruncate the
// old content is gone as soon as the open succeeds. The mode 0666 is narrowed by the process's
// umask and matters only for a file created here.
FileResult<File> open_partial_file(const std::filesystem::path& path, OpenMode mode) {
    int flags = O_RDWR;
    switch (mode) {
        case OpenMode::OpenExisting:
            break;
        case OpenMode::CreateNew:
            flags |= O_CREAT | O_EXCL;
            break;
        case OpenMode::CreateOrTruncate:
            flags |= O_CREAT | O_TRUNC;
            break;
    }
    return open_regular(path, flags, 0666);
}

FileResult<File> open_for_reading(const std::filesystem::path& path) {
    return open_regular(path, O_RDONLY, 0);
}

// O_APPEND puts each write at the current end, even when another process has added to the file. On
// Linux it also makes write_all_at append and ignore its offset. The mode 0600 applies to a new
// file, while an existing one keeps its permissions.
FileResult<File> open_for_append(const std::filesystem::path& path) {
    return open_regular(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
}

// Relies on O_APPEND from open_for_append to reach the end of the file. A long text may take
// several writes, so text of other writers can come between them, and an error can leave the first
// part behind.
FileResult<void> File::append_all(std::string_view data) const {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        if (n == 0) return std::unexpected(ours(FileErrorKind::NothingWritten));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// The switch is atomic: whoever opens the target finds the old file or the new one. Both paths
// must lie on one filesystem, otherwise the system refuses with EXDEV.
FileResult<void> rename_replacing(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
    if (detail::names_no_file(from) || detail::names_no_file(to)) return fail_errno(ENOENT);
    if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno(errno);
    return {};
}

// Removes a link itself, not its target. A missing file is an error of kind NotFound.
FileResult<void> remove_file(const std::filesystem::path& path) {
    if (detail::names_no_file(path)) return fail_errno(ENOENT);
    if (::unlink(path.c_str()) != 0) return fail_errno(errno);
    return {};
}

// Takes all rights of group and others from a regular file that the user owns, so 0644 becomes
// 0600. A missing file, a link, another user's file or another kind of entry is left as it is and
// counts as success.
FileResult<void> keep_private(const std::filesystem::path& path) {
    if (detail::names_no_file(path)) return fail_errno(ENOENT);
    // O_NONBLOCK: a FIFO in its place must not hold the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == ELOOP) return {};
        return fail_errno(errno);
    }
    // Checks and changes go through the open descriptor, so both concern the same file even if the
    // name is replaced meanwhile.
    struct stat st {};
    // The error is kept here because closing the descriptor may overwrite errno.
    int err = 0;
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
             ::fchmod(fd, st.st_mode & 07700) != 0)
        err = errno;
    ::close(fd);
    if (err != 0) return fail_errno(err);
    return {};
}

// Creates each missing folder from the top down: for /a/b it tries /, /a and /a/b. Folders already
// there keep their permissions, and an empty path does nothing and succeeds.
FileResult<void> make_private_dirs(const std::filesystem::path& dir) {
    if (detail::names_no_file(dir)) return fail_errno(ENOENT);
    std::filesystem::path current;
    for (const auto& part : dir) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0) continue;
        // Trying mkdir first, rather than looking first, lets another process create the same
        // folder at the same time without a failure here.
        if (errno != EEXIST) return fail_errno(errno);
        struct stat st {};
        // Follows links, so a link to a folder serves as one. Another kind of entry in the way
        // stops the walk with ENOTDIR, and folders made before it stay.
        if (::stat(current.c_str(), &st) != 0) return fail_errno(errno);
        if (!S_ISDIR(st.st_mode)) return fail_errno(ENOTDIR);
    }
    return {};
}

}  // namespace platform
