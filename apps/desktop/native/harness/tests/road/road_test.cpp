// The whole application without a window (tavrine_headless --data-dir) as
// a child process against the test server: admission under the limits, a
// scheduled start, an automatic retry, the download window, and a restart
// after the process was killed in the middle of downloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../headless.hpp"
#include "download_core/ids.hpp"
#include "persistence/listing.hpp"
#include "persistence/plans.hpp"
#include "persistence/queue.hpp"
#include "persistence/settings.hpp"
#include "persistence/store.hpp"
#include "test_support/child_process.hpp"
#include "test_support/content.hpp"
#include "test_support/http_server.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::Body;
using test_support::Gate;
using test_support::HttpServer;
using test_support::RequestRecord;
using test_support::Resource;

using harness_testing::file_sha256;
using harness_testing::Headless;

bool running(const json& status) {
    return status == "probing" || status == "preparing" || status == "downloading" ||
           status == "verifying" || status == "pausing";
}

// The body bytes a GET was served: [first, first + sent). The one-byte
// range check (bytes=0-0) that tests the server before a segmented
// transfer carries no file data and is left out.
struct Served {
    std::int64_t first = 0;
    std::int64_t end = 0;
};
std::vector<Served> served_gets(const std::vector<RequestRecord>& requests) {
    std::vector<Served> out;
    for (const auto& r : requests) {
        if (r.method != "GET" || r.body_bytes_sent == 0) continue;
        if (r.header("Range") == "bytes=0-0") continue;
        std::int64_t first = 0;
        if (auto range = r.header("Range"); range && range->starts_with("bytes="))
            first = std::stoll(range->substr(6));
        out.push_back({first, first + static_cast<std::int64_t>(r.body_bytes_sent)});
    }
    return out;
}

class RoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        data_ = temp_.path() / "data";
        folder_ = temp_.path() / "downloads";
        fs::create_directories(folder_);
    }

    std::unique_ptr<Headless> start() { return std::make_unique<Headless>(data_, folder_); }

    // A write the commands have no form for, made on the store the running
    // process has open (SQLite serializes the two).
    template <class F>
    void with_store(F f) {
        auto store = persistence::open_database(data_ / "downloads.db");
        ASSERT_TRUE(store.has_value()) << store.error().message();
        f(*store);
    }

    test_support::TempDir temp_;
    fs::path data_;
    fs::path folder_;
    HttpServer server_;
};

TEST_F(RoadTest, AdmitsByPriorityUnderTheActiveAndPerHostLimits) {
    // Hosts are compared without the port: 127.0.0.1 and localhost are two.
    const std::string a = server_.origin();
    const std::string b = "http://localhost:" + std::to_string(server_.port());
    struct Item {
        std::string path;
        std::string origin;
        std::optional<download_core::QueuePriority> priority;
    };
    using download_core::QueuePriority;
    // Created in this order; dispatch order d2, d1, d4, d3, d5.
    const std::vector<Item> items = {{"/d1", a, std::nullopt},
                                     {"/d2", a, QueuePriority::High},
                                     {"/d3", b, QueuePriority::Low},
                                     {"/d4", b, std::nullopt},
                                     {"/d5", a, QueuePriority::Low}};
    std::map<std::string, std::shared_ptr<Gate>> gates;
    for (const auto& item : items) {
        auto gate = std::make_shared<Gate>();
        gates[item.path] = gate;
        Resource r;
        r.body = Body::generated(64 * 1024, item.path.back());
        r.etag = "\"" + item.path.substr(1) + "\"";
        r.gate = gate;
        server_.set(item.path, r);
    }
    auto app = start();
    ASSERT_TRUE(app->call("pause_all_downloads").contains("answer"));
    ASSERT_TRUE(app->call("set_max_active_downloads", {{"request", {{"maxActiveDownloads", 2}}}})
                    .contains("answer"));
    ASSERT_TRUE(
        app->call("set_per_host_download_limit", {{"request", {{"perHostDownloadLimit", 1}}}})
            .contains("answer"));
    std::map<std::string, std::string> id_of;  // path -> id
    std::map<std::string, std::string> path_of;
    for (const auto& item : items) {
        id_of[item.path] = app->create(item.origin + item.path);
        path_of[id_of[item.path]] = item.path;
    }
    with_store([&](persistence::Store& store) {
        for (const auto& item : items) {
            if (!item.priority) continue;
            auto id = download_core::DownloadId::parse(id_of[item.path]);
            ASSERT_TRUE(store.run(persistence::set_queue_priority, *id, *item.priority));
        }
    });
    ASSERT_TRUE(app->call("resume_queue").contains("answer"));

    // The paths whose body has been asked for, in the order asked.
    auto fetched_in = [](const std::vector<RequestRecord>& log) {
        std::vector<std::string> out;
        for (const auto& r : log) {
            if (r.method == "GET" && std::find(out.begin(), out.end(), r.path) == out.end())
                out.push_back(r.path);
        }
        return out;
    };
    auto fetched = [&] { return fetched_in(server_.requests()); };
    auto wait_fetched = [&](std::size_t n) {
        return server_.wait_until(
            [&](const auto& log, const auto&) { return fetched_in(log).size() >= n; }, 20s);
    };
    // Each release frees one slot; the next admission is the first queued
    // row in dispatch order whose host has no running download.
    ASSERT_TRUE(wait_fetched(2));
    std::this_thread::sleep_for(300ms);
    // Both are admitted in one pass and run at once: either may ask first.
    auto first = fetched();
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{"/d2", "/d4"}));
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"/d2", "/d1"}, {"/d4", "/d3"}, {"/d1", "/d5"}};
    std::size_t expected = 2;
    for (const auto& [release, next] : steps) {
        gates[release]->release();
        ASSERT_TRUE(app->wait_status(id_of[release], "completed"));
        ASSERT_TRUE(wait_fetched(++expected)) << "after " << release;
        std::this_thread::sleep_for(300ms);
        auto now = fetched();
        ASSERT_EQ(now.size(), expected) << "after " << release;
        EXPECT_EQ(now.back(), next) << "after " << release;
    }
    gates["/d3"]->release();
    gates["/d5"]->release();
    for (const auto& item : items) {
        EXPECT_TRUE(app->wait_status(id_of[item.path], "completed")) << item.path;
        EXPECT_EQ(file_sha256(folder_ / item.path.substr(1)),
                  Body::generated(64 * 1024, item.path.back()).sha256());
    }

    app->expect_only_json();

    // Replayed from the events: never more than two running, never two on
    // one host.
    std::map<std::string, std::string> status;
    for (const auto& u : app->updates()) {
        status[u["id"]] = u["status"];
        std::size_t total = 0;
        std::map<std::string, int> per_host;
        for (const auto& [id, s] : status) {
            if (!running(s)) continue;
            ++total;
            const auto& item = *std::find_if(items.begin(), items.end(),
                                             [&](const Item& i) { return i.path == path_of[id]; });
            ++per_host[item.origin];
        }
        EXPECT_LE(total, 2u) << u.dump();
        for (const auto& [host, n] : per_host) EXPECT_LE(n, 1) << host << " " << u.dump();
    }
}

TEST_F(RoadTest, ScheduledStartBeginsWhenDue) {
    Resource r;
    r.body = Body::generated(32 * 1024, 7);
    r.etag = "\"s\"";
    server_.set("/later.bin", r);
    auto app = start();
    ASSERT_TRUE(app->call("pause_all_downloads").contains("answer"));
    const auto id = app->create(server_.url("/later.bin"));
    const auto due = std::chrono::system_clock::now() + 3s;
    const auto due_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(due.time_since_epoch()).count();
    with_store([&](persistence::Store& store) {
        auto parsed = download_core::DownloadId::parse(id);
        auto changed = store.run(persistence::schedule_start, *parsed, due_ms);
        ASSERT_TRUE(changed.has_value());
        ASSERT_EQ(*changed, 1);
    });
    ASSERT_TRUE(app->call("resume_queue").contains("answer"));
    ASSERT_TRUE(app->wait_status(id, "completed", 20s));
    const auto requests = server_.requests("/later.bin");
    ASSERT_FALSE(requests.empty());
    // The first request went out no earlier than the start time (the
    // server's clock is the monotonic one: compare through now).
    const auto first_wall = std::chrono::system_clock::now() -
                            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                test_support::Clock::now() - requests.front().time);
    EXPECT_GE(first_wall + 50ms, due);
    EXPECT_EQ(file_sha256(folder_ / "later.bin"), r.body.sha256());
}

TEST_F(RoadTest, BusyServerIsRetriedAfterTheDelay) {
    // The 503 comes from the probe (the first request) or from the
    // transfer (the first GET); either way the download waits 2 s and then
    // completes.
    for (const std::string method : {"HEAD", "GET"}) {
        SCOPED_TRACE(method);
        const std::string path = "/busy-" + method + ".bin";
        const Body body = Body::generated(48 * 1024, 3);
        auto answered = std::make_shared<std::atomic<bool>>(false);
        server_.set_handler(path, [=](const RequestRecord& request, std::uint64_t) {
            Resource r;
            r.body = body;
            r.etag = "\"b\"";
            if (request.method == method && !answered->exchange(true)) {
                r.status = 503;
                r.body = Body::text("busy\n");
            }
            return r;
        });
        test_support::TempDir data("tavrine-road");
        Headless app(data.path(), folder_);
        const auto id = app.create(server_.url(path));
        auto waiting = app.wait_status(id, "retry_wait");
        ASSERT_TRUE(waiting);
        EXPECT_EQ((*waiting)["lastError"], "attempt 1 of 5 failed; retrying");
        ASSERT_TRUE(app.wait_status(id, "completed", 30s));
        EXPECT_EQ(file_sha256(folder_ / path.substr(1)), body.sha256());
        const auto requests = server_.requests(path);
        const auto busy = std::find_if(requests.begin(), requests.end(),
                                       [&](const RequestRecord& r) { return r.method == method; });
        ASSERT_NE(busy, requests.end());
        ASSERT_NE(busy + 1, requests.end());
        EXPECT_GE((busy + 1)->time - busy->time, 1900ms);
    }
}

TEST_F(RoadTest, ClosedWindowStartsNothingUntilItOpens) {
    Resource r;
    r.body = Body::generated(16 * 1024, 9);
    r.etag = "\"w\"";
    server_.set("/window.bin", r);
    // The window opens at the next minute (or the one after, when the next
    // is too close to see anything wait) and stays open an hour.
    auto now = std::chrono::system_clock::now();
    auto opens = std::chrono::ceil<std::chrono::minutes>(now + 1ms);
    if (opens - now < 5s) opens += 1min;
    const auto open_time = std::chrono::system_clock::to_time_t(opens);
    const auto close_time = open_time + 3600;
    std::tm open_tm{};
    std::tm close_tm{};
    localtime_r(&open_time, &open_tm);
    localtime_r(&close_time, &close_tm);
    char start_text[6];
    char end_text[6];
    std::strftime(start_text, sizeof start_text, "%H:%M", &open_tm);
    std::strftime(end_text, sizeof end_text, "%H:%M", &close_tm);

    auto app = start();
    auto set =
        app->call("set_download_window",
                  {{"request", {{"mode", "window"}, {"start", start_text}, {"end", end_text}}}});
    ASSERT_TRUE(set.contains("answer")) << set.dump();
    const auto id = app->create(server_.url("/window.bin"));
    ASSERT_TRUE(app->wait_status(id, "completed", 90s));
    const auto requests = server_.requests("/window.bin");
    ASSERT_FALSE(requests.empty());
    const auto first_wall = std::chrono::system_clock::now() -
                            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                test_support::Clock::now() - requests.front().time);
    EXPECT_GE(first_wall + 50ms, opens);
    EXPECT_LE(first_wall, opens + 5s);
}

// Killed in the middle of a segmented and a single-stream download; the
// next start reconciles both, and resuming them fetches only what was not
// yet saved.
TEST_F(RoadTest, RestartAfterAKillResumesWithoutFetchingSavedBytesAgain) {
    const std::int64_t big = 48ll << 20;
    Resource segmented;
    segmented.body = Body::generated(static_cast<std::uint64_t>(big), 11);
    segmented.etag = "\"strong-1\"";
    segmented.rate_limit = 4 << 20;
    server_.set("/segmented.bin", segmented);
    // A weak ETag keeps it to one stream; Last-Modified lets it resume.
    const std::int64_t single_size = 24ll << 20;
    Resource single;
    single.body = Body::generated(static_cast<std::uint64_t>(single_size), 12);
    single.etag = "W/\"weak-1\"";
    single.last_modified = "Wed, 21 Oct 2026 07:28:00 GMT";
    single.rate_limit = 4 << 20;
    server_.set("/single.bin", single);

    std::string seg_id;
    std::string one_id;
    {
        auto app = start();
        seg_id = app->create(server_.url("/segmented.bin"));
        one_id = app->create(server_.url("/single.bin"));
        auto past = [&](const std::string& id, std::int64_t bytes) {
            return app->wait_update(
                id,
                [&](const json& p) {
                    return p["status"] == "downloading" &&
                           p["downloadedBytes"].get<std::int64_t>() >= bytes;
                },
                60s);
        };
        // Not on a unit boundary, so units are cut mid-way.
        ASSERT_TRUE(past(seg_id, big * 5 / 12));
        ASSERT_TRUE(past(one_id, single_size / 4));
        app->kill();
    }

    const fs::path seg_part = folder_ / "segmented.bin.part";
    const fs::path one_part = folder_ / "single.bin.part";
    ASSERT_TRUE(fs::exists(seg_part));
    ASSERT_TRUE(fs::exists(one_part));
    const auto one_length = static_cast<std::int64_t>(fs::file_size(one_part));
    EXPECT_GT(one_length, 0);
    EXPECT_LT(one_length, single_size);
    std::optional<download_core::DownloadPlan> plan;
    std::int64_t seg_bytes = -1;
    with_store([&](persistence::Store& store) {
        const auto id = *download_core::DownloadId::parse(seg_id);
        auto loaded = store.run(persistence::load_plan, id);
        ASSERT_TRUE(loaded.has_value());
        plan = *loaded;
        auto row = store.run(persistence::get_download, id);
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->status, download_core::DownloadStatus::Downloading);
        seg_bytes = row->downloaded_bytes;
    });
    ASSERT_TRUE(plan.has_value()) << "the segmented download kept no plan";
    EXPECT_GT(plan->units.size(), 1u);
    EXPECT_GT(plan->durable_bytes(), 0);
    EXPECT_EQ(plan->expected_total, big);
    // A request the killed process sent just before it died can still be
    // read after that: the log is cleared once every connection it opened
    // has closed and the server has stayed that way for a moment.
    const auto settled = [this] {
        return server_.wait_until(
            [](const auto&, const auto& connections) {
                return std::ranges::all_of(connections,
                                           [](const auto& c) { return c.closed.has_value(); });
            },
            10s);
    };
    ASSERT_TRUE(settled());
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(settled());
    server_.clear_log();

    auto app = start();
    const std::string closed = "The application closed before the download finished.";
    for (const auto& id : {seg_id, one_id}) {
        auto row = app->row(id);
        EXPECT_EQ(row["status"], "interrupted") << row.dump();
        EXPECT_EQ(row["lastError"], closed) << row.dump();
    }
    EXPECT_EQ(app->row(one_id)["downloadedBytes"], one_length);
    EXPECT_EQ(app->row(seg_id)["downloadedBytes"], seg_bytes);
    with_store([&](persistence::Store& store) {
        auto kept = store.run(persistence::load_plan, *download_core::DownloadId::parse(seg_id));
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(*kept, plan) << "reconciliation changed the stored plan";
    });
    EXPECT_TRUE(server_.requests().empty()) << "reconciliation contacted the server";

    for (const auto& id : {seg_id, one_id}) {
        auto answer = app->call_id("resume_download", id);
        ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    }
    ASSERT_TRUE(app->wait_status(seg_id, "completed", 90s));
    ASSERT_TRUE(app->wait_status(one_id, "completed", 90s));
    EXPECT_EQ(file_sha256(folder_ / "segmented.bin"), segmented.body.sha256());
    EXPECT_EQ(file_sha256(folder_ / "single.bin"), single.body.sha256());

    // After the restart no byte below a unit's saved offset, nor below the
    // single stream's partial length, was served again, and nothing twice
    // but the bytes in flight to a request the app stopped on the way (a
    // lane that stops hands its unit on, and what the server had sent it
    // past what it wrote is lost): the rest of such a request is asked for
    // from past its first byte and goes on past where it stopped. Two lanes
    // on one unit would both be served its end; one asked again from its
    // start, or from where the attempt began it, would start where it did.
    auto check = [](std::vector<Served> served, const std::vector<Served>& saved,
                    const char* what) {
        std::sort(served.begin(), served.end(),
                  [](const Served& x, const Served& y) { return x.first < y.first; });
        for (std::size_t i = 1; i < served.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                const auto& earlier = served[j];
                const auto& later = served[i];
                if (earlier.end <= later.first) continue;
                EXPECT_TRUE(earlier.first < later.first && earlier.end < later.end)
                    << what << ": [" << later.first << ", " << later.end << ") served twice, over ["
                    << earlier.first << ", " << earlier.end << ")";
            }
        }
        for (const auto& s : served) {
            for (const auto& k : saved) {
                EXPECT_TRUE(s.end <= k.first || s.first >= k.end)
                    << what << ": [" << s.first << ", " << s.end << ") overlaps saved [" << k.first
                    << ", " << k.end << ")";
            }
        }
    };
    std::vector<Served> saved;
    for (const auto& u : plan->units) saved.push_back({u.start_offset, u.next_offset});
    check(served_gets(server_.requests("/segmented.bin")), saved, "segmented");
    check(served_gets(server_.requests("/single.bin")), {{0, one_length}}, "single stream");
}

// Killed while a download waits to retry after a cut: the next start
// keeps the wait, and the retry continues from the saved bytes.
TEST_F(RoadTest, RestartDuringARetryWaitContinuesFromTheSavedBytes) {
    const std::string path = "/cut.bin";
    const Body body = Body::generated(4 << 20, 7);
    auto gets = std::make_shared<std::atomic<int>>(0);
    server_.set_handler(path, [=](const RequestRecord& request, std::uint64_t) {
        Resource r;
        r.body = body;
        r.etag = "W/\"weak-cut\"";
        r.last_modified = "Wed, 21 Oct 2026 07:28:00 GMT";
        if (request.method == "GET" && gets->fetch_add(1) == 0) r.cut_after = 1 << 20;
        return r;
    });
    std::string id;
    std::int64_t saved = 0;
    {
        auto app = start();
        id = app->create(server_.url(path));
        ASSERT_TRUE(app->wait_status(id, "retry_wait"));
        app->kill();
    }
    saved = static_cast<std::int64_t>(fs::file_size(folder_ / "cut.bin.part"));
    EXPECT_EQ(saved, 1 << 20);

    auto app = start();
    ASSERT_TRUE(app->wait_status(id, "completed", 30s)) << app->row(id).dump();
    EXPECT_EQ(file_sha256(folder_ / "cut.bin"), body.sha256());
    const auto served = served_gets(server_.requests(path));
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(served[1].first, saved);
}

// The end of standard input ends the process at once, as a crash would: a
// command still waiting on a silent server does not hold it up.
TEST_F(RoadTest, EndOfInputEndsTheProcessWhileACommandStillWaits) {
    Resource silent;
    silent.body = Body::generated(1024, 3);
    silent.stall = test_support::Stall::BeforeHead;
    server_.set("/silent.bin", silent);

    auto app = start();
    app->call("list_downloads");
    app->send_async("probe_url", {{"request", {{"url", server_.url("/silent.bin")}}}});
    ASSERT_TRUE(server_.wait_until(
        [](const auto& requests, const auto&) { return !requests.empty(); }, 10s));
    EXPECT_TRUE(app->ends_after_input_closed(5s));
}

// A stored proxy that cannot be used is logged at start-up; the log goes to
// standard error like every other line, never into the JSON lines.
TEST_F(RoadTest, AStartUpWarningStaysOutOfTheJsonLines) {
    fs::create_directories(data_);
    with_store([](persistence::Store& store) {
        for (const auto& [key, value] :
             {std::pair{"proxy_mode", "manual"}, std::pair{"proxy_http", "http://127.0.0.1:9"},
              std::pair{"proxy_username", "someone"}}) {
            ASSERT_TRUE(store.run(persistence::set_setting, key, value).has_value());
        }
    });
    // The saved password cannot be read: the policy is unusable.
    std::ofstream(data_ / "secrets") << "not a folder";

    auto app = start();
    auto answer = app->call("list_downloads");
    EXPECT_TRUE(answer.contains("answer")) << answer.dump();
    ASSERT_TRUE(app->ends_after_input_closed(10s));
    app->expect_only_json();
}

// Stored proxy settings that cannot be used keep every request in: the
// link check and a page's link collection say so in the words of the
// download they would refuse, not that the server could not be reached.
TEST_F(RoadTest, UnusableProxySettingsReadAlikeForChecksAndDownloads) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> settings;
    };
    const std::vector<Case> cases = {
        {"an unknown mode", {{"proxy_mode", "auto"}}},
        {"a password that is not saved",
         {{"proxy_mode", "manual"}, {"proxy_http", "127.0.0.1:9"}, {"proxy_username", "someone"}}},
    };
    server_.set("/file.bin", test_support::Resource{});
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        data_ = temp_.path() / ("data-" + std::to_string(n++));
        fs::create_directories(data_);
        with_store([&](persistence::Store& store) {
            for (const auto& [key, value] : c.settings)
                ASSERT_TRUE(store.run(persistence::set_setting, key, value).has_value());
        });
        auto app = start();
        const std::string url = server_.url("/file.bin");
        const json refusal = {{"code", "proxy_unusable"},
                              {"message", "check the proxy settings before downloading"}};
        EXPECT_EQ(app->call("probe_url", {{"request", {{"url", url}}}})["rejection"], refusal);
        EXPECT_EQ(app->call("collect_links",
                            {{"request",
                              {{"source", {{"mode", "pageUrl"}, {"url", url}}}}}})["rejection"],
                  refusal);
        const auto id = app->create(url);
        const auto refused = app->wait_status(id, "interrupted", 20s);
        ASSERT_TRUE(refused);
        EXPECT_EQ((*refused)["lastError"], refusal["message"]);
        EXPECT_TRUE(server_.requests().empty());
        ASSERT_TRUE(app->ends_after_input_closed(10s));
    }
}

}  // namespace
