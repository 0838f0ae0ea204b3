// Single-stream download throughput over loopback: the project's test
// server serves a generated 64 MiB body and the downloader writes it into a
// ".part" file in a temporary folder, unlimited bandwidth, then moves it to
// its final name. Set against the same body read by the bare HTTP client
// (nothing written), the ceiling the transport gives on this machine. The
// download runs once into the temporary folder (a disk here) and once into
// /dev/shm (memory), which parts the cost of the disk, chiefly the final
// fsync, from the cost of the transfer loop.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bench_common.hpp"
#include "download_core/record.hpp"
#include "download_core/source_url.hpp"
#include "download_http/bandwidth.hpp"
#include "download_http/http_downloader.hpp"
#include "download_request_arbiter/arbiter.hpp"
#include "http_client/client.hpp"
#include "persistence/creation.hpp"
#include "persistence/store.hpp"
#include "runtime/runtime.hpp"
#include "test_support/content.hpp"
#include "test_support/http_server.hpp"

namespace {

namespace hd = download_http::http_downloader;
using namespace std::chrono_literals;

constexpr std::uint64_t kBodyBytes = 64ull << 20;
constexpr std::uint64_t kSeed = 7;
constexpr auto kTransferLimit = 120s;  // far beyond any sane loopback transfer

struct Env;
Env* g_env = nullptr;

[[noreturn]] void abandon(const std::string& what);

struct Env {
    // Declared first: destroyed last, after everything that runs on it.
    runtime::Runtime rt{runtime::Runtime::Options{bench::usable_cores(), 0}};
    test_support::HttpServer server;
    bench::TempDir dir{"tavrine-bench-stream"};
    // Memory-backed, where the machine has it.
    std::optional<bench::TempDir> shm_dir = memory_dir();
    persistence::Store store = open_store(dir.path() / "downloads.db");
    std::shared_ptr<download_http::bandwidth::BandwidthLimiter> limiter =
        download_http::bandwidth::new_limiter();
    hd::HttpDownloader downloader = build(rt, limiter);
    std::string url;
    std::string expected_sha256;
    // Every transfer claims a new name: the store keeps the rows of earlier
    // repetitions, and a name already claimed is refused.
    int next_file = 0;

    Env() {
        test_support::Resource resource;
        resource.body = test_support::Body::generated(kBodyBytes, kSeed);
        resource.etag = "\"bench-1\"";
        server.set("/big.bin", std::move(resource));
        url = server.url("/big.bin");
        expected_sha256 = test_support::generated_sha256_hex(kSeed, kBodyBytes);
    }

    static std::optional<bench::TempDir> memory_dir() {
        try {
            if (std::filesystem::is_directory("/dev/shm"))
                return std::optional<bench::TempDir>(std::in_place, "/dev/shm",
                                                     "tavrine-bench-stream");
        } catch (const std::exception&) {
        }
        return std::nullopt;
    }

    static persistence::Store open_store(const std::filesystem::path& path) {
        auto store = persistence::open_database(path);
        if (!store) throw std::runtime_error("open_database: " + store.error().message());
        return std::move(*store);
    }

    static hd::HttpDownloader build(
        runtime::Runtime& rt, std::shared_ptr<download_http::bandwidth::BandwidthLimiter> limiter) {
        auto built = hd::build_downloader(rt.executor(), rt.blocking_executor(), std::move(limiter),
                                          download_request_arbiter::new_state(),
                                          proxy::ProxySetup::direct());
        if (!built) throw std::runtime_error("build_downloader failed");
        return std::move(*built);
    }
};

// A transfer that does not end even when cancelled leaves tasks that still
// use the downloader and the folders: nothing can be torn down in order, so
// remove the folders and leave at once.
void abandon(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    if (g_env != nullptr) {
        std::error_code ignored;
        std::filesystem::remove_all(g_env->dir.path(), ignored);
        if (g_env->shm_dir) std::filesystem::remove_all(g_env->shm_dir->path(), ignored);
    }
    std::fflush(nullptr);
    std::_Exit(1);
}

std::string file_sha256(const std::filesystem::path& path) {
    test_support::Sha256 digest;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        digest.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    return digest.hex_digest();
}

asio::awaitable<void> note_progress(hd::SingleStreamContext& context, hd::TransferProgress report) {
    if (report.speed_bps) context.raise_peak_speed(*report.speed_bps);
    co_return;
}

// One whole transfer into a fresh destination; the seconds download() took.
struct Transfer {
    double seconds = 0;
    std::filesystem::path destination;
    std::optional<std::int64_t> peak_bps;
};

// One whole transfer into a fresh destination, or why it failed.
std::expected<Transfer, std::string> download_once(Env& env, const std::filesystem::path& folder) {
    const auto destination = folder / ("big-" + std::to_string(env.next_file++) + ".bin");
    auto source = download_core::parse_source_url(env.url);
    if (!source) return std::unexpected("parse_source_url failed");
    download_core::NewDownload create{*source, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt};
    std::vector<std::string> candidates{destination.string()};
    auto record = env.store.run(persistence::create_download, create, candidates);
    if (!record) return std::unexpected("create_download: " + record.error().message());

    auto [control, receiver] = runtime::control_channel();
    auto context = std::make_shared<hd::SingleStreamContext>();
    auto partial = destination;
    partial += ".part";
    hd::SingleStreamRequest request{
        record->id,
        *source,
        partial,
        destination,
        0,
        std::nullopt,
        std::nullopt,
        std::nullopt,
        0,
        env.store,
        std::make_shared<hd::TransferClock>(),
        std::move(receiver),
        context,
        hd::ProgressSink(note_progress),
    };

    const auto start = std::chrono::steady_clock::now();
    auto future = runtime::spawn(
        env.rt.executor(), hd::download(env.downloader, std::move(request)), asio::use_future);
    if (future.wait_for(kTransferLimit) != std::future_status::ready) {
        control.send(runtime::control_cancel);
        if (future.wait_for(10s) != std::future_status::ready)
            abandon("the transfer did not end, even when cancelled");
        return std::unexpected("the transfer did not end in time");
    }
    const auto outcome = future.get();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto* done = std::get_if<hd::Completed>(&outcome);
    if (done == nullptr) {
        if (const auto* failed = std::get_if<hd::Failed>(&outcome))
            return std::unexpected("transfer failed: " + failed->error.debug());
        return std::unexpected("transfer did not complete");
    }
    std::error_code size_error;
    if (done->bytes != static_cast<std::int64_t>(kBodyBytes) ||
        std::filesystem::file_size(destination, size_error) != kBodyBytes)
        return std::unexpected("transfer completed with the wrong size");
    return Transfer{seconds, destination, context->peak_speed()};
}

void BM_SingleStreamDownload(benchmark::State& state) {
    Env& env = *g_env;
    const bool in_memory = state.range(0) == 1;
    if (in_memory && !env.shm_dir) {
        state.SkipWithError("no /dev/shm here");
        return;
    }
    const auto& folder = in_memory ? env.shm_dir->path() : env.dir.path();
    bool checked = false;
    std::int64_t peak = 0;
    for (auto _ : state) {
        auto transfer = download_once(env, folder);
        if (!transfer) {
            state.SkipWithError(transfer.error().c_str());
            break;
        }
        state.SetIterationTime(transfer->seconds);
        state.PauseTiming();
        const bool differs = !checked && file_sha256(transfer->destination) != env.expected_sha256;
        checked = true;
        if (transfer->peak_bps && *transfer->peak_bps > peak) peak = *transfer->peak_bps;
        std::error_code ignored;
        std::filesystem::remove(transfer->destination, ignored);
        if (differs) {
            state.SkipWithError("the downloaded file differs from the served body");
            break;
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBodyBytes));
    state.counters["peak_reported_MiBps"] = static_cast<double>(peak) / (1 << 20);
}
// folder 0: the temporary folder; 1: /dev/shm.
BENCHMARK(BM_SingleStreamDownload)
    ->ArgName("shm")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

struct BodyRead {
    std::uint64_t bytes = 0;
    std::uint64_t chunks = 0;
};

// The body through the bare client, counted and dropped.
asio::awaitable<BodyRead> read_body(const http_client::Client& client, std::string url) {
    http_client::Request request;
    request.url = std::move(url);
    auto response = co_await client.send(std::move(request));
    if (!response) throw std::runtime_error(response.error().message());
    if (response->status() != 200)
        throw std::runtime_error("status " + std::to_string(response->status()));
    BodyRead read;
    for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk) throw std::runtime_error(chunk.error().message());
        if (!*chunk) break;
        read.bytes += (*chunk)->size();
        ++read.chunks;
    }
    co_return read;
}

// The end of one body read: what was read, or why it failed. A read that
// does not end has no cancel to answer.
std::expected<BodyRead, std::string> finish_read(std::future<BodyRead>& future) {
    if (future.wait_for(kTransferLimit) != std::future_status::ready)
        abandon("reading the body did not end in time");
    try {
        auto read = future.get();
        if (read.bytes != kBodyBytes)
            return std::unexpected("the client read the wrong number of bytes");
        return read;
    } catch (const std::exception& e) {
        return std::unexpected(std::string("reading the body failed: ") + e.what());
    }
}

void BM_ClientBodyOnly(benchmark::State& state) {
    Env& env = *g_env;
    auto client = http_client::Client::create(env.rt.executor());
    if (!client) {
        state.SkipWithError("Client::create failed");
        return;
    }
    std::uint64_t chunks = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto future =
            runtime::spawn(env.rt.executor(), read_body(*client, env.url), asio::use_future);
        auto read = finish_read(future);
        if (!read) {
            state.SkipWithError(read.error().c_str());
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        chunks = read->chunks;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBodyBytes));
    // The downloader takes one limiter grant and one write per chunk (a
    // chunk is at most one grant).
    state.counters["chunks"] = static_cast<double>(chunks);
    state.counters["avg_chunk_KiB"] =
        chunks ? static_cast<double>(kBodyBytes) / static_cast<double>(chunks) / 1024.0 : 0;
}
BENCHMARK(BM_ClientBodyOnly)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The bare client again, each chunk written in slices of one grant through
// the blocking pool into a memory-backed file: the floor of a writing
// transfer without the limiter, the control races and the time limits.
asio::awaitable<BodyRead> read_and_write(const http_client::Client& client, std::string url,
                                         runtime::BlockingExecutor pool, int fd) {
    http_client::Request request;
    request.url = std::move(url);
    auto response = co_await client.send(std::move(request));
    if (!response) throw std::runtime_error(response.error().message());
    BodyRead read;
    for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk) throw std::runtime_error(chunk.error().message());
        if (!*chunk) break;
        const http_client::Bytes bytes = std::move(**chunk);
        for (std::size_t done = 0; done < bytes.size();) {
            const std::size_t n =
                std::min<std::size_t>(bytes.size() - done, download_http::bandwidth::max_grant);
            auto write = [fd, data = bytes.data() + done, n, offset = read.bytes] {
                return ::pwrite(fd, data, n, static_cast<off_t>(offset));
            };
            const auto written = co_await runtime::spawn_blocking(pool, std::move(write));
            if (written != static_cast<ssize_t>(n)) throw std::runtime_error("short write");
            done += n;
            read.bytes += n;
        }
        ++read.chunks;
    }
    co_return read;
}

void BM_ClientWriteSlicesShm(benchmark::State& state) {
    Env& env = *g_env;
    if (!env.shm_dir) {
        state.SkipWithError("no /dev/shm here");
        return;
    }
    auto client = http_client::Client::create(env.rt.executor());
    if (!client) {
        state.SkipWithError("Client::create failed");
        return;
    }
    const auto path = env.shm_dir->path() / "slices.bin";
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            state.SkipWithError("open failed");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        auto future = runtime::spawn(
            env.rt.executor(), read_and_write(*client, env.url, env.rt.blocking_executor(), fd),
            asio::use_future);
        auto read = finish_read(future);
        ::close(fd);
        if (!read) {
            state.SkipWithError(read.error().c_str());
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBodyBytes));
}
BENCHMARK(BM_ClientWriteSlicesShm)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // A failure to set up leaves through the exception, so the folders made
    // so far are removed on the way out.
    try {
        Env env;
        g_env = &env;
        std::printf("serving %llu MiB from %s; files under %s and %s\n",
                    static_cast<unsigned long long>(kBodyBytes >> 20), env.url.c_str(),
                    env.dir.path().c_str(), env.shm_dir ? env.shm_dir->path().c_str() : "-");
        std::fflush(stdout);
        benchmark::RunSpecifiedBenchmarks();
        g_env = nullptr;
    } catch (const std::exception& e) {
        g_env = nullptr;
        std::fprintf(stderr, "%s\n", e.what());
        benchmark::Shutdown();
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
