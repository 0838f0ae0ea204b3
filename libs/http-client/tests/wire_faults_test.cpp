// The client against servers that break off or misbehave on the wire, and
// under many transfers that are cancelled at random moments.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "http_client/client.hpp"
#include "test_support/content.hpp"
#include "test_support/http_server.hpp"
#include "test_support/loopback_socket.hpp"
#include "test_support/run_async.hpp"
#include "test_support/scripted_server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using http_client::Client;
using http_client::Request;
using http_client::TransportErrorKind;
using test_support::Body;
using test_support::HttpServer;
using test_support::Resource;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Answers each connection on 127.0.0.1 with fixed bytes once the request
// head is in, then closes it. The project's server only speaks well-formed
// HTTP; these answers are broken on purpose.
class ScriptedServer {
  public:
    explicit ScriptedServer(std::string answer) : answer_(std::move(answer)) {
        const auto socket = test_support::listen_on_loopback();
        fd_ = socket.fd;
        port_ = socket.port;
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

  private:
    void serve() {
        while (!stop_) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string got;
            char buf[4096];
            while (got.find("\r\n\r\n") == std::string::npos) {
                const auto n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            std::size_t sent = 0;
            while (sent < answer_.size()) {
                const auto n =
                    ::send(c, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::close(c);
        }
    }
    std::string answer_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

TEST(WireFaults, ConnectionClosedInsideTheHeadIsAnError) {
    struct Case {
        const char* name;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"after the status line", "HTTP/1.1 200 OK\r\n"},
        {"after a header line", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"},
        {"inside a header line", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nETag: \"a"},
        {"inside the status line", "HTTP/1.1 200 O"},
        {"after an interim answer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.answer);
        asio::io_context io;
        auto client = *Client::create(io.get_executor());
        auto outcome = test_support::run_async(
            io,
            [&]() -> asio::awaitable<std::string> {
                auto response = co_await client.send(get(server.url()));
                if (!response) co_return "error";
                auto chunk = co_await response->next_chunk();
                if (!chunk) co_return "body error";
                co_return "answer " + std::to_string(response->status()) + " with " +
                    (*chunk ? "bytes" : "a clean end");
            }(),
            10s);
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(*outcome, "error");
    }
}

TEST(WireFaults, ConnectionClosedInsideTheBodyIsAnError) {
    struct Case {
        const char* name;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"short of the length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
        {"no body byte", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"},
        {"between chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
        {"inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nabc"},
        {"inside a chunk size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1"},
        {"a 1.0 answer short of its length", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.answer);
        asio::io_context io;
        auto client = *Client::create(io.get_executor());
        auto outcome = test_support::run_async(
            io,
            [&]() -> asio::awaitable<std::string> {
                auto response = co_await client.send(get(server.url()));
                if (!response) co_return "head error";
                for (;;) {
                    auto chunk = co_await response->next_chunk();
                    if (!chunk) co_return "body error";
                    if (!*chunk) co_return "clean end";
                }
            }(),
            10s);
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(*outcome, "body error");
    }
}

// A server that closes every connection after its answer without saying
// so: each next request finds its kept connection dead.
TEST(WireFaults, SilentlyClosedKeptConnectionsAreNotReused) {
    ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    asio::io_context io;
    auto client = *Client::create(io.get_executor());
    auto outcome = test_support::run_async(
        io,
        [&]() -> asio::awaitable<std::string> {
            for (int i = 0; i < 30; ++i) {
                if (i % 2) co_await sleep_for(2ms);  // the close has landed
                auto response = co_await client.send(get(server.url()));
                if (!response)
                    co_return "request " + std::to_string(i) + ": " + response.error().message();
                std::string body;
                for (;;) {
                    auto chunk = co_await response->next_chunk();
                    if (!chunk)
                        co_return "body " + std::to_string(i) + ": " + chunk.error().message();
                    if (!*chunk) break;
                    body.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
                }
                if (body != "ok") co_return "body " + std::to_string(i) + ": " + body;
            }
            co_return "";
        }(),
        20s);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, "");
}

using Scripted = test_support::KeepAliveScriptedServer;

Scripted::Answer ok_answer() { return {{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}}; }

// The answer's status and body, or what failed.
asio::awaitable<std::string> fetch(const Client& client, Request request) {
    auto response = co_await client.send(std::move(request));
    if (!response) co_return "error: " + response.error().message();
    std::string text = std::to_string(response->status()) + " ";
    for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk) co_return text + "body error: " + chunk.error().message();
        if (!*chunk) co_return text;
        text.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
    }
}

Request head_of(std::string url) {
    Request r;
    r.method = http_client::Method::Head;
    r.url = std::move(url);
    return r;
}

// Servers that write bytes after a HEAD answer's head, which no HEAD answer
// may carry. curl keeps such a connection, and the next request sent on it
// read them as its status line; it goes out again on a new connection.
TEST(WireFaults, BytesLeftAfterAHeadAnswerDoNotFailTheNextRequest) {
    using namespace std::string_literals;
    const std::string page = "<html><body>Nope</body></html>";
    const auto length = std::to_string(page.size());
    struct Case {
        const char* name;
        std::vector<Scripted::Piece> head_answer;
        std::string head_seen;
        // Whether the stray bytes stay on the HEAD's connection; if not, all
        // three requests go on it.
        bool poisoned = true;
    };
    const std::vector<Case> cases = {
        {"a 200 followed by a stray chunked terminator",
         {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"}, {"0\r\n\r\n", 20ms}},
         "200 "},
        {"a 200 carrying its body",
         {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"}, {"hello", 20ms}},
         "200 "},
        // curl drops what came in the head's own read.
        {"a 200 carrying its body in the same write",
         {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}},
         "200 ",
         false},
        {"a 302 carrying a page",
         {{"HTTP/1.1 302 Found\r\nLocation: /y\r\nContent-Type: text/html\r\nContent-Length: "s +
           length + "\r\n\r\n"},
          {page, 20ms}},
         "302 "},
        {"a refused HEAD whose error page comes late",
         {{"HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\nContent-Length: "s + length +
           "\r\n\r\n"},
          {page, 20ms}},
         "405 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted server([&](const Scripted::Seen& seen) {
            if (seen.head.starts_with("HEAD ")) return Scripted::Answer{c.head_answer};
            return ok_answer();
        });
        asio::io_context io;
        auto client = *Client::create(io.get_executor());
        auto outcome = test_support::run_async(
            io,
            [&]() -> asio::awaitable<std::vector<std::string>> {
                std::vector<std::string> out;
                out.push_back(co_await fetch(client, head_of(server.url("/x"))));
                // The stray bytes are in before the GET goes out.
                co_await sleep_for(60ms);
                out.push_back(co_await fetch(client, get(server.url("/x"))));
                // The GET's own connection is kept for the next one.
                out.push_back(co_await fetch(client, get(server.url("/x"))));
                co_return out;
            }(),
            10s);
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(*outcome, (std::vector<std::string>{c.head_seen, "200 ok", "200 ok"}));
        std::map<int, int> per_connection;
        for (const auto& seen : server.requests()) ++per_connection[seen.connection];
        if (!c.poisoned) {
            EXPECT_EQ(per_connection, (std::map<int, int>{{0, 3}}));
            continue;
        }
        // The first connection carries the HEAD and at most the GET that
        // failed on it (curl may find it spoilt and drop it first), and is
        // never handed out again; the GET's new connection is kept for the
        // next one. The server may log the resent GET before the failed
        // one, so only the counts are certain.
        ASSERT_EQ(per_connection.size(), 2u);
        EXPECT_GE(per_connection[0], 1);
        EXPECT_LE(per_connection[0], 2);
        EXPECT_EQ(per_connection[1], 2);
    }
}

// Only a request that had no line of its answer yet goes out once more, on a
// new connection; any other failure is the caller's, as it came.
TEST(WireFaults, ARequestIsSentAgainOnlyWhenNoLineOfItsAnswerCame) {
    struct Case {
        const char* name;
        Scripted::Answer second;  // to the second request, on the first one's connection
        Scripted::Answer third;   // to a request sent again, on a new connection
        int requests;
        bool succeeds;
        const char* method = nullptr;  // the second request's, when not GET
    };
    const Scripted::Answer stray{
        {{"0\r\n\r\n"}, {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}};
    const Scripted::Answer garbage{{{"0\r\n\r\n"}}, true};
    const std::vector<Case> cases = {
        {"stray bytes, then a whole answer on a new connection", stray, ok_answer(), 3, true},
        {"stray bytes on both connections", stray, garbage, 3, false},
        // Not known to be safe to repeat.
        {"stray bytes before the answer to another method", stray, ok_answer(), 2, false, "PURGE"},
        {"an interim answer, then stray bytes",
         {{{"HTTP/1.1 100 Continue\r\n\r\n0\r\n\r\n"}}, true},
         ok_answer(),
         2,
         false},
        {"a head, then the close inside the body",
         {{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}}, true},
         ok_answer(),
         2,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted server([&](const Scripted::Seen& seen) {
            if (seen.number == 0) return ok_answer();
            return seen.number == 1 ? c.second : c.third;
        });
        asio::io_context io;
        auto client = *Client::create(io.get_executor());
        auto outcome = test_support::run_async(
            io,
            [&]() -> asio::awaitable<std::vector<std::string>> {
                std::vector<std::string> out;
                out.push_back(co_await fetch(client, get(server.url("/x"))));
                Request second = get(server.url("/x"));
                if (c.method) {
                    second.method = http_client::Method::Other;
                    second.other_method = c.method;
                }
                out.push_back(co_await fetch(client, std::move(second)));
                co_return out;
            }(),
            10s);
        ASSERT_TRUE(outcome.has_value());
        ASSERT_EQ(outcome->size(), 2u);
        EXPECT_EQ((*outcome)[0], "200 ok");
        if (c.succeeds) {
            EXPECT_EQ((*outcome)[1], "200 ok");
        } else {
            EXPECT_NE((*outcome)[1], "200 ok");
        }
        const auto seen = server.requests();
        EXPECT_EQ(static_cast<int>(seen.size()), c.requests);
        if (seen.size() == 3) EXPECT_EQ(seen[2].connection, 1);
    }
}

TEST(WireFaults, HugeHeaderBlockFailsInsteadOfGrowing) {
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
    for (int i = 0; i < 20000; ++i) answer += "X-Filler-" + std::to_string(i) + ": aaaaaaaaaa\r\n";
    answer += "\r\nok";
    ScriptedServer server(answer);
    asio::io_context io;
    auto client = *Client::create(io.get_executor());
    auto outcome = test_support::run_async(
        io,
        [&]() -> asio::awaitable<bool> {
            auto response = co_await client.send(get(server.url()));
            co_return response.has_value();
        }(),
        10s);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(*outcome);
}

// Hundreds of transfers to one server at once, on several threads, each
// ended a different way at a random moment: read to the end, cancelled while
// the head is on its way, cancelled while its read waits on a paused body,
// dropped or aborted mid-body. Connections are reused throughout; afterwards
// the client still serves every request whole.
class ManyTransfers : public ::testing::TestWithParam<bool> {};

TEST_P(ManyTransfers, EndedEveryWayAtOnce) {
    const bool tls = GetParam();
    HttpServer server(test_support::ServerOptions{.tls = tls});
    constexpr std::uint64_t size = 300000;
    Resource r;
    r.body = Body::generated(size, 7);
    server.set("/b", r);
    Resource slow = r;
    slow.head_delay = 5ms;
    server.set("/slow", slow);
    const std::string sha = test_support::generated_sha256_hex(7, size);

    asio::io_context io;
    http_client::ClientOptions options;
    options.ca_file = server.ca_file();
    auto client = *Client::create(io.get_executor(), options);
    const int count = tls ? 100 : 300;
    std::atomic<int> whole{0};
    std::atomic<int> wrong{0};
    std::atomic<int> finished{0};
    auto one = [&](int i) -> asio::awaitable<void> {
        std::minstd_rand rng(static_cast<unsigned>(i) * 7919u + 1u);
        Request request = get(server.url(i % 3 ? "/b" : "/slow"));
        request.version = http_client::VersionPreference::Http11Only;
        // Small read-ahead: most transfers pause while they wait.
        request.buffers = http_client::BodyBuffers{16 * 1024, 32 * 1024, 16 * 1024, 16 * 1024};
        const int how = i % 5;
        const auto delay = std::chrono::milliseconds(rng() % 4);
        if (how == 1) {
            auto raced = co_await (client.send(request) || sleep_for(delay));
            (void)raced;
            ++finished;
            co_return;
        }
        auto response = co_await client.send(request);
        if (!response) {
            ++wrong;
            ++finished;
            co_return;
        }
        test_support::Sha256 hash;
        std::uint64_t got = 0;
        for (int reads = 0;; ++reads) {
            if (how == 2 && reads == 2) {
                co_await sleep_for(delay);  // let it pause
                auto raced = co_await (response->next_chunk() || sleep_for(0ms));
                (void)raced;
                break;
            }
            if (how == 3 && reads == 3) break;  // dropped
            if (how == 4 && reads == 1) {
                response->abort();
                auto after = co_await response->next_chunk();
                if (after.has_value() && !after->has_value()) ++wrong;  // a clean end
                break;
            }
            auto chunk = co_await response->next_chunk();
            if (!chunk || !*chunk) {
                if (how == 0 && chunk && got == size && hash.hex_digest() == sha) ++whole;
                if (how == 0 && !(chunk && got == size)) ++wrong;
                break;
            }
            hash.update((*chunk)->data(), (*chunk)->size());
            got += (*chunk)->size();
            response->recycle(std::move(**chunk));
        }
        ++finished;
    };
    // Each on its own strand: the races below are the client's, not the test's.
    for (int i = 0; i < count; ++i) asio::co_spawn(asio::make_strand(io), one(i), asio::detached);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            while (finished.load() < count && !io.stopped()) io.run_for(100ms);
        });
    const auto deadline = std::chrono::steady_clock::now() + 25s;
    while (finished.load() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    io.stop();
    for (auto& t : threads) t.join();
    ASSERT_EQ(finished.load(), count) << "transfers hung";
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(whole.load(), count / 5);

    // The same client still answers whole.
    auto after = test_support::run_async(
        io,
        [&]() -> asio::awaitable<bool> {
            auto response = co_await client.send(get(server.url("/b")));
            if (!response) co_return false;
            std::uint64_t n = 0;
            for (;;) {
                auto chunk = co_await response->next_chunk();
                if (!chunk) co_return false;
                if (!*chunk) break;
                n += (*chunk)->size();
            }
            co_return n == size;
        }(),
        10s);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(*after);
}

INSTANTIATE_TEST_SUITE_P(WireFaults, ManyTransfers, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
