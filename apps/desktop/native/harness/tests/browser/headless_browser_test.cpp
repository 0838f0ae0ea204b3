// The browser hand-over through the running application
// (tavrine_headless --data-dir as a child process): an address handed over
// becomes a download exactly as one added in the window, a capture's
// cookies reach the download's requests and stay behind a redirect to
// another origin, and the endpoint is removed at exit and taken back after a
// crash.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../headless.hpp"
#include "browser_testing/capture_client.hpp"
#include "browser_testing/eventually.hpp"
#include "browser_testing/raw_client.hpp"
#include "test_support/http_server.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using browser_testing::eventually;
using harness_testing::Headless;

class HeadlessBrowserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
        fs::create_directories(folder_);
        test_support::Resource file;
        file.body = test_support::Body::generated(64 * 1024, 3);
        server_.set("/files/window.bin", file);
        server_.set("/files/browser.bin", file);
        server_.set("/files/captured.bin", file);
    }

    fs::path endpoint() const { return browser_testing::endpoint_in(runtime_.path()); }
    bool listening() const {
        // A loaded machine can take a while to start the application.
        return eventually([&] { return browser_testing::RawClient(endpoint()).connected(); }, 30s);
    }
    json hand_off(const std::string& id, const std::string& url) {
        browser_testing::RawClient client(endpoint());
        auto outcome = client.exchange(browser_testing::frame(
            json{{"protocolVersion", 1}, {"requestId", id}, {"url", url}}.dump()));
        return outcome.replied ? json::parse(outcome.reply) : json();
    }

    test_support::TempDir temp_;
    test_support::TempDir runtime_{"tavrine-headless-run"};
    fs::path data_ = temp_.path() / "data";
    fs::path folder_ = temp_.path() / "downloads";
    test_support::HttpServer server_;
};

TEST_F(HeadlessBrowserTest, AHandedOverAddressIsDownloadedLikeOneAddedInTheWindow) {
    Headless app(data_, folder_);
    ASSERT_TRUE(listening());
    const std::string from_window = app.create(server_.url("/files/window.bin"));
    ASSERT_FALSE(from_window.empty());

    auto reply = hand_off("from-browser-1", server_.url("/files/browser.bin?t=1#x"));
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply.dump(),
              R"({"code":"ACCEPTED","protocolVersion":1,"requestId":"from-browser-1"})");
    // The window hears of it at once (as "queued", or already "probing"
    // when the scheduler was quicker than the read of the new row), and it
    // runs to the end without anything else waking the scheduler.
    std::string from_browser;
    const bool announced = eventually(
        [&] {
            for (const auto& update : app.updates())
                if (update["id"] != from_window) {
                    from_browser = update["id"].get<std::string>();
                    return update["status"] == "queued" || update["status"] == "probing";
                }
            return false;
        },
        30s);
    ASSERT_TRUE(announced) << json(app.updates()).dump();
    ASSERT_TRUE(app.wait_status(from_browser, "completed", 20s).has_value());
    ASSERT_TRUE(app.wait_status(from_window, "completed", 20s).has_value());

    const json window_row = app.row(from_window);
    const json browser_row = app.row(from_browser);
    EXPECT_EQ(browser_row["displayName"], "browser.bin");
    EXPECT_EQ(browser_row["host"], window_row["host"]);
    EXPECT_EQ(browser_row["downloadedBytes"], window_row["downloadedBytes"]);
    EXPECT_EQ(harness_testing::file_sha256(folder_ / "browser.bin"),
              harness_testing::file_sha256(folder_ / "window.bin"));

    // Sent again, it creates nothing.
    EXPECT_EQ(hand_off("from-browser-1", server_.url("/files/browser.bin?t=1"))["code"],
              "ACCEPTED");
    EXPECT_EQ(app.call("list_downloads")["answer"].size(), 2u);
    app.expect_only_json();
}

TEST_F(HeadlessBrowserTest, ACapturesCookiesReachItsDownload) {
    Headless app(data_, folder_);
    ASSERT_TRUE(listening());
    const std::string url = server_.url("/files/captured.bin");
    auto prepared = browser_testing::send_step(
        endpoint(), browser_testing::capture_request("capture_prepare", "cap-1", {{"url", url}}));
    ASSERT_EQ(prepared.code, "CAPTURE_PREPARED");
    auto committed = browser_testing::send_step(
        endpoint(),
        browser_testing::capture_request(
            "capture_commit", "cap-1",
            {{"url", url},
             {"cookies", json::array({browser_testing::cookie("sid", "s-1", "/files", false)})}}));
    ASSERT_EQ(committed.code, "ACCEPTED");
    ASSERT_TRUE(eventually([&] { return fs::exists(folder_ / "captured.bin"); }, 20s));
    auto requests = server_.requests("/files/captured.bin");
    ASSERT_FALSE(requests.empty());
    for (const auto& r : requests) EXPECT_EQ(r.header("Cookie"), "sid=s-1");
}

TEST_F(HeadlessBrowserTest, TheEndpointGoesAtExitAndIsTakenBackAfterACrash) {
    {
        Headless app(data_, folder_);
        ASSERT_TRUE(listening());
        ASSERT_TRUE(app.ends_after_input_closed(10s));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(endpoint())));
    {
        Headless app(data_, folder_);
        ASSERT_TRUE(listening());
        app.kill();
    }
    // Left behind by the killed process; the next start replaces it.
    EXPECT_TRUE(fs::exists(fs::symlink_status(endpoint())));
    Headless app(data_, folder_);
    ASSERT_TRUE(listening());
    EXPECT_EQ(hand_off("after-crash", server_.url("/files/browser.bin"))["code"], "ACCEPTED");
}

// The cookies are the captured origin's: a redirect to another port, or to
// the same server under another name, is followed without them on both
// engines, while the captured address's own requests carry them.
TEST_F(HeadlessBrowserTest, ACapturesCookiesStayBehindARedirectToAnotherOrigin) {
    test_support::HttpServer other;
    const std::string renamed = "http://localhost:" + std::to_string(server_.port());
    struct Case {
        std::string name;
        int status;
        std::string target;  // the origin the redirect leads to
        std::uint64_t size;  // 17 MiB with a strong ETag goes to the segmented engine
    };
    const std::vector<Case> cases = {
        {"small-away.bin", 302, other.origin(), 64 * 1024},
        {"small-renamed.bin", 307, renamed, 64 * 1024},
        {"large-away.bin", 301, other.origin(), 17ull << 20},
        {"large-renamed.bin", 308, renamed, 17ull << 20},
    };
    for (const auto& c : cases) {
        test_support::Resource file;
        file.body = test_support::Body::generated(c.size, 7);
        file.etag = "\"" + c.name + "\"";
        server_.set("/moved/" + c.name, file);
        other.set("/moved/" + c.name, file);
        server_.set("/captured/" + c.name,
                    test_support::redirect(c.status, c.target + "/moved/" + c.name));
    }

    Headless app(data_, folder_);
    ASSERT_TRUE(listening());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string url = server_.url("/captured/" + c.name);
        const std::string id = "cap-away-" + std::to_string(i);
        ASSERT_EQ(browser_testing::send_step(endpoint(), browser_testing::capture_request(
                                                             "capture_prepare", id, {{"url", url}}))
                      .code,
                  "CAPTURE_PREPARED");
        ASSERT_EQ(
            browser_testing::send_step(
                endpoint(),
                browser_testing::capture_request(
                    "capture_commit", id,
                    {{"url", url},
                     {"cookies", json::array({browser_testing::cookie("sid", "s-2", "", false)})}}))
                .code,
            "ACCEPTED");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(eventually([&] { return fs::exists(folder_ / c.name); }, 60s));
        std::size_t captured = 0;
        std::size_t moved = 0;
        for (const auto* server : {&server_, &other}) {
            for (const auto& r : server->requests()) {
                if (r.path == "/captured/" + c.name) {
                    ++captured;
                    EXPECT_EQ(r.header("Cookie"), "sid=s-2") << r.method;
                } else if (r.path == "/moved/" + c.name) {
                    ++moved;
                    EXPECT_FALSE(r.header("Cookie"))
                        << r.method << " " << r.header("Host").value_or("");
                }
            }
        }
        EXPECT_GT(captured, 0u);
        EXPECT_GT(moved, 0u);
    }
    app.expect_only_json();
}

}  // namespace
