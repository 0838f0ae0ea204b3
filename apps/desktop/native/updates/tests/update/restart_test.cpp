// An accepted installation, end to end: a test build of the application
// runs from a temporary install prefix with two downloads transferring,
// installs a newer build offered by a local HTTPS release channel, pauses
// and re-queues its downloads to resume, replaces its own program file and
// restarts into the new build, which finishes both downloads from their
// partial files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include "support/update_fixture.hpp"
#include "test_support/child_process.hpp"

namespace {

using namespace update_testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::uint64_t kFileSize = 4 * 1024 * 1024;

// Sets environment variables for the child started while it lives.
class ScopedEnvironment {
  public:
    void set(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first, it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first);
            }
        }
    }

  private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// One test build of the application, driven over its JSON lines.
class App {
  public:
    explicit App(const fs::path& program) : process_({program.string()}) {}

    bool started(std::string_view version, std::chrono::milliseconds limit = 30s) {
        const json expected{{"started", version}};
        return process_
            .wait_line(
                [&](std::string_view line) {
                    return json::parse(line, nullptr, false) == expected;
                },
                limit)
            .has_value();
    }

    json call(const std::string& name, const json& args = json::object()) {
        const int id = ++next_id_;
        EXPECT_TRUE(process_.write_line(json{{"cmd", name}, {"args", args}, {"id", id}}.dump()));
        auto line = process_.wait_line(
            [id](std::string_view text) {
                auto parsed = json::parse(text, nullptr, false);
                return parsed.is_object() && parsed.value("id", 0) == id;
            },
            60s);
        return line ? json::parse(*line) : json{{"no answer", name}};
    }

    void send_async(const std::string& name) {
        EXPECT_TRUE(process_.write_line(
            json{{"cmd", name}, {"args", json::object()}, {"id", ++next_id_}, {"async", true}}
                .dump()));
    }

    // Waits for a "download:update" of `id` with `status` (and, when
    // given, at least `bytes` downloaded).
    bool wait_status(const std::string& id, std::string_view status, std::int64_t bytes = 0,
                     std::chrono::milliseconds limit = 60s) {
        return process_.wait_until(
            [&](const std::vector<std::string>& lines) {
                for (const auto& line : lines) {
                    auto parsed = json::parse(line, nullptr, false);
                    if (!parsed.is_object() || parsed.value("event", "") != "download:update") {
                        continue;
                    }
                    const auto& p = parsed["payload"];
                    if (p["id"] == id && p["status"] == status &&
                        p["downloadedBytes"].get<std::int64_t>() >= bytes) {
                        return true;
                    }
                }
                return false;
            },
            limit);
    }

  private:
    test_support::ChildProcess process_;
    int next_id_ = 0;
};

TEST(Restart, AnAcceptedInstallResumesTwoRunningDownloadsInTheNewProgram) {
    SigningKey key;
    ReleaseChannel channel;
    test_support::TempDir temp("tavrine-restart");
    const auto prefix = temp.path() / "prefix" / "bin";
    const auto program = prefix / "tavrine-download";
    const auto home = temp.path() / "home";
    const auto folder = home / "Downloads";
    fs::create_directories(prefix);
    fs::create_directories(folder);
    fs::copy_file(TAVRINE_UPDATE_APP_OLD, program);
    const std::string new_build = read_file(TAVRINE_UPDATE_APP_NEW);
    channel.publish_release(key, "1.0.3", new_build);

    // Slow until the test lets the downloads finish.
    test_support::HttpServer files;
    std::atomic<bool> fast{false};
    for (int n : {1, 2}) {
        files.set_handler("/file" + std::to_string(n) + ".bin",
                          [&fast, n](const test_support::RequestRecord&, std::uint64_t) {
                              test_support::Resource r;
                              r.body = test_support::Body::generated(kFileSize, n);
                              r.etag = "\"v" + std::to_string(n) + "\"";
                              if (!fast.load()) r.rate_limit = 128 * 1024;
                              return r;
                          });
    }

    std::optional<App> started;
    {
        ScopedEnvironment environment;
        environment.set("HOME", home.string());
        environment.set("XDG_DATA_HOME", (temp.path() / "data").string());
        environment.set("XDG_CONFIG_HOME", (temp.path() / "config").string());
        environment.set("TAVRINE_TEST_UPDATE_BASE", channel.base());
        environment.set("TAVRINE_TEST_UPDATE_PUBKEY", key.public_key());
        environment.set("TAVRINE_TEST_UPDATE_CA", channel.server().ca_file());
        started.emplace(program);
    }
    App& app = *started;
    ASSERT_TRUE(app.started("1.0.2"));
    std::vector<std::string> ids;
    for (int n : {1, 2}) {
        auto created =
            app.call("create_queued_download",
                     {{"request", {{"url", files.url("/file" + std::to_string(n) + ".bin")}}}});
        ASSERT_TRUE(created.contains("answer")) << created.dump();
        ids.push_back(created["answer"]["id"]);
    }
    for (const auto& id : ids) ASSERT_TRUE(app.wait_status(id, "downloading", 64 * 1024));

    const auto check = app.call("check_update");
    ASSERT_EQ(check["answer"]["status"], "update_available") << check.dump();
    ASSERT_EQ(check["answer"]["availableVersion"], "1.0.3");

    // Answers already under way stay slow; the resumed ones will not be.
    fast.store(true);
    app.send_async("install_pending_update");
    // Paused by the shutdown, then the same process runs the new build.
    for (const auto& id : ids) EXPECT_TRUE(app.wait_status(id, "paused"));
    ASSERT_TRUE(app.started("1.0.3"));
    EXPECT_EQ(test_support::sha256_hex(read_file(program)), test_support::sha256_hex(new_build));

    for (std::size_t i = 0; i < ids.size(); ++i) {
        ASSERT_TRUE(app.wait_status(ids[i], "completed", kFileSize)) << ids[i];
        const auto path = folder / ("file" + std::to_string(i + 1) + ".bin");
        EXPECT_EQ(test_support::sha256_hex(read_file(path)),
                  test_support::generated_sha256_hex(i + 1, kFileSize));
        // The new program continued from the partial file.
        bool resumed = false;
        for (const auto& r : files.requests("/file" + std::to_string(i + 1) + ".bin")) {
            auto range = r.header("Range");
            resumed |= range && range->starts_with("bytes=") && *range != "bytes=0-" &&
                       *range != "bytes=0-0";
        }
        EXPECT_TRUE(resumed) << ids[i];
    }
    // The shutdown before the install paused both and queued them to resume.
    const auto log = read_file(temp.path() / "data" / "TavrineDownload" / "logs" / "tavrine.log");
    EXPECT_NE(log.find("shutdown completed signalled=2 requeued=2 drained=true"), std::string::npos)
        << log;
    // The new build is the running one: nothing newer is offered now.
    EXPECT_EQ(app.call("check_update")["answer"]["status"], "no_update");
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(prefix)) entries += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(entries, 1u);
}

}  // namespace
