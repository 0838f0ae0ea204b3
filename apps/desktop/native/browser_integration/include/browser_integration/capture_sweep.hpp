// Expiry of browser reservations that were never committed or aborted.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>

#include "commands/command_error.hpp"
#include "persistence/store.hpp"
#include "runtime/blocking.hpp"

namespace browser_integration {

// Deletes every "prepared" capture whose expiry is at or before `now_ms`
// (milliseconds since 1970); committed and aborted rows stay. The number
// of rows deleted, or the store error as a command error.
asio::awaitable<std::expected<std::int64_t, commands::CommandError>> sweep_expired_captures(
    persistence::Store store, runtime::BlockingExecutor pool, std::int64_t now_ms);

}  // namespace browser_integration
