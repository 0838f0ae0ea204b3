// The address probe against the project's test server on 127.0.0.1.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "download_probe/http_probe.hpp"
#include "probe_fixture.hpp"
#include "test_support/content.hpp"
#include "test_support/scripted_server.hpp"

namespace {

using namespace probe_test;
using download_core::ProbeMethod;
using download_core::ProbeReport;
using download_core::RangeSupport;
using download_probe::http_probe::ProbeError;
using download_probe::http_probe::RequestMethod;
using Kind = ProbeError::Kind;
using test_support::Body;
using test_support::HttpServer;
using test_support::Resource;
using test_support::run_async;

using ProbeResult = std::expected<ProbeReport, ProbeError>;

class Probe : public ::testing::Test {
  protected:
    ProbeResult run(const std::string& address,
                    std::optional<download_core::CaptureCredentials> credentials = std::nullopt,
                    ClientLimits limits = {}) {
        auto client = make_client(io, std::move(limits));
        auto result = run_async(
            io, download_probe::http_probe::probe(client, url(address), std::move(credentials)),
            20s);
        if (!result) throw std::runtime_error("the probe did not finish");
        return std::move(*result);
    }

    asio::io_context io;
    HttpServer server;
};

Resource file_of(std::uint64_t size) {
    Resource r;
    r.body = Body::generated(size);
    return r;
}

TEST_F(Probe, HeadAnswersTheProbeWithoutReadingABody) {
    Resource r = file_of(5000);
    r.etag = "\"v1\"";
    r.last_modified = "Sun, 06 Nov 1994 08:49:37 GMT";
    r.content_disposition = "attachment; filename=\"report.pdf\"";
    r.extra_headers = {{"Server", "test"}};
    server.set("/files/data.bin", r);

    const auto report = run(server.url("/files/data.bin"));
    ASSERT_TRUE(report) << report.error().debug();
    EXPECT_EQ(report->probe_method, ProbeMethod::Head);
    EXPECT_EQ(report->status, 200);
    EXPECT_EQ(report->content_length, 5000u);
    EXPECT_EQ(report->range_support, RangeSupport::Supported);
    EXPECT_EQ(report->etag, "\"v1\"");
    EXPECT_EQ(report->last_modified, "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(report->server, "test");
    EXPECT_EQ(report->disposition, download_core::DispositionKind::Attachment);
    EXPECT_EQ(report->suggested_filename, "report.pdf");
    EXPECT_EQ(report->http_version_text(), "HTTP/1.1");
    EXPECT_TRUE(report->redirects.empty());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[0].header("User-Agent"), std::string(kUserAgent));
    EXPECT_FALSE(requests[0].header("Range"));
}

TEST_F(Probe, RefusedHeadFallsBackToOneByteRangedGet) {
    for (int refused : {400, 403, 405, 501}) {
        SCOPED_TRACE(refused);
        server.clear_log();
        Resource r = file_of(1'048'576);
        r.head_status = refused;
        r.advertise_ranges = false;  // the 206 alone proves range support
        server.set("/f.iso", r);

        const auto report = run(server.url("/f.iso"));
        ASSERT_TRUE(report) << report.error().debug();
        EXPECT_EQ(report->probe_method, ProbeMethod::RangeGet);
        EXPECT_EQ(report->status, 206);
        EXPECT_EQ(report->content_length, 1'048'576u);  // from Content-Range, not the 1-byte body
        EXPECT_EQ(report->range_support, RangeSupport::Supported);

        const auto requests = server.requests("/f.iso");
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].method, "HEAD");
        EXPECT_EQ(requests[1].method, "GET");
        EXPECT_EQ(requests[1].header("Range"), "bytes=0-0");
    }
}

// The ranged GET's Content-Length counts the one byte asked for, never the
// file: a 206 without a readable total leaves the size unknown.
TEST_F(Probe, RangedAnswerWithoutATotalGivesNoSize) {
    for (const char* range : {"bytes 0-0/*", "bytes 0-0", "0-0/1048576x"}) {
        SCOPED_TRACE(range);
        Resource r = file_of(1'048'576);
        r.head_status = 405;
        r.override_headers = {{"Content-Range", std::string(range)}};
        server.set("/open.bin", r);

        const auto report = run(server.url("/open.bin"));
        ASSERT_TRUE(report) << report.error().debug();
        EXPECT_EQ(report->probe_method, ProbeMethod::RangeGet);
        EXPECT_EQ(report->status, 206);
        EXPECT_EQ(report->content_length, std::nullopt);
    }
}

TEST_F(Probe, OtherErrorStatusesAreReportsWithoutFallback) {
    // 404 (an unknown path) and a 500 from HEAD are the answer: no GET.
    Resource failing = file_of(10);
    failing.head_status = 500;
    server.set("/broken", failing);
    for (const char* path : {"/missing", "/broken"}) {
        SCOPED_TRACE(path);
        server.clear_log();
        const auto report = run(server.url(path));
        ASSERT_TRUE(report) << report.error().debug();
        EXPECT_EQ(report->probe_method, ProbeMethod::Head);
        EXPECT_NE(report->status, 200);
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

// An empty file has no first byte: the ranged GET is refused with 416, and
// the answer without a range is the one reported.
TEST_F(Probe, AnEmptyFileBehindARefusedHeadIsReportedFromAPlainGet) {
    Resource r = file_of(0);
    r.head_status = 403;
    server.set("/empty", r);

    const auto report = run(server.url("/empty"));
    ASSERT_TRUE(report) << report.error().debug();
    EXPECT_EQ(report->probe_method, ProbeMethod::RangeGet);
    EXPECT_EQ(report->status, 200);
    EXPECT_EQ(report->content_length, 0u);
    const auto requests = server.requests("/empty");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].header("Range"), "bytes=0-0");
    EXPECT_EQ(requests[2].method, "GET");
    EXPECT_FALSE(requests[2].header("Range").has_value());
}

TEST_F(Probe, RangeIgnoredByTheGetIsReportedFromThe200) {
    Resource r = file_of(300'000);
    r.head_status = 405;
    r.ranges = false;
    r.advertise_ranges = false;
    server.set("/plain", r);

    const auto report = run(server.url("/plain"));
    ASSERT_TRUE(report) << report.error().debug();
    EXPECT_EQ(report->probe_method, ProbeMethod::RangeGet);
    EXPECT_EQ(report->status, 200);
    EXPECT_EQ(report->content_length, 300'000u);
    EXPECT_EQ(report->range_support, RangeSupport::Unknown);
}

TEST_F(Probe, RedirectsAreFollowedByHandUpToTheLimit) {
    // /hop/0 -> /hop/1 -> ... -> /hop/n -> the file; statuses cycle over the
    // five followed ones, 303 included (it keeps HEAD).
    const std::vector<int> statuses = {301, 302, 303, 307, 308};
    auto chain = [&](int redirects) {
        server.clear_log();
        for (int i = 0; i < redirects; ++i) {
            server.set("/hop/" + std::to_string(i),
                       test_support::redirect(
                           statuses[i % statuses.size()],
                           i + 1 == redirects ? "/target.bin" : "/hop/" + std::to_string(i + 1)));
        }
    };
    server.set("/target.bin", file_of(64));

    chain(10);
    const auto ten = run(server.url("/hop/0"));
    ASSERT_TRUE(ten) << ten.error().debug();
    EXPECT_EQ(ten->status, 200);
    EXPECT_EQ(ten->final_url.href(), server.url("/target.bin"));
    EXPECT_EQ(ten->requested_url.href(), server.url("/hop/0"));
    EXPECT_EQ(ten->suggested_filename, "target.bin");
    ASSERT_EQ(ten->redirects.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(ten->redirects[i].from.href(), server.url("/hop/" + std::to_string(i)));
        EXPECT_EQ(ten->redirects[i].status, statuses[i % statuses.size()]);
    }
    EXPECT_EQ(ten->redirects.back().to.href(), server.url("/target.bin"));
    for (const auto& request : server.requests()) EXPECT_EQ(request.method, "HEAD");

    chain(11);
    const auto eleven = run(server.url("/hop/0"));
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error(), ProbeError::too_many_redirects(10));
    EXPECT_EQ(eleven.error().message(), "too many redirects (limit 10)");
    EXPECT_TRUE(server.requests("/target.bin").empty());
}

TEST_F(Probe, FallbackGetStartsAgainAtTheRequestedAddress) {
    // HEAD: /start -> /mid -> /end, which refuses HEAD with 403. The GET
    // starts at /start, where GET is served directly.
    server.set_handler("/start", [](const test_support::RequestRecord& request, std::uint64_t) {
        if (request.method == "HEAD") return test_support::redirect(302, "/mid");
        Resource r;
        r.body = Body::generated(2048);
        return r;
    });
    server.set("/mid", test_support::redirect(307, "/end"));
    Resource end = file_of(10);
    end.head_status = 403;
    server.set("/end", end);

    const auto report = run(server.url("/start"));
    ASSERT_TRUE(report) << report.error().debug();
    EXPECT_EQ(report->probe_method, ProbeMethod::RangeGet);
    EXPECT_EQ(report->status, 206);
    EXPECT_EQ(report->content_length, 2048u);
    EXPECT_TRUE(report->redirects.empty());
    EXPECT_EQ(report->final_url.href(), server.url("/start"));
}

TEST_F(Probe, NonFollowedRedirectStatusIsTheAnswer) {
    server.set("/choices", test_support::redirect(300, "/elsewhere"));
    const auto report = run(server.url("/choices"));
    ASSERT_TRUE(report) << report.error().debug();
    EXPECT_EQ(report->status, 300);
    EXPECT_TRUE(report->redirects.empty());
    EXPECT_TRUE(server.requests("/elsewhere").empty());
}

TEST_F(Probe, CookiesStayWithTheCapturedOrigin) {
    HttpServer other;
    other.set("/file", file_of(10));
    server.set("/a", test_support::redirect(302, "/b"));
    server.set("/b", test_support::redirect(302, other.url("/file")));

    auto credentials = download_core::CaptureCredentials::create(
        server.url("/a"), {{"session", "s3cret", "", false}});
    ASSERT_TRUE(credentials);
    const auto report = run(server.url("/a"), credentials);
    ASSERT_TRUE(report) << report.error().debug();
    EXPECT_EQ(report->redirects.size(), 2u);

    ASSERT_EQ(server.requests("/a").size(), 1u);
    ASSERT_EQ(server.requests("/b").size(), 1u);
    ASSERT_EQ(other.requests("/file").size(), 1u);
    EXPECT_EQ(server.requests("/a")[0].header("Cookie"), "session=s3cret");
    EXPECT_EQ(server.requests("/b")[0].header("Cookie"), "session=s3cret");
    EXPECT_FALSE(other.requests("/file")[0].header("Cookie"));
}

TEST_F(Probe, PermitIsHeldWithTheAnswerAndReleasedPerHop) {
    // A global limit of 1: a permit kept across a hop would block the next
    // one forever.
    auto arbiter = download_request_arbiter::new_state_with_limits(1, 0);
    server.set("/one", test_support::redirect(301, "/two"));
    server.set("/two", test_support::redirect(302, "/file"));
    server.set("/file", file_of(10));

    auto client = make_client(io, {.arbiter = arbiter});
    auto sent =
        run_async(io,
                  download_probe::http_probe::send_request(client, url(server.url("/one")),
                                                           RequestMethod::Get, false, std::nullopt),
                  10s);
    ASSERT_TRUE(sent && *sent);
    EXPECT_EQ((*sent)->redirects.size(), 2u);
    EXPECT_EQ(download_request_arbiter::in_flight(*arbiter), 1u);
    sent.reset();
    EXPECT_EQ(download_request_arbiter::in_flight(*arbiter), 0u);

    const auto report = run(server.url("/one"), std::nullopt, {.arbiter = arbiter});
    ASSERT_TRUE(report) << report.error().debug();
    EXPECT_EQ(download_request_arbiter::in_flight(*arbiter), 0u);
}

TEST_F(Probe, StalledServerEndsWithTheTotalTimeOut) {
    Resource r = file_of(10);
    r.stall = test_support::Stall::BeforeHead;
    server.set("/stall", r);
    const auto started = std::chrono::steady_clock::now();
    const auto report = run(server.url("/stall"), std::nullopt, {.total = 300ms});
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind, Kind::Timeout);
    EXPECT_EQ(report.error().message(), "the request timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// True when the timer ends first and the probe is abandoned.
asio::awaitable<bool> probe_or_timer(download_probe::http_probe::ProbeClient client,
                                     whatwg::Url address, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto won =
        co_await (download_probe::http_probe::probe(client, std::move(address), std::nullopt) ||
                  timer.async_wait(asio::use_awaitable));
    co_return won.index() == 1;
}

TEST_F(Probe, AbandonedProbeDropsItsRequestAndPermit) {
    Resource r = file_of(10);
    r.stall = test_support::Stall::BeforeHead;
    server.set("/stall", r);
    auto arbiter = download_request_arbiter::new_state_with_limits(1, 0);
    auto client = make_client(io, {.arbiter = arbiter});

    const auto timer_won =
        run_async(io, probe_or_timer(client, url(server.url("/stall")), 150ms), 10s);
    ASSERT_TRUE(timer_won);
    EXPECT_TRUE(*timer_won);
    EXPECT_EQ(download_request_arbiter::in_flight(*arbiter), 0u);
    EXPECT_TRUE(server.wait_until(
        [](const auto&, const auto& connections) {
            return connections.size() == 1 && connections[0].closed.has_value();
        },
        5s));
}

TEST_F(Probe, TransportFailuresAreClassified) {
    // A port nobody listens on.
    std::uint16_t closed_port;
    {
        HttpServer gone;
        closed_port = gone.port();
    }
    const auto refused = run("http://127.0.0.1:" + std::to_string(closed_port) + "/x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::Connect);
    // curl's text names the host: a host name holding "ssl" or "tls" does
    // not make a refused connection a failed secure one.
    for (const std::string host : {"ssl.localhost", "tls-mirror.localhost"}) {
        const auto named = run("http://" + host + ":" + std::to_string(closed_port) + "/x");
        ASSERT_FALSE(named) << host;
        EXPECT_EQ(named.error().kind, Kind::Connect) << host;
    }

    // A TLS server whose certificate the client does not trust.
    HttpServer tls({.tls = true});
    tls.set("/x", file_of(10));
    const auto untrusted = run(tls.url("/x"));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind, Kind::SecureConnection);
}

// A server that allows one connection per client closes any other at once:
// the probe says the server closed the connection without answering, not
// that it could not be reached.
TEST_F(Probe, AConnectionClosedWithoutAnAnswerIsWordedAsSuch) {
    HttpServer one({.max_connections = 1});
    one.set("/x", file_of(10));
    // Another client's connection takes the one the server allows.
    asio::ip::tcp::socket holder(io);
    holder.connect({asio::ip::make_address("127.0.0.1"), one.port()});
    ASSERT_TRUE(one.wait_until(
        [](const auto&, const auto& connections) { return !connections.empty(); }, 5s));

    const auto closed = run(one.url("/x"));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, Kind::NoAnswer) << closed.error().debug();
    EXPECT_EQ(closed.error().message(), "the server closed the connection without answering");
}

TEST_F(Probe, HttpsToHttpRedirectIsRefusedEndToEnd) {
    HttpServer tls({.tls = true});
    tls.set("/secure", test_support::redirect(302, server.url("/file")));
    tls.set("/upgrade-ok", test_support::redirect(302, "/file"));
    tls.set("/file", file_of(10));
    server.set("/file", file_of(10));

    const auto downgrade = run(tls.url("/secure"), std::nullopt, {.ca_file = tls.ca_file()});
    ASSERT_FALSE(downgrade);
    EXPECT_EQ(downgrade.error().kind, Kind::TlsDowngrade);
    EXPECT_TRUE(server.requests("/file").empty());

    const auto same = run(tls.url("/upgrade-ok"), std::nullopt, {.ca_file = tls.ca_file()});
    ASSERT_TRUE(same) << same.error().debug();
    EXPECT_EQ(same->status, 200);
}

TEST(ResolveLocation, JoinsChecksAndRefuses) {
    using download_probe::http_probe::resolve_location;
    struct Case {
        std::string current;
        std::optional<std::string> location;
        std::string want;  // the next address, or the error's debug form
    };
    const std::vector<Case> cases = {
        {"http://h.test/dir/a", "b.bin", "http://h.test/dir/b.bin"},
        {"http://h.test/dir/a", "/root/c?x=1", "http://h.test/root/c?x=1"},
        {"http://h.test/a", "https://other.test/f", "https://other.test/f"},
        {"https://h.test/a", "//h.test:8443/f", "https://h.test:8443/f"},
        {"https://h.test/a", "http://h.test/f", "TlsDowngrade"},
        {"http://h.test/a", std::nullopt, "InvalidRedirect"},
        {"http://h.test/a", "/caf\xC3\xA9", "InvalidRedirect"},
        {"http://h.test/a", "/a\x01", "InvalidRedirect"},
        {"http://h.test/a", "http://[::1", "InvalidRedirect"},
        {"http://h.test/a", "ftp://h.test/f", "UnsupportedRedirect { scheme: \"ftp\" }"},
        {"http://h.test/a", "mailto:x@h.test", "UnsupportedRedirect { scheme: \"mailto\" }"},
        // The address's own credentials stay with it on its own server;
        // the server cannot add or swap any.
        {"http://u:pw@h.test/dir/a", "b.bin", "http://u:pw@h.test/dir/b.bin"},
        {"http://u:pw@h.test/a", "http://u:pw@h.test/f", "http://u:pw@h.test/f"},
        {"http://u:pw@h.test/a", "//other.test/f", "http://other.test/f"},
        {"http://u:pw@h.test/a", "http://u:other@h.test/f", "InvalidRedirect"},
        {"http://u:pw@h.test/a", "http://u:pw@h.test:8080/f", "InvalidRedirect"},
        {"http://u:pw@h.test/a", "https://u:pw@h.test/f", "InvalidRedirect"},
        {"http://u@h.test/a", "http://u:pw@h.test/f", "InvalidRedirect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current + " + " + c.location.value_or("<none>"));
        const auto current = url(c.current);
        const auto got = resolve_location(
            current, c.location ? std::optional<std::string_view>(*c.location) : std::nullopt);
        EXPECT_EQ(got ? got->href() : got.error().debug(), c.want);
    }
    EXPECT_EQ(resolve_location(url("https://h.test/"), "http://h.test/").error().message(),
              "the server tried to redirect to an insecure HTTP connection");
    EXPECT_EQ(resolve_location(url("http://h.test/"), "ftp://h.test/").error().message(),
              "redirect to an unsupported scheme `ftp`");
}

TEST(ReportedTotalSize, ReadsTheRangeTotalOrTheLength) {
    using download_probe::http_probe::reported_total_size;
    struct Case {
        std::optional<std::string_view> range, length;
        std::uint16_t status;
        std::optional<std::uint64_t> want;
    };
    const std::vector<Case> cases = {
        {"bytes 0-0/1048576", "1", 206, 1'048'576},
        {"bytes 0-0/*", "1", 206, std::nullopt},  // no readable total: the length is not used
        {std::nullopt, "1", 206, std::nullopt},
        {"bytes 0-0/ 77 ", std::nullopt, 206, 77},
        {std::nullopt, "-0", 200, 0},
        {std::nullopt, "+7", 200, 7},
        {std::nullopt, " 12 ", 200, 12},
        {std::nullopt, "12a", 200, std::nullopt},
        {std::nullopt, "-5", 200, std::nullopt},
        {std::nullopt, "+", 200, std::nullopt},
        {std::nullopt, "9223372036854775808", 200, std::nullopt},
        {std::nullopt, "9223372036854775807", 200, 9'223'372'036'854'775'807ull},
        {"bytes 0-0/5", "9", 200, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.range.value_or("-")) + " | " +
                     std::string(c.length.value_or("-")));
        EXPECT_EQ(reported_total_size(c.range, c.length, c.status), c.want);
    }
}

// curl's own texts of a connection that ended before any answer: a TLS
// server that wants a client certificate turns the connection away after
// the handshake with an alert, which reads as a failed secure connection,
// not as a server that said nothing.
TEST(ProbeErrorClassification, SecureWordsComeBeforeAClosedConnection) {
    using TK = http_client::TransportErrorKind;
    const struct {
        http_client::TransportError error;
        Kind want;
    } cases[] = {
        {{TK::NoAnswer, 56,
          "OpenSSL SSL_read: OpenSSL/3.0.22: error:0A00045C:SSL routines::tlsv13 alert "
          "certificate required, errno 0"},
         Kind::SecureConnection},
        {{TK::NoAnswer, 56,
          "OpenSSL SSL_read: OpenSSL/3.0.22: error:0A000126:SSL routines::unexpected eof while "
          "reading, errno 0"},
         Kind::SecureConnection},
        {{TK::NoAnswer, 52, "Empty reply from server"}, Kind::NoAnswer},
        {{TK::NoAnswer, 56, "Recv failure: Connection reset by peer"}, Kind::NoAnswer},
        {{TK::NoAnswer, 55, "Send failure: Broken pipe"}, Kind::NoAnswer},
        {{TK::NoAnswer, 52, ""}, Kind::NoAnswer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message());
        EXPECT_EQ(download_probe::http_probe::classify_error(c.error).kind, c.want);
    }
}

TEST(ProbeErrorText, KindsCarryTheirFields) {
    EXPECT_EQ(ProbeError::invalid_url(download_core::DomainError::missing_host()).message(),
              download_core::DomainError::missing_host().message());
    EXPECT_EQ(ProbeError::html_too_large(2'097'152).message(),
              "the page is larger than the 2097152 byte limit");
    EXPECT_EQ(ProbeError::not_html("application/json").message(),
              "the address is not a web page (it is `application/json`)");
    EXPECT_EQ(ProbeError::page_unavailable(404).message(), "the server answered 404 for that page");
    EXPECT_EQ(ProbeError::page_unavailable(404).debug(), "PageUnavailable { status: 404 }");
    EXPECT_EQ(ProbeError::of(Kind::Connect).message(), "could not connect to the server");
    EXPECT_EQ(ProbeError::of(Kind::Transport).message(), "could not reach the server");
}

}  // namespace

namespace {

// The probe refuses a redirect to an address that names a user or a
// password, as the downloader does: otherwise a probe would succeed (and
// hand the credentials to the target as Basic authorization) where every
// download of the same address fails.
TEST_F(Probe, RedirectToAnAddressWithCredentialsIsRefused) {
    const std::string port = server.url("/").substr(std::string("http://127.0.0.1:").size());
    const std::string host = "127.0.0.1:" + port.substr(0, port.find('/'));
    const struct {
        std::string path;
        std::string location;
    } cases[] = {
        {"/to-user", "http://user@" + host + "/target"},
        {"/to-password", "http://user:secret@" + host + "/target"},
        {"/to-empty-user", "http://:secret@" + host + "/target"},
    };
    server.set("/target", file_of(10));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        server.set(c.path, test_support::redirect(302, c.location));
        server.clear_log();
        const auto got = run(server.url(c.path));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, Kind::InvalidRedirect) << got.error().debug();
        EXPECT_TRUE(server.requests("/target").empty());
    }
}

// An address written with the user's own credentials keeps them across a
// relative redirect on its server (a common "/get" to "/files/x" hop), and
// they go nowhere else.
TEST_F(Probe, OwnCredentialsFollowARelativeRedirectOnTheirServerOnly) {
    HttpServer other;
    other.set("/elsewhere", file_of(10));
    server.set("/get", test_support::redirect(302, "files/x.bin"));
    server.set("/files/x.bin", test_support::redirect(302, other.url("/elsewhere")));
    const std::string source = "http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/get";

    const auto report = run(source);
    ASSERT_TRUE(report) << report.error().debug();
    EXPECT_EQ(report->final_url.href(), other.url("/elsewhere"));
    ASSERT_EQ(report->redirects.size(), 2u);
    EXPECT_EQ(report->redirects[0].to.href(),
              "http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/files/x.bin");
    // "user:pw" in Base64.
    for (const auto& path : {"/get", "/files/x.bin"}) {
        const auto asked = server.requests(path);
        ASSERT_EQ(asked.size(), 1u) << path;
        EXPECT_EQ(asked[0].header("Authorization"), "Basic dXNlcjpwdw==") << path;
    }
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_FALSE(other.requests()[0].header("Authorization"));
}

// A keep-alive server that refuses HEAD with an error page it writes after
// the head, as some frameworks do, and serves GET (a range of "bytes=0-0"
// or the whole of `kFile`). The project's server never sends a body with a
// HEAD answer.
class HeadRefusedWithAPage {
  public:
    static constexpr std::string_view kFile = "0123456789";

    std::string url() const { return server_.url("/f.bin"); }

  private:
    using Scripted = test_support::KeepAliveScriptedServer;
    static Scripted::Answer answer(const Scripted::Seen& seen) {
        if (seen.head.starts_with("HEAD ")) {
            const std::string page = "<html><body>Method Not Allowed</body></html>";
            return {{{"HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\nContent-Type: "
                      "text/html\r\nContent-Length: " +
                      std::to_string(page.size()) + "\r\n\r\n"},
                     {page, 20ms}}};
        }
        if (seen.head.find("\r\nRange: bytes=0-0") != std::string::npos)
            return {{{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/" +
                      std::to_string(kFile.size()) + "\r\nContent-Length: 1\r\n\r\n" +
                      std::string(kFile.substr(0, 1))}}};
        return {{{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kFile.size()) +
                  "\r\n\r\n" + std::string(kFile)}}};
    }
    Scripted server_{&HeadRefusedWithAPage::answer};
};

// On a run's own pool the probe's last connection is kept for the transfer
// that follows. A refused HEAD's is not: the error page the server wrote
// after its head would be read as the answer to the next request on it.
TEST_F(Probe, ARefusedHeadsConnectionCarriesNeitherTheGetNorTheTransfer) {
    HeadRefusedWithAPage refusing;
    auto client = make_client(io);
    auto own = client.client.with_own_pool();
    ASSERT_TRUE(own.has_value());
    client.client = std::move(*own);
    client.own_pool = true;

    const auto report = run_async(
        io, download_probe::http_probe::probe(client, url(refusing.url()), std::nullopt), 20s);
    ASSERT_TRUE(report.has_value());
    ASSERT_TRUE(*report) << report->error().debug();
    EXPECT_EQ((*report)->probe_method, ProbeMethod::RangeGet);
    EXPECT_EQ((*report)->status, 206);
    EXPECT_EQ((*report)->content_length, HeadRefusedWithAPage::kFile.size());

    const auto body = run_async(
        io,
        [&]() -> asio::awaitable<std::string> {
            http_client::Request get;
            get.url = refusing.url();
            auto response = co_await client.client.send(get);
            if (!response) co_return "error: " + response.error().message();
            if (response->status() != 200) co_return "status " + std::to_string(response->status());
            std::string text;
            while (true) {
                auto chunk = co_await response->next_chunk();
                if (!chunk) co_return "error: " + chunk.error().message();
                if (!*chunk) break;
                for (const auto b : **chunk) text.push_back(static_cast<char>(b));
            }
            co_return text;
        }(),
        20s);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, HeadRefusedWithAPage::kFile);
}

}  // namespace
