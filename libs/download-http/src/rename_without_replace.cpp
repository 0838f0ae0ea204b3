/*
 * Renames a file to a destination only when nothing is there yet, and tells a taken name apart
 * from other failures.
 */
#include "download_http/rename_without_replace.hpp"

#include <platform/files.hpp>

namespace download_http {

RenameOutcome rename_without_replace(const std::filesystem::path& partial,
                                     const std::filesystem::path& destination) {
    using platform::FileErrorKind;
    auto existing = platform::symlink_metadata(destination);
    if (existing) return RenameOutcome::DestinationExists;
    // Only NotFound lets the move go on; a destination that cannot be examined is a failure, not a
    // free name.
    if (existing.error().kind != FileErrorKind::NotFound) return RenameOutcome::Failed;

    auto moved = platform::rename_no_replace(partial, destination);
    if (moved) return RenameOutcome::Moved;
    // Someone took the name between the check and the move.
    if (moved.error().kind == FileErrorKind::AlreadyExists) return RenameOutcome::DestinationExists;
    return RenameOutcome::Failed;
}

}  // namespace download_http
