// "The runtime": one io_context run on several threads, plus the separate
// blocking pool (runtime/blocking_pool.hpp). Every task runs on a strand of
// its own (see `spawn`), so a task's `||` races and the custom awaitables
// never run concurrently with themselves.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <source_location>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/blocking.hpp"

namespace runtime {

// asio::use_future with its end delivered on `executor`. Plain use_future
// delivers through asio's system executor, whose first use starts two idle
// threads per processor that stay for the rest of the process.
inline auto future_on(const asio::any_io_executor& executor) {
    return asio::bind_executor(executor, asio::use_future);
}

// Starts `task` on a new strand of `executor`; `token` receives its end
// (exception_ptr first, then the value): asio::use_awaitable to join it from
// another coroutine, future_on to block, a handler, or asio::detached.
// Prefer the two-argument form for fire-and-forget tasks.
template <class T, class Token>
auto spawn(const asio::any_io_executor& executor, asio::awaitable<T> task, Token&& token) {
    return asio::co_spawn(asio::make_strand(executor), std::move(task), std::forward<Token>(token));
}

// Fire and forget on a new strand; an exception that ends the task is a
// panic (runtime/panic.hpp), reported with the place it was started from,
// and the other tasks go on.
void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task,
           std::source_location where = std::source_location::current());
// The same on `strand` itself (a client's strand, say), with no strand of
// its own around it.
void spawn_on_strand(const asio::any_io_executor& strand, asio::awaitable<void> task,
                     std::source_location where = std::source_location::current());

// Network threads by default. Since file writes and store work left them
// for the blocking pool, one thread moves a 1 GiB local download, single
// or segmented, as fast as two, with 15 to 20 % less CPU (a second thread
// is woken for nearly every completion coming back from the pool); one per
// core only adds more such hand-offs. Many downloads at once spread over
// extra shards instead (Options::extra_shards), where each stays on one
// thread.
inline constexpr std::size_t default_worker_threads = 1;

class Runtime {
  public:
    struct Options {
        std::size_t worker_threads = 0;    // 0: default_worker_threads
        std::size_t blocking_threads = 0;  // 0: 16
        // Further network threads, each with an io_context of its own, for
        // work that is placed on them whole (a download's run task and its
        // clients, see shard_executor): the work of one download then never
        // moves between threads, and several downloads' network work no
        // longer queues on one thread.
        std::size_t extra_shards = 0;
        // How long a network thread that has run out of work keeps looking
        // for more before it sleeps. A sleeping thread takes tens of
        // microseconds to wake (more on a virtual machine), and each
        // completion handed back from the blocking pool pays that; a small
        // file's download makes several in a row. A thread spins only
        // while a job it handed to the blocking pool is out; waiting for a
        // timer or a socket it sleeps at once. 0: never spin.
        std::chrono::microseconds idle_spin{0};
    };

    Runtime();
    explicit Runtime(Options options);
    ~Runtime();  // stop() then join()
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return io_; }
    // The io_context's executor (not a strand: spawn tasks through `spawn`).
    asio::any_io_executor executor() { return io_.get_executor(); }
    // The main context and the extra shards: shard 0 is executor().
    std::size_t shard_count() const { return 1 + shards_.size(); }
    asio::any_io_executor shard_executor(std::size_t shard);
    BlockingExecutor blocking_executor() { return blocking_.get_executor(); }
    BlockingPool& blocking_pool() { return blocking_; }
    std::size_t worker_threads() const { return threads_.size(); }

    // Lets the worker threads return once every task has ended; join() waits.
    void shutdown();
    // Stops at once: unfinished tasks stay suspended and are destroyed with
    // the runtime. Shared services that hold waiters must be gone before.
    void stop();
    void join();

    // Runs `task` on the runtime and blocks the calling thread (never a
    // runtime thread) until it ends; rethrows its exception.
    template <class T>
    T block_on(asio::awaitable<T> task) {
        return spawn(executor(), std::move(task), future_on(executor())).get();
    }

  private:
    struct Shard {
        asio::io_context io{1};
        std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
        std::thread thread;
    };

    asio::io_context io_;
    // Declared after the contexts: destroyed first, so jobs it drops release
    // their hold on them while they still exist.
    std::vector<std::unique_ptr<Shard>> shards_;
    BlockingPool blocking_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

// The network threads the application runs with on this machine: on four
// processors or more, one extra shard and network threads that spin for
// 25 µs while a pool job is out; on a smaller machine neither, since a
// spinning thread would hold a processor the blocking pool needs.
Runtime::Options application_options();

}  // namespace runtime
