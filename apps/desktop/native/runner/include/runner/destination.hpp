// Where a download's file goes: folder and name joined, the on-disk checks
// of a candidate name, the one lock under which every destination is
// chosen, and the preparation the runner does before a fresh transfer.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download_core/ids.hpp"
#include "persistence/store.hpp"
#include "platform/files.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"

namespace runner {

// The folder text and a file name joined with "/" (none added when the
// folder already ends in one).
std::string join_destination(std::string_view folder, std::string_view file_name);

// Whether a name is usable as a download folder: an absolute path without
// a NUL. A relative one would put files wherever the process happens to
// run; a NUL would cut every path made in it short at that byte.
bool is_usable_folder(std::string_view folder);

// The destinations another download must not record for `destination` to
// be free: itself, its partial file, and the one whose partial file it is
// (when it ends in ".part"). Either of two such downloads would otherwise
// write, move or delete the other's file.
std::vector<std::string> clashing_destinations(std::string_view destination);

// Whether anything (file, folder, link, even a dangling one) is at `path`;
// links are not followed. Any error but "not found" is returned.
std::expected<bool, platform::FileError> entry_exists(const std::filesystem::path& path);

// Whether the final or the partial file of `destination` is on disk (the
// partial one asked only when the final one is absent).
std::expected<bool, platform::FileError> destination_on_disk(std::string_view destination);
// The same for the file `file_name` of an open folder.
std::expected<bool, platform::FileError> destination_on_disk(const platform::OpenFolder& folder,
                                                             std::string_view file_name);

// The process-wide lock held while a destination is chosen and recorded,
// so that two tasks never settle on the same free name.
runtime::AsyncMutex& destination_lock();

// Preparation gives up after the name itself and these many numbered ones.
inline constexpr std::uint64_t kPrepareMaxNumber = 10'000;

// Before a fresh transfer: creates the folder, picks the first name (the
// sanitized display name, then its numbered variants) that is neither on
// disk (final or partial) nor clashing with a destination another download
// records (see clashing_destinations), and records it
// with the expected size and as the display name. Takes `destination_lock`
// itself; the blocking work runs on `pool`. Nothing when the folder cannot
// be prepared.
asio::awaitable<std::optional<std::string>> prepare_destination(
    persistence::Store store, runtime::BlockingExecutor pool, download_core::DownloadId id,
    std::string folder, std::string display_name, std::optional<std::int64_t> expected_size);

}  // namespace runner
