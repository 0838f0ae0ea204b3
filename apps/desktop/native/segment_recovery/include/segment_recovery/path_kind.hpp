// What stands at a path, seen without following a final link.
#pragma once

#include <cstdint>
#include <filesystem>

namespace segment_recovery {

enum class PathKind : std::uint8_t {
    Missing = 0,  // nothing there (or a folder on the way is missing)
    File = 1,     // a regular file
    Link = 2,     // a symbolic link, dangling or not
    Directory = 3,
    Unreadable = 4,  // the lookup failed for another reason
    Special = 5,     // a FIFO, socket or device: never a partial file
};

struct PathState {
    PathKind kind = PathKind::Missing;
    std::int64_t size = 0;  // the entry's own size; 0 when Missing or Unreadable

    friend bool operator==(const PathState&, const PathState&) = default;
};

PathState partial_kind(const std::filesystem::path& path);

// True exactly when partial_kind gives File.
bool part_file_is_regular(const std::filesystem::path& path);

// Whether anything at all stands at the path (Missing is the only no).
inline bool occupied(PathKind kind) { return kind != PathKind::Missing; }

}  // namespace segment_recovery
