// The engine's clients against the test server: identity, redirects, TLS,
// time limits, separate pools, and refusal under an unusable policy.
#include "download_http/clients.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "routed_fetch.hpp"
#include "test_support/http_proxy.hpp"
#include "test_support/http_server.hpp"

using namespace std::chrono_literals;
using download_http::ClientSettings;
using network_test::fetch;
using network_test::text;
using proxy::ProxySetup;

// Two fetches must leave exactly two entries in the server's log. A client that followed the 302
// would ask for /a once more and leave three. The status alone would not settle the header rule,
// so the log is also read back to see what was really sent.
TEST(EngineClients, SendOnlyTheUserAgentAndNeverFollowRedirects) {
    test_support::HttpServer server;
    server.set("/a", text("a"));
    server.set("/moved", test_support::redirect(302, "/a"));
    asio::io_context io;
    auto client = download_http::build_client(io.get_executor(), ProxySetup::direct(),
                                              download_http::probe_client_settings());
    ASSERT_TRUE(client.has_value());

    EXPECT_EQ(fetch(io, *client, server.url("/a")).status, 200);
    EXPECT_EQ(fetch(io, *client, server.url("/moved")).status, 302);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << "the 302 was not followed";
    // The loop is a list of what may appear, not of what may not: a default header that a library
    // or a later change adds fails here by name, on the plain request as well as on the redirected
    // one.
    for (const auto& r : requests) {
        EXPECT_EQ(r.header("User-Agent"), "TavrineDownload/1.0.2");
        for (const auto& h : r.headers) {
            EXPECT_TRUE(h.name == "Host" || h.name == "User-Agent")
                << "unexpected default header " << h.name;
        }
    }
}

TEST(EngineClients, TlsIsVerified) {
    test_support::HttpServer server({.tls = true});
    server.set("/a", text("a"));
    asio::io_context io;

    // The settings are positional: the second value is the total time limit and the third the CA
    // file. With the server's own CA file the handshake must succeed, which shows that the refusal
    // below comes from trust and not from a broken server.
    auto trusting = download_http::build_client(io.get_executor(), ProxySetup::direct(),
                                                {5s, 10s, server.ca_file()});
    ASSERT_TRUE(trusting.has_value());
    EXPECT_EQ(fetch(io, *trusting, server.url("/a")).status, 200);

    // The self-signed test certificate is not in the system's trust store.
    auto system =
        download_http::build_client(io.get_executor(), ProxySetup::direct(), {5s, 10s, {}});
    ASSERT_TRUE(system.has_value());
    auto refused = fetch(io, *system, server.url("/a"));
    ASSERT_TRUE(refused.error.has_value());
    // The kind is checked, not just the presence of an error, so that a refused connection or a
    // timeout cannot pass for a failed verification.
    EXPECT_EQ(refused.error->kind, http_client::TransportErrorKind::Tls);
}

TEST(EngineClients, TotalTimeLimitEndsAStalledRequest) {
    test_support::HttpServer server;
    auto stalled = text("never");
    // The server holds back even the response head, so nothing but the client's own limit, 300 ms
    // here, can end the request.
    stalled.stall = test_support::Stall::BeforeHead;
    server.set("/stall", stalled);
    asio::io_context io;
    auto client =
        download_http::build_client(io.get_executor(), ProxySetup::direct(), {2s, 300ms, {}});
    ASSERT_TRUE(client.has_value());

    const auto start = std::chrono::steady_clock::now();
    auto got = fetch(io, *client, server.url("/stall"));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->kind, http_client::TransportErrorKind::Timeout);
    // The lower bound lies 50 ms under the limit to allow for timer rounding; it catches a request
    // that failed at once for some other reason. The upper bound is wide so that a loaded machine
    // does not fail the test.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 10s);
}

TEST(SegmentClients, TwoClientsWithSeparatePools) {
    test_support::HttpServer server;
    server.set("/a", text("a"));
    asio::io_context io;
    auto arbiter = download_request_arbiter::new_state();
    auto clients =
        download_http::build_segment_clients(io.get_executor(), arbiter, ProxySetup::direct());
    ASSERT_TRUE(clients.has_value());
    EXPECT_EQ(clients->arbiter, arbiter);
    EXPECT_EQ(clients->head_timeout, 35s);

    // The order matters: the fetches run one after another, so the second finds the first one's
    // connection idle and can reuse it. The log indices below rely on the same order: 0 and 1 are
    // first(), 2 is second().
    EXPECT_EQ(fetch(io, clients->first(), server.url("/a")).status, 200);
    EXPECT_EQ(fetch(io, clients->first(), server.url("/a")).status, 200);
    EXPECT_EQ(fetch(io, clients->second(), server.url("/a")).status, 200);
    const auto requests = server.requests("/a");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].connection_id, requests[1].connection_id)
        << "a client keeps its connection";
    EXPECT_NE(requests[2].connection_id, requests[0].connection_id)
        << "the second client has its own pool";

    // Copies share the clients and their pools.
    auto copy = *clients;
    // Comparing addresses shows that the copy refers to the very same client object, not to an
    // equal one with a pool of its own.
    EXPECT_EQ(&copy.first(), &clients->first());
}

TEST(SegmentClients, UnusablePolicyRefusesEveryRequest) {
    test_support::HttpServer server;
    server.set("/a", text("a"));
    test_support::HttpProxy proxy_server;
    asio::io_context io;
    auto clients = download_http::build_segment_clients(
        io.get_executor(), download_request_arbiter::new_state(), ProxySetup::unusable());
    // An unusable policy is not a build error: building succeeds and the refusal comes with each
    // request, as a Proxy error. Callers therefore have to handle it where they fetch.
    ASSERT_TRUE(clients.has_value()) << "the clients are still built";
    auto downloader = download_http::build_client(io.get_executor(), ProxySetup::unusable(),
                                                  download_http::downloader_client_settings());
    ASSERT_TRUE(downloader.has_value());

    const std::array<const proxy::RoutedClient*, 3> all{&clients->first(), &clients->second(),
                                                        &*downloader};
    for (const proxy::RoutedClient* client : all) {
        auto got = fetch(io, *client, server.url("/a"));
        ASSERT_TRUE(got.error.has_value());
        EXPECT_EQ(got.error->kind, http_client::TransportErrorKind::Proxy);
    }
    EXPECT_TRUE(server.requests().empty());
    // Connections are checked besides requests, because a client that opened a socket and only
    // then gave up would leave the request log empty all the same.
    EXPECT_TRUE(server.connections().empty());
    EXPECT_TRUE(proxy_server.requests().empty());
}
