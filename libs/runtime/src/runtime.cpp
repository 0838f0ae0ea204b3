#include "runtime/runtime.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <asio/post.hpp>
#include <chrono>
#include <exception>

#include "runtime/blocking.hpp"
#include "runtime/pending_op.hpp"

namespace runtime {

namespace {

std::size_t worker_count(std::size_t asked) {
    if (asked != 0) return asked;
    return default_worker_threads;
}

std::size_t blocking_count(std::size_t asked) { return asked != 0 ? asked : 16; }

void log_task_end(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        spdlog::error("task ended with an exception: {}", e.what());
    } catch (...) {
        spdlog::error("task ended with an exception");
    }
}

// Runs `io` until it stops; with `spin`, polls that long for more work
// each time it runs out before blocking.
void run_spinning(asio::io_context& io, std::chrono::microseconds spin) {
    using Clock = std::chrono::steady_clock;
    while (!io.stopped()) {
        if (io.poll() > 0) continue;
        bool found = false;
        for (const auto until = Clock::now() + spin; !found && Clock::now() < until;)
            found = io.poll() > 0;
        if (!found) io.run_one();
    }
}

void serve(asio::io_context& io, std::chrono::microseconds spin) {
    for (;;) {
        try {
            if (spin.count() > 0) {
                run_spinning(io, spin);
            } else {
                io.run();
            }
            return;
        } catch (const std::exception& e) {
            // A handler threw: a broken invariant in some task. Keep
            // serving the others.
            spdlog::error("runtime handler threw: {}", e.what());
        }
    }
}

}  // namespace

void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    spawn(executor, std::move(task), log_task_end);
}

void spawn_on_strand(const asio::any_io_executor& strand, asio::awaitable<void> task) {
    asio::co_spawn(strand, std::move(task), log_task_end);
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : blocking_(blocking_count(options.blocking_threads)), work_(io_.get_executor()) {
    const auto n = worker_count(options.worker_threads);
    threads_.reserve(n);
    const auto spin = options.idle_spin;
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this, spin] { serve(io_, spin); });
    for (std::size_t i = 0; i < options.extra_shards; ++i) {
        auto shard = std::make_unique<Shard>();
        shard->work.emplace(shard->io.get_executor());
        shard->thread = std::thread([io = &shard->io, spin] { serve(*io, spin); });
        shards_.push_back(std::move(shard));
    }
}

asio::any_io_executor Runtime::shard_executor(std::size_t shard) {
    if (shard == 0 || shard > shards_.size()) return executor();
    return shards_[shard - 1]->io.get_executor();
}

Runtime::~Runtime() {
    stop();
    join();
}

void Runtime::shutdown() {
    work_.reset();
    for (auto& shard : shards_) shard->work.reset();
}

void Runtime::stop() {
    shutdown();
    io_.stop();
    for (auto& shard : shards_) shard->io.stop();
    blocking_.stop();
}

void Runtime::join() {
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    for (auto& shard : shards_) {
        if (shard->thread.joinable()) shard->thread.join();
    }
    blocking_.join();
}

namespace detail {

asio::awaitable<void> run_blocking(BlockingExecutor pool, std::move_only_function<void()> job) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [pool](auto handler, std::move_only_function<void()> job) {
            auto work = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
            asio::post(pool, [handler = std::move(handler), work = std::move(work),
                              job = std::move(job)]() mutable {
                job();
                auto resume_on = work;
                asio::post(resume_on, [handler = std::move(handler),
                                       work = std::move(work)]() mutable { std::move(handler)(); });
            });
        },
        asio::use_awaitable, std::move(job));
}

}  // namespace detail

}  // namespace runtime
