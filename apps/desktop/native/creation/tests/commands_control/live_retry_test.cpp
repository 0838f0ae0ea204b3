// A manual retry's fresh start in the whole application as
// tavrine_headless --data-dir runs it, against the test server: the
// download's own partial file goes, a file another program wrote under
// that name after the download stopped stays as it was, and the new
// transfer then takes the next free name instead of writing into it.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <set>

#include "command_fixture.hpp"
#include "persistence/clock.hpp"
#include "test_support/content.hpp"
#include "test_support/http_server.hpp"

namespace control_test {
namespace {

using namespace std::chrono_literals;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void set_modified(const fs::path& path, std::int64_t ms) {
    const timespec at{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
    const timespec times[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(LiveRetryTest, AFreshStartNeverDeletesOrWritesIntoAnotherProgramsPartialFile) {
    struct Case {
        const char* name;  // also the file's name on the server
        std::int64_t modified_after_stop_ms;
        const char* final_name;
        bool partial_kept;
    };
    const Case cases[] = {
        {"own.bin", -60'000, "own.bin", false},
        {"foreign.bin", 60'000, "foreign (1).bin", true},
    };
    test_support::TempDir temp;
    const fs::path data = temp.path() / "data";
    const fs::path folder = temp.path() / "downloads";
    const fs::path home = temp.path() / "home";
    for (const auto& dir : {data, folder, home}) fs::create_directories(dir);
    const auto body = test_support::Body::generated(64 * 1024, 5);
    test_support::HttpServer server;
    for (const auto& c : cases) {
        test_support::Resource r;
        r.body = body;
        r.etag = "\"v1\"";
        server.set(std::string("/") + c.name, r);
    }
    LiveApplication app(data, folder, home);
    // Nothing is dispatched until the rows are put in place.
    ASSERT_TRUE(app.call("pause_all_downloads").contains("answer"));

    const std::int64_t stopped_at = persistence::now_ms() - 600'000;
    const std::string foreign_bytes = "a browser's download in progress";
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        auto answer = app.call("create_queued_download",
                               {{"request", {{"url", server.url(std::string("/") + c.name)}}}});
        ASSERT_TRUE(answer.contains("answer")) << answer.dump();
        ids.push_back(answer["answer"]["id"]);
        // The download failed part-way, leaving its partial file; for the
        // second case another program then wrote its own file under that
        // name.
        const fs::path partial = folder / (std::string(c.name) + ".part");
        std::ofstream(partial, std::ios::binary) << foreign_bytes;
        set_modified(partial, stopped_at + c.modified_after_stop_ms);
        auto store = persistence::open_database(data / "downloads.db");
        ASSERT_TRUE(store.has_value()) << store.error().message();
        auto stopped = store->run([&](persistence::Connection& connection) {
            return connection.execute(
                "UPDATE downloads SET status = 'failed', downloaded_bytes = 32, destination = ?, "
                "queue_intent = NULL, queue_seq = NULL, updated_at = ? WHERE id = ?",
                {(folder / c.name).string(), stopped_at, ids.back()});
        });
        ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
    }

    for (const auto& id : ids) {
        auto retried = app.call_id("retry_download", id);
        ASSERT_TRUE(retried.contains("answer")) << retried.dump();
    }
    ASSERT_TRUE(app.call("resume_queue").contains("answer"));
    std::set<std::string> running(ids.begin(), ids.end());
    while (!running.empty()) {
        auto ended = app.wait_event(
            [&](const json& e) {
                const auto status = e["payload"].value("status", "");
                return e.value("event", "") == "download:update" &&
                       running.contains(e["payload"].value("id", "")) &&
                       (status == "completed" || status == "failed" || status == "interrupted");
            },
            60s);
        ASSERT_TRUE(ended) << "a retried download never ended";
        EXPECT_EQ(ended->at("payload").value("status", ""), "completed") << ended->dump();
        running.erase(ended->at("payload").value("id", ""));
    }

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        auto details = app.call_id("get_download_details", ids[i]);
        ASSERT_TRUE(details.contains("answer")) << details.dump();
        EXPECT_EQ(details["answer"].value("fileName", ""), c.final_name);
        EXPECT_EQ(test_support::sha256_hex(read_all(folder / c.final_name)), body.sha256());
        const fs::path partial = folder / (std::string(c.name) + ".part");
        EXPECT_EQ(fs::exists(partial), c.partial_kept);
        if (c.partial_kept) {
            EXPECT_EQ(read_all(partial), foreign_bytes);
            EXPECT_FALSE(fs::exists(folder / c.name));
        }
    }
}

}  // namespace
}  // namespace control_test
