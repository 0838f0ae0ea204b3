// The application itself (tavrine-download, no display) serving the
// browser: its setup starts the endpoint, a hand-off and a capture become
// downloads, and its exit sequence stops the endpoint and removes the
// socket. Its log files and data folder never hold a cookie value.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "browser_testing/capture_client.hpp"
#include "browser_testing/eventually.hpp"
#include "browser_testing/raw_client.hpp"
#include "test_support/child_process.hpp"
#include "test_support/follow_system_proxy.hpp"
#include "test_support/http_server.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using browser_testing::eventually;

// Reads the file as raw bytes, so binary files can be searched as well as the text log. A file
// that cannot be opened gives an empty string, which makes the checks for expected log lines fail.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(ApplicationBrowser, ServesTheBrowserFromSetupToExit) {
    // Two separate trees: the endpoint lives under `runtime`, so the scan of `home` at the end
    // never meets the socket.
    test_support::TempDir home{"tavrine-app-home"};
    test_support::TempDir runtime{"tavrine-app-run"};
    const fs::path downloads = home.path() / "Downloads";
    fs::create_directories(downloads);
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    ::unsetenv("XDG_DOWNLOAD_DIR");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("TAVRINE_LOG");
    // The program asks its update host at start: keep that on a refused
    // loopback port, and the test server's traffic direct.
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    // Done before the child starts, on the same folder that `data` names below, where
    // XDG_DATA_HOME leads the application.
    test_support::follow_system_proxy(home.path() / "data" / "TavrineDownload");

    // Declared before the child process, so it is destroyed after it and outlives the downloads it
    // serves.
    test_support::HttpServer server;
    test_support::Resource file;
    file.body = test_support::Body::generated(32 * 1024, 5);
    server.set("/app/handed.bin", file);
    server.set("/app/captured.bin", file);

    const fs::path endpoint = browser_testing::endpoint_in(runtime.path());
    test_support::ChildProcess app({TAVRINE_DOWNLOAD});
    // Each attempt opens a new connection; the first that succeeds shows that setup has got as far
    // as the endpoint.
    ASSERT_TRUE(eventually([&] { return browser_testing::RawClient(endpoint).connected(); }, 30s));

    browser_testing::RawClient client(endpoint);
    auto handed = client.exchange(browser_testing::frame(json{
        {"protocolVersion", 1},
        {"requestId", "app-1"},
        {"url", server.url("/app/handed.bin")}}.dump()));
    // Stops here without a reply, since parsing an empty one would throw.
    ASSERT_TRUE(handed.replied);
    EXPECT_EQ(json::parse(handed.reply).at("code"), "ACCEPTED");

    const std::string captured = server.url("/app/captured.bin");
    // A distinctive value, so a match in any file below can only come from this cookie.
    const std::string secret = "app-cookie-SECRET-5b81c2";
    // Prepare and commit are tied by the id "app-cap" and the same address; only the commit
    // carries the cookie.
    ASSERT_EQ(
        browser_testing::send_step(endpoint, browser_testing::capture_request(
                                                 "capture_prepare", "app-cap", {{"url", captured}}))
            .code,
        "CAPTURE_PREPARED");
    ASSERT_EQ(
        browser_testing::send_step(
            endpoint, browser_testing::capture_request(
                          "capture_commit", "app-cap",
                          {{"url", captured},
                           {"cookies",
                            json::array({browser_testing::cookie("sid", secret, "/app", false)})}}))
            .code,
        "ACCEPTED");
    // ACCEPTED answers the hand-over, not the finished download, so the files are waited for
    // separately.
    EXPECT_TRUE(eventually(
        [&] {
            return fs::exists(downloads / "handed.bin") && fs::exists(downloads / "captured.bin");
        },
        20s));
    auto requests = server.requests("/app/captured.bin");
    ASSERT_FALSE(requests.empty());
    // Shows the cookie was really in use; without this, finding it in no file would prove little.
    EXPECT_EQ(requests.back().header("Cookie"), "sid=" + secret);

    // The exit sequence stops the endpoint first and removes the socket.
    app.kill(SIGTERM);
    const int status = app.wait();
    // The exit code is only meaningful after a normal exit; a process ended by SIGTERM itself
    // fails here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // symlink_status looks at the entry itself, so even a dangling link left at the path would
    // count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(endpoint)));

    const fs::path data = home.path() / "data" / "TavrineDownload";
    const std::string log = read_all(data / "logs" / "tavrine.log");
    EXPECT_NE(log.find("listening label=\"browser integration\""), std::string::npos) << log;
    EXPECT_NE(log.find("stopped label=\"browser integration\""), std::string::npos) << log;
    // The capture step was logged under its id, so the log's lack of the secret is not mere
    // silence.
    EXPECT_NE(log.find("browser integration handled a capture step capture_id=app-cap"),
              std::string::npos);
    // Runs after the child has ended, when its files no longer change, and covers settings and
    // downloads as well as logs and data.
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(read_all(entry.path()).find(secret), std::string::npos) << entry.path();
    }
}

}  // namespace
