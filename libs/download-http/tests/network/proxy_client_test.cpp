// Routed clients against the test server and the test proxy: which
// requests reach the proxy, with which credential, and which go direct.
#include "download_http/proxy_client.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "routed_fetch.hpp"
#include "test_support/http_proxy.hpp"
#include "test_support/http_server.hpp"

using namespace std::chrono_literals;
using network_test::fetch;
using network_test::text;
using proxy::ProxySetup;

namespace {

// A documentation address (TEST-NET-1): not loopback by our rules, and the
// test proxy refuses it (502) without sending anything anywhere.
constexpr const char* far_host = "192.0.2.1";

// Goes through the stored-settings resolver instead of building a setup by hand, so the tests
// cover the same texts a user's settings would hold. Endpoints are host:port; an empty https or
// bypass text leaves that part unset.
ProxySetup manual(const std::string& http, const std::string& https, const std::string& bypass = "",
                  std::optional<std::string> user = std::nullopt,
                  std::optional<std::string> password = std::nullopt) {
    proxy::StoredProxyTexts texts{"manual", http, https, bypass, user};
    // The password travels apart from the other texts, as a view into this function's parameter,
    // which stays alive until the return.
    auto setup = proxy::resolve_stored_settings(
        texts, password ? std::optional<std::string_view>(*password) : std::nullopt);
    // An EXPECT, since ASSERT macros only work in functions returning void. It reports texts that
    // did not resolve to a manual proxy here, before a test draws conclusions from the wrong
    // route.
    EXPECT_TRUE(setup.is_manual());
    return setup;
}

// Throws on failure because it has a value to return and so cannot use ASSERT; GoogleTest reports
// the exception as a failure of the running test. The total limit of 15 s keeps a fetch that gets
// no answer from hanging the suite.
proxy::RoutedClient build(asio::io_context& io, const ProxySetup& setup) {
    auto client = proxy::client_builder_for(setup)
                      .user_agent("TavrineDownload/1.0.2")
                      .connect_timeout(5s)
                      .total_timeout(15s)
                      .build(io.get_executor());
    if (!client) throw std::runtime_error("client build failed");
    return std::move(*client);
}

std::string endpoint_of(const test_support::HttpProxy& p) {
    return "127.0.0.1:" + std::to_string(p.port());
}

// A name other than localhost that /etc/hosts maps to 127.0.0.1, so that
// both curl and the test proxy resolve it without asking any DNS server.
std::optional<std::string> loopback_alias() {
    std::ifstream hosts("/etc/hosts");
    std::string line;
    while (std::getline(hosts, line)) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string address, name;
        if (!(words >> address) || address != "127.0.0.1") continue;
        while (words >> name) {
            // A name that our own rules count as loopback would go direct whatever the bypass list
            // says, so it could not show the rules at work. Names such as localhost.localdomain
            // are left out as well.
            if (name.find("localhost") == std::string::npos && !proxy::is_loopback_host(name))
                return name;
        }
    }
    // Also reached when the file cannot be opened, as the first getline then fails; the caller
    // skips its test.
    return std::nullopt;
}

// Sets an environment variable for the length of a scope and removes it at the end, so that later
// tests in the same process do not see it. Declare it after the proxy whose address it holds and
// before the client that must not read it.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { ::unsetenv(name_); }

  private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals. The value may be a temporary, since setenv copies it.
    const char* name_;
};

}  // namespace

TEST(RoutedClient, ProxiedRequestsCarryBasicAuthAndLoopbackGoesDirect) {
    test_support::HttpServer server;
    server.set("/direct", text("hello"));
    // The password contains a colon on purpose. Basic credentials are joined as user:password and
    // split at the first colon, so a later one has to come through unchanged.
    test_support::HttpProxy http_proxy({.username = "alice", .password = "s3cr:t"});
    test_support::HttpProxy https_proxy({.username = "alice", .password = "s3cr:t"});
    asio::io_context io;
    auto client =
        build(io, manual(endpoint_of(http_proxy), endpoint_of(https_proxy), "", "alice", "s3cr:t"));

    const std::string port = std::to_string(server.port());
    auto far = fetch(io, client, std::string("http://") + far_host + ":" + port + "/through");
    EXPECT_EQ(far.status, 502) << "the proxy, not the destination, answered";
    auto far_tls = fetch(io, client, std::string("https://") + far_host + ":" + port + "/tls");
    // The proxy refuses the CONNECT, so no tunnel exists and there is no response from the
    // destination to report: the caller sees a transport error where the plain request above saw
    // the status 502.
    EXPECT_TRUE(far_tls.error.has_value());

    const auto plain_log = http_proxy.requests();
    ASSERT_EQ(plain_log.size(), 1u);
    const auto& plain = plain_log[0];
    EXPECT_EQ(plain.method, "GET");
    // A proxied plain request carries the whole URL as its target, because the proxy has to learn
    // the destination from it. The direct requests further down carry only the path.
    EXPECT_EQ(plain.target, std::string("http://") + far_host + ":" + port + "/through");
    EXPECT_EQ(plain.proxy_authorization, "Basic YWxpY2U6czNjcjp0");
    EXPECT_EQ(test_support::find_header(plain.headers, "User-Agent"), "TavrineDownload/1.0.2");

    // https goes to its own endpoint, as a tunnel, with the same credential.
    const auto tunnel_log = https_proxy.requests();
    ASSERT_EQ(tunnel_log.size(), 1u);
    EXPECT_EQ(tunnel_log[0].method, "CONNECT");
    EXPECT_EQ(tunnel_log[0].target, std::string(far_host) + ":" + port);
    EXPECT_EQ(tunnel_log[0].proxy_authorization, "Basic YWxpY2U6czNjcjp0");

    // Loopback destinations never touch a proxy.
    for (const std::string& url : {server.url("/direct"), "http://localhost:" + port + "/direct"}) {
        auto direct = fetch(io, client, url);
        EXPECT_EQ(direct.status, 200) << url;
        EXPECT_EQ(direct.body, "hello") << url;
    }
    // Both counts are still those of the two far requests, so neither loopback fetch reached a
    // proxy.
    EXPECT_EQ(http_proxy.requests().size(), 1u);
    EXPECT_EQ(https_proxy.requests().size(), 1u);
    const auto seen = server.requests("/direct");
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.target, "/direct") << "origin form: sent straight to the server";
        // The proxy credential must not leak to a destination server when the proxy is left out.
        EXPECT_FALSE(r.header("Proxy-Authorization").has_value());
        EXPECT_EQ(r.header("User-Agent"), "TavrineDownload/1.0.2");
        // curl adds an Accept header of its own unless told not to, so its absence has to be
        // checked.
        EXPECT_FALSE(r.header("Accept").has_value());
        EXPECT_FALSE(r.header("Accept-Encoding").has_value());
    }
    // The far URL used this server's port, so a request wrongly sent to loopback would have shown
    // up here.
    EXPECT_TRUE(server.requests("/through").empty());
}

// A client with a pool of its own (a run's) takes the routes of the one it
// was made from: through the proxy, and loopback straight to the server.
TEST(RoutedClient, AnOwnPoolTakesTheSameRoutes) {
    test_support::HttpServer server;
    server.set("/direct", text("hello"));
    test_support::HttpProxy http_proxy;
    asio::io_context io;
    auto parent = build(io, manual(endpoint_of(http_proxy), endpoint_of(http_proxy)));
    auto own = parent.with_own_pool();
    ASSERT_TRUE(own.has_value());
    const std::string port = std::to_string(server.port());
    EXPECT_EQ(fetch(io, *own, std::string("http://") + far_host + ":" + port + "/far").status, 502)
        << "the proxy, not the destination, answered";
    ASSERT_EQ(http_proxy.requests().size(), 1u);
    EXPECT_EQ(http_proxy.requests()[0].target,
              std::string("http://") + far_host + ":" + port + "/far");
    EXPECT_EQ(fetch(io, *own, server.url("/direct")).status, 200);
    // Still one, from the far request: the loopback fetch did not go through the proxy.
    EXPECT_EQ(http_proxy.requests().size(), 1u);
    ASSERT_EQ(server.requests("/direct").size(), 1u);
    EXPECT_EQ(server.requests("/direct")[0].target, "/direct");
}

TEST(RoutedClient, BypassRulesDecideBetweenProxyAndServer) {
    auto alias = loopback_alias();
    if (!alias) GTEST_SKIP() << "no loopback alias besides localhost in /etc/hosts";

    test_support::HttpServer server;
    server.set("/file", text("payload"));
    test_support::HttpProxy anonymous;
    asio::io_context io;
    // The alias leads to the same server by either route and both answer 200, so only the proxy's
    // log tells a forwarded request from a direct one.
    const std::string url = "http://" + *alias + ":" + std::to_string(server.port()) + "/file";

    // Not bypassed: the proxy forwards it to the server.
    auto via = build(io, manual(endpoint_of(anonymous), "", "other.example"));
    auto first = fetch(io, via, url);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "payload");
    const auto forwarded = anonymous.requests();
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].target, url);
    EXPECT_FALSE(forwarded[0].proxy_authorization.has_value());

    // Bypassed by name, or as a dotless local name: straight to the server.
    const std::string local_rule = alias->find('.') == std::string::npos ? "<local>" : *alias;
    for (const std::string& bypass : {*alias, local_rule, std::string("*")}) {
        auto direct = build(io, manual(endpoint_of(anonymous), "", bypass));
        auto got = fetch(io, direct, url);
        EXPECT_EQ(got.status, 200) << bypass;
    }
    EXPECT_EQ(anonymous.requests().size(), 1u);
    // One request forwarded by the proxy and three sent directly, one for each bypass text.
    EXPECT_EQ(server.requests("/file").size(), 4u);
}

TEST(RoutedClient, UnusableSetupSendsNothing) {
    test_support::HttpServer server;
    server.set("/x", text("x"));
    test_support::HttpProxy env_proxy;
    // A working proxy is on offer in the environment, so a client that fell back to it instead of
    // refusing would leave a trace in its log.
    ScopedEnv env("http_proxy", env_proxy.url());
    asio::io_context io;
    auto client = build(io, ProxySetup::unusable());

    // The loopback URL is included because loopback goes direct under a manual setup; an unusable
    // one must refuse it too.
    for (const std::string& url : {server.url("/x"), std::string("http://") + far_host + "/x"}) {
        auto got = fetch(io, client, url);
        ASSERT_TRUE(got.error.has_value()) << url;
        EXPECT_EQ(got.error->kind, http_client::TransportErrorKind::Proxy);
        EXPECT_EQ(got.error->detail, proxy::refused_by_policy_text);
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(server.connections().empty());
    EXPECT_TRUE(env_proxy.requests().empty());
}

TEST(RoutedClient, DirectSetupIgnoresTheEnvironmentProxy) {
    test_support::HttpServer server;
    server.set("/x", text("x"));
    server.set("/moved", test_support::redirect(302, "/x"));
    test_support::HttpProxy env_proxy;
    // Several spellings are set because curl does not treat them alike: for http it reads the
    // lowercase name and ignores HTTP_PROXY, and it falls back to ALL_PROXY.
    ScopedEnv lower("http_proxy", env_proxy.url());
    ScopedEnv upper("HTTP_PROXY", env_proxy.url());
    ScopedEnv all("ALL_PROXY", env_proxy.url());
    asio::io_context io;
    auto client = build(io, ProxySetup::direct());

    EXPECT_EQ(fetch(io, client, server.url("/x")).status, 200);
    // A redirect reaches the caller; nothing follows it.
    EXPECT_EQ(fetch(io, client, server.url("/moved")).status, 302);
    EXPECT_TRUE(env_proxy.requests().empty());
    // One request for /x and one for /moved. Following the redirect would have made a third, and a
    // second one for /x.
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(server.requests("/x").size() == 1u);
}
