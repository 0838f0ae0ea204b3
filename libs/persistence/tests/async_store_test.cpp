/*
 * Drives the store's awaitable interface from a coroutine. Each test builds a runtime with
 * separate worker and blocking threads, opens a store on the blocking executor, and runs one
 * coroutine to its end with block_on. A call passes a function that takes the connection first,
 * followed by its remaining arguments. The coroutine folds the results into a pair, which the test
 * body checks after block_on has returned.
 */
#include "persistence/async_store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "persistence/settings.hpp"
#include "runtime/runtime.hpp"
#include "temp_database.hpp"

namespace persistence {
namespace {

using testing::StoreTest;

class AsyncStoreTest : public StoreTest {};

TEST_F(AsyncStoreTest, CallsRunOffTheRuntimeThreadsAndReturnTheirResult) {
    runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
    AsyncStore async(open(), rt.blocking_executor());

    auto result =
        rt.block_on([&]() -> asio::awaitable<std::pair<bool, std::optional<std::string>>> {
            // Read before the first co_await, so it names the thread the coroutine itself runs on;
            // the job must report another one.
            const auto caller = std::this_thread::get_id();
            auto ran_on =
                co_await async.run([](Connection& c) -> std::expected<std::thread::id, StoreError> {
                    (void)set_setting(c, "download_dir", "/tmp/x");
                    return std::this_thread::get_id();
                });
            // The first call has been awaited, so its write is finished before this read starts.
            auto value = co_await async.run(get_setting, "download_dir");
            co_return std::pair{ran_on.value() != caller, value ? *value : std::nullopt};
        }());

    EXPECT_TRUE(result.first);
    EXPECT_EQ(result.second, "/tmp/x");
}

TEST_F(AsyncStoreTest, TransactionsRunOnThePoolAllOrNothing) {
    runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
    AsyncStore async(open(), rt.blocking_executor());

    auto result =
        rt.block_on([&]() -> asio::awaitable<std::pair<bool, std::optional<std::string>>> {
            auto failed = co_await async.write(
                [](Connection& c, std::string value) -> std::expected<void, StoreError> {
                    auto set = set_setting(c, "download_dir", value);
                    if (!set) return set;
                    // The set before this has already succeeded, so just a rollback of the whole
                    // transaction keeps "/tmp/x" out of the store.
                    return std::unexpected(StoreError::backend("second step failed"));
                },
                std::string("/tmp/x"));
            auto committed = co_await async.write(set_setting, "sound_volume", "40");
            auto both = co_await async.read(
                [](Connection& c) -> std::expected<std::optional<std::string>, StoreError> {
                    auto dir = get_setting(c, "download_dir");
                    if (!dir) return dir;
                    auto volume = get_setting(c, "sound_volume");
                    if (!volume) return volume;
                    // The directory is preferred, so a leftover "/tmp/x" would hide the "40" and
                    // fail the comparison below.
                    return dir->has_value() ? *dir : *volume;
                });
            co_return std::pair{!failed.has_value() && committed.has_value(), both.value()};
        }());

    EXPECT_TRUE(result.first);
    EXPECT_EQ(result.second, "40") << "the failed write left its first step behind";
}

}  // namespace
}  // namespace persistence
