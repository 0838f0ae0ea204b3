// Cancelling a download that has no segmented clean-up to run: decided on
// the freshly read row, it stops every automatic continuation, marks the row
// "canceled" and removes the partial file. It never overwrites "completed"
// or "failed" and never touches the destination file. A stored segment plan
// is left for start-up to remove.
//
// Synchronous store and file-system calls: run it on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "commands/command_error.hpp"
#include "download_core/ids.hpp"
#include "download_core/record.hpp"
#include "persistence/store.hpp"

namespace single_stream_cancel {

using download_core::DownloadId;

struct CancelContext {
    persistence::Store store;
};

enum class CancelResult : std::uint8_t {
    Canceled,                    // set "canceled" now; the partial file is gone
    CanceledPartialKept,         // set "canceled" now; a folder there, or removal failed
    AlreadyCanceled,             // was "canceled"; the partial file is gone (or no destination)
    AlreadyCanceledPartialKept,  // was "canceled"; a folder there, or removal failed
    Finished,                    // "completed" or "failed": nothing changed
    UnsafePath,                  // the partial path is the destination, or not the one expected
    FileAtDestination,           // the download may have put its file in place: nothing changed
    StoreFailed,                 // the row is missing or unreadable, or "canceled" was not written
};

// The cancel command's answer: success for the four canceled results.
std::expected<void, commands::CommandError> cancel_answer(CancelResult result);

// `expected_partial`: the partial file the caller's transfer wrote, when it
// has one; a derived path that differs from it is refused.
CancelResult cancel_single_stream(const CancelContext& context, const DownloadId& id,
                                  const std::optional<std::filesystem::path>& expected_partial);

// -- shared with the segmented clean-up --------------------------------------

// Whether a file at the destination may be this download's own finished
// file: only a download that reached "verifying" moves its file there
// ("verifying" itself, or "interrupted" after a move it could not record).
// Anything else at the destination belongs to someone else and does not
// stop a cancel.
bool may_have_placed_file(const download_core::DownloadRecord& record);

// Whether the download has never written a partial file of its own: it
// waits for or begins ("held", "queued", "probing", "preparing") a fresh
// start with nothing downloaded.
// Whatever stands at its partial name then is someone else's (another
// program's ".part" of the same name), and a cancel leaves it.
bool never_wrote_partial(const download_core::DownloadRecord& record);

// Whether anything stands at the path (links not followed).
bool entry_present(const std::filesystem::path& path);

// Path equality component by component, after a fast byte comparison.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

enum class MarkCanceled : std::uint8_t {
    Written,          // auto retry off, pause-all mark cleared, "canceled"
    AlreadyCanceled,  // someone else canceled it meanwhile; nothing written
    Finished,         // it completed or failed meanwhile; nothing written
    Failed,           // the row is gone or "canceled" could not be written
};

// Re-reads the row and writes the three changes in one transaction, so a
// status reached meanwhile is never written over. The automatic-retry and
// pause-all writes may fail without stopping the status write.
MarkCanceled mark_canceled(const persistence::Store& store, const DownloadId& id);

enum class PartialRemoval : std::uint8_t {
    Removed,    // removed, or nothing was there
    Directory,  // a folder (not a link to one) stands there: kept
    Failed,
};

PartialRemoval remove_partial(const std::filesystem::path& partial);

}  // namespace single_stream_cancel
