// The shared body budget with real transfers from the test server and a
// writer that is held: what the stalled transfers keep in memory together
// stays near the budget (far below what their read-ahead and batches
// allow), and once the writer goes on every transfer finishes whole.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "download_core/ids.hpp"
#include "download_http/bandwidth.hpp"
#include "download_http/body_loop.hpp"
#include "downloader_env.hpp"
#include "http_client/client.hpp"
#include "platform/files.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/stop.hpp"
#include "test_support/content.hpp"
#include "test_support/http_server.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace body = download_http::body;

constexpr std::size_t kTransfers = 6;
constexpr std::uint64_t kBodyBytes = 8 << 20;
constexpr std::size_t kBuffer = 64 * 1024;  // receive buffer and chunk size

struct Outcome {
    body::BodyResult result;
    std::string error;
};

// One transfer: the request, then the body loop into `path` with its writes
// on `writes`.
asio::awaitable<Outcome> fetch(
    http_client::Client client, std::string url, std::filesystem::path path,
    asio::any_io_executor writes,
    std::shared_ptr<download_http::bandwidth::BandwidthLimiter> limiter) {
    Outcome out;
    http_client::Request request;
    request.url = std::move(url);
    auto response = co_await client.send(std::move(request));
    if (!response) {
        out.error = response.error().message();
        co_return out;
    }
    auto file = platform::open_partial_file(path, platform::OpenMode::CreateOrTruncate);
    if (!file) {
        out.error = "could not open " + path.string();
        co_return out;
    }
    const body::BodyTarget target{
        .download = download_core::DownloadId::generate(),
        .limiter = std::move(limiter),
        .blocking = std::move(writes),
        .file = &*file,
        .idle_limit = 30'000ms,
    };
    const body::ProgressFn no_progress;
    runtime::StopSource stop;
    runtime::StopScope scope(stop);
    auto executor = co_await asio::this_coro::executor;
    auto run = [&]() -> asio::awaitable<void> {
        out.result = co_await body::run_body(scope, *response, target, no_progress);
    };
    co_await scope.run(executor, run());
    co_return out;
}

// Runs `kTransfers` transfers with every write held until `hold` ends, and
// reports the most their buffers held at once while held.
struct StalledRun {
    std::size_t held_while_stalled = 0;
    std::size_t peak = 0;
    std::vector<Outcome> outcomes;
};

StalledRun run_stalled(test_support::HttpServer& server, const test_support::TempDir& dir,
                       const std::shared_ptr<http_client::BodyBudget>& budget) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread network([&io] { io.run(); });

    // The writer: one thread, first busy with a job that waits for the gate.
    runtime::BlockingPool writer(1);
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    asio::post(writer, [opened] { opened.wait_for(60s); });

    http_client::ClientOptions options;
    options.read_ahead_bytes = 1 << 20;
    options.resume_below_bytes = 512 * 1024;
    options.receive_buffer_bytes = kBuffer;
    options.chunk_bytes = kBuffer;
    options.budget = budget;
    auto client = http_client::Client::create(io.get_executor(), options);
    EXPECT_TRUE(client.has_value());
    auto limiter = download_http::bandwidth::new_limiter();

    std::vector<std::future<Outcome>> pending;
    for (std::size_t i = 0; i < kTransfers; ++i) {
        pending.push_back(asio::co_spawn(
            client->executor(),
            fetch(*client, server.url("/f" + std::to_string(i)),
                  dir.path() / ("f" + std::to_string(i)), writer.get_executor(), limiter),
            asio::use_future));
    }

    // Wait until what the stalled transfers hold has stopped growing.
    std::size_t last = 0;
    auto stable_since = std::chrono::steady_clock::now();
    const auto give_up = stable_since + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
        const std::size_t now = budget->held();
        if (now != last) {
            last = now;
            stable_since = std::chrono::steady_clock::now();
        } else if (now > 0 && std::chrono::steady_clock::now() - stable_since > 300ms) {
            break;
        }
    }
    StalledRun run;
    run.held_while_stalled = budget->held();
    run.peak = budget->peak();

    gate.set_value();
    for (auto& f : pending) {
        if (f.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "a transfer did not end after the writer went on";
            io.stop();
            network.join();
            std::abort();  // the transfers still hold references into this frame
        }
        run.outcomes.push_back(f.get());
    }
    // The client keeps idle connections watched: stop the loop instead of
    // waiting for it to run out of work.
    io.stop();
    network.join();
    writer.join();
    return run;
}

class BodyBudgetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (std::size_t i = 0; i < kTransfers; ++i) {
            test_support::Resource resource;
            resource.body = test_support::Body::generated(kBodyBytes, i + 1);
            server_.set("/f" + std::to_string(i), std::move(resource));
        }
    }

    void expect_whole_files(const StalledRun& run) {
        ASSERT_EQ(run.outcomes.size(), kTransfers);
        for (std::size_t i = 0; i < kTransfers; ++i) {
            const auto& out = run.outcomes[i];
            ASSERT_TRUE(out.error.empty()) << out.error;
            EXPECT_EQ(out.result.end, body::BodyEnd::Finished) << "transfer " << i;
            EXPECT_EQ(out.result.position, static_cast<std::int64_t>(kBodyBytes));
            EXPECT_EQ(single_stream_test::file_sha256(dir_.path() / ("f" + std::to_string(i))),
                      test_support::generated_sha256_hex(i + 1, kBodyBytes))
                << "transfer " << i;
        }
    }

    test_support::HttpServer server_;
    test_support::TempDir dir_;
};

TEST_F(BodyBudgetTest, StalledWritersHoldAboutTheBudgetAndEveryTransferEndsWholeOnceTheyGoOn) {
    constexpr std::size_t limit = 1 << 20;
    auto budget = std::make_shared<http_client::BodyBudget>(limit);
    const StalledRun run = run_stalled(server_, dir_, budget);

    // The budget is spent (the writer really held them back), and passed by
    // at most a few buffers per transfer: the one write an empty queue may
    // take, the chunk in the loop's hands and the batch waiting to be
    // written. Each transfer alone may read ahead 1 MiB and gather 2 MiB.
    EXPECT_GE(run.held_while_stalled, limit);
    EXPECT_LE(run.peak, limit + kTransfers * 4 * kBuffer);
    expect_whole_files(run);
    // Every buffer has been given back to the budget.
    EXPECT_EQ(budget->held(), 0u);
}

TEST_F(BodyBudgetTest, WithARoomyBudgetTheSameStalledTransfersHoldFarMore) {
    // The same run with a budget they never reach: what the first test
    // bounds is the budget's doing, not the transfers' own limits.
    auto budget = std::make_shared<http_client::BodyBudget>(std::size_t{1} << 30);
    const StalledRun run = run_stalled(server_, dir_, budget);
    EXPECT_GT(run.held_while_stalled, 4 * (std::size_t{1} << 20));
    expect_whole_files(run);
    EXPECT_EQ(budget->held(), 0u);
}

}  // namespace
