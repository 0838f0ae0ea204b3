// Files on the local disk: partial files written at offsets, small files
// read whole, private files written atomically, metadata read without
// following links, free space of a folder and a rename that never replaces
// an existing file. The rest of the program makes no file system calls of
// its own.
//
// Every function here is synchronous and may block on the disk: callers on
// the runtime run them on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What went wrong, by meaning rather than by OS number.
enum class FileErrorKind {
    NotFound,         // ENOENT, ENOTDIR
    AlreadyExists,    // EEXIST: the name is taken
    DiskFull,         // ENOSPC, EDQUOT
    NotRegularFile,   // a link, directory, FIFO, socket or device
    InvalidPosition,  // negative offset or length, or offset + length overflows
    NothingWritten,   // a write call accepted zero bytes
    TooLarge,         // a file read whole was longer than its reader allows
    Other,            // anything else; os_error says what
};

struct FileError {
    FileErrorKind kind = FileErrorKind::Other;
    int os_error = 0;  // the errno behind it; 0 when the check was ours

    // Fixed English text; for Other it ends with the system's description.
    std::string message() const;
    // The system's own description of the error ("Permission denied"), or
    // message() for a check of ours.
    std::string system_text() const;
    // A short lower-case classification ("permission denied", "entity not
    // found"), without the system's full message.
    std::string_view kind_text() const;

    // Classifies an errno value.
    static FileError from_errno(int err);

    friend bool operator==(const FileError&, const FileError&) = default;
};

template <class T>
using FileResult = std::expected<T, FileError>;

// The kind of a directory entry as seen without following a final link.
enum class EntryKind {
    File,  // regular file
    Link,  // symbolic link
    Directory,
    Special,  // FIFO, socket, character or block device
};

struct Metadata {
    EntryKind kind = EntryKind::File;
    std::int64_t size = 0;          // the entry's own size (a link's is its target text)
    bool owned_by_user = false;     // its owner is this process's effective user
    std::uint32_t permissions = 0;  // the mode's permission bits (07777)
    // Last modification in milliseconds since 1970; absent before 1970.
    std::optional<std::int64_t> modified_ms = std::nullopt;
    std::int64_t modified_ns = 0;  // last modification, nanoseconds since the epoch
    std::uint64_t inode = 0;       // with `device`: which file this is
    std::uint64_t device = 0;
};

// lstat: a missing entry (or a missing folder on the way) is NotFound.
FileResult<Metadata> symlink_metadata(const std::filesystem::path& path);

// stat: like symlink_metadata but follows links.
FileResult<Metadata> metadata(const std::filesystem::path& path);

// An open folder whose entries are asked about by name: each question walks
// one name, not the folder's whole path again. Move-only; closes on
// destruction.
class OpenFolder {
  public:
    // The folder at `path`, following links; NotFound when it is missing.
    static FileResult<OpenFolder> open(const std::filesystem::path& path);

    OpenFolder(OpenFolder&& other) noexcept;
    OpenFolder& operator=(OpenFolder&& other) noexcept;
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    ~OpenFolder();

    // Whether the folder holds an entry `name` (one name, no "/"), a link
    // itself not followed: as symlink_metadata of the joined path finding
    // it.
    FileResult<bool> has_entry(std::string_view name) const;

  private:
    explicit OpenFolder(int fd) : fd_(fd) {}
    int fd_ = -1;
};

enum class OpenMode {
    OpenExisting,      // the file must exist; kept as it is
    CreateNew,         // the name must be free (O_EXCL): AlreadyExists otherwise
    CreateOrTruncate,  // created when missing, emptied when present
};

namespace detail {
struct FileAccess;  // the library's own way to wrap a descriptor
}  // namespace detail

// An open file: the one owner of a file descriptor in the program.
// Move-only; closes on destruction.
//
// The I/O members are const and use positioned calls only, so one File may
// be shared (e.g. through std::shared_ptr<const File>) by several writers of
// disjoint ranges without a lock.
class File {
  public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool is_open() const { return fd_ >= 0; }
    int native_handle() const { return fd_; }

    // Writes all of `data` at `offset`, repeating interrupted and short
    // writes. A failure leaves the bytes written before it in place.
    FileResult<void> write_all_at(std::int64_t offset, std::span<const std::byte> data) const;
    FileResult<void> write_all_at(std::int64_t offset, std::string_view data) const;
    // Writes the pieces one after another from `offset`, gathered into as
    // few calls as the system allows.
    FileResult<void> write_all_at(std::int64_t offset,
                                  std::span<const std::span<const std::byte>> pieces) const;

    // Reads up to `out.size()` bytes at `offset`; fewer only at end of file.
    FileResult<std::size_t> read_at(std::int64_t offset, std::span<std::byte> out) const;

    // fsync: data and metadata reach the disk.
    FileResult<void> sync() const;

    // The current length, from fstat.
    FileResult<std::int64_t> size() const;

    // ftruncate: shortens or extends (with zeros) to `length`.
    FileResult<void> set_size(std::int64_t length) const;

    // Metadata of the open file (fstat).
    FileResult<Metadata> metadata() const;

    // Reads from offset 0 to the end of the file; TooLarge (and nothing
    // else read) once it passes `max_bytes`.
    FileResult<std::vector<std::byte>> read_to_end(std::size_t max_bytes) const;

    // Closes now and reports the close's error (destruction ignores it).
    FileResult<void> close();

    // Writes all of `data` at the file's current position (the end, for a
    // file opened to append), repeating interrupted and short writes.
    FileResult<void> append_all(std::string_view data) const;

  private:
    friend struct detail::FileAccess;
    explicit File(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Opens a partial file for reading and writing with O_NOFOLLOW | O_CLOEXEC
// (and O_NONBLOCK | O_NOCTTY while opening, so a FIFO or a terminal cannot
// stall or adopt us), then checks with fstat that it is a regular file.
// A final symbolic link, a directory, FIFO, socket or device gives
// NotRegularFile; new files get mode 0666 minus the umask.
FileResult<File> open_partial_file(const std::filesystem::path& path, OpenMode mode);

// Opens an existing file for reading only, with the same guards: a final
// link, directory, FIFO, socket or device gives NotRegularFile, a missing
// one NotFound.
FileResult<File> open_for_reading(const std::filesystem::path& path);

// Opens `path` to append to it, created (mode 0600) when missing, with the
// same guards as open_for_reading. Others may write, move or remove the
// file meanwhile: every write goes to its end.
FileResult<File> open_for_append(const std::filesystem::path& path);

// rename(2): moves `from` to `to`, replacing what `to` names. For files of
// our own whose old copy may go (rotated logs); never for downloads.
FileResult<void> rename_replacing(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// unlink: a missing file is NotFound.
FileResult<void> remove_file(const std::filesystem::path& path);

// How write_private_file puts the new file in place.
enum class Placement {
    Replace,    // rename over whatever holds the name
    NoReplace,  // only if the name is free: AlreadyExists otherwise
};

struct PrivateWrite {
    Placement placement = Placement::Replace;
    // The temporary name, in the target's folder. Empty: a fresh unique
    // name. A fixed name may be left over from a crash or be in use by a
    // writer of the same target: it is reused, written only under an
    // exclusive lock on its folder (so writers in one folder take turns), and
    // never followed if it is a link.
    std::filesystem::path temp;
};

// Writes `data` to a temporary file of mode 0600 beside `target`, syncs it,
// moves it into place as `how` says and syncs the folder, so a reader (or a
// crash) sees the old file or the new one, never a part. On failure the
// temporary file is removed and `target` is untouched. The folder must
// exist.
FileResult<void> write_private_file(const std::filesystem::path& target,
                                    std::span<const std::byte> data, const PrivateWrite& how = {});

// Takes the group's and others' permissions off a regular file the user
// owns, never through a link. A missing file, a link, a file of another
// user or one already private is left as it is.
FileResult<void> keep_private(const std::filesystem::path& path);

// fsync of a folder, so the names just made or moved in it survive a crash.
FileResult<void> sync_folder(const std::filesystem::path& folder);

// mkdir -p where every folder this creates is private to the user (0700,
// minus the umask); folders already there keep their mode. A step that
// exists but is not a folder (followed through links) fails with ENOTDIR.
FileResult<void> make_private_dirs(const std::filesystem::path& dir);

// Bytes available to the calling user on the volume of `folder`
// (statvfs: f_bavail * f_frsize). A folder that does not exist yet is
// measured at its nearest existing ancestor.
FileResult<std::uint64_t> free_space(const std::filesystem::path& folder);

// Moves `from` to `to` only if nothing exists at `to`, atomically:
// renameat2(RENAME_NOREPLACE); where the file system refuses that flag,
// link + unlink. A taken destination gives AlreadyExists and leaves both
// names untouched. After a move the destination's folder is synced
// (best effort) so the new name survives a crash.
FileResult<void> rename_no_replace(const std::filesystem::path& from,
                                   const std::filesystem::path& to);

namespace detail {
// The fallback steps of rename_no_replace, callable on their own so tests
// can cover them on file systems that support renameat2.

// link(from, to) then unlink(from); the link fails with EEXIST when `to`
// is taken. If `from` cannot be unlinked the new link is removed again.
FileResult<void> move_by_link(const std::filesystem::path& from, const std::filesystem::path& to);

// For file systems without hard links either: lstat `to`, then rename.
// Not atomic; the last resort.
FileResult<void> move_checked(const std::filesystem::path& from, const std::filesystem::path& to);
}  // namespace detail

}  // namespace platform
