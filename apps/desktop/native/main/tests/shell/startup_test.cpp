// The start of the real executable: one instance per data directory, and
// the start-up lines on a seeded store, in order, with their fields.
#include <gtest/gtest.h>

#include <fstream>

#include "product.hpp"

namespace product_testing {
namespace {

TEST_F(ProductTest, ASecondCopyFindsTheLockHeldAndEndsWithCodeZero) {
    auto first = start_running();
    auto second = start();
    auto status = exit_status(*second, 30s);
    ASSERT_TRUE(status.has_value()) << "the second copy kept running";
    EXPECT_EQ(exit_code(*status), 0);
    ASSERT_TRUE(second->wait_error_end(10s));
    EXPECT_EQ(second->error_lines(),
              std::vector<std::string>{"Tavrine Download is already running."});
    // The first copy keeps its lock and runs on.
    EXPECT_FALSE(first->wait_exit(200ms));
    auto third = start();
    status = exit_status(*third, 30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(exit_code(*status), 0);
    status = terminate(*first);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(exit_code(*status), 0);
}

// A display that is named but cannot be opened: the start says so on
// standard error and in the log, and runs on without the window.
TEST_F(ProductTest, ADisplayThatCannotBeOpenedIsReportedAndTheStartRunsOn) {
    const std::string line =
        "Tavrine Download: the display could not be opened; running without the window and tray";
    const std::vector<std::pair<std::string, std::string>> displays{
        {"DISPLAY", ":1999"},
        {"WAYLAND_DISPLAY", (temp_.path() / "no-compositor").string()},
    };
    for (const auto& [name, value] : displays) {
        SCOPED_TRACE(name + "=" + value);
        fs::remove_all(logs_dir());
        variables_["DISPLAY"] = std::nullopt;
        variables_["WAYLAND_DISPLAY"] = std::nullopt;
        variables_[name] = value;
        auto process = start_running();
        EXPECT_FALSE(process->wait_exit(200ms));
        auto status = terminate(*process);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(exit_code(*status), 0);
        ASSERT_TRUE(process->wait_error_end(10s));
        EXPECT_EQ(process->error_lines(), std::vector<std::string>{line});
        auto warning =
            find_log("the display could not be opened; running without the window and tray");
        ASSERT_TRUE(warning.has_value());
        EXPECT_EQ(warning->level, "WARN");
        EXPECT_EQ(warning->target, "qel_desktop_lib");
    }
}

TEST_F(ProductTest, StartUpOnASeededStoreLogsItsLinesInOrder) {
    std::optional<download_core::DownloadId> interrupted;
    {
        auto seeded = store();
        set_setting(seeded, "max_active_downloads", "+5");
        set_setting(seeded, "scheduler_dispatch", "paused");
        // Stored as enabled with a time that cannot be read.
        set_setting(seeded, "download_window_mode", "window");
        set_setting(seeded, "download_window_start", "22:0");
        set_setting(seeded, "download_window_end", "06:00");
        interrupted = seed_download(seeded, "http://127.0.0.1:9/gone.bin", temp_.path());
        ASSERT_TRUE(seeded
                        .run([&](persistence::Connection& c) {
                            return c.execute(
                                "UPDATE downloads SET status = 'downloading' WHERE id = ?",
                                {interrupted->text()});
                        })
                        .has_value());
    }
    auto process = start_running();
    auto status = terminate(*process);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(exit_code(*status), 0);

    const std::vector<std::pair<std::string, std::string>> expected{
        {"INFO", "application starting version=1.0.2 os=linux arch=x86_64 log_bytes_max=10485760"},
        {"INFO", "database opened and migrations applied"},
        {"INFO", "startup recovery reconciled the durable state segmentation_available=true"},
        {"WARN",
         "a download window is stored as enabled but its times could not be read; no window is "
         "being enforced"},
        {"INFO",
         "scheduler initialized max_active=5 dispatch_running=false "
         "segmentation=EnabledAdaptive"},
        {"INFO", "shutdown initiated"},
        {"INFO", "shutdown completed signalled=0 requeued=0 drained=true"},
    };
    // The shell's own lines (the update check logs under targets of its own).
    std::vector<LogLine> lines;
    for (auto& line : log())
        if (line.target == "qel_desktop_lib" || line.target == "qel_desktop_lib::shutdown")
            lines.push_back(std::move(line));
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].level, expected[i].first);
        EXPECT_EQ(lines[i].text, expected[i].second);
        EXPECT_EQ(lines[i].target, i < 5 ? "qel_desktop_lib" : "qel_desktop_lib::shutdown");
        // RFC 3339 in UTC with microseconds.
        EXPECT_EQ(lines[i].time.size(), 27u) << lines[i].time;
        EXPECT_EQ(lines[i].time.back(), 'Z');
    }
    // The reconciliation ran: the download that was running is interrupted.
    auto row = store().run(persistence::get_download, *interrupted);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->status, download_core::DownloadStatus::Interrupted);
}

// A failed setup step is a fatal stop: logged as a panic, its message on
// standard error, and the process ends at once with a failure status,
// without the shutdown. A store that can be read but not written (a log
// index the program may not write) stops the start at its opening too.
TEST_F(ProductTest, AStoreThatCannotBeOpenedStopsTheStartWithAFailureStatus) {
    struct Case {
        const char* name;
        void (*spoil)(const fs::path& data);
        const char* error;
    };
    const Case cases[] = {
        {"not a database",
         [](const fs::path& data) {
             std::ofstream(data / "downloads.db", std::ios::binary) << std::string(4096, '\x5a');
         },
         "file is not a database"},
        {"a folder in place of the log index",
         [](const fs::path& data) {
             store_at(data).close();
             fs::create_directory(data / "downloads.db-shm");
         },
         "readonly"},
    };
    follow_system_proxy_.reset();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_dir());
        fs::create_directories(data_dir());
        c.spoil(data_dir());
        auto process = start();
        auto status = exit_status(*process, 30s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(exit_code(*status), 1);
        ASSERT_TRUE(process->wait_error_end(10s));
        const auto errors = process->error_lines();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].starts_with("Tavrine Download: ")) << errors[0];
        EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
        const auto lines = log();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_TRUE(lines[0].starts("application starting"));
        EXPECT_EQ(lines[1].level, "ERROR");
        EXPECT_EQ(lines[1].text, "the database could not be opened fault=backend");
        EXPECT_TRUE(lines[2].text.starts_with("the application panicked source=entry.cpp line="))
            << lines[2].text;
        EXPECT_TRUE(lines[2].text.ends_with(" payload_kind=string"));
        EXPECT_FALSE(find_log("shutdown initiated").has_value());
    }
}

}  // namespace
}  // namespace product_testing
