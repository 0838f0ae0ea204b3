#pragma once
// Runs a coroutine to its end on an io_context from a test, bounded in time.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace test_support {

// Runs `task` on `io` on this thread until it finishes or `limit` passes.
// Returns its result, or nullopt when it did not finish in time. Work that
// the finished task left ready (clean-up of dropped handles) runs too.
template <class T>
std::optional<T> run_async(asio::io_context& io, asio::awaitable<T> task,
                           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    struct Shared {
        std::optional<T> result;
        std::exception_ptr error;
        bool done = false;
    };
    auto shared = std::make_shared<Shared>();
    auto wrap = [](asio::awaitable<T> t, std::shared_ptr<Shared> s) -> asio::awaitable<void> {
        s->result.emplace(co_await std::move(t));
    };
    asio::co_spawn(io, wrap(std::move(task), shared), [shared](std::exception_ptr e) {
        shared->error = e;
        shared->done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!shared->done && std::chrono::steady_clock::now() < deadline) io.run_one_until(deadline);
    io.restart();
    io.poll();
    if (shared->error) std::rethrow_exception(shared->error);
    return std::move(shared->result);
}

}  // namespace test_support
