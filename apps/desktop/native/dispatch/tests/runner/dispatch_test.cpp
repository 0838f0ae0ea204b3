// Dispatched tasks against the test server on 127.0.0.1 and a real store.
#include "dispatch/dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "capturing_sink.hpp"
#include "download_core/source_url.hpp"
#include "download_probe/probe_client.hpp"
#include "persistence/creation.hpp"
#include "persistence/details.hpp"
#include "persistence/listing.hpp"
#include "persistence/migrations.hpp"
#include "persistence/plans.hpp"
#include "persistence/queue.hpp"
#include "persistence/settings.hpp"
#include "runtime/runtime.hpp"
#include "test_support/content.hpp"
#include "test_support/http_server.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using download_core::DownloadId;
using download_core::DownloadStatus;
using download_core::QueueIntent;
using run_testing::CapturingSink;
namespace fs = std::filesystem;

class DispatchTest : public ::testing::Test {
  protected:
    DispatchTest()
        : rt_(runtime::Runtime::Options{2, 4}),
          store_(persistence::open_database(dir_.path() / "downloads.db").value()) {
        fs::create_directories(folder());
        auto arbiter = download_request_arbiter::new_state();
        auto limiter = download_http::bandwidth::new_limiter();
        auto d =
            std::make_shared<dispatch::Dispatcher>(
                dispatch::Dispatcher{
                    .services =
                        transfer::Services{
                            .store = store_,
                            .events = sink_,
                            .blocking = rt_.blocking_executor(),
                            .probe = download_probe::http_probe::build_probe_client(
                                         rt_.executor(), arbiter, proxy::ProxySetup::direct())
                                         .value(),
                            .downloader =
                                std::make_shared<download_http::http_downloader::HttpDownloader>(
                                    download_http::http_downloader::build_downloader(
                                        rt_.executor(), rt_.blocking_executor(), limiter, arbiter,
                                        proxy::ProxySetup::direct())
                                        .value()),
                            .segmented_engine = true,
                            .limiter = limiter,
                            .segment_clients =
                                download_http::build_segment_clients(rt_.executor(), arbiter,
                                                                     proxy::ProxySetup::direct())
                                    .value()},
                    .executor = rt_.executor(),
                    .default_folder = folder().string(),
                    .limits = std::make_shared<scheduler::DispatchLimits>(3, true)});
        dispatcher_ = d;
    }

    fs::path folder() const { return dir_.path() / "files"; }

    DownloadId claimed(const std::string& url, const std::string& name) {
        download_core::NewDownload request{download_core::parse_source_url(url).value(),
                                           std::nullopt, std::nullopt, std::nullopt, std::nullopt};
        std::vector<std::string> candidates{(folder() / name).string()};
        const auto id = store_.run(persistence::create_download, request, candidates).value().id;
        (void)store_.run([&](persistence::Connection& c) {
            return c.execute("UPDATE downloads SET status = 'probing' WHERE id = ?", {id.text()});
        });
        return id;
    }

    download_core::DownloadRecord row(const DownloadId& id) {
        return store_.run(persistence::get_download, id).value();
    }

    // The download's failure events, one "kind/detail/count" per kind and
    // detail; empty when there are none.
    std::string failure_events(const DownloadId& id) {
        auto events = store_.run([&](persistence::Connection& conn) {
            return conn.query_optional<std::string>(
                "SELECT x FROM (SELECT group_concat(e, ' ') AS x FROM (SELECT kind || '/' || "
                "COALESCE(detail, '-') || '/' || COUNT(*) AS e FROM download_events WHERE "
                "download_id = ? AND kind LIKE 'failure.%' GROUP BY kind, detail)) WHERE x IS "
                "NOT NULL",
                {id.text()}, [](const auto& row) { return row.text(0); });
        });
        EXPECT_TRUE(events.has_value());
        return events ? events->value_or("") : "<unreadable>";
    }

    // Dispatches and waits until the registry is empty again.
    void dispatch_and_wait(const DownloadId& id, QueueIntent intent) {
        auto guard = registry::claim_active(registry_, id, "127.0.0.1");
        ASSERT_TRUE(guard.has_value());
        dispatch::dispatch(dispatcher_, id, intent, std::move(*guard));
        for (int i = 0; i < 2400 && registry::active_count(*registry_) > 0; ++i)
            std::this_thread::sleep_for(25ms);
        ASSERT_EQ(registry::active_count(*registry_), 0u);
        EXPECT_TRUE(dispatcher_->limits->wake.take_pending());
    }

    test_support::TempDir dir_;
    runtime::Runtime rt_;
    test_support::HttpServer server_;
    persistence::Store store_;
    std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
    registry::SharedActiveDownloads registry_ = registry::new_active_downloads();
    std::shared_ptr<dispatch::Dispatcher> dispatcher_;
};

TEST_F(DispatchTest, AnUnusableNetworkPolicyRefusesEveryAdmittedDownload) {
    dispatcher_->network_usable = false;
    for (int i = 0; i < 3; ++i) {
        const auto id = claimed(server_.url("/x"), "x" + std::to_string(i));
        dispatch_and_wait(id, QueueIntent::Fresh);
        EXPECT_EQ(row(id).status, DownloadStatus::Interrupted);
        EXPECT_EQ(row(id).last_error, "check the proxy settings before downloading");
    }
    EXPECT_EQ(sink_->statuses(),
              (std::vector<std::string>{"interrupted", "interrupted", "interrupted"}));
}

TEST_F(DispatchTest, AFinishedRunForgetsItsCaptureDataAndAPausedOneKeepsIt) {
    test_support::Resource r;
    r.body = test_support::Body::generated(4000, 3);
    r.etag = "\"v1\"";
    server_.set("/f", r);
    const auto id = claimed(server_.url("/f"), "f.bin");
    dispatcher_->names->insert(id,
                               *download_core::CapturedName::create("named.bin", server_.origin()));
    dispatch_and_wait(id, QueueIntent::Fresh);
    EXPECT_EQ(row(id).status, DownloadStatus::Completed);
    EXPECT_FALSE(dispatcher_->names->get(id).has_value());

    const auto failed = claimed(server_.url("/missing"), "m.bin");
    dispatcher_->names->insert(failed,
                               *download_core::CapturedName::create("m.bin", server_.origin()));
    dispatch_and_wait(failed, QueueIntent::Fresh);
    EXPECT_EQ(row(failed).status, DownloadStatus::Failed);
    EXPECT_TRUE(dispatcher_->names->get(failed).has_value());
}

// Pause all during the resume's probe: the probe runs on and the transfer
// pauses with the bytes kept, instead of the run ending "interrupted".
TEST_F(DispatchTest, PauseAllDuringAResumeProbeKeepsTheDownloadPaused) {
    test_support::Resource r;
    r.body = test_support::Body::generated(4000, 3);
    r.etag = "\"v1\"";
    r.head_delay = 800ms;
    server_.set("/p", r);
    const auto id = claimed(server_.url("/p"), "p.bin");
    (void)store_.run(persistence::set_downloaded_bytes, id, std::int64_t{1000});
    (void)store_.run(persistence::set_source_validators, id,
                     download_core::SourceValidators{"\"v1\"", std::nullopt},
                     std::optional<std::int64_t>(4000));
    std::ofstream(folder() / "p.bin.part", std::ios::binary) << std::string(1000, 'x');
    std::thread pauser([&] {
        for (int i = 0; i < 400; ++i) {
            const auto p = sink_->last();
            if (!p.is_null() && p["status"] == "probing") break;
            std::this_thread::sleep_for(5ms);
        }
        (void)registry::signal_active(*registry_, id, registry::ControlSignal::PauseAll);
    });
    dispatch_and_wait(id, QueueIntent::Resume);
    pauser.join();
    const auto stored = row(id);
    EXPECT_EQ(stored.status, DownloadStatus::Paused) << stored.last_error.value_or("");
    EXPECT_EQ(stored.downloaded_bytes, 1000);
    EXPECT_EQ(sink_->last()["status"], "paused");
}

// A pause of all stops the transfer; when the queue was resumed while it
// stopped (the resume stores "running" first, then requeues what it finds
// paused), the download goes back to the queue in place instead of staying
// paused with the queue running. Still paused, it carries the mark.
TEST_F(DispatchTest, APauseOfAllTakenBackWhileTheTransferStopsQueuesItAgain) {
    struct Case {
        const char* name;
        std::optional<std::string> dispatch;  // the stored setting as the transfer stops
        DownloadStatus status;
        bool marked;
    };
    const Case cases[] = {
        {"queue still paused", "paused", DownloadStatus::Paused, true},
        {"queue resumed meanwhile", "running", DownloadStatus::Queued, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::Resource r;
        r.body = test_support::Body::generated(4 << 20, 9);
        r.etag = "\"v1\"";
        r.rate_limit = 256 * 1024;
        const std::string path = "/all-" + std::to_string(n++);
        server_.set(path, r);
        const auto id = claimed(server_.url(path), path.substr(1) + ".bin");
        ASSERT_TRUE(store_.run(persistence::set_setting, persistence::kDispatchSetting,
                               std::string_view(*c.dispatch)));
        std::thread pauser([&] {
            for (int i = 0; i < 400; ++i) {
                const auto p = sink_->last();
                if (!p.is_null() && p["status"] == "downloading" && p["downloadedBytes"] > 0) break;
                std::this_thread::sleep_for(5ms);
            }
            (void)registry::signal_active(*registry_, id, registry::ControlSignal::PauseAll);
        });
        dispatch_and_wait(id, QueueIntent::Fresh);
        pauser.join();
        const auto stored = row(id);
        EXPECT_EQ(stored.status, c.status) << stored.last_error.value_or("");
        const auto marked = store_.run(persistence::list_pause_all_continuations);
        ASSERT_TRUE(marked.has_value());
        EXPECT_EQ(std::ranges::count(*marked, id, &download_core::DownloadRecord::id),
                  c.marked ? 1 : 0);
        EXPECT_GT(stored.downloaded_bytes, 0);
        if (c.status == DownloadStatus::Queued) {
            EXPECT_EQ(stored.queue_intent, QueueIntent::Resume);
            EXPECT_EQ(sink_->last()["status"], "queued");
        } else {
            EXPECT_EQ(sink_->last()["status"], "paused");
        }
    }
}

TEST_F(DispatchTest, AResumeWithoutItsPartialFileAsksForAFreshStart) {
    const auto id = claimed(server_.url("/f"), "gone.bin");
    dispatch_and_wait(id, QueueIntent::Resume);
    EXPECT_EQ(row(id).status, DownloadStatus::Interrupted);
    EXPECT_EQ(row(id).last_error, "the partial file is missing; retry from the beginning");
}

// The cancel was answered as sent while the run was registered; the run
// then ended for another reason without looking at it.
TEST_F(DispatchTest, ACancelSentAsTheRunEndsIsCarriedOut) {
    const auto id = claimed(server_.url("/f"), "late.bin");
    auto guard = registry::claim_active(registry_, id, "127.0.0.1");
    ASSERT_TRUE(guard.has_value());
    ASSERT_EQ(registry::signal_active(*registry_, id, registry::ControlSignal::Cancel),
              registry::SignalOutcome::Sent);
    // A partial file the resume does not find, so it refuses without
    // looking at its control channel.
    dispatch::dispatch(dispatcher_, id, QueueIntent::Resume, std::move(*guard));
    for (int i = 0; i < 2400 && registry::active_count(*registry_) > 0; ++i)
        std::this_thread::sleep_for(25ms);
    ASSERT_EQ(registry::active_count(*registry_), 0u);
    EXPECT_EQ(row(id).status, DownloadStatus::Canceled);
    EXPECT_EQ(sink_->last()["status"], "canceled");
}

// A fresh run's capture checks: a page is refused only for a Safari
// capture, and a response unlike the captured one is refused naming the
// first difference; each refusal is one "failed" row with one failure event.
TEST_F(DispatchTest, CaptureChecksRefuseOnlyWhatTheBrowserWouldNotHaveSaved) {
    struct Case {
        const char* name;
        std::optional<std::string> browser;
        bool page;
        std::optional<std::int64_t> observed_total;
        std::optional<std::string> observed_type;
        DownloadStatus status_after;
        std::optional<std::string> message;
        std::optional<std::string> event;
        std::optional<std::string> detail;
    };
    const std::string page_text =
        "This link opened a web page instead of a file. Open it in your browser to continue.";
    const Case cases[] = {
        {"safari-page", "Safari", true, std::nullopt, std::nullopt, DownloadStatus::Failed,
         page_text, "failure.response_is_page", std::nullopt},
        {"chrome-page", "Chrome", true, std::nullopt, std::nullopt, DownloadStatus::Completed,
         std::nullopt, std::nullopt, std::nullopt},
        {"no-capture-page", std::nullopt, true, std::nullopt, std::nullopt,
         DownloadStatus::Completed, std::nullopt, std::nullopt, std::nullopt},
        {"size-and-type", "Chrome", false, 4001, "video/mp4", DownloadStatus::Failed,
         "this is not the file that was captured: the capture recorded 4001 bytes and the server "
         "sent 4000",
         "failure.capture_identity_mismatch", "length"},
        {"type", "Chrome", false, 4000, "video/mp4", DownloadStatus::Failed,
         "this is not the file that was captured: the capture recorded video/mp4 and the server "
         "sent application/zip",
         "failure.capture_identity_mismatch", "media_type"},
        {"same", "Chrome", false, 4000, "application/zip", DownloadStatus::Completed, std::nullopt,
         std::nullopt, std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::Resource r;
        r.body = test_support::Body::generated(4000, 3);
        r.content_type = c.page ? "text/html; charset=utf-8" : "application/zip";
        const std::string path = "/captured-" + std::to_string(n++);
        server_.set(path, r);
        const auto id = claimed(server_.url(path), path.substr(1) + ".bin");
        if (c.browser)
            ASSERT_TRUE(store_.run([&](persistence::Connection& conn) {
                return conn.execute(
                    "INSERT INTO browser_captures (capture_id, url, browser, state, download_id, "
                    "created_at, resolved_at, expires_at, observed_total_bytes, "
                    "observed_media_type) VALUES (?, ?, ?, 'committed', ?, 1, 1, 4102444800000, "
                    "?, ?)",
                    {DownloadId::generate().text(), server_.url(path), *c.browser, id.text(),
                     c.observed_total, c.observed_type});
            }));
        dispatch_and_wait(id, QueueIntent::Fresh);
        const auto stored = row(id);
        EXPECT_EQ(stored.status, c.status_after) << stored.last_error.value_or("");
        EXPECT_EQ(stored.last_error, c.message);
        const auto events = failure_events(id);
        if (c.event)
            EXPECT_EQ(events, *c.event + "/" + c.detail.value_or("-") + "/1");
        else
            EXPECT_EQ(events, "");
        EXPECT_EQ(sink_->last()["status"], std::string(download_core::as_str(c.status_after)));
    }
}

// Resumes against servers that answer unlike the one that started the file.
class ResumeServerTest : public DispatchTest {
  protected:
    // A paused download of `path` holding the first `held` bytes of `r`.
    DownloadId paused_at(const std::string& path, const test_support::Resource& r,
                         std::int64_t held) {
        const auto id = claimed(server_.url(path), path.substr(1) + ".bin");
        (void)store_.run(persistence::set_downloaded_bytes, id, held);
        (void)store_.run(persistence::set_source_validators, id,
                         download_core::SourceValidators{r.etag, r.last_modified},
                         std::optional<std::int64_t>(static_cast<std::int64_t>(r.body.size())));
        std::ofstream(folder() / (path.substr(1) + ".bin.part"), std::ios::binary)
            << r.body.slice(0, static_cast<std::size_t>(held));
        return id;
    }
    // A fresh run of `url` into `name`, paused `after` its transfer began;
    // returns once the run has ended.
    DownloadId paused_partway(const std::string& url, const std::string& name,
                              std::chrono::milliseconds after) {
        const auto id = claimed(url, name);
        auto guard = registry::claim_active(registry_, id, "127.0.0.1");
        EXPECT_TRUE(guard.has_value());
        if (!guard) return id;
        dispatch::dispatch(dispatcher_, id, QueueIntent::Fresh, std::move(*guard));
        for (int i = 0; i < 400; ++i) {
            const auto p = sink_->last();
            if (!p.is_null() && p["status"] == "downloading" && !p["speedBps"].is_null()) break;
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(after);
        (void)registry::signal_active(*registry_, id, registry::ControlSignal::Pause);
        for (int i = 0; i < 2400 && registry::active_count(*registry_) > 0; ++i)
            std::this_thread::sleep_for(25ms);
        return id;
    }
    // Runs the automatic retries as the scheduler would (its promotion and
    // claim, then the resume) while the row waits to retry, at most 20; the
    // attempt count the row held before each.
    std::vector<std::uint32_t> run_retries(const DownloadId& id) {
        std::vector<std::uint32_t> attempts;
        while (attempts.size() < 20 && row(id).status == DownloadStatus::RetryWait) {
            attempts.push_back(row(id).retry_attempt);
            (void)store_.run([&](persistence::Connection& c) {
                return c.execute("UPDATE downloads SET status = 'probing' WHERE id = ?",
                                 {id.text()});
            });
            dispatch_and_wait(id, QueueIntent::Resume);
        }
        return attempts;
    }
    static std::string read_all(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static test_support::Resource tagged(std::uint64_t size) {
        test_support::Resource r;
        r.body = test_support::Body::generated(size, 5);
        r.etag = "\"v1\"";
        return r;
    }
    // Serves `r` at `path`, its first GET cut `cut_after` bytes into the body.
    void serve_first_get_cut(const std::string& path, const test_support::Resource& r,
                             std::uint64_t cut_after) {
        auto first_get = std::make_shared<std::atomic<bool>>(true);
        server_.set_handler(path, [r, first_get, cut_after](
                                      const test_support::RequestRecord& request, std::uint64_t) {
            auto answer = r;
            if (request.method == "GET" && first_get->exchange(false)) answer.cut_after = cut_after;
            return answer;
        });
    }
};

TEST_F(ResumeServerTest, ARefusedHeadStillResumesTheFile) {
    auto r = tagged(9000);
    r.head_status = 405;
    server_.set("/nohead", r);
    const auto id = paused_at("/nohead", r, 3000);
    dispatch_and_wait(id, QueueIntent::Resume);
    const auto stored = row(id);
    ASSERT_EQ(stored.status, DownloadStatus::Completed) << stored.last_error.value_or("");
    EXPECT_EQ(read_all(*stored.destination), r.body.all());
}

TEST_F(ResumeServerTest, AServerIgnoringTheRangeLeavesThePartialFileAsItWas) {
    auto r = tagged(9000);
    r.ranges = false;
    server_.set("/norange", r);
    const auto id = paused_at("/norange", r, 3000);
    dispatch_and_wait(id, QueueIntent::Resume);
    const auto stored = row(id);
    EXPECT_EQ(stored.status, DownloadStatus::Interrupted);
    EXPECT_EQ(stored.last_error, "the server does not support resuming; retry from the beginning");
    EXPECT_EQ(read_all(folder() / "norange.bin.part"), r.body.slice(0, 3000));
    EXPECT_FALSE(fs::exists(folder() / "norange.bin"));
}

// A cut on a server that sends the whole file to every request: the
// automatic retry cannot continue the partial file, so it starts it over
// with the whole answer instead of failing on it.
TEST_F(ResumeServerTest, AnAutomaticRetryFromAServerIgnoringRangesStartsOver) {
    auto r = tagged(900'000);
    r.ranges = false;
    serve_first_get_cut("/cutfull", r, 300'000);
    const auto id = claimed(server_.url("/cutfull"), "cutfull.bin");
    dispatch_and_wait(id, QueueIntent::Fresh);
    const auto cut = row(id);
    ASSERT_EQ(cut.status, DownloadStatus::RetryWait) << cut.last_error.value_or("");
    ASSERT_GE(cut.retry_attempt, 1u);

    // The retry comes due and is admitted as a resume.
    (void)store_.run([&](persistence::Connection& c) {
        return c.execute("UPDATE downloads SET status = 'probing' WHERE id = ?", {id.text()});
    });
    dispatch_and_wait(id, QueueIntent::Resume);
    const auto stored = row(id);
    ASSERT_EQ(stored.status, DownloadStatus::Completed) << stored.last_error.value_or("");
    EXPECT_EQ(read_all(*stored.destination), r.body.all());
    EXPECT_EQ(stored.downloaded_bytes, 900'000);
}

// A cut file whose only validator is a weak ETag cannot be continued
// safely: the automatic retry starts it over instead of failing where every
// later retry would too (a resume the user asks for is refused, saying to
// retry).
TEST_F(ResumeServerTest, AnAutomaticRetryWithoutAValidatorStartsOver) {
    auto r = tagged(900'000);
    r.etag = "W/\"v1\"";
    serve_first_get_cut("/weak.bin", r, 300'000);
    const auto id = claimed(server_.url("/weak.bin"), "weak.bin");
    dispatch_and_wait(id, QueueIntent::Fresh);
    ASSERT_EQ(row(id).status, DownloadStatus::RetryWait) << row(id).last_error.value_or("");
    (void)store_.run([&](persistence::Connection& c) {
        return c.execute("UPDATE downloads SET status = 'probing' WHERE id = ?", {id.text()});
    });
    dispatch_and_wait(id, QueueIntent::Resume);
    const auto stored = row(id);
    ASSERT_EQ(stored.status, DownloadStatus::Completed) << stored.last_error.value_or("");
    EXPECT_EQ(read_all(*stored.destination), r.body.all());
    const auto gets = server_.requests("/weak.bin");
    ASSERT_FALSE(gets.empty());
    EXPECT_EQ(gets.back().header("Range"), std::nullopt) << "a whole file, no range";
}

// A server that cuts every answer a few hundred kilobytes in: each failed
// attempt records what its partial file holds, so the row never lags the
// file (a resume asked for by the user demands that they agree) and every
// retry continues where the last one stopped, until the file is whole.
TEST_F(ResumeServerTest, EveryFailedAttemptRecordsThePartialFilesBytes) {
    auto r = tagged(3'000'000);
    r.cut_after = 700'000;  // of each answer's body
    server_.set("/cuts.bin", r);
    const auto id = claimed(server_.url("/cuts.bin"), "cuts.bin");
    const auto part = folder() / "cuts.bin.part";
    dispatch_and_wait(id, QueueIntent::Fresh);
    std::int64_t held = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        const auto now = row(id);
        if (now.status == DownloadStatus::Completed) break;
        ASSERT_EQ(now.status, DownloadStatus::RetryWait) << now.last_error.value_or("");
        ASSERT_TRUE(fs::exists(part));
        EXPECT_EQ(now.downloaded_bytes, static_cast<std::int64_t>(fs::file_size(part)))
            << "attempt " << attempt;
        EXPECT_GT(now.downloaded_bytes, held) << "attempt " << attempt;
        EXPECT_EQ(sink_->last()["downloadedBytes"], now.downloaded_bytes);
        held = now.downloaded_bytes;
        (void)store_.run([&](persistence::Connection& c) {
            return c.execute("UPDATE downloads SET status = 'probing' WHERE id = ?", {id.text()});
        });
        dispatch_and_wait(id, QueueIntent::Resume);
    }
    const auto done = row(id);
    ASSERT_EQ(done.status, DownloadStatus::Completed) << done.last_error.value_or("");
    EXPECT_EQ(read_all(*done.destination), r.body.all());
}

TEST_F(ResumeServerTest, AFileHeldWholeIsFinishedWithoutItsBodyAgain) {
    auto r = tagged(9000);
    server_.set("/whole", r);
    const auto id = paused_at("/whole", r, 9000);
    dispatch_and_wait(id, QueueIntent::Resume);
    const auto stored = row(id);
    ASSERT_EQ(stored.status, DownloadStatus::Completed) << stored.last_error.value_or("");
    EXPECT_EQ(read_all(*stored.destination), r.body.all());
    EXPECT_EQ(stored.downloaded_bytes, 9000);
}

TEST_F(ResumeServerTest, AResumedBodyCutShortIsRetriedAndKeepsItsBytes) {
    auto r = tagged(90'000);
    r.cut_after = 20'000;
    server_.set("/cut", r);
    const auto id = paused_at("/cut", r, 30'000);
    dispatch_and_wait(id, QueueIntent::Resume);
    const auto stored = row(id);
    EXPECT_EQ(stored.status, DownloadStatus::RetryWait) << stored.last_error.value_or("");
    EXPECT_EQ(stored.retry_category, "truncated");
    EXPECT_EQ(read_all(folder() / "cut.bin.part"), r.body.slice(0, 50'000));
}

TEST_F(ResumeServerTest, ABusyAnswerToTheResumeProbeWaitsTheServersHint) {
    dispatcher_->services.clock = [] { return std::int64_t{1'800'000'000'000}; };
    auto r = tagged(9000);
    r.status = 503;
    r.retry_after = "45";
    server_.set("/busy", r);
    const auto id = paused_at("/busy", r, 3000);
    dispatch_and_wait(id, QueueIntent::Resume);
    const auto stored = row(id);
    ASSERT_EQ(stored.status, DownloadStatus::RetryWait) << stored.last_error.value_or("");
    EXPECT_EQ(stored.retry_category, "server_busy");
    EXPECT_EQ(stored.retry_next_at, 1'800'000'000'000 + 45'000);
}

// A download paused part way, on either road, then resumed after its server
// stopped honouring ranges: nothing of what is held is overwritten.
TEST_F(ResumeServerTest, ServerThatStoppedHonouringRangesLeavesTheHeldBytes) {
    struct Road {
        const char* name;
        std::uint64_t size;
    };
    for (const Road road : {Road{"single", 6'000'000}, Road{"segmented", 24u << 20}}) {
        SCOPED_TRACE(road.name);
        auto r = tagged(road.size);
        r.rate_limit = 4u << 20;
        const std::string path = std::string("/turned-") + road.name;
        server_.set(path, r);
        const auto id = paused_partway(server_.url(path), std::string(road.name) + ".bin", 400ms);
        auto paused = row(id);
        ASSERT_EQ(paused.status, DownloadStatus::Paused) << paused.last_error.value_or("");
        const fs::path part = *paused.destination + ".part";
        const std::string held = read_all(part);
        ASSERT_FALSE(held.empty());

        r.ranges = false;
        r.rate_limit = 0;
        server_.set(path, r);
        (void)store_.run([&](persistence::Connection& c) {
            return c.execute("UPDATE downloads SET status = 'probing' WHERE id = ?", {id.text()});
        });
        dispatch_and_wait(id, QueueIntent::Resume);
        const auto stored = row(id);
        // The engine reads a 200 to its ranges as another file.
        EXPECT_TRUE(stored.status == DownloadStatus::Interrupted ||
                    stored.status == DownloadStatus::SourceChanged)
            << stored.last_error.value_or("");
        EXPECT_EQ(read_all(part), held);
        EXPECT_FALSE(fs::exists(*stored.destination));
    }
}

// A paused segmented file is longer than what its plan holds (its lanes
// wrote ahead of their checkpoints, around gaps): its resume announces the
// plan's bytes, and its progress never runs backwards.
TEST_F(ResumeServerTest, AResumedSegmentedDownloadAnnouncesTheBytesItsPlanHolds) {
    auto r = tagged(24u << 20);
    r.rate_limit = 4u << 20;
    server_.set("/lanes", r);
    const auto id = paused_partway(server_.url("/lanes"), "lanes.bin", 600ms);
    const auto paused = row(id);
    ASSERT_EQ(paused.status, DownloadStatus::Paused) << paused.last_error.value_or("");
    ASSERT_TRUE(store_.run(persistence::load_plan, id).value_or(std::nullopt).has_value());
    // One lane alone may have stopped right at its checkpoint: the file then
    // reaches as far as a preallocating writer's would.
    const fs::path part = *paused.destination + ".part";
    if (static_cast<std::int64_t>(fs::file_size(part)) <= paused.downloaded_bytes)
        fs::resize_file(part, r.body.size());

    r.rate_limit = 0;
    server_.set("/lanes", r);
    (void)store_.run([&](persistence::Connection& c) {
        return c.execute("UPDATE downloads SET status = 'probing' WHERE id = ?", {id.text()});
    });
    const auto before = sink_->events().size();
    dispatch_and_wait(id, QueueIntent::Resume);
    const auto stored = row(id);
    ASSERT_EQ(stored.status, DownloadStatus::Completed) << stored.last_error.value_or("");
    EXPECT_EQ(read_all(*stored.destination), r.body.all());
    const auto events = sink_->events();
    std::int64_t seen = paused.downloaded_bytes;
    bool announced = false;
    for (std::size_t i = before; i < events.size(); ++i) {
        const auto& p = events[i].payload;
        const std::int64_t bytes = p["downloadedBytes"];
        if (!announced && p["status"] == "downloading") {
            EXPECT_EQ(bytes, paused.downloaded_bytes);
            announced = true;
        }
        EXPECT_GE(bytes, seen) << "event " << i << " " << p.dump();
        seen = bytes;
    }
    EXPECT_TRUE(announced);
}

// The file changes between the resume's probe and its ranged GET: whether
// the server honours If-Range (a 200) or not (a 206 of the new file), no
// byte of the new file joins the ones held.
TEST_F(ResumeServerTest, AFileChangedAfterTheProbeNeverJoinsTheHeldBytes) {
    for (bool honours_if_range : {true, false}) {
        SCOPED_TRACE(honours_if_range);
        const auto old_file = tagged(9000);
        auto new_file = old_file;
        new_file.body = test_support::Body::generated(9000, 6);
        new_file.etag = "\"v2\"";
        const std::string path = honours_if_range ? "/changed-honoured" : "/changed-ignored";
        auto sent = new_file;
        if (!honours_if_range) {
            // Served as if the old tag still held, so the If-Range passes,
            // while the answer names the new one.
            sent.etag = old_file.etag;
            sent.override_headers.push_back({"ETag", new_file.etag});
        }
        server_.set_handler(
            path, [old_file, sent](const test_support::RequestRecord& request, std::uint64_t) {
                return request.method == "HEAD" ? old_file : sent;
            });
        const auto id = paused_at(path, old_file, 3000);
        dispatch_and_wait(id, QueueIntent::Resume);
        const auto stored = row(id);
        EXPECT_EQ(stored.status,
                  honours_if_range ? DownloadStatus::Interrupted : DownloadStatus::SourceChanged)
            << stored.last_error.value_or("");
        EXPECT_EQ(read_all(folder() / (path.substr(1) + ".bin.part")),
                  old_file.body.slice(0, 3000));
    }
}

// A .tar.gz stored with Content-Encoding: gzip is saved as sent. Paused
// part way on a fresh run, it resumes in that coding to the stored bytes:
// over one stream, also at a size the segmented engine would split (its
// range probe turns a coded answer down).
TEST_F(ResumeServerTest, ACodedFilePausedPartwayResumesToTheStoredBytes) {
    struct Road {
        const char* name;
        std::uint64_t size;
    };
    for (const Road road : {Road{"small", 6'000'000}, Road{"large", 24u << 20}}) {
        SCOPED_TRACE(road.name);
        test_support::Resource r;
        r.body = test_support::Body::text(
            test_support::gzip_stored(test_support::Body::generated(road.size, 7).all()));
        r.etag = "\"z1\"";
        r.content_encoding = "gzip";
        r.content_type = "application/x-tar";
        r.rate_limit = 4u << 20;
        const std::string path = std::string("/coded-") + road.name + ".tar.gz";
        server_.set(path, r);
        const auto id =
            paused_partway(server_.url(path), std::string(road.name) + ".tar.gz", 300ms);
        const auto paused = row(id);
        ASSERT_EQ(paused.status, DownloadStatus::Paused) << paused.last_error.value_or("");
        EXPECT_EQ(paused.source_validators.content_coding, "gzip");
        EXPECT_FALSE(store_.run(persistence::load_plan, id).value_or(std::nullopt).has_value());
        const fs::path part = *paused.destination + ".part";
        const auto held = fs::file_size(part);
        ASSERT_GT(held, 0u);
        ASSERT_LT(held, r.body.size());

        r.rate_limit = 0;
        server_.set(path, r);
        (void)store_.run([&](persistence::Connection& c) {
            return c.execute("UPDATE downloads SET status = 'probing' WHERE id = ?", {id.text()});
        });
        dispatch_and_wait(id, QueueIntent::Resume);
        const auto stored = row(id);
        ASSERT_EQ(stored.status, DownloadStatus::Completed) << stored.last_error.value_or("");
        EXPECT_TRUE(read_all(*stored.destination) == r.body.all());
        const auto gets = server_.requests(path);
        ASSERT_FALSE(gets.empty());
        EXPECT_EQ(gets.back().header("Range"), "bytes=" + std::to_string(held) + "-");
    }
}

// Held bytes in one coding never take a resumed answer in another: an
// identity file answered in gzip, or a gzip one answered in identity,
// stays as it was and asks for a fresh start.
TEST_F(ResumeServerTest, AResumeInAnotherCodingLeavesTheHeldBytes) {
    struct Case {
        const char* name;
        std::optional<std::string> held;
        std::optional<std::string> answered;
    };
    const Case cases[] = {
        {"identity held, gzip answered", std::nullopt, "gzip"},
        {"gzip held, identity answered", "gzip", std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = tagged(9000);
        r.content_encoding = c.answered;
        const std::string path = "/recoded" + std::to_string(n++);
        server_.set(path, r);
        const auto id = paused_at(path, r, 3000);
        (void)store_.run(persistence::set_source_validators, id,
                         download_core::SourceValidators{r.etag, std::nullopt, c.held},
                         std::optional<std::int64_t>(9000));
        dispatch_and_wait(id, QueueIntent::Resume);
        const auto stored = row(id);
        EXPECT_EQ(stored.status, DownloadStatus::Interrupted);
        EXPECT_EQ(stored.last_error, "the server sent an invalid range; retry from the beginning");
        EXPECT_EQ(stored.source_validators.content_coding, c.held);
        EXPECT_EQ(read_all(folder() / (path.substr(1) + ".bin.part")), r.body.slice(0, 3000));
        EXPECT_FALSE(fs::exists(folder() / (path.substr(1) + ".bin")));
    }
}

// A download paused by a program that kept no content coding, in the
// database that program left: after the upgrade its bytes count as
// identity, so a resume in identity completes it and one in gzip is
// refused, as that program refused it.
TEST_F(ResumeServerTest, ARowPausedBeforeTheCodingWasKeptResumesAsIdentity) {
    for (const bool coded_answer : {false, true}) {
        SCOPED_TRACE(coded_answer ? "gzip answered" : "identity answered");
        auto r = tagged(9000);
        if (coded_answer) r.content_encoding = "gzip";
        const std::string name = coded_answer ? "old-coded" : "old-plain";
        server_.set("/" + name, r);
        const auto id = DownloadId::generate();
        const fs::path dest = folder() / (name + ".bin");
        const fs::path db = dir_.path() / (name + ".db");
        {
            auto conn = persistence::Connection::open(db, persistence::PoolOptions{});
            ASSERT_TRUE(conn.has_value());
            ASSERT_TRUE(
                persistence::migrations::apply(**conn, persistence::migrations::all().first(15))
                    .has_value());
            ASSERT_TRUE(
                (*conn)
                    ->execute("INSERT INTO downloads (id, original_url, display_url, "
                              "display_name, status, created_at, updated_at, destination, "
                              "expected_size, downloaded_bytes, source_validators) VALUES (?, ?, "
                              "?, ?, 'paused', 1, 1, ?, 9000, 3000, ?)",
                              {id.text(), server_.url("/" + name), server_.url("/" + name),
                               name + ".bin", dest.string(),
                               download_core::SourceValidators{r.etag, std::nullopt}.to_json()})
                    .has_value());
        }
        std::ofstream(dest.string() + ".part", std::ios::binary) << r.body.slice(0, 3000);
        store_ = persistence::open_database(db).value();
        dispatcher_->services.store = store_;
        ASSERT_EQ(row(id).source_validators.content_coding, std::nullopt);

        (void)store_.run([&](persistence::Connection& c) {
            return c.execute("UPDATE downloads SET status = 'probing' WHERE id = ?", {id.text()});
        });
        dispatch_and_wait(id, QueueIntent::Resume);
        const auto stored = row(id);
        if (coded_answer) {
            EXPECT_EQ(stored.status, DownloadStatus::Interrupted);
            EXPECT_EQ(stored.last_error,
                      "the server sent an invalid range; retry from the beginning");
            EXPECT_EQ(read_all(dest.string() + ".part"), r.body.slice(0, 3000));
        } else {
            ASSERT_EQ(stored.status, DownloadStatus::Completed) << stored.last_error.value_or("");
            EXPECT_EQ(read_all(dest), r.body.all());
        }
    }
}

// A link that drops every 2,000 bytes: each attempt stores new bytes, so the
// automatic retries carry the download to its end however many it takes
// (the cycle of five once ended it at the fifth drop).
TEST_F(ResumeServerTest, ADownloadThatGetsOnBetweenFailuresIsRetriedToItsEnd) {
    const auto r = tagged(20'000);
    server_.set_handler("/drops", [r](const test_support::RequestRecord&, std::uint64_t) {
        auto answer = r;
        answer.cut_after = 2000;
        return answer;
    });
    const auto id = claimed(server_.url("/drops"), "drops.bin");
    dispatch_and_wait(id, QueueIntent::Fresh);
    const auto attempts = run_retries(id);
    for (const auto attempt : attempts) EXPECT_EQ(attempt, 1u);
    const auto done = row(id);
    ASSERT_EQ(done.status, DownloadStatus::Completed) << done.last_error.value_or("");
    EXPECT_GE(attempts.size(), 9u);
    EXPECT_EQ(read_all(*done.destination), r.body.all());
}

// Without a validator each retry starts the file over: one that again drops
// where the last did holds no byte more than the download had, so the cycle
// still ends at its fifth attempt instead of going on for ever.
TEST_F(ResumeServerTest, AStartOverThatDropsWhereTheLastDidEndsTheCycle) {
    auto r = tagged(20'000);
    r.etag = "W/\"v1\"";  // a retry, but no resume
    server_.set_handler("/drops-untagged", [r](const test_support::RequestRecord&, std::uint64_t) {
        auto answer = r;
        answer.cut_after = 2000;
        return answer;
    });
    const auto id = claimed(server_.url("/drops-untagged"), "drops-untagged.bin");
    dispatch_and_wait(id, QueueIntent::Fresh);
    ASSERT_EQ(row(id).status, DownloadStatus::RetryWait) << row(id).last_error.value_or("");
    EXPECT_LE(run_retries(id).size(), 5u);
    EXPECT_NE(row(id).status, DownloadStatus::RetryWait);
}

// A server that ignores Range: each automatic retry starts the file over,
// and one that gets further than the last before the drop has still made no
// progress that a later attempt keeps; the cycle ends at its fifth attempt.
TEST_F(ResumeServerTest, RetriesThatStartTheFileOverEndTheCycleAtFive) {
    auto r = tagged(200'000);
    r.ranges = false;
    r.advertise_ranges = false;
    auto answers = std::make_shared<std::atomic<std::uint64_t>>(0);
    server_.set_handler("/no-ranges",
                        [r, answers](const test_support::RequestRecord& request, std::uint64_t) {
                            auto answer = r;
                            if (request.method == "GET")
                                answer.cut_after = 2000 * (answers->fetch_add(1) + 1);
                            return answer;
                        });
    const auto id = claimed(server_.url("/no-ranges"), "no-ranges.bin");
    dispatch_and_wait(id, QueueIntent::Fresh);
    EXPECT_LE(run_retries(id).size(), 5u);
    EXPECT_NE(row(id).status, DownloadStatus::RetryWait);
}

// The resume's own refusals: each leaves the download "interrupted" (or
// "source_changed") with its sentence and no failure event, ready for a
// fresh retry; a usable validator and an unchanged file go on.
TEST_F(ResumeServerTest, AResumeThatCannotGoOnSaysWhyWithoutAFailureEvent) {
    struct Case {
        const char* name;
        int status;                                  // what the server answers
        std::optional<std::string> served_etag;      // the server's ETag now
        std::optional<std::string> stored_etag;      // the row's validators
        std::optional<std::string> stored_modified;  //
        std::int64_t stored_size_delta;              // stored expected size minus the real one
        std::optional<std::string> browser;          // a capture of this browser
        bool page;                                   // the server now sends a page
        DownloadStatus status_after;
        std::optional<std::string> message;
    };
    const std::string modified = "Wed, 21 Oct 2026 07:28:00 GMT";
    const std::string page_text =
        "This link opened a web page instead of a file. Open it in your browser to continue.";
    const Case cases[] = {
        {"gone", 404, "\"v1\"", "\"v1\"", std::nullopt, 0, std::nullopt, false,
         DownloadStatus::Interrupted, "the server returned HTTP 404"},
        {"new-tag", 200, "\"v2\"", "\"v1\"", std::nullopt, 0, std::nullopt, false,
         DownloadStatus::SourceChanged, "the file on the server changed; retry from the beginning"},
        {"new-size", 200, "\"v1\"", "\"v1\"", std::nullopt, 1, std::nullopt, false,
         DownloadStatus::SourceChanged, "the file on the server changed; retry from the beginning"},
        {"no-validator", 200, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt, false,
         DownloadStatus::Interrupted,
         "this download cannot be safely resumed; retry from the beginning"},
        {"weak-only", 200, "W/\"v1\"", "W/\"v1\"", std::nullopt, 0, std::nullopt, false,
         DownloadStatus::Interrupted,
         "this download cannot be safely resumed; retry from the beginning"},
        {"weak-new-tag", 200, "W/\"v2\"", "W/\"v1\"", modified, 0, std::nullopt, false,
         DownloadStatus::SourceChanged, "the file on the server changed; retry from the beginning"},
        {"weak-and-date", 200, "W/\"v1\"", "W/\"v1\"", modified, 0, std::nullopt, false,
         DownloadStatus::Completed, std::nullopt},
        {"safari-page", 200, "\"v1\"", "\"v1\"", std::nullopt, 0, "Safari", true,
         DownloadStatus::Interrupted, page_text},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = tagged(9000);
        r.status = c.status;
        r.etag = c.served_etag;
        r.last_modified = modified;
        if (c.page) {
            r.body = test_support::Body::text(std::string(9000, 'x'));
            r.content_type = "text/html; charset=utf-8";
        }
        const std::string path = "/refused-" + std::to_string(n++);
        server_.set(path, r);
        const auto id = claimed(server_.url(path), path.substr(1) + ".bin");
        (void)store_.run(persistence::set_downloaded_bytes, id, 3000);
        (void)store_.run(persistence::set_source_validators, id,
                         download_core::SourceValidators{c.stored_etag, c.stored_modified},
                         std::optional<std::int64_t>(9000 + c.stored_size_delta));
        std::ofstream(folder() / (path.substr(1) + ".bin.part"), std::ios::binary)
            << r.body.slice(0, 3000);
        if (c.browser)
            ASSERT_TRUE(store_.run([&](persistence::Connection& conn) {
                return conn.execute(
                    "INSERT INTO browser_captures (capture_id, url, browser, state, download_id, "
                    "created_at, resolved_at, expires_at) VALUES (?, ?, ?, 'committed', ?, 1, 1, "
                    "4102444800000)",
                    {DownloadId::generate().text(), server_.url(path), *c.browser, id.text()});
            }));
        dispatch_and_wait(id, QueueIntent::Resume);
        const auto stored = row(id);
        EXPECT_EQ(stored.status, c.status_after) << stored.last_error.value_or("");
        EXPECT_EQ(stored.last_error, c.message);
        EXPECT_EQ(failure_events(id), "");
        const auto last = sink_->last();
        ASSERT_FALSE(last.is_null());
        EXPECT_EQ(last["status"], std::string(download_core::as_str(c.status_after)));
        if (c.message) {
            EXPECT_EQ(last["lastError"], *c.message);
        }
        if (c.status_after == DownloadStatus::Completed) {
            const auto gets = server_.requests(path);
            const auto ranged = std::ranges::find_if(
                gets, [](const auto& g) { return g.method == "GET" && g.header("Range"); });
            ASSERT_NE(ranged, gets.end());
            EXPECT_EQ(ranged->header("If-Range"), modified);
        }
    }
}

TEST(ResumeValidator, StrongEtagThenLastModified) {
    using download_core::SourceValidators;
    EXPECT_EQ(dispatch::resume_validator(SourceValidators{"\"a\"", "Mon"}), "\"a\"");
    EXPECT_EQ(dispatch::resume_validator(SourceValidators{" W/\"a\"", "Mon"}), "Mon");
    EXPECT_EQ(dispatch::resume_validator(SourceValidators{"W/\"a\"", std::nullopt}), std::nullopt);
    EXPECT_EQ(dispatch::resume_validator(SourceValidators{std::nullopt, std::nullopt}),
              std::nullopt);
}

}  // namespace
