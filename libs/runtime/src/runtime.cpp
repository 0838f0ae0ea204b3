#include "runtime/runtime.hpp"

#include <algorithm>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>

#include "runtime/blocking.hpp"
#include "runtime/panic.hpp"
#include "runtime/pending_op.hpp"

namespace runtime {

namespace {

std::size_t worker_count(std::size_t asked) {
    if (asked != 0) return asked;
    return default_worker_threads;
}

std::size_t blocking_count(std::size_t asked) { return asked != 0 ? asked : 16; }

// The end of a fire-and-forget task: what it threw is a panic, reported
// with the place the task was started from.
auto report_task_end(std::source_location where) {
    return [where](std::exception_ptr error) {
        if (error) report_panic(std::move(error), where);
    };
}

// The jobs out on the blocking pool whose completion will come back to
// one execution context: what a spinning network thread waits for.
class PoolReturns : public asio::detail::execution_context_service_base<PoolReturns> {
  public:
    explicit PoolReturns(asio::execution_context& context)
        : asio::detail::execution_context_service_base<PoolReturns>(context) {}
    void shutdown() override {}

    std::atomic<std::int64_t> pending{0};
};

// Runs `io` until it stops; with `spin`, polls that long for more work
// each time it runs out before blocking, but only while a job on the
// blocking pool is due to hand work back: timers and sockets wake a
// sleeping thread anyway, so spinning for them only burns the processor
// (under a bandwidth limit, thousands of times a second).
void run_spinning(asio::io_context& io, std::chrono::microseconds spin) {
    using Clock = std::chrono::steady_clock;
    const auto& returns = asio::use_service<PoolReturns>(io);
    while (!io.stopped()) {
        if (io.poll() > 0) continue;
        bool found = false;
        for (const auto until = Clock::now() + spin;
             !found && returns.pending.load(std::memory_order_acquire) > 0 && Clock::now() < until;)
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
        } catch (...) {
            // A handler threw: a broken invariant in some task. Keep
            // serving the others.
            report_panic(std::current_exception());
        }
    }
}

}  // namespace

void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task,
           std::source_location where) {
    spawn(executor, std::move(task), report_task_end(where));
}

void spawn_on_strand(const asio::any_io_executor& strand, asio::awaitable<void> task,
                     std::source_location where) {
    asio::co_spawn(strand, std::move(task), report_task_end(where));
}

Runtime::Options application_options() {
    const bool roomy = std::thread::hardware_concurrency() >= 4;
    return Runtime::Options{.extra_shards = roomy ? 1u : 0u,
                            .idle_spin = std::chrono::microseconds(roomy ? 25 : 0)};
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
            auto& returns =
                asio::use_service<PoolReturns>(asio::query(work, asio::execution::context));
            returns.pending.fetch_add(1, std::memory_order_relaxed);
            asio::post(pool, [handler = std::move(handler), work = std::move(work),
                              job = std::move(job), &returns]() mutable {
                job();
                auto resume_on = work;
                asio::post(resume_on, [handler = std::move(handler),
                                       work = std::move(work)]() mutable { std::move(handler)(); });
                returns.pending.fetch_sub(1, std::memory_order_release);
            });
        },
        asio::use_awaitable, std::move(job));
}

}  // namespace detail

}  // namespace runtime
