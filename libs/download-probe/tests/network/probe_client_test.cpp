// The probe client: its shared parts, and that it follows the proxy setup.
#include "download_probe/probe_client.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "test_support/http_proxy.hpp"
#include "test_support/http_server.hpp"
#include "test_support/run_async.hpp"

using namespace std::chrono_literals;
using download_probe::http_probe::build_probe_client;
using proxy::ProxySetup;

namespace {

// Sends one HEAD through the client and runs it on io. A transport failure comes back as the error
// value, so tests can examine its kind; a request still unfinished after 20 seconds throws
// instead, and so cannot pass for a refusal.
std::expected<int, http_client::TransportError> head_status(asio::io_context& io,
                                                            const proxy::RoutedClient& client,
                                                            std::string url) {
    // The URL is a by-value parameter and so lives in the coroutine's own frame; the client is
    // only referenced and must outlive the run.
    auto task =
        [](const proxy::RoutedClient& c,
           std::string u) -> asio::awaitable<std::expected<int, http_client::TransportError>> {
        http_client::Request request;
        request.method = http_client::Method::Head;
        request.url = std::move(u);
        auto response = co_await c.send(std::move(request));
        if (!response) co_return std::unexpected(response.error());
        co_return response->status();
    };
    auto result = test_support::run_async(io, task(client, std::move(url)), 20s);
    if (!result) throw std::runtime_error("request did not finish");
    return *result;
}

}  // namespace

TEST(ProbeClient, SharesTheArbiterAndPresentsTheIdentity) {
    test_support::HttpServer server;
    server.set("/a", test_support::Resource{});
    asio::io_context io;
    auto arbiter = download_request_arbiter::new_state();
    auto client = build_probe_client(io.get_executor(), arbiter, ProxySetup::direct());
    ASSERT_TRUE(client.has_value());
    // Compares pointers: the client must hold the very arbiter it was given, since a separate one
    // would not count the same requests.
    EXPECT_EQ(client->arbiter, arbiter);
    EXPECT_EQ(client->redirect_limit, 10u);

    EXPECT_EQ(head_status(io, client->client, server.url("/a")), 200);
    const auto requests = server.requests("/a");
    ASSERT_EQ(requests.size(), 1u);
    // head_status adds no headers, so this value can only come from the client's own settings.
    EXPECT_EQ(requests[0].header("User-Agent"), "TavrineDownload/1.0.2");
}

TEST(ProbeClient, FollowsTheProxySetup) {
    test_support::HttpServer server;
    server.set("/a", test_support::Resource{});
    test_support::HttpProxy proxy_server({.username = "u", .password = "p"});
    asio::io_context io;
    // The stored texts carry the user name but not the password, which is passed separately when
    // the settings are resolved.
    proxy::StoredProxyTexts texts{
        "manual", "127.0.0.1:" + std::to_string(proxy_server.port()), {}, {}, "u"};
    auto manual = proxy::resolve_stored_settings(texts, std::string_view("p"));
    ASSERT_TRUE(manual.is_manual());
    auto client =
        build_probe_client(io.get_executor(), download_request_arbiter::new_state(), manual);
    ASSERT_TRUE(client.has_value());

    // Loopback goes direct; another host goes to the proxy with the credential.
    EXPECT_EQ(head_status(io, client->client, server.url("/a")), 200);
    EXPECT_EQ(
        head_status(io, client->client, "http://192.0.2.1:" + std::to_string(server.port()) + "/a"),
        502);
    const auto log = proxy_server.requests();
    // Two requests were sent but one is logged, which shows that the loopback one went around the
    // proxy.
    ASSERT_EQ(log.size(), 1u);
    // The Base64 form of "u:p", the user name and password joined by a colon.
    EXPECT_EQ(log[0].proxy_authorization, "Basic dTpw");
    EXPECT_EQ(server.requests().size(), 1u);
}

// An unusable setup does not fail the build; the refusal comes at the send, as a Proxy error. The
// empty connection list shows there was no fallback to a direct connection.
TEST(ProbeClient, UnusablePolicySendsNothing) {
    test_support::HttpServer server;
    server.set("/a", test_support::Resource{});
    asio::io_context io;
    auto client = build_probe_client(io.get_executor(), download_request_arbiter::new_state(),
                                     ProxySetup::unusable());
    ASSERT_TRUE(client.has_value());
    auto refused = head_status(io, client->client, server.url("/a"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, http_client::TransportErrorKind::Proxy);
    EXPECT_TRUE(server.connections().empty());
}
