// The connection test against the project's test server and test proxy on
// 127.0.0.1.
#include "proxy_test/proxy_test.hpp"

#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include "../../../settings_commands/tests/commands_settings/settings_fixture.hpp"
#include "test_support/http_proxy.hpp"
#include "test_support/http_server.hpp"

using contract::ProxyRoute;
using contract::ProxyTestOutcome;
using proxy::ProxySetup;

namespace {

// Fills only the http entry of the configuration; the https test below builds its own.
ProxySetup through(std::uint16_t port, std::optional<proxy::ProxyCredential> credential = {}) {
    proxy::ProxyConfig config;
    config.http = proxy::ProxyEndpoint{"127.0.0.1", port};
    config.credential = std::move(credential);
    return ProxySetup::manual(std::move(config));
}

// With ranges off the server answers 200 with the whole body, which is why the tests expect 200
// although the request carries a Range header.
test_support::Resource plain_ok() {
    test_support::Resource r;
    r.body = test_support::Body::text("hello");
    r.ranges = false;
    return r;
}

// This machine's own name when it resolves to a loopback address only: a
// host the proxy serves that the route does not treat as loopback.
std::optional<std::string> loopback_host_name() {
    char name[256] = {};
    // Passing one byte less than the buffer holds keeps the last byte zero, so a truncated name is
    // still terminated.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid for each
    // result.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return std::nullopt;
    bool loopback = found != nullptr;
    for (auto* a = found; a; a = a->ai_next) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) loopback = false;
    }
    ::freeaddrinfo(found);
    if (!loopback || proxy::is_loopback_host(name)) return std::nullopt;
    return std::string(name);
}

// For plain http the proxy's 407 arrives as a normal response, so this covers the branch of
// run_test that reads the response status.
TEST(ProxyConnectionTest, WrongCredentialsAreRejectedByTheProxy) {
    test_support::HttpProxy proxy({"alice", "right"});
    settings_test::SettingsFixture f(
        through(proxy.port(), proxy::ProxyCredential{"alice", "wrong"}));
    // The query and fragment are there on purpose: the address is still accepted, and the reported
    // destination shows neither of them.
    auto report = proxy_test::test_proxy_connection(f.state(), "http://files.example/a.iso?x=1#f");
    EXPECT_EQ(report.outcome, ProxyTestOutcome::ProxyAuthenticationRejected);
    EXPECT_EQ(report.route, ProxyRoute::Proxied);
    EXPECT_EQ(report.status, 407);
    EXPECT_EQ(report.destination, "http://files.example/a.iso");
    EXPECT_EQ(report.active_mode, contract::ProxyMode::Manual);
    EXPECT_TRUE(report.restart_required);  // nothing is saved: the saved setup is direct
    EXPECT_EQ(report.detail,
              "The proxy refused the user name and password. Check them in this panel, save, and "
              "restart.");
}

// For an https address the proxy refuses the tunnel itself: its 407 is the
// answer, not a connection that failed.
TEST(ProxyConnectionTest, WrongCredentialsAreRejectedForAnHttpsAddress) {
    test_support::HttpProxy proxy({"alice", "right"});
    proxy::ProxyConfig config;
    // Only the https entry is set, so the Proxied route below also shows that an https address
    // uses that entry.
    config.https = proxy::ProxyEndpoint{"127.0.0.1", proxy.port()};
    config.credential = proxy::ProxyCredential{"alice", "wrong"};
    settings_test::SettingsFixture f(ProxySetup::manual(std::move(config)));
    auto report = proxy_test::test_proxy_connection(f.state(), "https://files.example/a.iso");
    EXPECT_EQ(report.outcome, ProxyTestOutcome::ProxyAuthenticationRejected);
    EXPECT_EQ(report.route, ProxyRoute::Proxied);
    EXPECT_EQ(report.status, 407);
    EXPECT_EQ(report.detail,
              "The proxy refused the user name and password. Check them in this panel, save, and "
              "restart.");
    // One request in total, a CONNECT: the refused tunnel was not tried again and no GET followed
    // it.
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
}

// Needs a host name that leads back to this machine without counting as loopback for the route;
// where there is none the test is skipped, not failed.
TEST(ProxyConnectionTest, ReachedThroughTheProxy) {
    const auto host = loopback_host_name();
    if (!host) GTEST_SKIP() << "no host name that resolves to loopback only";
    test_support::HttpServer server;
    server.set("/ok", plain_ok());
    test_support::HttpProxy proxy({"alice", "right"});
    settings_test::SettingsFixture f(
        through(proxy.port(), proxy::ProxyCredential{"alice", "right"}));
    const auto url = "http://" + *host + ":" + std::to_string(server.port()) + "/ok";
    auto report = proxy_test::test_proxy_connection(f.state(), url);
    EXPECT_EQ(report.outcome, ProxyTestOutcome::Reached);
    EXPECT_EQ(report.route, ProxyRoute::Proxied);
    EXPECT_EQ(report.status, 200);
    EXPECT_EQ(report.detail, "Reached through the proxy. The destination answered 200.");
    // The count is asserted first so that the index below cannot run past an empty list. The
    // header check shows that the Range request passes through the proxy unchanged.
    ASSERT_EQ(server.requests("/ok").size(), 1u);
    EXPECT_EQ(server.requests("/ok")[0].header("Range"), "bytes=0-0");
}

TEST(ProxyConnectionTest, LoopbackGoesDirectAndReachesWith200) {
    test_support::HttpServer server;
    server.set("/ok", plain_ok());
    // The setup names a proxy on port 1, where nothing is expected to listen. Had the request gone
    // to it, it would have failed, so reaching the server shows that the proxy was bypassed.
    settings_test::SettingsFixture f(through(1));
    auto report = proxy_test::test_proxy_connection(f.state(), server.url("/ok"));
    EXPECT_EQ(report.outcome, ProxyTestOutcome::Reached);
    EXPECT_EQ(report.route, ProxyRoute::Direct);
    EXPECT_EQ(report.status, 200);
    EXPECT_EQ(report.detail,
              "Reached directly \u2014 this destination is excluded from the proxy. The "
              "destination answered 200.");
}

// The server accepts the request but stalls before the response head, so no status ever arrives.
// The limit of 400 ms replaces the default of 10 s to keep the test short.
TEST(ProxyConnectionTest, ASilentDestinationTimesOut) {
    test_support::HttpServer server;
    auto stalled = plain_ok();
    stalled.stall = test_support::Stall::BeforeHead;
    server.set("/slow", stalled);
    settings_test::SettingsFixture f;
    auto report = proxy_test::test_proxy_connection(f.state(), server.url("/slow"),
                                                    {std::chrono::milliseconds(400)});
    EXPECT_EQ(report.outcome, ProxyTestOutcome::TimedOut);
    EXPECT_EQ(report.route, ProxyRoute::Direct);
    EXPECT_EQ(report.status, std::nullopt);
    EXPECT_EQ(report.detail, "The destination did not answer in time.");
}

// The route is still Proxied although no connection was made, because run_test derives it from the
// setup before sending.
TEST(ProxyConnectionTest, AProxyThatRefusesConnectionsIsUnreachable) {
    settings_test::SettingsFixture f(through(1));
    auto report = proxy_test::test_proxy_connection(f.state(), "http://files.example/");
    EXPECT_EQ(report.outcome, ProxyTestOutcome::Unreachable);
    EXPECT_EQ(report.route, ProxyRoute::Proxied);
}

// Both halves rely on the empty route as the sign that nothing was sent, since run_test fills it
// only after a send.
TEST(ProxyConnectionTest, NothingIsSentForABadAddressOrAnUnusablePolicy) {
    settings_test::SettingsFixture f;
    auto ftp = proxy_test::test_proxy_connection(f.state(), "ftp://files.example/a");
    EXPECT_EQ(ftp.outcome, ProxyTestOutcome::InvalidDestination);
    EXPECT_EQ(ftp.route, std::nullopt);
    // The ftp address does not parse as a download source, so the report keeps its fallback
    // wording.
    EXPECT_EQ(ftp.destination, "that address");
    // The default fixture runs on a direct setup and has nothing saved, so the setup in force and
    // the saved one agree.
    EXPECT_FALSE(ftp.restart_required);

    settings_test::SettingsFixture unusable(ProxySetup::unusable());
    // The address is a good one here, so the outcome can only come from the policy.
    auto refused = proxy_test::test_proxy_connection(unusable.state(), "http://files.example/");
    EXPECT_EQ(refused.outcome, ProxyTestOutcome::PolicyUnusable);
    EXPECT_EQ(refused.route, std::nullopt);
    EXPECT_EQ(refused.active_mode, contract::ProxyMode::Manual);
}

}  // namespace
