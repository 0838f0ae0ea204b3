// Attaching an expected SHA-256 to a download and checking the saved file
// against it. The verdict is never stored: it is derived from the expected
// and the computed digest on every read.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "command_bus/command_bus.hpp"
#include "commands/command_error.hpp"
#include "contract/results.hpp"
#include "download_core/ids.hpp"
#include "persistence/store.hpp"

namespace digest_commands {

enum class VerificationRefusal : std::uint8_t {
    NotFinished,  // the status is not "completed"
    NoSavedFile,  // no destination, or the download cannot be read
    Moved,        // nothing regular at the destination
    Unreadable,   // the file cannot be read, or the digest not stored
    Changed,      // the file's metadata changed while it was read
};

// The sentence the user sees for a refusal.
std::string_view message(VerificationRefusal refusal);

// Reads the saved file in chunks of 64 KiB and stores its digest as the
// download's computed one. Blocks on the file and the store.
std::expected<void, VerificationRefusal> verify_download(const persistence::Store& store,
                                                         const download_core::DownloadId& id);

using Answer = std::expected<contract::DownloadDetailsDto, commands::CommandError>;

Answer set_download_expected_digest(const persistence::Store& store, std::string_view id,
                                    std::string_view sha256);
Answer verify_download_integrity(const persistence::Store& store, std::string_view id);

void register_commands(command_bus::CommandBus& bus, persistence::Store store);

}  // namespace digest_commands
