// The browser hand-over through the running application
// (tavrine_headless --data-dir as a child process): an address handed over
// becomes a download exactly as one added in the window, a capture's
// cookies reach the download's requests, and the endpoint is removed at
// exit and taken back after a crash.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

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

}  // namespace
