// A stop the transfer has seen ends it: a pause during a bandwidth wait,
// followed by the control value reading 0 again (sent here from the
// progress sink), must never let the transfer read on and write the next
// chunk at the counted offset, leaving a gap where the dropped rest of the
// chunk belonged.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "downloader_env.hpp"

namespace single_stream_test {
namespace {

TEST(SingleStreamLimit, PauseSeenInAGrantWaitIsNotUndoneByARunFromTheSink) {
    for (const bool chunked : {true, false}) {
        SCOPED_TRACE(chunked ? "chunked body" : "body with a length");
        TempDir dir;
        auto clock = std::make_shared<download_http::bandwidth::ManualLimiterClock>();
        auto limiter = download_http::bandwidth::new_limiter(clock);
        download_http::bandwidth::set_limit(*limiter, 65'536);
        Env env(dir.path(), limiter);

        // More than the client reads ahead, so there is a next chunk to read.
        const auto body = Body::generated(600 * 1024, chunked ? 41 : 42);
        const auto [url, dest, id] = env.serve("g", body, dir.path(), chunked);

        Handles h;
        std::atomic<bool> paused{false};
        std::atomic<bool> run_again{false};
        auto request = env.request(id, {url, dest}, h);
        h.reports->hook = [&](const hd::TransferProgress&) {
            if (paused.load() && !run_again.exchange(true)) h.control->send(runtime::control_run);
        };
        auto future =
            runtime::spawn(env.runtime().executor(),
                           hd::download(env.downloader(), std::move(request)), asio::use_future);
        const auto quiet = [&] {
            return download_http::bandwidth::queued(*limiter) == 1 && clock->sleepers() >= 1;
        };
        const auto wait_quiet = [&] {
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (std::chrono::steady_clock::now() < deadline) {
                if (quiet()) return true;
                std::this_thread::sleep_for(1ms);
            }
            return false;
        };
        ASSERT_TRUE(wait_quiet());
        clock->advance(1000);  // one bucket
        ASSERT_TRUE(wait_quiet());
        // A progress report is due at the next chance.
        std::this_thread::sleep_for(250ms);
        paused = true;
        h.control->send(runtime::control_pause);

        // Keep the clock going for as long as the transfer goes on.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (future.wait_for(1ms) != std::future_status::ready) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the transfer did not end";
            if (quiet()) clock->advance(1000);
        }
        const auto out = future.get();
        if (as<hd::Completed>(out)) {
            EXPECT_EQ(file_sha256(dest), body.sha256()) << "a gap in a completed file";
            continue;
        }
        ASSERT_NE(as<hd::Paused>(out), nullptr) << describe(out);
        const std::int64_t held = as<hd::Paused>(out)->bytes;
        EXPECT_EQ(read_file(dest.string() + ".part"),
                  body.slice(0, static_cast<std::size_t>(held)));

        // The resume from the bytes held completes the file exactly.
        download_http::bandwidth::set_limit(*limiter, std::nullopt);
        const auto resumed = env.resume(id, url, dest, held);
        ASSERT_NE(as<hd::Completed>(resumed), nullptr) << describe(resumed);
        EXPECT_EQ(file_sha256(dest), body.sha256());
    }
}

}  // namespace
}  // namespace single_stream_test
