// The origin range probe against the project's test server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "segmented/protocol.hpp"
#include "test_support/content.hpp"
#include "test_support/http_server.hpp"
#include "test_support/run_async.hpp"

namespace {

using namespace std::chrono_literals;
using download_http::DownloadError;
using download_http::RedirectErrorKind;
using segmented::Ineligibility;
using segmented::ProtocolViolation;
using segmented::SegmentFailure;
using segmented::protocol::OriginRangeProbe;
using segmented::protocol::ProbeEnd;
using segmented::protocol::ProbeStopped;
using segmented::protocol::RangeProbeInput;
using segmented::protocol::RangeProbeLimits;
using segmented::protocol::RangeProbeServices;
using test_support::Body;
using test_support::HttpServer;
using test_support::Resource;
using test_support::run_async;
using K = Ineligibility::Kind;

using ProbeResult = std::expected<OriginRangeProbe, ProbeEnd>;

// Well above the 16'777'215 bytes that the tests expect to be refused as too small, so the size
// does not decide the outcome unless a test changes it.
constexpr std::uint64_t kSize = 20'000'000;

// The baseline an origin needs to pass: ranges honoured, a strong ETag and a known size. Tests
// copy it and spoil one property, so a failure can be traced to that property.
Resource big_file() {
    Resource r;
    r.body = Body::generated(kSize);  // produced on demand, never held
    r.etag = "\"rev-7\"";
    r.last_modified = "Sun, 06 Nov 1994 08:49:37 GMT";
    return r;
}

whatwg::Url url(std::string_view text) { return whatwg::parse(text).value(); }

SegmentFailure redirect_failure(RedirectErrorKind kind) {
    return SegmentFailure::transfer(DownloadError::redirect_error(kind));
}

SegmentFailure verdict(Ineligibility v) { return SegmentFailure::ineligible(std::move(v)); }

// The stop case is tested before the failure is fetched, because std::get throws when the variant
// holds another alternative.
std::string describe(const ProbeResult& r) {
    if (r) return "eligible " + r->final_url.href();
    if (std::holds_alternative<ProbeStopped>(r.error())) return "stopped";
    return std::get<SegmentFailure>(r.error()).debug();
}

// Defaults describe a probe that succeeds against big_file(), so a test names just what it
// changes. Designated initializers must follow declaration order, so moving a field can break the
// calls below.
struct Options {
    std::optional<std::int64_t> expected = static_cast<std::int64_t>(kSize);
    std::optional<download_core::CaptureCredentials> credentials{};
    bool allowed = true;
    RangeProbeLimits limits{};
    std::string ca_file{};
    // Evaluated for each Options that leaves it out. A test that wants to inspect permits after a
    // run, or share them between runs, passes its own pointer and keeps a copy.
    std::shared_ptr<download_request_arbiter::RequestArbiter> arbiter =
        download_request_arbiter::new_state();
};

// GoogleTest builds a new fixture for each test, so served paths, the request log and the stop
// flag start afresh there, but carry over between several run() calls in one test.
class RangeProbe : public ::testing::Test {
  protected:
    // Builds new clients, then drives the probe on `io` until it ends. Setup trouble and a probe
    // that outlasts 20 s are thrown, so a returned error is the probe's own outcome. Exceptions
    // are used because ASSERT macros need a function returning void.
    ProbeResult run(const std::string& address, Options options = {}) {
        download_http::ClientSettings settings = download_http::segment_client_settings();
        settings.ca_file_for_tests = options.ca_file;
        auto clients = download_http::build_segment_clients_with(
            io.get_executor(), options.arbiter, proxy::ProxySetup::direct(), settings);
        if (!clients) throw std::runtime_error("client build failed");

        RangeProbeInput input{options.expected, url(address), std::move(options.credentials),
                              options.allowed};
        // The fixture's token goes in, so a flag raised by stop_after, or still raised from an
        // earlier run in the same test, reaches this probe.
        RangeProbeServices services{std::move(*clients), stop, options.limits};
        auto result = run_async(
            io, segmented::protocol::probe_origin(std::move(input), std::move(services)), 20s);
        if (!result) throw std::runtime_error("the range probe did not finish");
        return std::move(*result);
    }

    // The two ASSERTs guard the accesses after them, but they leave just this helper: the calling
    // test carries on. The whole failure value is compared, so details such as a status code or
    // retry delay count along with the kind.
    void expect_failure(const ProbeResult& got, const SegmentFailure& want) {
        ASSERT_FALSE(got) << describe(got);
        ASSERT_TRUE(std::holds_alternative<SegmentFailure>(got.error())) << describe(got);
        EXPECT_EQ(std::get<SegmentFailure>(got.error()), want) << describe(got);
    }

    // Raises the stop flag after `delay`, from a task on the same context.
    void stop_after(std::chrono::milliseconds delay) {
        // Call this before run(): the task makes progress once run() drives `io`, and the delay
        // counts from its first step. co_spawn keeps the lambda and its captures alive for as long
        // as the coroutine runs.
        asio::co_spawn(
            io,
            [this, delay]() -> asio::awaitable<void> {
                asio::steady_timer timer(io, delay);
                co_await timer.async_wait(asio::use_awaitable);
                stop.set();
            },
            asio::detached);
    }

    asio::io_context io;
    HttpServer server;
    // Nothing in the fixture lowers it again, so once raised it applies to each later run() in
    // that test.
    download_http::StopToken stop;
};

TEST_F(RangeProbe, EligibleOriginSeedsThePlan) {
    server.set("/big.iso", big_file());
    auto credentials =
        download_core::CaptureCredentials::create(server.url("/"), {{"sid", "42", "", false}});
    const auto got = run(server.url("/big.iso"), {.credentials = credentials});
    ASSERT_TRUE(got) << describe(got);
    EXPECT_EQ(got->final_url.href(), server.url("/big.iso"));
    EXPECT_EQ(got->etag.as_str(), "\"rev-7\"");
    EXPECT_EQ(got->total, static_cast<std::int64_t>(kSize));
    EXPECT_TRUE(got->credentials);

    const auto requests = server.requests("/big.iso");
    // An ASSERT, since the lines below index the first entry. A count of one also shows that a
    // single exchange yields the address, tag and total.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // Range ends are inclusive, so 0-0 asks for one byte. The total comes from the Content-Range
    // of the answer, as in "bytes 0-0/20000000", without fetching the file.
    EXPECT_EQ(requests[0].header("Range"), "bytes=0-0");
    // A compressed reply would number the bytes of the encoded form, and segments could not be
    // placed by file offset.
    EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
    EXPECT_EQ(requests[0].header("Cookie"), "sid=42");
    EXPECT_EQ(requests[0].header("User-Agent"), "TavrineDownload/1.0.2");
}

TEST_F(RangeProbe, EachIneligibleOriginGivesItsVerdict) {
    struct Case {
        std::string what;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*edit)(Resource&);
        // What the caller believes the size to be. One case expects 20'000'001 of a 20'000'000
        // byte file; total_mismatch takes the served total first and the expected one second.
        std::optional<std::int64_t> expected = static_cast<std::int64_t>(kSize);
        Ineligibility want;
    };
    const std::vector<Case> cases = {
        {"range ignored", [](Resource& r) { r.ranges = false; }, kSize,
         Ineligibility::not_partial_content(200)},
        {"gzip", [](Resource& r) { r.content_encoding = "gzip"; }, kSize,
         Ineligibility::encoded_content("gzip")},
        {"blank encoding passes, then the shifted range fails",
         [](Resource& r) {
             // Blank encoding alone would leave the origin eligible, so the shifted range supplies
             // a verdict to observe: BadContentRange rather than encoded_content shows the blanks
             // were not taken for an encoding.
             r.content_encoding = "   ";
             r.range_shift = 1;
         },
         kSize, Ineligibility::of(K::BadContentRange)},
        {"wrong first byte", [](Resource& r) { r.range_shift = 1; }, kSize,
         Ineligibility::of(K::BadContentRange)},
        {"asterisk total",
         [](Resource& r) {
             // An asterisk is HTTP's way of saying the total is unknown, which leaves nothing to
             // compare with the expected size.
             r.override_headers = {{"Content-Range", "bytes 0-0/*"}};
         },
         kSize, Ineligibility::of(K::BadContentRange)},
        {"total differs", [](Resource&) {}, kSize + 1,
         Ineligibility::total_mismatch(kSize, kSize + 1)},
        {"weak tag", [](Resource& r) { r.etag = "W/\"rev-7\""; }, kSize,
         Ineligibility::of(K::WeakEtag)},
        {"Last-Modified only", [](Resource& r) { r.etag.reset(); }, kSize,
         Ineligibility::of(K::LastModifiedOnly)},
        {"no validators",
         [](Resource& r) {
             r.etag.reset();
             r.last_modified.reset();
         },
         kSize, Ineligibility::of(K::NoUsableEtag)},
        {"tag with a byte above 0x7E reads as absent",
         [](Resource& r) {
             r.etag = "\"caf\xC3\xA9\"";
             // The date has to go too: with it left in place, a missing tag gives
             // LastModifiedOnly, as in the case above, instead of NoUsableEtag.
             r.last_modified.reset();
         },
         kSize, Ineligibility::of(K::NoUsableEtag)},
    };
    for (const auto& c : cases) {
        // All cases fail on the same lines of expect_failure, so the trace is what names the
        // guilty one.
        SCOPED_TRACE(c.what);
        Resource r = big_file();
        c.edit(r);
        server.set("/f", r);
        expect_failure(run(server.url("/f"), {.expected = c.expected}), verdict(c.want));
    }
}

TEST_F(RangeProbe, VerdictsKnownBeforeTheAnswerSendNothing) {
    struct Case {
        const char* what;
        Options run;
        Ineligibility want;
    };
    const std::vector<Case> cases = {
        {"segmentation off", {.allowed = false}, Ineligibility::of(K::SegmentationOff)},
        {"size unknown", {.expected = std::nullopt}, Ineligibility::of(K::SizeUnknown)},
        {"too small", {.expected = 16'777'215}, Ineligibility::too_small(16'777'215)},
    };
    // A perfectly good file is served, so the refusals can come just from the input.
    server.set("/f", big_file());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_failure(run(server.url("/f"), c.run), verdict(c.want));
    }
    // Checked once after the loop, so it covers all three cases.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(RangeProbe, StatusesAndBrokenBodiesAreTransferErrors) {
    Resource busy = big_file();
    busy.status = 503;
    // Given in seconds; the expected error carries milliseconds, hence 120'000.
    busy.retry_after = "120";
    server.set("/busy", busy);
    Resource not_modified = big_file();
    not_modified.status = 304;
    // 304 is in the 3xx range but is not a redirect. The Location is bait: the probe must report
    // the status and leave /elsewhere unrequested.
    not_modified.location = "/elsewhere";
    server.set("/not-modified", not_modified);
    Resource cut = big_file();
    // The head arrives intact but the body ends before its first byte, so UnexpectedEof shows that
    // the probe reads the promised byte and does not settle for a good head.
    cut.cut_after = 0;
    server.set("/cut", cut);

    expect_failure(run(server.url("/busy")),
                   SegmentFailure::transfer(DownloadError::http_status(503, 120'000)));
    expect_failure(run(server.url("/not-modified")),
                   SegmentFailure::transfer(DownloadError::http_status(304, std::nullopt)));
    EXPECT_TRUE(server.requests("/elsewhere").empty());
    expect_failure(run(server.url("/cut")),
                   SegmentFailure::transfer(DownloadError::of(DownloadError::Kind::UnexpectedEof)));
}

TEST_F(RangeProbe, RedirectsFollowedUpToTenThenLimitOrLoopFails) {
    server.set("/big.iso", big_file());
    // Links /r/0, /r/1 and so on, the last one pointing to the file, with 308 and 303 alternating.
    // chain(2) gives /r/0 by 308 to /r/1, then /r/1 by 303 to /big.iso.
    auto chain = [&](int redirects) {
        for (int i = 0; i < redirects; ++i)
            server.set("/r/" + std::to_string(i),
                       test_support::redirect(
                           i % 2 ? 303 : 308,
                           i + 1 == redirects ? "/big.iso" : "/r/" + std::to_string(i + 1)));
    };
    chain(10);
    const auto ten = run(server.url("/r/0"));
    ASSERT_TRUE(ten) << describe(ten);
    EXPECT_EQ(ten->final_url.href(), server.url("/big.iso"));
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.method, "GET");  // a 303 changes nothing
        EXPECT_EQ(request.header("Range"), "bytes=0-0");
    }

    // Rewrites /r/9 to point to the new /r/10 instead of the file, which makes the path one hop
    // too long.
    chain(11);
    server.clear_log();
    expect_failure(run(server.url("/r/0")), redirect_failure(RedirectErrorKind::LimitExceeded));
    EXPECT_TRUE(server.requests("/big.iso").empty());
    // /r/0 to /r/10 were each asked once: ten redirects were followed and the eleventh answer
    // ended the probe.
    EXPECT_EQ(server.requests().size(), 11u);

    // Back to the first address: a loop, before the hop count matters.
    server.set("/loop/a", test_support::redirect(302, "/loop/b"));
    server.set("/loop/b", test_support::redirect(302, "/loop/a"));
    expect_failure(run(server.url("/loop/a")), redirect_failure(RedirectErrorKind::RedirectLoop));
}

TEST_F(RangeProbe, UnusableRedirectTargetsAreRefused) {
    server.set("/no-location", test_support::redirect(301, ""));
    server.set("/userinfo", test_support::redirect(302, "http://user:pw@127.0.0.1/f"));
    server.set("/ftp", test_support::redirect(302, "ftp://127.0.0.1/f"));
    // An empty Location reads as absent.
    expect_failure(run(server.url("/no-location")),
                   redirect_failure(RedirectErrorKind::MissingLocation));
    expect_failure(run(server.url("/userinfo")),
                   redirect_failure(RedirectErrorKind::UnusableTarget));
    expect_failure(run(server.url("/ftp")), redirect_failure(RedirectErrorKind::UnusableTarget));
}

TEST_F(RangeProbe, HttpsDowngradeRefusedUpgradeFollowed) {
    HttpServer tls({.tls = true});
    tls.set("/big.iso", big_file());
    tls.set("/down", test_support::redirect(302, server.url("/big.iso")));
    // Both servers hold the file, so a refused downgrade cannot be mistaken for a missing target.
    server.set("/big.iso", big_file());
    server.set("/up", test_support::redirect(302, tls.url("/big.iso")));

    expect_failure(run(tls.url("/down"), {.ca_file = tls.ca_file()}),
                   redirect_failure(RedirectErrorKind::InsecureDowngrade));
    // The refusal must come before the plain address is contacted, not after its answer.
    EXPECT_TRUE(server.requests("/big.iso").empty());

    const auto up = run(server.url("/up"), {.ca_file = tls.ca_file()});
    ASSERT_TRUE(up) << describe(up);
    EXPECT_EQ(up->final_url.href(), tls.url("/big.iso"));
}

TEST_F(RangeProbe, PermitsFollowTheAuthorityAndAreAlwaysReturned) {
    // One request in flight at a time: a permit kept while asking for the
    // next authority's would wait forever.
    auto arbiter = download_request_arbiter::new_state_with_limits(1, 0);
    HttpServer other;
    other.set("/big.iso", big_file());
    server.set("/a", test_support::redirect(302, "/b"));                   // same authority
    server.set("/b", test_support::redirect(307, other.url("/big.iso")));  // another port
    const auto got = run(server.url("/a"), {.arbiter = arbiter});
    ASSERT_TRUE(got) << describe(got);
    EXPECT_EQ(got->final_url.href(), other.url("/big.iso"));
    EXPECT_EQ(download_request_arbiter::in_flight(*arbiter), 0u);

    // Reuses the arbiter with its single slot: a permit kept by the first run would leave this one
    // waiting until the 20 s cap in run() throws. It also covers the return of the permit on an
    // error path.
    expect_failure(run(server.url("/missing"), {.arbiter = arbiter}),
                   SegmentFailure::transfer(DownloadError::http_status(404, std::nullopt)));
    EXPECT_EQ(download_request_arbiter::in_flight(*arbiter), 0u);
}

TEST_F(RangeProbe, SilentServerEndsInTimeOutNotAHang) {
    Resource no_head = big_file();
    no_head.stall = test_support::Stall::BeforeHead;
    server.set("/no-head", no_head);
    Resource no_body = big_file();
    no_body.stall = test_support::Stall::AfterHead;
    server.set("/no-body", no_body);
    // Each path exceeds a different limit: /no-head the wait for the head, /no-body the wait for
    // data after it.
    const RangeProbeLimits quick{.response_head = 200ms, .body_chunk = 200ms};
    const auto timeout = SegmentFailure::transfer(DownloadError::of(DownloadError::Kind::Timeout));

    const auto started = std::chrono::steady_clock::now();
    expect_failure(run(server.url("/no-head"), {.limits = quick}), timeout);
    expect_failure(run(server.url("/no-body"), {.limits = quick}), timeout);
    // Two waits of 200 ms should take about 0.4 s. The bound leaves room for slow machines yet
    // stays far under the 35 s and 60 s defaults, so it would expose ignored limits.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // The abandoned requests' connections are closed, not left open.
    EXPECT_TRUE(server.wait_until(
        [](const auto&, const auto& connections) {
            return std::all_of(connections.begin(), connections.end(),
                               [](const auto& c) { return c.closed.has_value(); });
        },
        5s));

    // The runs above replace both limits, so the default values need their own check.
    const RangeProbeLimits defaults;
    EXPECT_EQ(defaults.response_head, 35s);
    EXPECT_EQ(defaults.body_chunk, 60s);
}

// A server that ignores the range answers with the whole file: its head
// settles the verdict, and none of the body is waited for or read.
TEST_F(RangeProbe, AFullReplyIsJudgedByItsHeadAlone) {
    Resource held = big_file();
    held.ranges = false;
    held.stall = test_support::Stall::AfterHead;
    server.set("/full-held", held);
    // Waiting for the held body would cost 5 s and end in a timeout, so the 2 s bound below
    // separates the two behaviours.
    const RangeProbeLimits patient{.response_head = 5s, .body_chunk = 5s};
    const auto started = std::chrono::steady_clock::now();
    expect_failure(run(server.url("/full-held"), {.limits = patient}),
                   verdict(Ineligibility::not_partial_content(200)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(RangeProbe, StopSignalAbandonsTheProbe) {
    Resource no_head = big_file();
    no_head.stall = test_support::Stall::BeforeHead;
    server.set("/no-head", no_head);
    auto arbiter = download_request_arbiter::new_state_with_limits(1, 0);

    stop_after(100ms);
    // Default limits apply, and the 35 s head limit is longer than the 20 s cap in run(). A stop
    // that went unnoticed would therefore surface as an exception, not as a timeout result.
    const auto got = run(server.url("/no-head"), {.arbiter = arbiter});
    ASSERT_FALSE(got);
    EXPECT_TRUE(std::holds_alternative<ProbeStopped>(got.error())) << describe(got);
    // Abandoning a request midway must still give its permit back.
    EXPECT_EQ(download_request_arbiter::in_flight(*arbiter), 0u);

    // Already raised: nothing is sent.
    server.clear_log();
    // Relies on the flag that stop_after raised during the first run.
    const auto before = run(server.url("/no-head"));
    ASSERT_FALSE(before);
    EXPECT_TRUE(std::holds_alternative<ProbeStopped>(before.error()));
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
