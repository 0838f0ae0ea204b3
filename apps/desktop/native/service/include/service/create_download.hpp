// Download creation: an address a user added becomes a stored, queued (or
// held) download with a file name no other download and no file in its
// folder uses, together with its "created" event.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_error.hpp"
#include "download_core/record.hpp"
#include "persistence/store.hpp"
#include "runtime/blocking.hpp"

namespace service {

// Present only when a batch is added with a rename mask.
struct RenameInputs {
    std::string display_name;         // rendered from the mask for this download
    std::string mask;                 // stored as rename_mask
    std::optional<std::string> text;  // the link text, stored as rename_text
    std::int64_t stamp_ms = 0;        // when the batch began
    std::uint32_t num = 0;            // 1-based position in the batch
};

struct DownloadCreation {
    std::string source;  // the address as received, untrimmed
    std::string folder;  // stored as destination_directory, in its canonical form
    std::optional<RenameInputs> naming;
    bool hold = false;  // true: added only, waits as "held"
    persistence::Store store;
};

// Checks the address, then, holding runner::destination_lock(): creates
// the folder, chooses the free name, inserts the row and its "created"
// event in one write transaction, admits it to the end of the queue
// ("queued", or "held") and reads it back. The blocking steps run on
// `pool`. Neither announces nor wakes the scheduler: the callers do.
asio::awaitable<std::expected<download_core::DownloadRecord, commands::CommandError>>
create_download(runtime::BlockingExecutor pool, DownloadCreation creation);

// The same for each of `creations` in order, under one hold of the lock:
// the recorded destinations are read once and each name chosen joins
// them, so a batch costs one read of them rather than one per download.
// The batch is written on the first creation's store (all of a batch name
// the same store) in write transactions that each take downloads for at
// most 50 ms, each download written admitted in one row; a failed commit
// (or a download whose rows could not be taken back) answers each
// download of that transaction with the store's error.
asio::awaitable<std::vector<std::expected<download_core::DownloadRecord, commands::CommandError>>>
create_downloads(runtime::BlockingExecutor pool, std::vector<DownloadCreation> creations);

}  // namespace service
