// remove_download and remove_downloads: finished downloads leave the list,
// all chosen or none; files on disk stay.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "command_bus/command_bus.hpp"
#include "persistence/store.hpp"

namespace removal {

inline constexpr std::size_t kMaxRemoval = 10'000;

// The rows deleted; too_many_downloads, invalid_id or the mapped store error.
command_bus::Result<std::uint64_t> remove_downloads(const persistence::Store& store,
                                                    std::span<const std::string> ids);

// remove_download and remove_downloads.
void register_commands(command_bus::CommandBus& bus, persistence::Store store);

}  // namespace removal
