/*
 * Deletes expired captures through the store on the blocking pool, so the awaiting coroutine's
 * thread stays free, and returns the store's number or its error turned into a command error.
 */
#include "browser_integration/capture_sweep.hpp"

#include "persistence/captures.hpp"

namespace browser_integration {

asio::awaitable<std::expected<std::int64_t, commands::CommandError>> sweep_expired_captures(
    persistence::Store store, runtime::BlockingExecutor pool, std::int64_t now_ms) {
    auto sweep = [store, now_ms] {
        return store.run(persistence::delete_expired_captures, now_ms);
    };
    auto deleted = co_await runtime::spawn_blocking(pool, std::move(sweep));
    if (!deleted) co_return std::unexpected(commands::from_store_error(deleted.error()));
    co_return *deleted;
}

}  // namespace browser_integration
