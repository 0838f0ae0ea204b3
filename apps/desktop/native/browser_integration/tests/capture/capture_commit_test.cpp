// Prepare then commit with the whole application running in-process and
// the test server as the download's server: the queued download and its
// name, the cookies its requests carry by the rules, the commit's failures,
// and that no cookie value is ever written anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "browser_testing/app_fixture.hpp"
#include "browser_testing/capture_client.hpp"
#include "download_core/status.hpp"
#include "persistence/captures.hpp"
#include "scheduler/dispatch_limits.hpp"
#include "service/create_download.hpp"
#include "test_support/http_server.hpp"

namespace browser_testing {
namespace {

using namespace std::chrono_literals;
using download_core::DownloadStatus;

// The order matters: `browser_cookies` and the expected Cookie header pick values by index. Each
// is distinctive enough that finding it in a file or log line can only mean a leak.
constexpr const char* kSecretValues[] = {"c00kie-KEEP-9f2e41", "c00kie-ROOT-77ab03",
                                         "c00kie-ELSE-1d5c88", "c00kie-SECURE-e4a910"};

// For a download under /dl only "keep" and "root" are sent. "else" belongs to another path,
// "secure" is withheld from the plain HTTP test server, and "bad;name" has a semicolon, which
// separates cookies in the header. The tests thus cover both allowed and withheld cookies with one
// set.
json browser_cookies() {
    return json::array({cookie("keep", kSecretValues[0], "/dl", false),
                        cookie("root", kSecretValues[1], "/", false),
                        cookie("else", kSecretValues[2], "/other", false),
                        cookie("secure", kSecretValues[3], "/", true),
                        cookie("bad;name", "x", "/", false)});
}

class CaptureCommitTest : public AppFixture {
  protected:
    // Sends the first of the two steps. A commit under the same capture id and address is expected
    // to follow.
    StepAnswer prepare(const std::string& id, const std::string& url) {
        return send_step(endpoint(), capture_request("capture_prepare", id, {{"url", url}}));
    }
    // `extra` is taken by value, so the address can be added without touching the caller's object.
    // It holds the optional parts, such as cookies or a suggested name.
    StepAnswer commit(const std::string& id, const std::string& url, json extra = json::object()) {
        extra["url"] = url;
        return send_step(endpoint(), capture_request("capture_commit", id, extra));
    }
    // Follows the capture's stored download id to its row. A failed read, an unknown capture, one
    // without a download yet and a download that is no longer listed all give `nullopt`, so
    // callers cannot tell these apart.
    std::optional<download_core::DownloadRecord> download_of(const std::string& capture_id) {
        auto capture = state_->store.run(persistence::get_capture, capture_id);
        if (!capture || !*capture || !(*capture)->state.download_id) return std::nullopt;
        for (auto& row : downloads())
            if (row.id == *(*capture)->state.download_id) return row;
        return std::nullopt;
    }
    // Polls for up to 20 seconds until the row is completed and the matching event has been
    // recorded. Waiting for the row alone would let a test look at the events too early.
    bool completed(const std::string& capture_id) {
        return eventually(
            [&] {
                auto row = download_of(capture_id);
                if (!row || row->status != DownloadStatus::Completed) return false;
                // Stored just before it is announced: the announcement too.
                for (const auto& event : events_->events())
                    if (event.name == "download:update" &&
                        event.payload.at("id") == row->id.text() &&
                        event.payload.at("status") == "completed")
                        return true;
                return false;
            },
            20s);
    }
    // Runs a statement directly on the application's store. A failed ASSERT here only leaves this
    // helper; the calling test is marked as failed but carries on.
    void sql(const std::string& statement) {
        auto connection = state_->store.acquire();
        ASSERT_TRUE(connection.has_value());
        auto done = (*connection)->execute(statement);
        ASSERT_TRUE(done.has_value()) << done.error().message();
    }

    // GoogleTest builds a new fixture for each test, so resources and recorded requests start
    // empty every time.
    test_support::HttpServer server_;
};

TEST_F(CaptureCommitTest, ACommittedCaptureIsQueuedUnderItsAddressNameAndSendsOnlyAllowedCookies) {
    test_support::Resource file;
    file.body = test_support::Body::generated(40000);
    server_.set("/dl/a/report.pdf", file);
    // Takes the name the download would otherwise get, which forces the numbered name checked
    // below. The temporary stream is closed at the end of the statement, so the file exists before
    // the commit.
    std::ofstream(downloads_.path() / "report.pdf") << "someone else's file";

    const std::string url = server_.url("/dl/a/report.pdf?sig=1");
    scheduler::pause_dispatch(*state_->limits);  // until the new row has been looked at
    ASSERT_EQ(prepare("cap-a", url).code, "CAPTURE_PREPARED");
    // The suggested "Quarterly Report.pdf" differs from the address's last segment on purpose: the
    // row's name shows which one decides.
    auto answer = commit("cap-a", url,
                         {{"cookies", browser_cookies()},
                          {"downloadName", "Quarterly Report.pdf"},
                          {"initiatorOrigin", server_.origin() + "/"}});
    EXPECT_EQ(answer.code, "ACCEPTED");
    EXPECT_EQ(answer.status, "committed");

    auto row = download_of("cap-a");
    ASSERT_TRUE(row.has_value());
    // Named after the address's last segment, the next free name.
    EXPECT_EQ(row->display_name, "report (1).pdf");
    EXPECT_EQ(row->destination, (downloads_.path() / "report (1).pdf").string());
    // The query stays in the stored address although it plays no part in the file name.
    EXPECT_EQ(row->original_url.href(), url);
    auto first = events_->events();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].name, "download:update");
    EXPECT_EQ(first[0].payload.at("id"), row->id.text());
    EXPECT_EQ(first[0].payload.at("status"), "queued");
    // Dispatch is still paused, so the row cannot have moved on from queued between the commit and
    // this check.
    EXPECT_EQ(row->status, DownloadStatus::Queued);
    EXPECT_EQ(row->queue_intent, download_core::QueueIntent::Fresh);

    scheduler::resume_dispatch(*state_->limits);
    ASSERT_TRUE(completed("cap-a"));
    auto requests = server_.requests("/dl/a/report.pdf");
    ASSERT_FALSE(requests.empty());
    // One download may take several requests, and each must carry exactly the two allowed cookies,
    // in this order.
    for (const auto& r : requests)
        EXPECT_EQ(r.header("Cookie"),
                  std::string("keep=") + kSecretValues[0] + "; root=" + kSecretValues[1])
            << r.method;

    // A repeated commit creates nothing and announces nothing.
    const auto events_before = events_->events().size();
    // The repeat carries neither cookies nor a name, and still gets the answer of a commit that
    // was already made.
    EXPECT_EQ(commit("cap-a", url).code, "ACCEPTED");
    EXPECT_EQ(downloads().size(), 1u);
    // Leaves time for a stray announcement to arrive; without the pause the comparison could pass
    // before it was recorded.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events_->events().size(), events_before);
}

// Browsers report a total they do not know as -1: that is no size to hold
// the server's answer against, while a size the browser did see still is.
TEST_F(CaptureCommitTest, AnUnknownObservedTotalIsNotASizeToMatch) {
    test_support::Resource file;
    file.body = test_support::Body::generated(3000);
    server_.set("/dl/t/unknown.bin", file);
    server_.set("/dl/t/other.bin", file);
    // Prepares with an observed total, then commits. The ASSERTs return from the lambda only, so a
    // failure in the first capture does not keep the second from running.
    const auto capture = [&](const std::string& id, const std::string& url, std::int64_t total) {
        json observed = {{"finalUrl", url}, {"totalBytes", total}};
        ASSERT_EQ(send_step(endpoint(), capture_request("capture_prepare", id,
                                                        {{"url", url}, {"observed", observed}}))
                      .code,
                  "CAPTURE_PREPARED");
        ASSERT_EQ(commit(id, url).code, "ACCEPTED");
    };
    capture("cap-t1", server_.url("/dl/t/unknown.bin"), -1);
    // The body is 3000 bytes, so an observed 3001 is wrong by one, while the -1 above is compared
    // with nothing.
    capture("cap-t2", server_.url("/dl/t/other.bin"), 3001);

    ASSERT_TRUE(completed("cap-t1"));
    ASSERT_TRUE(eventually(
        [&] {
            auto row = download_of("cap-t2");
            return row && row->status == DownloadStatus::Failed;
        },
        20s));
    EXPECT_EQ(download_of("cap-t2")->last_error,
              "this is not the file that was captured: the capture recorded 3001 bytes and "
              "the server sent 3000");
}

TEST_F(CaptureCommitTest, CookiesStayWithTheCapturedOriginAndTheirHour) {
    test_support::Resource file;
    file.body = test_support::Body::generated(2000);
    server_.set("/dl/b/final.bin", file);
    // The capture's address sends the download to another host.
    server_.set("/dl/b/start.bin",
                test_support::redirect(
                    302, "http://localhost:" + std::to_string(server_.port()) + "/dl/b/final.bin"));
    // The redirect leads to the same server and port under the name localhost. Only the host name
    // changes, and that must be enough to drop the cookies.
    const std::string moved = server_.url("/dl/b/start.bin");
    ASSERT_EQ(prepare("cap-b", moved).code, "CAPTURE_PREPARED");
    ASSERT_EQ(commit("cap-b", moved, {{"cookies", browser_cookies()}}).code, "ACCEPTED");
    ASSERT_TRUE(completed("cap-b"));
    auto at_start = server_.requests("/dl/b/start.bin");
    ASSERT_FALSE(at_start.empty());
    // Shows that the cookies were in use before the redirect, so their absence afterwards is due
    // to the other host.
    for (const auto& r : at_start) EXPECT_TRUE(r.header("Cookie").has_value());
    auto at_other_host = server_.requests("/dl/b/final.bin");
    ASSERT_FALSE(at_other_host.empty());
    for (const auto& r : at_other_host) {
        // Confirms that the request really went out under the other host name.
        EXPECT_EQ(r.header("Host"), "localhost:" + std::to_string(server_.port()));
        EXPECT_FALSE(r.header("Cookie").has_value());
    }

    // Credentials an hour old are no longer served to a run.
    server_.set("/dl/c/late.bin", file);
    const std::string late = server_.url("/dl/c/late.bin");
    // The run must not start before the clock is moved, or it would pick up the cookies while they
    // are still fresh.
    scheduler::pause_dispatch(*state_->limits);
    ASSERT_EQ(prepare("cap-c", late).code, "CAPTURE_PREPARED");
    ASSERT_EQ(commit("cap-c", late, {{"cookies", browser_cookies()}}).code, "ACCEPTED");
    // Ages the held credentials by 3600 seconds without waiting. The download is still expected to
    // complete below, only without cookies.
    move_cache_clock(3600s);
    scheduler::resume_dispatch(*state_->limits);
    ASSERT_TRUE(completed("cap-c"));
    auto late_requests = server_.requests("/dl/c/late.bin");
    ASSERT_FALSE(late_requests.empty());
    for (const auto& r : late_requests) EXPECT_FALSE(r.header("Cookie").has_value());
}

// The list is newest first: a batch of links added just after a browser
// hand-off lists whole above it, though the batch's creation times reach
// back a millisecond per link.
TEST_F(CaptureCommitTest, ABatchAddedJustAfterAHandOffListsWholeAboveIt) {
    scheduler::pause_dispatch(*state_->limits);
    const std::string url = server_.url("/dl/o/handed.bin");
    ASSERT_EQ(prepare("cap-o", url).code, "CAPTURE_PREPARED");
    ASSERT_EQ(commit("cap-o", url).code, "ACCEPTED");
    const auto handed = download_of("cap-o");
    ASSERT_TRUE(handed.has_value());

    // A thousand links, each created a millisecond apart going back, reach about a second into the
    // past. That is well before the hand-off just made, so sorting by plain creation time would
    // mix the two.
    std::vector<service::DownloadCreation> batch;
    for (int i = 0; i < 1000; ++i)
        batch.push_back(
            service::DownloadCreation{.source = server_.url("/dl/o/b" + std::to_string(i) + ".bin"),
                                      .folder = downloads_.path().string(),
                                      .naming = std::nullopt,
                                      .hold = true,
                                      .store = state_->store});
    // Creation is asynchronous; the test thread waits here until the outcome of every link is
    // known.
    auto created =
        runtime_->block_on(service::create_downloads(runtime_->blocking_executor(), batch));
    // The expected order is the batch as it was given, followed by the hand-off: 1000 + 1 = 1001
    // entries.
    std::vector<std::string> expected;
    for (const auto& one : created) {
        ASSERT_TRUE(one.has_value());
        expected.push_back(one->id.text());
    }
    expected.push_back(handed->id.text());
    std::vector<std::string> listed;
    for (const auto& row : downloads()) listed.push_back(row.id.text());
    // Equal lengths come first because `mismatch` stops at the end of the shorter list. For
    // identical lists it reaches the end, so the offset checked next is 1001; a smaller one is the
    // index of the first difference.
    ASSERT_EQ(listed.size(), expected.size());
    // Where the lists part, rather than two thousand identifiers.
    EXPECT_EQ(std::ranges::mismatch(listed, expected).in1 - listed.begin(), 1001)
        << "the hand-off is listed at "
        << std::ranges::find(listed, handed->id.text()) - listed.begin();
}

TEST_F(CaptureCommitTest, ACommitThatCannotQueueLeavesNothingAndCanBeSentAgain) {
    scheduler::pause_dispatch(*state_->limits);
    const std::string url = server_.url("/dl/q/file.bin");
    ASSERT_EQ(prepare("cap-q", url).code, "CAPTURE_PREPARED");
    // The trigger fires on an update of `queue_intent`, not on an insert, so the commit can fail
    // after it has already written a row. In SQLite, ABORT undoes only the failing statement, so
    // the commit itself has to see that the earlier row goes too.
    sql("CREATE TRIGGER refuse_queue BEFORE UPDATE OF queue_intent ON downloads "
        "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END");
    auto refused = commit("cap-q", url, {{"cookies", browser_cookies()}});
    EXPECT_EQ(refused.code, "APP_REJECTED");
    EXPECT_EQ(refused.status, "unknown");
    auto failures = log_.with("capture commit failed");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0].field("error").value_or("").starts_with("storage_error"));
    // No row is left that nothing would start, and the capture waits.
    EXPECT_TRUE(downloads().empty());
    // The capture is back to prepared, which is what lets the same id be committed again below.
    EXPECT_EQ(send_step(endpoint(), capture_request("capture_status", "cap-q")).code,
              "CAPTURE_PREPARED");
    EXPECT_EQ(dispatcher_->contexts->purge(), 0u) << "no credentials kept for it";

    sql("DROP TRIGGER refuse_queue");
    // Same capture and address as the refused attempt, now with the trigger gone. Exactly one row
    // must result, not a second beside a leftover.
    EXPECT_EQ(commit("cap-q", url).code, "ACCEPTED");
    auto rows = downloads();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, DownloadStatus::Queued);
    EXPECT_EQ(rows[0].queue_intent, download_core::QueueIntent::Fresh);
}

TEST_F(CaptureCommitTest, AFolderThatCannotBeMadeRefusesTheCommitAndKeepsTheCapture) {
    scheduler::pause_dispatch(*state_->limits);
    std::ofstream(data_.path() / "occupied") << "a file";
    // "occupied" is a regular file, so no folder can be created beneath it. This fails for root as
    // well, which a folder without write permission would not.
    set_folder((data_.path() / "occupied" / "Downloads").string());
    const std::string url = server_.url("/dl/f/file.bin");
    ASSERT_EQ(prepare("cap-f", url).code, "CAPTURE_PREPARED");
    auto refused = commit("cap-f", url);
    EXPECT_EQ(refused.code, "APP_REJECTED");
    EXPECT_EQ(refused.status, "unknown");
    auto failures = log_.with("capture commit failed");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].field("error"),
              "destination_unavailable: the download folder could not be used");
    EXPECT_TRUE(downloads().empty());

    // Only the setting is put right; the capture is not prepared again, so the refusal must have
    // left it usable.
    set_folder(downloads_.path().string());
    EXPECT_EQ(commit("cap-f", url).code, "ACCEPTED");
    EXPECT_EQ(downloads().size(), 1u);
}

TEST_F(CaptureCommitTest, TheCookiesAndNameAreHeldBeforeTheDownloadCanBeSeen) {
    scheduler::pause_dispatch(*state_->limits);
    constexpr int kCommits = 20;
    // All captures are prepared before the watcher starts. An ASSERT that failed later would leave
    // the test with a thread not yet joined, which ends the whole process, so the loop of commits
    // uses EXPECT.
    for (int i = 0; i < kCommits; ++i)
        ASSERT_EQ(
            prepare("cap-h" + std::to_string(i), server_.url("/dl/h/" + std::to_string(i))).code,
            "CAPTURE_PREPARED");
    // Watches the table from a connection of its own: whenever a new row
    // shows, its caches must already hold it.
    std::atomic<bool> done{false};
    // `seen` counts rows noticed, `unheld` those whose cookies or name were not in the caches at
    // that moment. The watcher writes them while the test thread runs, so they are atomic.
    std::atomic<int> seen{0}, unheld{0};
    std::thread watcher([&] {
        std::set<std::string> known;
        for (;;) {
            // Read before the table, not after it: once this is true every commit has returned, so
            // the scan that follows includes the last row. Read afterwards, a row added between
            // the scan and the flag could be missed.
            const bool last = done.load();  // one more look after the last commit
            for (const auto& row : downloads()) {
                // Only the first sighting of a row counts, since that is the moment at which the
                // caches could lag behind.
                if (!known.insert(row.id.text()).second) continue;
                ++seen;
                if (!dispatcher_->contexts->holds(row.id) || !dispatcher_->names->holds(row.id))
                    ++unheld;
            }
            if (last) break;
        }
    });
    for (int i = 0; i < kCommits; ++i) {
        const std::string id = "cap-h" + std::to_string(i);
        // Each commit carries both cookies and a name, so that both caches have something to hold
        // for its row.
        EXPECT_EQ(commit(id, server_.url("/dl/h/" + std::to_string(i)),
                         {{"cookies", browser_cookies()},
                          {"downloadName", "n.bin"},
                          {"initiatorOrigin", server_.origin()}})
                      .code,
                  "ACCEPTED");
    }
    done.store(true);
    watcher.join();
    // All 20 rows must have been looked at; otherwise a watcher that saw nothing would also report
    // none unheld.
    EXPECT_EQ(seen.load(), kCommits);
    EXPECT_EQ(unheld.load(), 0);
}

TEST_F(CaptureCommitTest, NoCookieValueIsWrittenAnywhere) {
    test_support::Resource file;
    file.body = test_support::Body::generated(300000);
    server_.set("/dl/s/secret.bin", file);
    const std::string url = server_.url("/dl/s/secret.bin");
    ASSERT_EQ(prepare("cap-s", url).code, "CAPTURE_PREPARED");
    ASSERT_EQ(commit("cap-s", url,
                     {{"cookies", browser_cookies()},
                      {"downloadName", "secret.bin"},
                      {"initiatorOrigin", server_.origin()}})
                  .code,
              "ACCEPTED");
    ASSERT_TRUE(completed("cap-s"));
    // Proves that the cookies were really in use. Without this, the search below would also
    // succeed if they had been dropped at the start.
    ASSERT_TRUE(server_.requests("/dl/s/secret.bin").back().header("Cookie").has_value());

    // The database, its write-ahead log and everything else in the data
    // folder, the downloaded file's folder, and every logged event.
    std::vector<fs::path> files;
    for (const auto& root : {data_.path(), downloads_.path()})
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file()) files.push_back(entry.path());
    // Guards against an empty search: there should at least be a database file and the downloaded
    // file.
    ASSERT_GE(files.size(), 2u);
    for (const auto& path : files) {
        // Read as raw bytes, so a value would also be found inside the database's binary pages.
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        for (const char* value : kSecretValues)
            EXPECT_EQ(bytes.find(value), std::string::npos) << path << " holds " << value;
    }
    for (const auto& line : log_.lines())
        for (const char* value : kSecretValues)
            EXPECT_EQ(line.text.find(value), std::string::npos) << line.text;
}

}  // namespace
}  // namespace browser_testing
