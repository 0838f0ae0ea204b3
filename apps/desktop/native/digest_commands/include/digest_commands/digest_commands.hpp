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

using Answer = std::expected<contract::DownloadDetailsDto, commands::CommandError>;

Answer set_download_expected_digest(const persistence::Store& store, std::string_view id,
                                    std::string_view sha256);
Answer verify_download_integrity(const persistence::Store& store, std::string_view id);

void register_commands(command_bus::CommandBus& bus, persistence::Store store);

}  // namespace digest_commands
