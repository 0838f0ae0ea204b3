// Moving a finished partial file to its final name, never over another file.
#pragma once

#include <cstdint>
#include <filesystem>

namespace download_http {

// The three answers, in this order.
enum class RenameOutcome : std::uint8_t {
    DestinationExists,  // something is at the destination; nothing was moved
    Failed,             // the check or the move failed; nothing was moved
    Moved,
};

// Moves `partial` to `destination` only when nothing exists there. First
// looks at the destination without following a final link: anything there
// answers DestinationExists, a lookup failure other than "not found"
// answers Failed. The move itself is atomic and refuses a destination that
// appeared after the check (DestinationExists again), so a file created in
// between is never overwritten.
//
// Synchronous file-system calls: run it on the blocking pool.
RenameOutcome rename_without_replace(const std::filesystem::path& partial,
                                     const std::filesystem::path& destination);

}  // namespace download_http
