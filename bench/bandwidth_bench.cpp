// The bandwidth limiter with no limit set: every transfer still asks it
// before each write, so an acquire must cost one short lock and never
// queue. Several tasks acquire at once on the runtime; the per-acquire time
// is set against a coroutine that only takes one mutex, the floor the
// limiter cannot go below.
#include <benchmark/benchmark.h>

#include <asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "download_core/ids.hpp"
#include "download_http/bandwidth.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace bw = download_http::bandwidth;
using download_core::DownloadId;

constexpr std::size_t kAcquiresPerTask = 20'000;
// More than one grant gives: unlimited answers the largest grant.
constexpr std::uint64_t kWant = 1 << 20;

runtime::Runtime* g_runtime = nullptr;

asio::awaitable<std::uint64_t> acquire_many(std::shared_ptr<bw::BandwidthLimiter> limiter,
                                            DownloadId download, std::size_t count) {
    std::uint64_t granted = 0;
    for (std::size_t i = 0; i < count; ++i) {
        granted += co_await bw::acquire(limiter, download, 0, kWant);
    }
    co_return granted;
}

// The floor: a coroutine call that takes one uncontended-or-not mutex.
asio::awaitable<std::uint64_t> locked_step(std::mutex& mutex, std::uint64_t& counter) {
    std::lock_guard lock(mutex);
    ++counter;
    co_return bw::max_grant;
}

asio::awaitable<std::uint64_t> locked_many(std::mutex& mutex, std::uint64_t& counter,
                                           std::size_t count) {
    std::uint64_t granted = 0;
    for (std::size_t i = 0; i < count; ++i) granted += co_await locked_step(mutex, counter);
    co_return granted;
}

template <class MakeTask>
std::uint64_t run_tasks(std::size_t tasks, MakeTask make_task) {
    std::vector<std::future<std::uint64_t>> futures;
    futures.reserve(tasks);
    for (std::size_t t = 0; t < tasks; ++t) {
        futures.push_back(runtime::spawn(g_runtime->executor(), make_task(t), asio::use_future));
    }
    std::uint64_t granted = 0;
    for (auto& f : futures) {
        // Unlimited grants never wait: a task still running after this long is a hang.
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            std::fprintf(stderr, "an acquiring task did not finish\n");
            std::abort();
        }
        granted += f.get();
    }
    return granted;
}

void report(benchmark::State& state, std::size_t tasks) {
    const auto acquires =
        static_cast<double>(state.iterations()) * static_cast<double>(tasks * kAcquiresPerTask);
    state.SetItemsProcessed(static_cast<std::int64_t>(acquires));
    state.counters["per_acquire"] =
        benchmark::Counter(acquires, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["tasks"] = static_cast<double>(tasks);
    state.counters["threads"] = static_cast<double>(g_runtime->worker_threads());
}

void BM_UnlimitedAcquire(benchmark::State& state) {
    const auto tasks = static_cast<std::size_t>(state.range(0));
    auto limiter = bw::new_limiter();
    std::vector<DownloadId> downloads;
    for (std::size_t t = 0; t < tasks; ++t) downloads.push_back(DownloadId::generate());
    const std::uint64_t expected = tasks * kAcquiresPerTask * bw::max_grant;

    for (auto _ : state) {
        const auto granted = run_tasks(tasks, [&](std::size_t t) {
            return acquire_many(limiter, downloads[t], kAcquiresPerTask);
        });
        if (granted != expected || bw::queued(*limiter) != 0) {
            state.SkipWithError(("granted " + std::to_string(granted) + " of " +
                                 std::to_string(expected) + ", queued " +
                                 std::to_string(bw::queued(*limiter)))
                                    .c_str());
            return;
        }
    }
    report(state, tasks);
}
BENCHMARK(BM_UnlimitedAcquire)
    ->ArgName("tasks")
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(32)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_OneLockFloor(benchmark::State& state) {
    const auto tasks = static_cast<std::size_t>(state.range(0));
    std::mutex mutex;
    std::uint64_t counter = 0;
    for (auto _ : state) {
        const auto granted = run_tasks(
            tasks, [&](std::size_t) { return locked_many(mutex, counter, kAcquiresPerTask); });
        benchmark::DoNotOptimize(granted);
    }
    report(state, tasks);
}
BENCHMARK(BM_OneLockFloor)
    ->ArgName("tasks")
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(32)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // One worker thread per usable core, as the application's runtime has.
    runtime::Runtime rt(runtime::Runtime::Options{bench::usable_cores(), 2});
    g_runtime = &rt;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_runtime = nullptr;
    return 0;
}
