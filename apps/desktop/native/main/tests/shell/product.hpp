// The real tavrine-download run as a child process in a home folder of its
// own (HOME, XDG_DATA_HOME and XDG_CONFIG_HOME under a temporary folder),
// with its log file read back line by line and its store seeded and read
// through the store's own functions.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download_core/ids.hpp"
#include "download_core/record.hpp"
#include "download_core/source_url.hpp"
#include "persistence/creation.hpp"
#include "persistence/listing.hpp"
#include "persistence/queue.hpp"
#include "persistence/settings.hpp"
#include "persistence/store.hpp"
#include "test_support/child_process.hpp"
#include "test_support/content.hpp"
#include "test_support/follow_system_proxy.hpp"
#include "test_support/temp_dir.hpp"

extern char** environ;

namespace product_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ChildProcess;

// One line of tavrine.log: "<time> <LEVEL> <target>: <message and fields>".
struct LogLine {
    std::string time;
    std::string level;
    std::string target;
    std::string text;  // the message, then its fields

    bool starts(std::string_view message) const { return text.starts_with(message); }
};

inline std::optional<LogLine> parse_log_line(const std::string& line) {
    std::istringstream in(line);
    LogLine out;
    if (!(in >> out.time >> out.level >> out.target)) return std::nullopt;
    if (out.target.empty() || out.target.back() != ':') return std::nullopt;
    out.target.pop_back();
    std::getline(in >> std::ws, out.text);
    return out;
}

inline std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

using test_support::file_sha256;

// Waits up to `limit` for `done`, looking every 20 ms.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
}

class ProductTest : public ::testing::Test {
  protected:
    ProductTest() {
        home_ = temp_.path() / "home";
        fs::create_directories(home_);
        variables_ = {{"HOME", home_.string()},
                      {"XDG_DATA_HOME", (temp_.path() / "data").string()},
                      {"XDG_CONFIG_HOME", (temp_.path() / "config").string()}};
    }

    fs::path data_dir() const { return temp_.path() / "data" / "TavrineDownload"; }
    fs::path logs_dir() const { return data_dir() / "logs"; }
    fs::path log_path() const { return logs_dir() / "tavrine.log"; }

    // The child's environment: PATH, the sanitizers' options, a system
    // proxy that keeps every request but loopback's on loopback (the
    // update check asks the build's channel at start), and the variables
    // of this test (a variable set to nullopt is left out).
    std::vector<std::string> environment() const {
        std::vector<std::string> out{"http_proxy=http://127.0.0.1:9",
                                     "https_proxy=http://127.0.0.1:9",
                                     "no_proxy=127.0.0.1,localhost"};
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            if (entry.starts_with("PATH=") || entry.starts_with("ASAN_OPTIONS=") ||
                entry.starts_with("UBSAN_OPTIONS=") || entry.starts_with("LSAN_OPTIONS="))
                out.emplace_back(entry);
        }
        for (const auto& [name, value] : variables_)
            if (value) out.push_back(name + "=" + *value);
        return out;
    }

    std::unique_ptr<ChildProcess> start(std::vector<std::string> argv = {TAVRINE_DOWNLOAD}) const {
        // The stored proxy mode "system" follows the variables above.
        if (follow_system_proxy_) test_support::follow_system_proxy(*follow_system_proxy_);
        return std::make_unique<ChildProcess>(
            argv, ChildProcess::Options{.environment = environment(), .capture_stderr = true});
    }

    // The exit status once the process has ended by itself within `limit`.
    static std::optional<int> exit_status(ChildProcess& process, std::chrono::milliseconds limit) {
        if (!process.wait_exit(limit)) return std::nullopt;
        return process.wait();
    }

    static int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

    // The lines of tavrine.log; with `strict`, every line must be one.
    std::vector<LogLine> log(bool strict = true) const {
        std::vector<LogLine> out;
        for (const auto& line : read_lines(log_path())) {
            auto parsed = parse_log_line(line);
            if (strict) {
                EXPECT_TRUE(parsed.has_value()) << "not a log line: " << line.substr(0, 200);
            }
            if (parsed) out.push_back(std::move(*parsed));
        }
        return out;
    }

    std::optional<LogLine> find_log(std::string_view message) const {
        for (auto& line : log(false))
            if (line.starts(message)) return line;
        return std::nullopt;
    }

    bool wait_log(std::string_view message, std::chrono::milliseconds limit = 30s) const {
        return eventually([&] { return find_log(message).has_value(); }, limit);
    }

    // Runs until the setup has ended (the scheduler line is written by the
    // headless steps; the lock is taken before them).
    std::unique_ptr<ChildProcess> start_running() const {
        auto process = start();
        EXPECT_TRUE(wait_log("scheduler initialized")) << "the application did not start";
        return process;
    }

    // SIGTERM, then the exit status (the quit's sequence must end by itself).
    static std::optional<int> terminate(ChildProcess& process,
                                        std::chrono::milliseconds limit = 30s) {
        process.kill(SIGTERM);
        return exit_status(process, limit);
    }

    // The store of the data directory, created and migrated when missing.
    persistence::Store store() const { return store_at(data_dir()); }

    static persistence::Store store_at(const fs::path& data) {
        fs::create_directories(data);
        auto opened = persistence::open_database(data / "downloads.db");
        if (!opened) throw std::runtime_error("the store could not be opened");
        return std::move(*opened);
    }

    static void set_setting(const persistence::Store& store, std::string_view key,
                            std::string_view value) {
        ASSERT_TRUE(store.run(persistence::set_setting, key, value).has_value());
    }

    // A queued download of `url` ("fresh"), at the end of the queue, saved
    // in `folder` (none: the download folder in effect), named by the server.
    static download_core::DownloadId seed_download(const persistence::Store& store,
                                                   const std::string& url,
                                                   std::optional<fs::path> folder) {
        auto address = download_core::parse_source_url(url);
        EXPECT_TRUE(address.has_value()) << url;
        download_core::DownloadRecord record(download_core::DownloadId::generate(), *address);
        if (folder) record.destination_directory = folder->string();
        record.created_at = record.updated_at = 1'000;
        auto written = store.write(
            [&](persistence::Connection& c) -> std::expected<void, persistence::StoreError> {
                auto inserted = persistence::insert_download(c, record);
                if (!inserted) return inserted;
                return persistence::enqueue(c, record.id, download_core::DownloadStatus::Queued,
                                            download_core::QueueIntent::Fresh);
            });
        EXPECT_TRUE(written.has_value());
        return record.id;
    }

    test_support::TempDir temp_{"tavrine-shell"};
    // The data directory whose store start() tells to follow the system
    // proxy; none for a start that must find no data directory, or no
    // store it can open.
    std::optional<fs::path> follow_system_proxy_ = data_dir();
    fs::path home_;
    std::map<std::string, std::optional<std::string>> variables_;
};

}  // namespace product_testing
