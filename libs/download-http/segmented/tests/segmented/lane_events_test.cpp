// The lanes' debug events of a whole attempt against the test server on
// 127.0.0.1, and the dispatcher's segmented road starting from the stored
// address rather than the stream's.
#include "segmented/lane_events.hpp"

#include <gtest/gtest.h>

#include <asio/use_future.hpp>
#include <future>
#include <set>

#include "download_core/source_url.hpp"
#include "persistence/creation.hpp"
#include "runtime/runtime.hpp"
#include "runtime_test/captured_log.hpp"
#include "segmented/dispatcher.hpp"
#include "segmented/executor.hpp"
#include "test_support/content.hpp"
#include "test_support/http_server.hpp"
#include "test_support/temp_dir.hpp"

namespace segmented {
namespace {

using namespace std::chrono_literals;
namespace hd = download_http::http_downloader;
using Kind = SegmentedAttemptOutcome::Kind;

constexpr std::int64_t kMiB = 1024 * 1024;

// Labels match on the exact version string, case included: "HTTP/1.1" becomes "http/1.1", but
// "http/1.1" given as input is "unknown", just like an empty string or another protocol's name.
// The version is streamed on failure, so a broken row names itself.
TEST(LaneEventTexts, ProtocolLabelsAndEndpoints) {
    const std::pair<std::string_view, std::string_view> labels[] = {
        {"HTTP/0.9", "http/0.9"}, {"HTTP/1.0", "http/1.0"}, {"HTTP/1.1", "http/1.1"},
        {"HTTP/2", "h2"},         {"HTTP/3", "h3"},         {"ICY", "unknown"},
        {"", "unknown"},          {"http/1.1", "unknown"}};
    for (const auto& [version, label] : labels)
        EXPECT_EQ(lane_events::protocol_label(version), label) << version;
    EXPECT_EQ(lane_events::endpoint_text("127.0.0.1", 8080), "127.0.0.1:8080");
    // An IPv6 address gets brackets, since without them "::1:443" could not be split into address
    // and port.
    EXPECT_EQ(lane_events::endpoint_text("::1", 443), "[::1]:443");
}

// Member order matters here. The constructor builds the clients and the downloader from rt_,
// limiter_ and arbiter_, and opens the database inside dir_, so those have to be declared earlier.
// Destruction runs backwards, so the clients and the store go before the runtime and the directory
// they depend on.
class LaneEventsTest : public ::testing::Test {
  protected:
    LaneEventsTest()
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

    // The body depends only on the size and a fixed argument, so two calls with one size describe
    // the same resource.
    static test_support::Resource file(std::int64_t size) {
        test_support::Resource r;
        r.body = test_support::Body::generated(static_cast<std::uint64_t>(size), 5);
        // The quotes are part of the value and there is no W/ prefix, which makes this a strong
        // ETag. Lane requests send such a tag in If-Match, and the first test counts requests by
        // that header.
        r.etag = "\"v1\"";
        return r;
    }

    // Stores a real download row first, because the attempt and the dispatcher both take its id.
    // The single candidate path is f.bin in the temporary directory, next to the f.bin.part the
    // tests write to.
    download_core::DownloadId new_download(const std::string& url) {
        download_core::NewDownload request{download_core::parse_source_url(url).value(),
                                           std::nullopt, std::nullopt, std::nullopt, std::nullopt};
        std::vector<std::string> candidates{(dir_.path() / "f.bin").string()};
        return store_.run(persistence::create_download, request, candidates).value().id;
    }

    // Builds a new context for one attempt around the fixture's own store, limiter and clients.
    // The stop signal is moved in, and progress reports are dropped because the tests look at the
    // log and the server's requests instead.
    EngineContext engine(download_http::StopSignal signal) {
        EngineContext c{store_,   rt_.blocking_executor(), limiter_,
                        clients_, std::move(signal),       [](const SegmentedProgress&) {}};
        // Both limits are far below the 120 s in wait(), so a silent server can show up as a
        // failed outcome before the process is aborted.
        c.limits.response_head = 5s;
        c.limits.body_chunk = 5s;
        // The first test expects this number back as the text "3" in the "attempt" field of the
        // opening events.
        c.attempt_number = 3;
        return c;
    }

    // A timeout ends the process instead of failing the test: returning would destroy the fixture
    // while the spawned work may still be using its members. Once the future is ready, get() hands
    // over the result or rethrows what the coroutine threw.
    template <class T>
    T wait(std::future<T>& future) {
        if (future.wait_for(120s) != std::future_status::ready) std::abort();
        return future.get();
    }

    test_support::TempDir dir_;
    runtime::Runtime rt_;
    test_support::HttpServer server_;
    persistence::Store store_;
    std::shared_ptr<download_http::bandwidth::BandwidthLimiter> limiter_;
    std::shared_ptr<download_request_arbiter::RequestArbiter> arbiter_;
    download_http::SegmentClients clients_;
    hd::HttpDownloader downloader_;
};

TEST_F(LaneEventsTest, EveryAcceptedRangeLogsItsOpeningAndItsTimingsOnce) {
    const std::int64_t size = 20 * kMiB;
    server_.set("/f", file(size));
    const auto url = server_.url("/f");
    const auto id = new_download(url);
    // Created before the attempt is spawned, so that openings logged early in the run are caught
    // too.
    runtime_test::CapturedLog log;
    AttemptInputs inputs{download_core::parse_source_url(url).value(),
                         dir_.path() / "f.bin.part",
                         size,
                         std::nullopt,
                         1,
                         0,
                         0};
    auto config = attempt_config_defaults(id, std::move(inputs), true);
    auto future = runtime::spawn(
        rt_.executor(),
        executor::run_attempt(engine(download_http::new_stop_signal()), std::move(config)),
        asio::use_future);
    const auto outcome = wait(future);
    // An assertion, since the coverage check further down only makes sense for an attempt that
    // fetched the whole file.
    ASSERT_EQ(outcome.kind(), Kind::Completed) << outcome.debug();

    const auto opened = log.with("segment_opened");
    const auto lifecycles = log.with("request_lifecycle");
    // At most one of each per lane request the server saw (the probe aside;
    // a lane retired before its answer or first bytes logs less).
    std::size_t ranged = 0;
    // If-Match tells a lane's range request from the probe, so the count is of lane requests
    // alone.
    for (const auto& r : server_.requests("/f"))
        if (r.header("If-Match")) ++ranged;
    // The limits below are upper bounds and the loops pass on empty lists, so without these two
    // checks a run that logged nothing would succeed.
    ASSERT_FALSE(opened.empty());
    ASSERT_FALSE(lifecycles.empty());
    EXPECT_LE(opened.size(), ranged);
    EXPECT_LE(lifecycles.size(), opened.size());

    std::set<std::string> units;
    std::int64_t covered = 0;
    for (const auto& e : opened) {
        EXPECT_EQ(e.target, "tavrine::adaptive");
        EXPECT_EQ(e.level, spdlog::level::debug);
        // The keys are compared as an ordered vector: renaming, adding or reordering a field
        // breaks this check.
        EXPECT_EQ(e.keys(), (std::vector<std::string>{"attempt", "lane", "unit", "first_byte",
                                                      "last_byte", "protocol", "endpoint"}));
        EXPECT_EQ(e.field("attempt"), "3");
        EXPECT_EQ(e.field("protocol"), "http/1.1");
        EXPECT_EQ(e.field("endpoint"), "127.0.0.1:" + std::to_string(server_.port()));
        const auto first = std::stoll(*e.field("first_byte"));
        const auto last = std::stoll(*e.field("last_byte"));
        EXPECT_LE(first, last);
        // Both ends are inclusive, hence the 1: a range from 0 to 1023 adds 1024 bytes. Ranges
        // that overlap are counted twice, which is why the sum may exceed the file size.
        covered += last - first + 1;
        units.insert(*e.field("unit"));
    }
    // Every byte is asked for (a retired lane's unit is asked again from
    // where it stopped).
    EXPECT_GE(covered, size);
    for (const auto& e : lifecycles) {
        EXPECT_EQ(e.target, "tavrine::adaptive");
        EXPECT_EQ(e.keys(), (std::vector<std::string>{"attempt", "unit", "dispatch_to_headers_ms",
                                                      "headers_to_first_body_ms",
                                                      "dispatch_to_first_body_ms"}));
        // The sum has to match to the millisecond. Rounding each span down on its own would break
        // it: 1.6 and 1.6 ms give 1 + 1, while the whole 3.2 ms gives 3.
        EXPECT_EQ(std::stoull(*e.field("dispatch_to_first_body_ms")),
                  std::stoull(*e.field("dispatch_to_headers_ms")) +
                      std::stoull(*e.field("headers_to_first_body_ms")));
        // A unit's timings must belong to a unit that also logged an opening. The set holds a unit
        // once even if it was requested several times.
        EXPECT_TRUE(units.contains(*e.field("unit")));
    }
}

// The two addresses differ on purpose: the stream request carries /final, while the download row
// and the transfer request carry /stored. Only /stored is given a resource, and the server's
// request lists show which one was used.
TEST_F(LaneEventsTest, TheSegmentedRoadProbesTheStoredAddressNotTheStreamOne) {
    const std::int64_t size = 20 * kMiB;
    server_.set("/stored", file(size));
    const auto stored = server_.url("/stored");
    const auto id = new_download(stored);
    // Nothing is sent through sender, but the binding keeps that end of the channel alive until
    // the test returns.
    auto [sender, receiver] = runtime::control_channel();
    hd::ProgressSink sink = [](hd::SingleStreamContext&,
                               hd::TransferProgress) -> asio::awaitable<void> { co_return; };
    hd::SingleStreamRequest stream{id,
                                   download_core::parse_source_url(server_.url("/final")).value(),
                                   dir_.path() / "f.bin.part",
                                   dir_.path() / "f.bin",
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
    dispatcher::TransferRequest request{std::move(stream), 0,
                                        download_core::parse_source_url(stored).value()};
    // Runs the real executor with the config the dispatcher hands over, adding only the fixture's
    // engine. It captures this, so the fixture must outlive the transfer; waiting on the future
    // before the test ends ensures that.
    dispatcher::SegmentedRunner runner = [this](SegmentedAttemptConfig config,
                                                download_http::StopSignal signal) {
        return executor::run_attempt(engine(std::move(signal)), std::move(config));
    };
    dispatcher::TransferContext context{store_, rt_.blocking_executor(), &downloader_,
                                        std::move(runner), true};
    auto future =
        runtime::spawn(rt_.executor(),
                       dispatcher::run_transfer(id, std::move(context), std::move(request),
                                                download_http::new_stop_signal()),
                       asio::use_future);
    auto result = wait(future);
    // Must stop the test on failure, because std::get below throws if the variant holds another
    // alternative.
    ASSERT_TRUE(std::holds_alternative<dispatcher::SegmentedEnd>(result));
    EXPECT_EQ(std::get<dispatcher::SegmentedEnd>(result).outcome.kind(), Kind::Completed);
    EXPECT_TRUE(server_.requests("/final").empty());
    // Pairs with the check above: an empty list for /final proves little unless /stored was really
    // contacted.
    EXPECT_FALSE(server_.requests("/stored").empty());
}

}  // namespace
}  // namespace segmented
