// SIGTERM while two downloads transfer: the quit pauses both, logs
// "shutdown completed" with its counts, puts both back into the queue with
// intent "resume" in the order they held, and the next start completes
// them from their partial files.
#include <gtest/gtest.h>

#include <algorithm>

#include "product.hpp"
#include "test_support/http_server.hpp"

namespace product_testing {
namespace {

using download_core::DownloadStatus;
using test_support::Body;
using test_support::HttpServer;
using test_support::Resource;

TEST_F(ProductTest, SigtermPausesRunningDownloadsAndTheNextStartCompletesThem) {
    HttpServer server;
    // One segmented (strong ETag, large), one single stream (weak ETag).
    Resource segmented;
    segmented.body = Body::generated(48ull << 20, 21);
    segmented.etag = "\"strong-21\"";
    segmented.rate_limit = 2 << 20;
    Resource single;
    single.body = Body::generated(24ull << 20, 22);
    single.etag = "W/\"weak-22\"";
    single.last_modified = "Wed, 21 Oct 2026 07:28:00 GMT";
    single.rate_limit = 2 << 20;
    server.set("/segmented.bin", segmented);
    server.set("/single.bin", single);
    const fs::path folder = temp_.path() / "saved";
    fs::create_directories(folder);

    // The queue's order differs from the identifiers' order, so an order
    // that came from the identifiers would show.
    std::vector<download_core::DownloadId> queue;
    {
        auto seeded = store();
        auto a = seed_download(seeded, server.url("/segmented.bin"), folder);
        auto b = seed_download(seeded, server.url("/single.bin"), folder);
        if (a.text() < b.text()) {
            ASSERT_TRUE(
                seeded.run(persistence::move_in_queue, b, persistence::QueueMove::Top).has_value());
        }
        auto ids = seeded.run(persistence::queue_ids);
        ASSERT_TRUE(ids.has_value());
        queue = *ids;
        ASSERT_EQ(queue.size(), 2u);
        ASSERT_GT(queue[0].text(), queue[1].text());
    }

    auto process = start_running();
    const auto served = [&](std::string_view path, std::uint64_t at_least) {
        std::uint64_t total = 0;
        for (const auto& r : server.requests(path))
            if (r.method == "GET") total += r.body_bytes_sent;
        return total >= at_least;
    };
    ASSERT_TRUE(eventually(
        [&] { return served("/segmented.bin", 4 << 20) && served("/single.bin", 2 << 20); }, 60s))
        << "both downloads did not get going";
    auto status = terminate(*process);
    ASSERT_TRUE(status.has_value()) << "the quit did not end";
    EXPECT_EQ(exit_code(*status), 0);

    auto completed = find_log("shutdown completed");
    ASSERT_TRUE(completed.has_value());
    EXPECT_EQ(completed->target, "qel_desktop_lib::shutdown");
    EXPECT_EQ(completed->text, "shutdown completed signalled=2 requeued=2 drained=true");
    {
        auto after = store();
        for (const auto& id : queue) {
            auto row = after.run(persistence::get_download, id);
            ASSERT_TRUE(row.has_value());
            EXPECT_EQ(row->status, DownloadStatus::Queued);
            EXPECT_EQ(row->queue_intent, download_core::QueueIntent::Resume);
            EXPECT_FALSE(row->last_error.has_value());
            EXPECT_GT(row->downloaded_bytes, 0);
        }
        auto ids = after.run(persistence::queue_ids);
        ASSERT_TRUE(ids.has_value());
        EXPECT_EQ(*ids, queue) << "the re-queue changed the queue's order";
    }
    EXPECT_TRUE(fs::exists(folder / "segmented.bin.part"));
    EXPECT_TRUE(fs::exists(folder / "single.bin.part"));

    // The next start resumes both at full speed.
    segmented.rate_limit = 0;
    single.rate_limit = 0;
    server.set("/segmented.bin", segmented);
    server.set("/single.bin", single);
    server.clear_log();
    auto next = start();
    ASSERT_TRUE(eventually(
        [&] {
            auto now = store();
            return std::ranges::all_of(queue, [&](const auto& id) {
                auto row = now.run(persistence::get_download, id);
                return row && row->status == DownloadStatus::Completed;
            });
        },
        120s))
        << "the downloads did not complete after the restart";
    EXPECT_EQ(file_sha256(folder / "segmented.bin"), segmented.body.sha256());
    EXPECT_EQ(file_sha256(folder / "single.bin"), single.body.sha256());
    // Resumed, not started over: the single stream's first GET asks for a
    // range after the bytes it kept.
    for (const auto& r : server.requests("/single.bin")) {
        if (r.method != "GET") continue;
        const auto range = r.header("Range");
        ASSERT_TRUE(range.has_value());
        EXPECT_NE(*range, "bytes=0-") << "the single stream started over";
        break;
    }
    status = terminate(*next);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(exit_code(*status), 0);
}

}  // namespace
}  // namespace product_testing
