// The start of tavrine_headless --data-dir on awkward arguments and data
// directories: a relative download folder and a second copy on the same
// data directory.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "../headless.hpp"
#include "test_support/child_process.hpp"
#include "test_support/content.hpp"
#include "test_support/http_server.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::Body;
using test_support::HttpServer;
using test_support::Resource;

using harness_testing::Headless;

class StartupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        data_ = temp_.path() / "data";
        folder_ = temp_.path() / "downloads";
        fs::create_directories(folder_);
        Resource r;
        r.body = Body::generated(4096, 7);
        server_.set("/f.bin", r);
    }

    test_support::TempDir temp_;
    fs::path data_;
    fs::path folder_;
    HttpServer server_;
};

// A relative --folder names a folder under the working folder, like the
// default does; new downloads land there rather than being refused.
TEST_F(StartupTest, ARelativeFolderIsTakenFromTheWorkingFolder) {
    const fs::path relative = fs::relative(folder_);
    ASSERT_TRUE(relative.is_relative()) << relative;
    Headless app(data_, relative);
    const std::string id = app.create(server_.url("/f.bin"));
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(app.wait_status(id, "completed").has_value());
    EXPECT_TRUE(fs::is_regular_file(folder_ / "f.bin"));
}

// A second copy on a running copy's data directory is refused with exit code
// 0, even after the lock file was removed, and leaves the first one running.
TEST_F(StartupTest, ASecondCopyIsRefusedEvenWithoutTheLockFile) {
    Headless first(data_, folder_);
    ASSERT_TRUE(first.call("list_downloads").contains("answer"));
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "lock file removed" : "lock file kept");
        if (removed) ASSERT_TRUE(fs::remove(data_ / "instance.lock"));
        test_support::ChildProcess second(
            {TAVRINE_HEADLESS, "--data-dir", data_.string(), "--folder", folder_.string()});
        ASSERT_TRUE(second.wait_output_end(30s));
        const int status = second.wait();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(second.lines().empty());
    }
    EXPECT_TRUE(first.call("list_downloads").contains("answer"));
}

}  // namespace
