// The settings commands acting on the running application: raising the
// active limit admits a waiting download at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "../headless.hpp"
#include "test_support/content.hpp"
#include "test_support/http_server.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using harness_testing::Headless;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(LiveLimits, RaisingTheActiveLimitAdmitsAWaitingDownloadAtOnce) {
    test_support::TempDir temp;
    fs::create_directories(temp.path() / "downloads");
    test_support::HttpServer server;
    auto gate = std::make_shared<test_support::Gate>();
    for (const char* path : {"/one", "/two"}) {
        test_support::Resource r;
        r.body = test_support::Body::generated(32 * 1024, path[1]);
        r.gate = gate;  // both stay running until the end
        server.set(path, r);
    }
    Headless app(temp.path() / "data", temp.path() / "downloads");
    ASSERT_TRUE(app.call("set_max_active_downloads", {{"request", {{"maxActiveDownloads", 1}}}})
                    .contains("answer"));
    const auto one = app.create(server.url("/one"));
    ASSERT_TRUE(app.wait_status(one, "downloading"));
    const auto two = app.create(server.url("/two"));
    // With one running and the limit at 1, the second stays queued.
    EXPECT_FALSE(app.wait_status(two, "probing", 1500ms));

    const auto raised = std::chrono::steady_clock::now();
    ASSERT_TRUE(app.call("set_max_active_downloads", {{"request", {{"maxActiveDownloads", 2}}}})
                    .contains("answer"));
    ASSERT_TRUE(app.wait_status(two, "probing", 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - raised, 1s);

    gate->release();
    EXPECT_TRUE(app.wait_status(one, "completed"));
    EXPECT_TRUE(app.wait_status(two, "completed"));
}

}  // namespace
