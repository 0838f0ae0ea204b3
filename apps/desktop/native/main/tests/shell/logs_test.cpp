// The real executable's log: rotation into five files, TAVRINE_LOG's
// levels, and the panic line that never holds the payload's text.
#include <gtest/gtest.h>

#include <fstream>

#include "product.hpp"

namespace product_testing {
namespace {

constexpr std::uint64_t kLimit = 2'097'152;

// Five files: tavrine.log nearly full and four older copies. The first line
// of the start no longer fits, so it rotates: every copy moves one along,
// the oldest goes, and the new tavrine.log begins with that line.
TEST_F(ProductTest, TheLogRotatesIntoFiveFilesOfTwoMebibytes) {
    fs::create_directories(logs_dir());
    auto fill = [&](const fs::path& path, std::uint64_t size, char mark) {
        std::ofstream(path, std::ios::binary) << std::string(size, mark);
    };
    fill(log_path(), kLimit - 10, 'c');
    for (int n = 1; n <= 4; ++n)
        fill(logs_dir() / ("tavrine." + std::to_string(n) + ".log"), 1000 + n, '0' + n);
    auto process = start_running();
    auto status = terminate(*process);
    ASSERT_TRUE(status.has_value());

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(logs_dir()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"tavrine.1.log", "tavrine.2.log", "tavrine.3.log",
                                               "tavrine.4.log", "tavrine.log"}));
    EXPECT_EQ(fs::file_size(logs_dir() / "tavrine.1.log"), kLimit - 10);
    for (int n = 2; n <= 4; ++n)
        EXPECT_EQ(fs::file_size(logs_dir() / ("tavrine." + std::to_string(n) + ".log")),
                  1000u + static_cast<unsigned>(n - 1));
    const auto lines = log();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts("application starting")) << lines.front().text;
    for (const auto& entry : fs::directory_iterator(logs_dir()))
        EXPECT_LE(fs::file_size(entry.path()), kLimit) << entry.path();
}

// TAVRINE_LOG names a level only when it is exactly a lower-case level
// name; every other value is info.
TEST_F(ProductTest, TavrineLogChoosesTheLevelOnlyWhenSpeltExactly) {
    struct Case {
        std::optional<std::string> value;
        bool debug;  // "application folders resolved"
        bool info;   // "application starting"
        bool warn;   // the unreadable window's warning
    };
    const std::vector<Case> cases{
        {"trace", true, true, true},       {"debug", true, true, true},
        {std::nullopt, false, true, true}, {"info", false, true, true},
        {"DEBUG", false, true, true},      {"Debug", false, true, true},
        {" debug", false, true, true},     {"off", false, true, true},
        {"warn", false, false, true},      {"error", false, false, false},
    };
    {
        auto seeded = store();
        set_setting(seeded, "download_window_mode", "window");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? "TAVRINE_LOG=\"" + *c.value + "\"" : "TAVRINE_LOG unset");
        fs::remove_all(logs_dir());
        fs::remove(data_dir() / "instance.lock");
        variables_["TAVRINE_LOG"] = c.value;
        auto process = start();
        // Once the setup has taken the lock, SIGTERM is the quit's: it
        // runs after the setup, whose lines are all written by then.
        ASSERT_TRUE(eventually([&] { return fs::exists(data_dir() / "instance.lock"); }, 30s));
        auto status = terminate(*process);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(exit_code(*status), 0);
        EXPECT_EQ(find_log("application folders resolved").has_value(), c.debug);
        EXPECT_EQ(find_log("application starting").has_value(), c.info);
        EXPECT_EQ(find_log("shutdown completed").has_value(), c.info);
        EXPECT_EQ(find_log("a download window is stored as enabled").has_value(), c.warn);
        for (const auto& line : log()) {
            if (!c.debug) {
                EXPECT_NE(line.level, "DEBUG") << line.text;
            }
            if (!c.info) {
                EXPECT_NE(line.level, "INFO") << line.text;
            }
        }
    }
}

// A log folder that cannot be made: one line says why, nothing is logged,
// and the application runs and quits all the same.
TEST_F(ProductTest, WithoutALogFolderTheApplicationStillRuns) {
    fs::create_directories(data_dir());
    std::ofstream(logs_dir()) << "not a folder";
    auto process = start();
    ASSERT_TRUE(eventually([&] { return fs::exists(data_dir() / "downloads.db"); }, 30s));
    ASSERT_TRUE(eventually([&] { return fs::exists(data_dir() / "instance.lock"); }, 30s));
    auto status = terminate(*process);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(exit_code(*status), 0);
    ASSERT_TRUE(process->wait_error_end(10s));
    EXPECT_EQ(process->error_lines(),
              std::vector<std::string>{"Tavrine Download: diagnostics unavailable: the log "
                                       "directory could not be created (not a directory)"});
    EXPECT_TRUE(process->lines().empty());
}

std::string whole_log(const fs::path& folder) {
    std::string all;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
}

// A task that throws is one "the application panicked" line with the file
// name (no folder), the line and the payload's kind, never its text; the
// application runs on and still quits cleanly.
TEST_F(ProductTest, ATaskThatThrowsLogsOnePanicLineWithoutItsText) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"task-string", "string"}, {"task-str", "str"}, {"task-other", "other"}};
    for (const auto& [mode, kind] : cases) {
        SCOPED_TRACE(mode);
        fs::remove_all(logs_dir());
        auto process = start({TAVRINE_DOWNLOAD_PROBE, mode});
        ASSERT_TRUE(wait_log("the application panicked"));
        std::vector<LogLine> panics;
        for (auto& line : log())
            if (line.starts("the application panicked")) panics.push_back(line);
        ASSERT_EQ(panics.size(), 1u);
        EXPECT_EQ(panics[0].level, "ERROR");
        EXPECT_EQ(panics[0].target, "qel_desktop_lib::diagnostics");
        EXPECT_TRUE(
            panics[0].text.starts_with("the application panicked source=panic_probe.cpp line="))
            << panics[0].text;
        EXPECT_TRUE(panics[0].text.ends_with(" payload_kind=" + kind)) << panics[0].text;
        EXPECT_FALSE(process->wait_exit(200ms)) << "a task's panic ended the application";
        auto status = terminate(*process);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(exit_code(*status), 0);
        EXPECT_TRUE(find_log("shutdown completed").has_value());
        EXPECT_EQ(whole_log(logs_dir()).find("secret-payload-text"), std::string::npos);
    }
}

// An exception that leaves a thread ends the process through
// std::terminate; the line is logged first, still without the text.
TEST_F(ProductTest, ATerminateLogsThePanicLineBeforeTheProcessEnds) {
    auto process = start({TAVRINE_DOWNLOAD_PROBE, "terminate"});
    auto status = exit_status(*process, 30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT) << *status;
    auto panic = find_log("the application panicked");
    ASSERT_TRUE(panic.has_value());
    EXPECT_EQ(panic->text, "the application panicked source=unknown line=0 payload_kind=string");
    EXPECT_EQ(whole_log(logs_dir()).find("secret-payload-text"), std::string::npos);
}

}  // namespace
}  // namespace product_testing
