// Running blocking work (SQLite, file syncs, hashing, secrets) on the
// blocking pool from a coroutine of the runtime.
#pragma once

#include <asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/blocking_pool.hpp"

namespace runtime {

using BlockingExecutor = BlockingPool::executor_type;

namespace detail {
asio::awaitable<void> run_blocking(BlockingExecutor pool, std::move_only_function<void()> job);
}

// Runs `f()` on the blocking pool and resumes the awaiting coroutine on its
// own executor with f's result, or rethrows what f threw. The work cannot be
// abandoned halfway: cancelling the awaiting task takes effect once f has
// returned (a flush or sync always finishes).
//
// With g++ 12 never write the callable as a capturing lambda inside the
// co_await expression: name it first (see the README).
//   auto job = [path = std::move(path)] { return sync(path); };
//   auto r = co_await runtime::spawn_blocking(pool, std::move(job));
template <class F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(BlockingExecutor pool, F f) {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr error;
    // Named, not a temporary inside co_await: see the g++ 12 note in the README.
    if constexpr (std::is_void_v<R>) {
        std::move_only_function<void()> job = [&]() noexcept {
            try {
                f();
            } catch (...) {
                error = std::current_exception();
            }
        };
        co_await detail::run_blocking(pool, std::move(job));
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<R> result;
        std::move_only_function<void()> job = [&]() noexcept {
            try {
                result.emplace(f());
            } catch (...) {
                error = std::current_exception();
            }
        };
        co_await detail::run_blocking(pool, std::move(job));
        if (error) std::rethrow_exception(error);
        co_return std::move(*result);
    }
}

template <class F>
auto spawn_blocking(BlockingPool& pool, F f) {
    return spawn_blocking(pool.get_executor(), std::move(f));
}

}  // namespace runtime
