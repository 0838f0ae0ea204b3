// Named text settings in app_settings.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/error.hpp"
#include "persistence/store.hpp"

namespace persistence {

// Whether the queue dispatches ("running") or the user paused it all
// ("paused"): written by the queue's pause and resume, read by a transfer
// that stops for a pause of all.
inline constexpr std::string_view kDispatchSetting = "scheduler_dispatch";

// The stored text of `key`; nothing when the key has no row.
std::expected<std::optional<std::string>, StoreError> get_setting(Connection& connection,
                                                                  std::string_view key);

// Inserts or replaces the value of `key`, stamping updated_at with now_ms.
std::expected<void, StoreError> set_setting(Connection& connection, std::string_view key,
                                            std::string_view value);

}  // namespace persistence
