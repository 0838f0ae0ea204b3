// The dispatcher against the test server on 127.0.0.1 with a real store:
// the entry decision, the hand-back to the single-stream downloader, and a
// pause that reaches the attempt only through the control channel.
#include "segmented/dispatcher.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "download_core/source_url.hpp"
#include "persistence/creation.hpp"
#include "persistence/plans.hpp"
#include "runtime/runtime.hpp"
#include "runtime_test/drive.hpp"
#include "runtime_test/unwinds.hpp"
#include "segmented/executor.hpp"
#include "test_support/content.hpp"
#include "test_support/http_server.hpp"
#include "test_support/temp_dir.hpp"

namespace segmented::dispatcher {
namespace {

using namespace std::chrono_literals;
namespace hd = download_http::http_downloader;
using Kind = SegmentedAttemptOutcome::Kind;

constexpr std::int64_t kMiB = 1024 * 1024;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Body, strong ETag and default range support make a file that can be fetched in segments, given
// enough size. The same size gives the same bytes, which the resume test relies on when it
// replaces its resource.
test_support::Resource file_resource(std::int64_t size) {
    test_support::Resource r;
    r.body = test_support::Body::generated(static_cast<std::uint64_t>(size), 11);
    r.etag = "\"v1\"";
    return r;
}

// The control watcher latches each stop, and one the attempt outlived
// (cancelled when it returned) ends without throwing and latches nothing.
TEST(AwaitChangeTest, LatchesEachStopAndEndsQuietlyWhenTheAttemptReturnsFirst) {
    using Reason = download_http::StopReason;
    // Each row ends the wait in one way and names the reason that must be latched, or none when
    // the task is dropped.
    struct Case {
        const char* name;
        std::function<void(runtime::ControlSender&, drive::TaskState<void>&)> end;
        std::optional<Reason> reason;
    };
    const std::vector<Case> cases{
        {"pause", [](auto& tx, auto&) { tx.send(runtime::control_pause); }, Reason::Pause},
        {"cancel", [](auto& tx, auto&) { tx.send(runtime::control_cancel); }, Reason::Cancel},
        {"closed", [](auto& tx, auto&) { tx.close(); }, Reason::ControlChannelClosed},
        {"released", [](auto&, auto& task) { task.abandon(); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [tx, rx] = runtime::control_channel();
        auto signal = download_http::new_stop_signal();
        auto task = drive::start(io, control::await_change(rx, signal));
        drive::settle(io);
        // A run value is a change but not a stop, so the watcher has to look at it and go on
        // waiting.
        tx.send(runtime::control_run);
        drive::settle(io);
        ASSERT_FALSE(task->done);
        // Taken just before the ending, so the comparison below covers only what the ending itself
        // adds.
        const auto before = drive::unwinds();
        c.end(tx, *task);
        drive::settle(io);
        EXPECT_EQ(drive::unwinds(), before);
        ASSERT_TRUE(task->done);
        EXPECT_FALSE(task->error);
        // For the released row both sides are empty, and the token must then be unset too: a
        // watcher that was dropped must not look like a stop.
        EXPECT_EQ(download_http::stop_reason(signal), c.reason);
        EXPECT_EQ(signal.token.is_set(), c.reason.has_value());
        // However it ended, the watcher has taken itself off the channel, so no later send can
        // find a waiter that is gone.
        EXPECT_EQ(rx.state()->waiting(), 0u);
    }
}

TEST(DecideEntryTest, ThePlanDecidesAndAMarkWithoutOneIsRefused) {
    using Plan = std::expected<std::optional<download_core::DownloadPlan>, persistence::StoreError>;
    using Marked = std::expected<bool, persistence::StoreError>;
    const persistence::StoreError failed{};
    // Reading a plan has three results: an error, a read that found none, and a plan. The outer
    // expected holds the error, and the inner optional tells the other two apart.
    const Plan none = std::optional<download_core::DownloadPlan>{};
    const Plan stored = std::optional<download_core::DownloadPlan>{download_core::DownloadPlan{}};
    struct Case {
        const char* name;
        Marked marked;
        Plan plan;
        bool available;
        std::expected<Entry, std::string_view> want;
    };
    // A stored plan means a resume whether or not the mark is set, and a mark without a plan
    // cannot be resumed. A failed read of either is refused and not taken for a fresh start. With
    // the engine off, only a download that has a plan is refused; a new one is still Fresh.
    const Case cases[] = {
        {"new", false, none, true, Entry::Fresh},
        {"new, engine off", false, none, false, Entry::Fresh},
        {"marked, no plan", true, none, true, std::unexpected(kNotResumableText)},
        {"plan without mark", false, stored, true, Entry::Resumed},
        {"plan and mark", true, stored, true, Entry::Resumed},
        {"plan, engine off", true, stored, false, std::unexpected(kUnavailableText)},
        {"mark unreadable", std::unexpected(failed), none, true, std::unexpected(kUnavailableText)},
        {"plan unreadable", false, std::unexpected(failed), true,
         std::unexpected(kUnavailableText)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decide_entry(c.marked, c.plan, c.available), c.want);
    }
}

// Runs whole transfers through run_transfer with a real runtime, server and store. A test creates
// a download, builds a request with its control channel, then calls start and finish. attempts_
// tells whether the segmented path was entered, and downloaded_ shows its progress while it runs.
class DispatcherTest : public ::testing::Test {
  protected:
    // Members are initialised in the order they are declared, so the runtime exists before the
    // clients and the downloader take its executor. Both download paths share one limiter and one
    // arbiter.
    DispatcherTest()
        : rt_(runtime::Runtime::Options{2, 4}),
          store_(persistence::open_database(dir_.path() / "downloads.db").value()),
          limiter_(download_http::bandwidth::new_limiter()),
          arbiter_(download_request_arbiter::new_state()),
          clients_(download_http::build_segment_clients(rt_.executor(), arbiter_,
                                                        proxy::ProxySetup::direct())
                       .value()),
          downloader_(hd::build_downloader(rt_.executor(), rt_.blocking_executor(), limiter_,
                                           arbiter_, proxy::ProxySetup::direct())
                          .value()) {}

    // The stored destination comes from name_, so a test that wants another name has to set it
    // before this call.
    download_core::DownloadId new_download(const std::string& url) {
        download_core::NewDownload request{download_core::parse_source_url(url).value(),
                                           std::nullopt, std::nullopt, std::nullopt, std::nullopt};
        std::vector<std::string> candidates{destination().string()};
        return store_.run(persistence::create_download, request, candidates).value().id;
    }

    std::filesystem::path destination() const { return dir_.path() / name_; }
    // The same name with ".part" added; it is the place the entry looks at to see whether a fresh
    // start is free to go.
    std::filesystem::path part() const { return dir_.path() / (name_ + ".part"); }

    TransferContext context() {
        // Wraps the real executor, so attempts run for real and are merely counted. The lambda
        // holds `this`, so the fixture has to outlive the transfer.
        SegmentedRunner segmented = [this](SegmentedAttemptConfig config,
                                           download_http::StopSignal signal) {
            // Counted as the dispatcher calls the runner, so an attempt that declines and hands
            // the download back counts as well.
            attempts_.fetch_add(1);
            return executor::run_attempt(engine_context(std::move(signal)), std::move(config));
        };
        return TransferContext{store_, rt_.blocking_executor(), &downloader_, std::move(segmented),
                               true};
    }

    EngineContext engine_context(download_http::StopSignal signal) {
        EngineContext c{store_,
                        rt_.blocking_executor(),
                        limiter_,
                        clients_,
                        std::move(signal),
                        [this](const SegmentedProgress& p) {
                            // Called from the runtime's threads while the test polls the value,
                            // hence the atomic. Each report overwrites the last, so this is the
                            // latest total and not a sum.
                            downloaded_.store(static_cast<std::int64_t>(p.downloaded));
                        }};
        c.limits.response_head = 5s;
        c.limits.body_chunk = 5s;
        return c;
    }

    // A request for `url` with its own control channel; the sender goes to
    // `control`.
    TransferRequest request(const download_core::DownloadId& id, const std::string& url,
                            std::int64_t size, std::uint8_t resume,
                            std::optional<runtime::ControlSender>& control) {
        auto [sender, receiver] = runtime::control_channel();
        // The test holds the sender so that it can pause the transfer, and has to keep it until
        // the end, because a closed channel counts as a stop of its own.
        control.emplace(std::move(sender));
        // Single-stream progress is dropped, so downloaded_ moves only in a segmented attempt.
        hd::ProgressSink sink = [](hd::SingleStreamContext&,
                                   hd::TransferProgress) -> asio::awaitable<void> { co_return; };
        hd::SingleStreamRequest stream{id,
                                       download_core::parse_source_url(url).value(),
                                       part(),
                                       destination(),
                                       0,
                                       size,
                                       std::nullopt,
                                       std::nullopt,
                                       0,
                                       store_,
                                       std::make_shared<hd::TransferClock>(),
                                       std::move(receiver),
                                       std::make_shared<hd::SingleStreamContext>(),
                                       std::move(sink)};
        // The tests pass 0 here for a first start and 1 where a resume is asked for.
        return TransferRequest{std::move(stream), resume};
    }

    // Returns at once with the transfer running on the runtime's threads, which lets a test send
    // control values in the meantime.
    std::future<DispatchResult> start(const download_core::DownloadId& id, TransferRequest r) {
        return runtime::spawn(
            rt_.executor(),
            run_transfer(id, context(), std::move(r), download_http::new_stop_signal()),
            asio::use_future);
    }

    DispatchResult finish(std::future<DispatchResult>& future) {
        // Aborts the process, because returning or throwing would tear down the fixture under a
        // transfer that still uses it.
        if (future.wait_for(120s) != std::future_status::ready) std::abort();
        return future.get();
    }

    // Declaration order matters for the end too: the clients, downloader and store go before the
    // runtime, and the directory goes last.
    test_support::TempDir dir_;
    runtime::Runtime rt_;
    test_support::HttpServer server_;
    persistence::Store store_;
    std::shared_ptr<download_http::bandwidth::BandwidthLimiter> limiter_;
    std::shared_ptr<download_request_arbiter::RequestArbiter> arbiter_;
    download_http::SegmentClients clients_;
    hd::HttpDownloader downloader_;
    std::string name_ = "file.bin";  // each download its own destination
    std::atomic<int> attempts_{0};
    std::atomic<std::int64_t> downloaded_{0};
};

TEST_F(DispatcherTest, AMarkWithoutAPlanIsRefusedBeforeAnyRequest) {
    server_.set("/f", file_resource(20 * kMiB));
    const auto id = new_download(server_.url("/f"));
    // Writes the mark straight into the row; no plan is saved for this download, which is the
    // mismatch under test.
    ASSERT_TRUE(store_.run([&](persistence::Connection& c) {
        return c.execute("UPDATE downloads SET transfer_mode = 'segmented' WHERE id = ?",
                         {id.text()});
    }));
    std::optional<runtime::ControlSender> control;
    auto future = start(id, request(id, server_.url("/f"), 20 * kMiB, 1, control));
    auto result = finish(future);
    ASSERT_TRUE(std::holds_alternative<Refusal>(result));
    EXPECT_EQ(std::get<Refusal>(result).text, kNotResumableText);
    // The refusal has to come from the stored state alone: the server saw nothing, and the runner
    // was not called either.
    EXPECT_TRUE(server_.requests("/f").empty());
    EXPECT_EQ(attempts_.load(), 0);
}

// A caller that has just dropped the plan and the mark itself is taken at
// its word: the entry reads nothing, and its look at the partial path
// decides the shortcut past the attempt.
TEST_F(DispatcherTest, AKnownFreshStartSkipsTheEntryReads) {
    server_.set("/f", file_resource(kMiB));
    const auto url = server_.url("/f");
    // Both rounds share the fixture, so each needs its own name_ and compares attempts_ with the
    // count before it.
    for (const bool taken : {false, true}) {
        SCOPED_TRACE(taken);
        name_ = taken ? "taken.bin" : "free.bin";
        const auto id = new_download(url);
        // A mark without a plan would be refused, were it read.
        ASSERT_TRUE(store_.run([&](persistence::Connection& c) {
            return c.execute("UPDATE downloads SET transfer_mode = 'segmented' WHERE id = ?",
                             {id.text()});
        }));
        const int before = attempts_.load();
        std::optional<runtime::ControlSender> control;
        auto r = request(id, url, kMiB, 0, control);
        // No file is put at the partial path in either round. The flag alone differs, so a
        // different number of attempts shows that the caller's word is used.
        r.known_fresh = KnownFresh{taken};
        auto future = start(id, std::move(r));
        auto result = finish(future);
        if (taken) {
            // The attempt looks again for itself and finds the place free.
            EXPECT_EQ(attempts_.load(), before + 1);
        } else {
            // With the place said to be free, a file this small goes straight to the single
            // stream.
            EXPECT_EQ(attempts_.load(), before);
        }
        // Both rounds end the same way, since a file too small to cut is handed back by the
        // attempt too.
        ASSERT_TRUE(std::holds_alternative<hd::SingleStreamOutcome>(result));
        EXPECT_TRUE(
            std::holds_alternative<hd::Completed>(std::get<hd::SingleStreamOutcome>(result)));
    }
}

TEST_F(DispatcherTest, IneligibleTransfersGoToTheSingleStreamDownloader) {
    auto weak = file_resource(20 * kMiB);
    // The W/ prefix makes the validator weak, which rules out joining separately fetched ranges.
    weak.etag = "W/\"v1\"";
    auto no_ranges = file_resource(20 * kMiB);
    no_ranges.ranges = false;
    // A fresh file too small to cut skips the attempt altogether; a larger
    // one is refused by the attempt after its range probe.
    struct Case {
        const char* name;
        test_support::Resource resource;
        // `attempted` says whether the runner is called, and `probed` whether a range request
        // reaches the server before the full download.
        bool attempted;
        bool probed;
    };
    const Case cases[] = {{"small", file_resource(5 * kMiB), false, false},
                          {"weak", weak, true, true},
                          {"no-ranges", no_ranges, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/") + c.name;
        server_.set(path, c.resource);
        name_ = std::string(c.name) + ".bin";
        const auto id = new_download(server_.url(path));
        const auto size = static_cast<std::int64_t>(c.resource.body.size());
        // attempts_ keeps growing over the rows, so only the difference from here on belongs to
        // this row.
        const int before = attempts_.load();
        std::optional<runtime::ControlSender> control;
        auto future = start(id, request(id, server_.url(path), size, 0, control));
        auto result = finish(future);
        ASSERT_TRUE(std::holds_alternative<hd::SingleStreamOutcome>(result));
        const auto& outcome = std::get<hd::SingleStreamOutcome>(result);
        ASSERT_TRUE(std::holds_alternative<hd::Completed>(outcome));
        EXPECT_EQ(attempts_.load(), before + (c.attempted ? 1 : 0));
        // A declined attempt must leave no plan behind; a later start would otherwise read it and
        // enter as a resume.
        EXPECT_FALSE(store_.read(persistence::load_plan, id).value().has_value());
        const auto file = std::get<hd::Completed>(outcome).destination;
        EXPECT_EQ(test_support::sha256_hex(read_file(file)), c.resource.body.sha256());
        auto requests = server_.requests(path);
        // One request for the plain download, and one more before it when the attempt probes
        // first.
        ASSERT_EQ(requests.size(), c.probed ? 2u : 1u);
        if (c.probed) {
            // The probe asks for the first byte only, which is enough to learn whether the server
            // honours ranges.
            EXPECT_EQ(requests[0].header("Range"), "bytes=0-0");
        }
        // The last request is the single stream's. Without Range and If-Match it asks for the
        // whole file and sets no condition on its ETag.
        EXPECT_FALSE(requests.back().header("Range").has_value());
        EXPECT_FALSE(requests.back().header("If-Match").has_value());
    }
}

// The shortcut past the attempt holds only where the attempt could end no
// other way: a small fresh file whose partial place is taken, or whose
// control value already asks for a pause, still goes through the attempt,
// and no request is sent for it.
TEST_F(DispatcherTest, ASmallFileStillMeetsTheAttemptWhenItsPlaceIsTakenOrAStopIsPending) {
    server_.set("/small", file_resource(kMiB));
    const auto url = server_.url("/small");
    {
        SCOPED_TRACE("place taken");
        name_ = "taken.bin";
        const auto id = new_download(url);
        // The temporary stream is closed at the end of this statement, so the file is complete on
        // disk before the transfer starts.
        std::ofstream(part()) << "someone else's";
        std::optional<runtime::ControlSender> control;
        auto future = start(id, request(id, url, kMiB, 0, control));
        auto result = finish(future);
        ASSERT_TRUE(std::holds_alternative<SegmentedEnd>(result));
        // The attempt fails on the taken place, and the download is not handed on to the single
        // stream, which would use the same partial path.
        EXPECT_EQ(std::get<SegmentedEnd>(result).outcome.kind(), Kind::LocalFailure);
        EXPECT_EQ(attempts_.load(), 1);
        // The file that was there first must come through unchanged.
        EXPECT_EQ(read_file(part()), "someone else's");
    }
    {
        SCOPED_TRACE("pause pending");
        name_ = "paused.bin";
        const auto id = new_download(url);
        std::optional<runtime::ControlSender> control;
        auto r = request(id, url, kMiB, 0, control);
        // Sent after request has filled `control` and before start, so the pause is already in the
        // channel when the dispatcher first looks.
        control->send(runtime::control_pause);
        auto future = start(id, std::move(r));
        auto result = finish(future);
        // The attempt stops, or declines and the single stream pauses at
        // once: whichever sees the pause first.
        if (const auto* end = std::get_if<SegmentedEnd>(&result)) {
            EXPECT_EQ(end->outcome.kind(), Kind::Stopped) << end->outcome.debug();
            EXPECT_EQ(end->reason, download_http::StopReason::Pause);
        } else {
            ASSERT_TRUE(std::holds_alternative<hd::SingleStreamOutcome>(result));
            EXPECT_TRUE(
                std::holds_alternative<hd::Paused>(std::get<hd::SingleStreamOutcome>(result)));
        }
        // Whichever way it ended, the attempt was entered: one call from the block above and one
        // from this.
        EXPECT_EQ(attempts_.load(), 2);
    }
    // Covers both blocks, since they share the path: neither the taken place nor the pending pause
    // let a request out.
    EXPECT_TRUE(server_.requests("/small").empty());
}

TEST_F(DispatcherTest, APauseReachesTheAttemptThroughTheControlChannelAndAResumeFinishes) {
    const std::int64_t size = 24 * kMiB;
    auto resource = file_resource(size);
    // Slows the server so that the pause arrives while most of the file is still to come.
    resource.rate_limit = 6 * kMiB;
    server_.set("/slow", resource);
    const auto url = server_.url("/slow");
    const auto id = new_download(url);

    std::optional<runtime::ControlSender> control;
    auto future = start(id, request(id, url, size, 0, control));
    // Waits at most 1000 times 10 ms, about 10 s, for the first progress; the assertion after it
    // tells real progress from a wait that ran out.
    for (int i = 0; i < 1000 && downloaded_.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(downloaded_.load(), 0);
    control->send(runtime::control_pause);
    auto paused = finish(future);
    // The pause has to end the segmented attempt itself and not hand the download to the single
    // stream.
    ASSERT_TRUE(std::holds_alternative<SegmentedEnd>(paused));
    const auto& end = std::get<SegmentedEnd>(paused);
    EXPECT_EQ(end.outcome.kind(), Kind::Stopped) << end.outcome.debug();
    EXPECT_EQ(end.reason, download_http::StopReason::Pause);

    // Every stored offset is backed by the server's bytes on disk.
    auto plan = store_.read(persistence::load_plan, id).value();
    // A pause keeps the plan, and the resume below depends on it.
    ASSERT_TRUE(plan.has_value());
    const std::string disk = read_file(part());
    const std::string body = resource.body.all();
    for (const auto& u : plan->units) {
        // A unit that has not begun claims no bytes, and its start may lie past the end of the
        // file, where compare would throw.
        if (u.next_offset == u.start_offset) continue;
        // Fatal, so that the comparison is not made against a file shorter than the offset claims.
        ASSERT_LE(u.next_offset, static_cast<std::int64_t>(disk.size()));
        const auto n = static_cast<std::size_t>(u.next_offset - u.start_offset);
        // Compares the claimed stretch at the same position in both: start 100 and next 140 would
        // check the 40 bytes from 100 on.
        EXPECT_EQ(disk.compare(u.start_offset, n, body, u.start_offset, n), 0);
    }

    // The same bytes and ETag without the rate limit, so to the stored plan it is still the same
    // file.
    server_.set("/slow", file_resource(size));
    std::optional<runtime::ControlSender> again;
    // Uses a channel of its own, because the first one still holds the pause and would stop the
    // resumed attempt too.
    auto resumed = start(id, request(id, url, size, 1, again));
    auto done = finish(resumed);
    // A resume has to finish as a segmented attempt; the single stream would start without the
    // stored offsets.
    ASSERT_TRUE(std::holds_alternative<SegmentedEnd>(done));
    EXPECT_EQ(std::get<SegmentedEnd>(done).outcome.kind(), Kind::Completed)
        << std::get<SegmentedEnd>(done).outcome.debug();
    // No stop was latched, so an attempt that ran to its end carries no reason.
    EXPECT_EQ(std::get<SegmentedEnd>(done).reason, std::nullopt);
    // The finished attempt leaves the file at the partial path, so that is where it is read. The
    // hash covers bytes from before and after the pause, so a gap or overlap at a resumed offset
    // would show.
    EXPECT_EQ(test_support::sha256_hex(read_file(part())), resource.body.sha256());
}

}  // namespace
}  // namespace segmented::dispatcher
