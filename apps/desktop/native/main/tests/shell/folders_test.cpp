// The folders the real executable works in: a missing or relative HOME, or
// a data directory that cannot be made, stop the start with the entry's
// line on standard error and a non-zero exit; relative XDG variables fall
// back to the defaults; the Downloads folder comes from user-dirs.dirs and
// is never the home folder itself.
#include <gtest/gtest.h>

#include <fstream>

#include "product.hpp"
#include "test_support/http_server.hpp"

namespace product_testing {
namespace {

TEST_F(ProductTest, AMissingOrRelativeHomeStopsTheStartWithItsLine) {
    const std::string line =
        "Tavrine Download: cannot resolve the application directories: the HOME environment "
        "variable is not set to a fully qualified path";
    follow_system_proxy_.reset();
    for (const std::optional<std::string>& home :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("relative/home"), std::optional<std::string>("~")}) {
        SCOPED_TRACE(home ? "HOME=" + *home : "HOME unset");
        variables_["HOME"] = home;
        variables_["XDG_DATA_HOME"] = std::nullopt;
        auto process = start();
        auto status = exit_status(*process, 30s);
        ASSERT_TRUE(status.has_value()) << "it kept running";
        EXPECT_EQ(exit_code(*status), 1);
        ASSERT_TRUE(process->wait_error_end(10s));
        EXPECT_EQ(process->error_lines(), std::vector<std::string>{line});
        EXPECT_TRUE(process->lines().empty());
    }
    EXPECT_FALSE(fs::exists(temp_.path() / "data"));
}

TEST_F(ProductTest, ADataDirectoryThatCannotBeMadeStopsTheStart) {
    // XDG_DATA_HOME names a file, so nothing can be made below it.
    std::ofstream(temp_.path() / "data-file") << "x";
    variables_["XDG_DATA_HOME"] = (temp_.path() / "data-file").string();
    follow_system_proxy_.reset();
    auto process = start();
    auto status = exit_status(*process, 30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(exit_code(*status), 1);
    ASSERT_TRUE(process->wait_error_end(10s));
    EXPECT_EQ(process->error_lines(),
              std::vector<std::string>{
                  "Tavrine Download: cannot create the data directory: Not a directory"});
}

TEST_F(ProductTest, RelativeXdgFoldersFallBackToTheDefaultsUnderHome) {
    variables_["XDG_DATA_HOME"] = "relative/data";
    variables_["XDG_CONFIG_HOME"] = "relative/config";
    variables_["TAVRINE_LOG"] = "debug";
    const fs::path data = home_ / ".local" / "share" / "TavrineDownload";
    follow_system_proxy_ = data;
    auto process = start();
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& line : read_lines(data / "logs" / "tavrine.log"))
                if (line.find("scheduler initialized") != std::string::npos) return true;
            return false;
        },
        30s));
    bool resolved = false;
    for (const auto& line : read_lines(data / "logs" / "tavrine.log")) {
        if (line.find("application folders resolved") == std::string::npos) continue;
        resolved = true;
        EXPECT_NE(line.find("data_dir=" + data.string()), std::string::npos) << line;
        EXPECT_NE(line.find("default_download_dir=" + (home_ / "Downloads").string()),
                  std::string::npos)
            << line;
    }
    EXPECT_TRUE(resolved);
    EXPECT_TRUE(fs::exists(data / "instance.lock"));
    EXPECT_TRUE(fs::exists(data / "downloads.db"));
    auto status = terminate(*process);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(exit_code(*status), 0);
}

// A download with no folder of its own lands in the Downloads folder that
// user-dirs.dirs names; a file that names the home folder itself (its way
// of saying "not set") gives ~/Downloads instead.
TEST_F(ProductTest, DownloadsGoToTheUserDirsFolderAndNeverToHomeItself) {
    test_support::HttpServer server;
    test_support::Resource file;
    file.body = test_support::Body::generated(64 * 1024, 3);
    server.set("/first.bin", file);
    server.set("/second.bin", file);
    fs::create_directories(temp_.path() / "config");
    struct Case {
        std::string user_dirs;
        std::string path;
        fs::path folder;
    };
    const std::vector<Case> cases{
        {"# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched files\"\n",
         "/first.bin", home_ / "Fetched files"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/second.bin", home_ / "Downloads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user_dirs);
        std::ofstream(temp_.path() / "config" / "user-dirs.dirs") << c.user_dirs;
        {
            auto store_ = store();
            seed_download(store_, server.url(c.path), std::nullopt);
        }
        auto process = start_running();
        const fs::path saved = c.folder / fs::path(c.path).filename();
        EXPECT_TRUE(eventually([&] { return fs::exists(saved); }, 30s)) << saved;
        EXPECT_EQ(file_sha256(saved), file.body.sha256());
        EXPECT_FALSE(fs::exists(home_ / fs::path(c.path).filename()));
        auto status = terminate(*process);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(exit_code(*status), 0);
    }
}

}  // namespace
}  // namespace product_testing
