/*
 * Turns a metadata lookup that does not follow a final link into a path kind and a size, keeping
 * an absent entry apart from a failed lookup.
 */
#include "segment_recovery/path_kind.hpp"

#include "platform/files.hpp"

namespace segment_recovery {

PathState partial_kind(const std::filesystem::path& path) {
    auto metadata = platform::symlink_metadata(path);
    if (!metadata) {
        // Only NotFound may become Missing, because occupied takes Missing alone to mean that the
        // path is free.
        return PathState{metadata.error().kind == platform::FileErrorKind::NotFound
                             ? PathKind::Missing
                             : PathKind::Unreadable,
                         0};
    }
    PathKind kind = PathKind::File;
    switch (metadata->kind) {
        case platform::EntryKind::File:
            kind = PathKind::File;
            break;
        case platform::EntryKind::Link:
            kind = PathKind::Link;
            break;
        case platform::EntryKind::Directory:
            kind = PathKind::Directory;
            break;
        case platform::EntryKind::Special:
            kind = PathKind::Special;
            break;
    }
    return PathState{kind, metadata->size};
}

// A link to a regular file gives false, since the link itself is examined.
bool part_file_is_regular(const std::filesystem::path& path) {
    return partial_kind(path).kind == PathKind::File;
}

}  // namespace segment_recovery
