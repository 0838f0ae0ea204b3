// Whole adaptive attempts against the test server on 127.0.0.1: a server
// that caps each connection rewards more lanes, one that caps its total
// does not; extra lanes come from the shared capacity pool.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <asio/use_future.hpp>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "download_core/source_url.hpp"
#include "persistence/creation.hpp"
#include "persistence/plans.hpp"
#include "runtime/runtime.hpp"
#include "segmented/adaptive_capacity.hpp"
#include "segmented/dispatcher.hpp"
#include "segmented/driver.hpp"
#include "segmented/executor.hpp"
#include "test_support/content.hpp"
#include "test_support/http_server.hpp"
#include "test_support/temp_dir.hpp"

namespace segmented {
namespace {

using namespace std::chrono_literals;
using Kind = SegmentedAttemptOutcome::Kind;
namespace hd = download_http::http_downloader;
constexpr std::int64_t kMiB = 1024 * 1024;

// Binary mode keeps the bytes as stored. A file that can't be opened gives an empty string, so a
// missing .part shows up as a hash mismatch and not as an exception.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Samples a value on its own thread until stopped; keeps the highest.
class PeakSampler {
  public:
    // The given function runs on the sampler's thread while the attempt changes the value, so it
    // must be fit for concurrent calls. The tests pass lambdas that hold a shared_ptr by value,
    // which keeps the sampled object alive as long as the sampler needs it.
    explicit PeakSampler(std::function<std::uint64_t()> read)
        : thread_([this, read = std::move(read)] {
              while (!stop_.load()) {
                  const auto v = read();
                  // Load and store are two steps, which is enough because this thread is the one
                  // writer of peak_.
                  if (v > peak_.load()) peak_.store(v);
                  // A value that lasts less than about 2 ms can fall between two samples, so the
                  // result is a lower bound of the true peak.
                  std::this_thread::sleep_for(2ms);
              }
          }) {}
    ~PeakSampler() { stop(); }
    // Joins before reading peak_, so no sample can land after the returned value. A second call
    // finds nothing to join and returns the same peak, which lets a test call it and the
    // destructor call it again.
    std::uint64_t stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        return peak_.load();
    }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> peak_{0};
    // Declared last on purpose: members are built in this order, and the thread reads stop_ and
    // writes peak_ as soon as it starts.
    std::thread thread_;
};

// The adaptive target's debug events of one test, in memory.
class EventLog {
  public:
    // Create the log before the attempt starts: spdlog does not lock a logger's sink list while it
    // is changed. The buffer holds the last 20000 messages and drops the oldest beyond that, so
    // counts cover what is still held.
    EventLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(20000)) {
        logger_->sinks().push_back(sink_);
        logger_->set_level(spdlog::level::debug);
    }
    // Takes out just this sink, matched by pointer, so the next test's log starts with its own.
    // The level goes to info whatever it was before.
    ~EventLog() {
        logger_->set_level(spdlog::level::info);
        std::erase(logger_->sinks(), sink_);
    }
    std::vector<std::string> lines() const { return sink_->last_formatted(); }
    // The highest `field`=N among the lines holding `with`.
    std::uint64_t highest(std::string_view with, const std::string& field) const {
        std::uint64_t top = 0;
        for (const auto& line : lines()) {
            if (line.find(with) == std::string::npos) continue;
            // The leading space makes the whole field name match, so a longer name that merely
            // ends in `field` is passed over.
            const auto at = line.find(" " + field + "=");
            if (at == std::string::npos) continue;
            // The 2 stands for the space and the equals sign: for observed_target, 15 letters
            // long, the number starts 17 characters after `at`. stoull stops at the first
            // character that is no digit, so the rest of the line does no harm.
            top = std::max<std::uint64_t>(top, std::stoull(line.substr(at + field.size() + 2)));
        }
        return top;
    }
    // Counts lines, not occurrences, and both texts must be in the same line. With `b` left out
    // the second search succeeds on each line, so `a` alone decides.
    std::size_t count(std::string_view a, std::string_view b = {}) const {
        std::size_t n = 0;
        for (const auto& line : lines()) {
            if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) ++n;
        }
        return n;
    }

  private:
    std::shared_ptr<spdlog::logger> logger_ = driver::adaptive_logger();
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// One runtime, test server, database and set of clients for a whole test. Tests register a
// resource and a download, then start one or more attempts that share the limiter, the arbiter and
// the capacity pool, as concurrent downloads would.
class AdaptiveEngineTest : public ::testing::Test {
  protected:
    explicit AdaptiveEngineTest(test_support::ServerOptions options = {})
        : rt_(runtime::Runtime::Options{2, 4}),
          server_(options),
          store_(persistence::open_database(dir_.path() / "downloads.db").value()),
          limiter_(download_http::bandwidth::new_limiter()),
          arbiter_(download_request_arbiter::new_state()),
          clients_(download_http::build_segment_clients(rt_.executor(), arbiter_,
                                                        proxy::ProxySetup::direct())
                       .value()),
          downloader_(hd::build_downloader(rt_.executor(), rt_.blocking_executor(), limiter_,
                                           arbiter_, proxy::ProxySetup::direct())
                          .value()) {}

    // Stores the download first, because attempts and plans are keyed by its id. The single
    // candidate path lies in the temporary directory, so each download of a test needs its own
    // name.
    download_core::DownloadId new_download(const std::string& url, const std::string& name) {
        download_core::NewDownload request{download_core::parse_source_url(url).value(),
                                           std::nullopt, std::nullopt, std::nullopt, std::nullopt};
        std::vector<std::string> candidates{(dir_.path() / name).string()};
        return store_.run(persistence::create_download, request, candidates).value().id;
    }

    // Copies pool_ as it is at the time of the call, so a test that wants another pool must
    // replace it first. A test that watches c.live must copy that pointer before it moves the
    // context away.
    EngineContext context(download_http::StopSignal stop) {
        EngineContext c{store_,   rt_.blocking_executor(), limiter_,
                        clients_, std::move(stop),         [](const SegmentedProgress&) {}};
        // Both limits are far below the 60 s that finish() waits, so a silent server ends as a
        // reported timeout and not as an abort.
        c.limits.response_head = 5s;
        c.limits.body_chunk = 5s;
        c.capacity = pool_;
        return c;
    }

    // The partial file is `name` plus .part in the temporary directory, the same path the tests
    // hash afterwards. The last argument is true here; the live view test passes false to get an
    // attempt that is not adaptive.
    SegmentedAttemptConfig config(const download_core::DownloadId& id, const std::string& url,
                                  std::int64_t size, const std::string& name) {
        AttemptInputs in;
        in.source = download_core::parse_source_url(url).value();
        in.partial_path = dir_.path() / (name + ".part");
        in.expected_size = size;
        return attempt_config_defaults(id, std::move(in), true);
    }

    std::future<SegmentedAttemptOutcome> start(EngineContext c, SegmentedAttemptConfig cfg) {
        return runtime::spawn(rt_.executor(), executor::run_attempt(std::move(c), std::move(cfg)),
                              asio::use_future);
    }

    // Aborts instead of failing the test: a return would tear down the fixture while the attempt
    // still uses it. It ends the whole test program, later tests included. get() empties the
    // future, so call this once for each attempt.
    static SegmentedAttemptOutcome finish(std::future<SegmentedAttemptOutcome>& f) {
        if (f.wait_for(60s) != std::future_status::ready) std::abort();  // a hung attempt
        return f.get();
    }

    // Leaves rate_limit at 0 when no cap is given, as for the resources whose speed is held by the
    // server's total or the bandwidth limit.
    static test_support::Resource file(std::int64_t size, std::uint64_t per_connection = 0) {
        test_support::Resource r;
        r.body = test_support::Body::generated(static_cast<std::uint64_t>(size), 11);
        // The inner quotes belong to the value: HTTP writes an entity tag in double quotes, and
        // without a W/ prefix it is a strong one.
        r.etag = "\"a1\"";
        r.rate_limit = per_connection;
        return r;
    }

    // The order of these members matters. They are built from top to bottom and destroyed in
    // reverse, so the store goes before the directory that holds its database, and the clients and
    // the downloader go before the runtime whose executors they were given.
    test_support::TempDir dir_;
    runtime::Runtime rt_;
    test_support::HttpServer server_;
    persistence::Store store_;
    std::shared_ptr<download_http::bandwidth::BandwidthLimiter> limiter_;
    std::shared_ptr<download_request_arbiter::RequestArbiter> arbiter_;
    download_http::SegmentClients clients_;
    hd::HttpDownloader downloader_;
    // Without a bound, so the pool does not limit the lanes unless a test puts a bounded one here
    // before it calls context().
    std::shared_ptr<adaptive_capacity::AdaptiveCapacityPool> pool_ =
        adaptive_capacity::AdaptiveCapacityPool::unbounded();
};

// Goes in through run_transfer with a runner of its own, where the other tests call run_attempt
// directly, so the choice of the segmented road is tested too.
TEST_F(AdaptiveEngineTest, APerConnectionCapRaisesTheLaneTargetFromTheDispatchersEntry) {
    // Each connection moves 8 MiB/s: one lane would need 16 s, more lanes
    // pay off at once.
    const std::int64_t size = 128 * kMiB;
    auto resource = file(size, 8 * kMiB);
    server_.set("/capped", resource);
    const auto url = server_.url("/capped");
    const auto id = new_download(url, "capped.bin");
    EventLog events;
    // Made here because the context is built later, inside the runner, when the dispatcher calls
    // it. The sampler and the final checks need the same object, so the runner puts it in place of
    // the context's own.
    auto live = std::make_shared<LiveSegmentation>();
    PeakSampler target([live] { return live->adaptive_target.load(); });

    dispatcher::SegmentedRunner runner = [this, live](SegmentedAttemptConfig config,
                                                      download_http::StopSignal signal) {
        auto c = context(std::move(signal));
        c.live = live;
        return executor::run_attempt(std::move(c), std::move(config));
    };
    dispatcher::TransferContext transfer{store_, rt_.blocking_executor(), &downloader_,
                                         std::move(runner), true};
    // `control` is kept but not used, so the transfer runs to its end without a message from the
    // test.
    auto [control, receiver] = runtime::control_channel();
    hd::ProgressSink sink = [](hd::SingleStreamContext&,
                               hd::TransferProgress) -> asio::awaitable<void> { co_return; };
    hd::SingleStreamRequest stream{id,
                                   download_core::parse_source_url(url).value(),
                                   dir_.path() / "capped.bin.part",
                                   dir_.path() / "capped.bin",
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
    auto running =
        runtime::spawn(rt_.executor(),
                       dispatcher::run_transfer(id, std::move(transfer),
                                                dispatcher::TransferRequest{std::move(stream), 0},
                                                download_http::new_stop_signal()),
                       asio::use_future);
    // The same bounded wait as finish(), written out because run_transfer ends in a different
    // result type.
    if (running.wait_for(60s) != std::future_status::ready) std::abort();  // a hung attempt
    const auto result = running.get();
    const auto peak = target.stop();

    // Must hold before the next line, where std::get would throw on any other alternative.
    ASSERT_TRUE(std::holds_alternative<dispatcher::SegmentedEnd>(result));
    const auto& outcome = std::get<dispatcher::SegmentedEnd>(result).outcome;
    ASSERT_EQ(outcome.kind(), Kind::Completed) << outcome.debug();
    EXPECT_TRUE(live->adaptive.load());
    // Four lanes at 8 MiB/s would bring 32 MiB/s, a quarter of the 16 s that one lane needs.
    EXPECT_GE(peak, 4u);
    EXPECT_EQ(test_support::sha256_hex(read_file(dir_.path() / "capped.bin.part")),
              resource.body.sha256());
    // The growth is told window by window, and every lane's answer (a unit
    // given back by a retired lane is opened again).
    EXPECT_GE(events.count("adaptive_window", "decision=accept-up reason=gain-met"), 2u);
    // 128 MiB in units of 8 MiB makes 16 units, each opened at least once; a unit handed back and
    // opened again adds to the count, so this is a lower bound.
    EXPECT_GE(events.count("segment_opened"), 16u);
    EXPECT_GE(events.count("request_lifecycle"), 16u);
}

// The two cases have the same size and differ in the last argument of attempt_config_defaults.
// Both must complete with the right bytes, so a wrong flag can't hide behind a failed attempt.
TEST_F(AdaptiveEngineTest, TheLiveViewCallsOnlyTheAdaptiveRoadAdaptive) {
    // Both attempts are allowed to segment; only the driver makes one adaptive.
    struct Case {
        const char* name;
        std::int64_t size;
        bool adaptive_template;
        bool adaptive;
    };
    const Case cases[] = {
        {"driven", 32 * kMiB, true, true},
        {"no-template", 32 * kMiB, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto resource = file(c.size);
        const std::string path = std::string("/") + c.name;
        server_.set(path, resource);
        const auto id = new_download(server_.url(path), c.name);
        auto cfg = config(id, server_.url(path), c.size, c.name);
        // config() passes true, so the other case builds its config anew, with the source and path
        // of the first one.
        if (!c.adaptive_template) {
            AttemptInputs in;
            in.source = cfg.source;
            in.partial_path = cfg.partial_path;
            in.expected_size = c.size;
            cfg = attempt_config_defaults(id, std::move(in), false);
        }
        // Rules out the trivial reason for a plain attempt: with segmentation off, the flag would
        // say nothing about the driver.
        ASSERT_EQ(cfg.segmentation_allowed, 1);
        auto ctx = context(download_http::new_stop_signal());
        auto live = ctx.live;
        auto running = start(std::move(ctx), std::move(cfg));
        const auto outcome = finish(running);
        ASSERT_EQ(outcome.kind(), Kind::Completed) << outcome.debug();
        EXPECT_EQ(live->adaptive.load(), c.adaptive);
        EXPECT_EQ(
            test_support::sha256_hex(read_file(dir_.path() / (std::string(c.name) + ".part"))),
            resource.body.sha256());
    }
}

// The options go through the base constructor because server_ is built there, before this class's
// own part exists. At 10 MiB/s, 32 MiB take at least 3.2 s, which leaves time for several windows.
class TotalCapTest : public AdaptiveEngineTest {
  protected:
    // 10 MiB/s through one link, whatever the number of connections.
    TotalCapTest() : AdaptiveEngineTest({.total_rate_limit = 10 * kMiB}) {}
};

TEST_F(TotalCapTest, ASharedCapKeepsTheTargetLow) {
    const std::int64_t size = 32 * kMiB;
    auto resource = file(size);
    server_.set("/shared", resource);
    const auto id = new_download(server_.url("/shared"), "shared.bin");
    EventLog events;
    auto c = context(download_http::new_stop_signal());
    auto live = c.live;
    PeakSampler target([live] { return live->adaptive_target.load(); });
    auto running = start(std::move(c), config(id, server_.url("/shared"), size, "shared.bin"));
    const auto outcome = finish(running);
    const auto peak = target.stop();

    ASSERT_EQ(outcome.kind(), Kind::Completed) << outcome.debug();
    // Shows that the target was published at all. It has no upper bound here, since a lane on
    // trial may raise it for a while; the accepted targets are bounded below.
    EXPECT_GE(peak, 1u);
    // More lanes are tried but never kept beyond two: a second lane may pay
    // for the gaps between one lane's units, more cannot beat the link.
    EXPECT_LE(events.highest("decision=accept-up", "observed_target"), 2u);
    // Without a probe the bound on accepted targets would hold for an engine that tries nothing.
    EXPECT_GE(events.count("adaptive_window", "decision=probe-up"), 1u);
    EXPECT_EQ(test_support::sha256_hex(read_file(dir_.path() / "shared.bin.part")),
              resource.body.sha256());
}

// Under a bandwidth limit that holds the lanes back, another lane cannot
// add speed: a probe only opens a connection whose read-ahead is thrown
// away with it, traffic far beyond the limit. None is tried; once the limit
// goes, the lanes grow again.
TEST_F(AdaptiveEngineTest, NoLaneIsTriedWhileTheBandwidthLimitHoldsTheLanesBack) {
    const std::int64_t size = 128 * kMiB;
    // One connection could bring 16 MiB/s, eight times the limit set below, so it is the limiter
    // and not the server that holds the lane back.
    auto resource = file(size, 16 * kMiB);
    server_.set("/limited", resource);
    const auto id = new_download(server_.url("/limited"), "limited.bin");
    download_http::bandwidth::set_limit(*limiter_, 2 * kMiB);
    EventLog events;
    auto c = context(download_http::new_stop_signal());
    auto live = c.live;
    auto running = start(std::move(c), config(id, server_.url("/limited"), size, "limited.bin"));
    // At 2 MiB/s this moves about 12 of 128 MiB. The 116 MiB left take one lane over 7 s at 16
    // MiB/s, time enough to grow once the limit is gone.
    std::this_thread::sleep_for(6s);
    // Must be counted before the limit is lifted, since probes are expected from then on.
    const auto limited_probes = events.count("adaptive_window", "decision=probe-up");
    // The lane's requests, the range probe's one byte aside.
    const auto requests = server_.requests();
    const auto limited_requests = std::count_if(requests.begin(), requests.end(), [](auto& r) {
        // header() gives an optional, so a request without a Range header differs from the probe's
        // value and counts as a lane's request.
        return r.header("Range") != std::optional<std::string>("bytes=0-0");
    });
    download_http::bandwidth::set_limit(*limiter_, std::nullopt);
    const auto outcome = finish(running);

    EXPECT_EQ(limited_probes, 0u);
    // One lane's units one after the other: 12 MiB in 6 s is two of 8 MiB,
    // a third at most begun. Before, each probe added a request.
    EXPECT_LE(limited_requests, 3);
    ASSERT_EQ(outcome.kind(), Kind::Completed) << outcome.debug();
    // No probe was seen under the limit, so a lane accepted here was gained after it was lifted.
    EXPECT_GE(events.count("adaptive_window", "decision=accept-up"), 1u);
    EXPECT_EQ(test_support::sha256_hex(read_file(dir_.path() / "limited.bin.part")),
              resource.body.sha256());
}

// The limit is shared evenly: a download well below its share (a server
// that gives each connection little, beside one that takes the rest) still
// gains from more lanes, and grows.
TEST_F(AdaptiveEngineTest, ADownloadBelowItsShareOfTheLimitStillGrows) {
    // Two downloads share this as 8 MiB/s each, while one lane of the slow one reaches 1 MiB/s,
    // well below its share.
    download_http::bandwidth::set_limit(*limiter_, 16 * kMiB);
    // Even at the full 16 MiB/s this takes 32 s, and the slow file needs about 20 s with one lane,
    // so the fast one keeps the limit busy throughout.
    const std::int64_t big = 512 * kMiB;
    auto fast = file(big);
    server_.set("/fast", fast);
    const std::int64_t size = 20 * kMiB;
    auto slow = file(size, 1 * kMiB);
    server_.set("/slow", slow);
    const auto a = new_download(server_.url("/fast"), "fast.bin");
    const auto b = new_download(server_.url("/slow"), "slow.bin");
    auto stop_a = download_http::new_stop_signal();
    auto context_b = context(download_http::new_stop_signal());
    auto live_b = context_b.live;
    PeakSampler target_b([live_b] { return live_b->adaptive_target.load(); });
    auto running_a = start(context(stop_a), config(a, server_.url("/fast"), big, "fast.bin"));
    auto running_b = start(std::move(context_b), config(b, server_.url("/slow"), size, "slow.bin"));
    const auto outcome_b = finish(running_b);
    // The fast download has done its part. Its outcome is not checked, but it must have ended
    // before the fixture is taken down.
    download_http::request_stop(stop_a, 1);
    (void)finish(running_a);

    ASSERT_EQ(outcome_b.kind(), Kind::Completed) << outcome_b.debug();
    EXPECT_GE(target_b.stop(), 2u);
    EXPECT_EQ(test_support::sha256_hex(read_file(dir_.path() / "slow.bin.part")),
              slow.body.sha256());
}

TEST_F(AdaptiveEngineTest, TwoAttemptsNeverHoldMoreThanThePoolAndGiveEveryUnitBack) {
    // A pool of 2 extra lanes for two downloads that would each like many;
    // the second download is paused halfway.
    pool_ = adaptive_capacity::AdaptiveCapacityPool::bounded(2);
    // Large enough for the pause to land midway: at 6 MiB/s one lane moves about 26 MiB in the 4.3
    // s that the pauser waits at most.
    const std::int64_t size = 64 * kMiB;
    auto resource = file(size, 6 * kMiB);
    server_.set("/a", resource);
    server_.set("/b", resource);
    const auto a = new_download(server_.url("/a"), "a.bin");
    const auto b = new_download(server_.url("/b"), "b.bin");
    // A local copy of the pointer, because a lambda can't capture a member by value on its own.
    auto pool = pool_;
    PeakSampler held([pool] { return pool->held(); });
    auto stop_b = download_http::new_stop_signal();
    auto context_a = context(download_http::new_stop_signal());
    auto context_b = context(stop_b);
    auto live_b = context_b.live;
    PeakSampler target_b([live_b] { return live_b->adaptive_target.load(); });
    auto running_a = start(std::move(context_a), config(a, server_.url("/a"), size, "a.bin"));
    auto running_b = start(std::move(context_b), config(b, server_.url("/b"), size, "b.bin"));
    // Captures locals by reference and is joined before any ASSERT below: returning early with the
    // thread still joinable would terminate the program.
    std::thread pauser([&] {
        // Pause once b has grown, or after a bounded wait.
        for (int i = 0; i < 400 && live_b->adaptive_target.load() < 2; ++i)
            std::this_thread::sleep_for(10ms);
        // Gives the added lane time to work, so the stop meets an attempt with more than one lane
        // and not one that is just growing.
        std::this_thread::sleep_for(300ms);
        download_http::request_stop(stop_b, 1);
    });
    const auto outcome_b = finish(running_b);
    pauser.join();
    const auto outcome_a = finish(running_a);
    const auto peak_held = held.stop();
    const auto peak_b = target_b.stop();

    EXPECT_EQ(outcome_b.kind(), Kind::Stopped) << outcome_b.debug();
    ASSERT_EQ(outcome_a.kind(), Kind::Completed) << outcome_a.debug();
    EXPECT_EQ(test_support::sha256_hex(read_file(dir_.path() / "a.bin.part")),
              resource.body.sha256());
    // Proves that the pool was drawn on; otherwise the upper bound of 2 would say nothing.
    EXPECT_GE(peak_held, 1u);
    EXPECT_LE(peak_held, 2u);
    EXPECT_GE(peak_b, 1u);
    EXPECT_EQ(pool_->held(), 0u);  // the paused attempt and the finished one gave all back
}

// A server that takes two connections from this client and turns the
// others away (503, or a close before the body) while the first two work:
// the growing lane count runs into it. Each attempt ends without a hang,
// keeps what it stored, and the resumes ask only for the bytes not stored
// and end with the server's file.
TEST_F(AdaptiveEngineTest, AConnectionCapTurningExtraLanesAwayNeverCorruptsOrHangs) {
    // The 3 odd bytes keep the size off any MiB boundary, so the last unit ends short.
    const std::int64_t size = 48 * kMiB + 3;
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "closed" : "503");
        const std::string path = reset ? "/closed" : "/busy";
        const auto resource = file(size, 16 * kMiB);
        // `resource` and `reset` are captured by value because the server keeps the handler beyond
        // this turn of the loop.
        server_.set_handler(
            path, [this, resource, reset](const test_support::RequestRecord&, std::uint64_t) {
                if (server_.in_flight() <= 2) return resource;
                auto r = resource;
                if (reset) {
                    r.cut_after = 0;
                } else {
                    r.status = 503;
                    r.retry_after = "1";
                    // A body unlike the file's: if a lane stored the error text, the final hash
                    // would differ.
                    r.body = test_support::Body::text("busy");
                }
                return r;
            });
        const auto url = server_.url(path);
        const std::string name = path.substr(1) + ".bin";
        const auto id = new_download(url, name);
        std::int64_t durable = 0;
        bool completed = false;
        // Each turn is one attempt on the same download and partial file. The bound of 30 ends the
        // loop if the attempts don't complete, and the check after it then fails.
        for (int attempt = 0; attempt < 30 && !completed; ++attempt) {
            std::vector<download_core::DownloadUnit> before;
            // Taken before the attempt starts, as the record of what was already stored. With no
            // plan yet the list stays empty and the range check below has nothing to compare.
            if (auto plan = store_.read(persistence::load_plan, id).value()) before = plan->units;
            // Leaves just this attempt's requests in the log, to be compared with `before`.
            server_.clear_log();
            auto cfg = config(id, url, size, name);
            cfg.resume = attempt == 0 ? 0 : 1;
            auto running = start(context(download_http::new_stop_signal()), std::move(cfg));
            const auto outcome = finish(running);
            // No lane asks again for a byte stored before the attempt.
            for (const auto& r : server_.requests(path)) {
                const auto range = r.header("Range").value_or("");
                if (range == "bytes=0-0") continue;
                // For bytes=8388608-16777215 the dash is at index 13, so 7 characters from index 6
                // give 8388608. A request without a range leaves an empty string, on which
                // substr(6) throws, and the test fails.
                const auto first = std::stoll(range.substr(6, range.find('-') - 6));
                for (const auto& u : before) {
                    // Units are half open. For a unit from 0 to 8388608 with next_offset 1048576,
                    // a range that starts inside it must start at 1048576 or later.
                    if (u.start_offset <= first && first < u.end_offset) {
                        EXPECT_GE(first, u.next_offset) << range;
                    }
                }
            }
            completed = outcome.kind() == Kind::Completed;
            auto plan = store_.read(persistence::load_plan, id).value();
            ASSERT_TRUE(plan.has_value());
            std::int64_t now = 0;
            for (const auto& u : plan->units) now += u.next_offset - u.start_offset;
            if (!completed) {
                // Being turned away may end an attempt, but as a failure that allows a resume; any
                // other end fails the test.
                ASSERT_EQ(outcome.kind(), Kind::TransientTransferFailure) << outcome.debug();
                // Each failed attempt must have stored at least one byte more than the last, the
                // first one included, since `durable` starts at 0.
                ASSERT_GT(now, durable) << attempt;
            }
            durable = now;
        }
        ASSERT_TRUE(completed);
        // The plan's stored bytes must add up to the exact size, which checks the database's
        // account as the hash below checks the file.
        EXPECT_EQ(durable, size);
        EXPECT_EQ(test_support::sha256_hex(read_file(dir_.path() / (name + ".part"))),
                  resource.body.sha256());
        EXPECT_EQ(pool_->held(), 0u);
    }
}

}  // namespace
}  // namespace segmented
