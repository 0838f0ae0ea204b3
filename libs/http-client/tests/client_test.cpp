// The client against the project's test server and proxy on 127.0.0.1.
#include "http_client/client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <cerrno>
#include <thread>

#include "test_support/content.hpp"
#include "test_support/forked_report.hpp"
#include "test_support/http2_server.hpp"
#include "test_support/http_proxy.hpp"
#include "test_support/http_server.hpp"
#include "test_support/loopback_socket.hpp"
#include "test_support/run_async.hpp"

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using http_client::Bytes;
using http_client::Client;
using http_client::Request;
using http_client::Response;
using http_client::TransportError;
using http_client::TransportErrorKind;
using test_support::Body;
using test_support::HttpServer;
using test_support::Resource;
using test_support::run_async;

// The explicit length makes this a byte-for-byte copy: zero bytes inside the data survive, which
// matters for gzip and generated bodies, and an empty buffer gives an empty string.
std::string text_of(const Bytes& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Mostly used as the right-hand side of `a || sleep_for(d)`. The operator cancels the side that
// loses, so a timer that is beaten stops at once, and a timer that wins cancels the client call it
// was racing.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Reads the rest of the body; the digest keeps large bodies out of memory.
struct BodyRead {
    // Counts the bytes of the prefix as well as those of each chunk, and goes on counting after
    // `text` has stopped growing.
    std::uint64_t size = 0;
    std::string sha256;
    std::string text;  // the first MiB
    // Set when a read failed. The size, digest and text then describe the bytes that came before
    // the failure.
    std::optional<TransportError> error;
};

// `prefix` is what the caller already read.
asio::awaitable<BodyRead> read_body(Response& response, Bytes prefix = {}) {
    BodyRead out;
    test_support::Sha256 hash;
    hash.update(prefix.data(), prefix.size());
    out.text = text_of(prefix);
    out.size = prefix.size();
    for (;;) {
        auto chunk = co_await response.next_chunk();
        if (!chunk) {
            out.error = chunk.error();
            break;
        }
        if (!*chunk) break;
        // The checks inside coroutines are EXPECT ones followed by a hand-written `co_return`
        // where needed: gtest's ASSERT macros contain a plain `return`, which a coroutine may not
        // have.
        EXPECT_FALSE((*chunk)->empty()) << "a chunk that is not the end carries bytes";
        hash.update((*chunk)->data(), (*chunk)->size());
        // The size is tested before the append and the chunk is added whole, so the text can end
        // up to one chunk past 1 MiB. A body shorter than 1 MiB is kept complete.
        if (out.text.size() < (1u << 20)) out.text += text_of(**chunk);
        out.size += (*chunk)->size();
    }
    out.sha256 = hash.hex_digest();
    co_return out;
}

// Leaves every other field at its default. The tests count on that meaning a GET with no headers,
// no proxy and no time limit of its own.
Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

// gtest builds a new fixture for each test, so neither a server log nor a pooled connection
// carries over from one test to another. Clients made in a test body are destroyed before the
// fixture's members, so the I/O context whose executor they were given outlives them.
class ClientTest : public ::testing::Test {
  protected:
    // Throws instead of asserting because it has to return a client; gtest reports the exception
    // as a failure of the running test.
    Client make_client(http_client::ClientOptions options = {}) {
        auto c = Client::create(io.get_executor(), std::move(options));
        if (!c) throw std::runtime_error(c.error().detail);
        return *c;
    }

    // Drives `io` on the calling thread until the task has ended, and turns a missed limit into an
    // exception so that a hung transfer fails its test. Callers mostly pass `[&]() {...}()`: the
    // coroutine reaches its captures through that temporary closure, which lives until the full
    // expression ends. The task must therefore be finished within the call and not be stored for
    // later.
    template <class T>
    T run(asio::awaitable<T> task, std::chrono::milliseconds limit = 30s) {
        auto r = run_async(io, std::move(task), limit);
        if (!r) throw std::runtime_error("the test coroutine did not finish in time");
        return std::move(*r);
    }

    asio::io_context io;
    HttpServer server;
};

// The server sends the head and then stalls, so `send` can return only if the client hands over a
// response as soon as its head is in. The header checks run while the body is still outstanding.
TEST_F(ClientTest, HeadArrivesBeforeAnyBodyIsSent) {
    Resource r;
    r.body = Body::generated(1000);
    r.stall = test_support::Stall::AfterHead;
    r.etag = "\"e1\"";
    // The two X-Dup headers are kept apart by another one, so the lookup has to gather repeats
    // from the whole list and in their order: "a", then "b".
    r.extra_headers = {{"X-Dup", "a"}, {"X-Other", "1"}, {"X-Dup", "b"}};
    server.set("/slow", r);
    auto client = make_client();

    auto result = run([&]() -> asio::awaitable<std::string> {
        auto response = co_await client.send(get(server.url("/slow?q=1")));
        if (!response) co_return "send failed: " + response.error().message();
        EXPECT_EQ(response->status(), 200);
        EXPECT_EQ(response->http_version(), "HTTP/1.1");
        // The header was set through the `etag` field and is asked for in lower case here, in
        // mixed case below: names match whatever their case.
        EXPECT_EQ(response->header("etag"), "\"e1\"");
        EXPECT_EQ(response->header("Content-Length"), "1000");
        auto dups = http_client::find_headers(response->headers(), "x-dup");
        EXPECT_EQ(dups, (std::vector<std::string_view>{"a", "b"}));
        EXPECT_EQ(response->effective_url(), server.url("/slow?q=1"));
        EXPECT_EQ(response->remote_endpoint(),
                  (http_client::RemoteEndpoint{"127.0.0.1", server.port()}));
        // No body byte has been sent: waiting for one runs into our own limit.
        auto raced = co_await (response->next_chunk() || sleep_for(300ms));
        // The index follows the order of the operands: 0 would mean that the read finished, with
        // bytes, an end or an error, and 1 means that the timer did.
        EXPECT_EQ(raced.index(), 1u);
        // An empty string stands for success. A failed send returns its message instead, so the
        // comparison after the run prints the reason.
        co_return "";
    }());
    EXPECT_EQ(result, "");
    auto conns = server.connections();
    // A fatal check, since the next line indexes the list and must not run on an empty one.
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].body_bytes_sent, 0u);
}

// Checks both halves of flow control: a reader that stops must hold the server back, and the
// transfer must then go on without a lost, repeated or reordered byte. The digest over all the
// chunks shows the second half, the server's count of sent bytes the first.
TEST_F(ClientTest, PausedBodyResumesWithoutLosingBytes) {
    // Larger than loopback socket buffers can hold, so the pause holds the
    // server back.
    constexpr std::uint64_t size = 24u << 20;
    Resource r;
    // The second number picks the generated content. The expected digest is asked for with the
    // same number but in the other argument order: `generated(size, 7)` here,
    // `generated_sha256_hex(7, size)` below.
    r.body = Body::generated(size, 7);
    server.set("/big", r);
    Resource chunked = r;
    chunked.chunked = true;
    server.set("/big-chunked", chunked);

    struct Case {
        const char* path;
        std::size_t high;  // read_ahead_bytes
        std::size_t low;   // resume_below_bytes
        // True spawns the reader on the client's own executor, false runs it on the I/O context
        // through `run`.
        bool on_client_executor;
        // Whether each chunk is handed back to the response once it has been used. The bytes that
        // follow must be the same either way, so a reused buffer may not show through in a later
        // chunk.
        bool recycle;
    };
    // Small marks make curl stop at the bound and go again many times;
    // 0 resumes only once everything buffered is taken.
    const Case cases[] = {
        {"/big", 256 * 1024, 128 * 1024, false, false},
        {"/big", 64 * 1024, 16 * 1024, true, true},
        {"/big-chunked", 64 * 1024, 0, false, true},
        {"/big-chunked", 1 << 20, 512 * 1024, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " high " + std::to_string(c.high));
        server.clear_log();
        http_client::ClientOptions options;
        options.read_ahead_bytes = c.high;
        options.resume_below_bytes = c.low;
        // A new client for each row, as the marks are fixed when the client is made.
        auto client = make_client(options);

        // A named closure, so that it outlives the coroutine on both paths below; the coroutine
        // reads `client`, `c` and `size` through it.
        auto task = [&]() -> asio::awaitable<BodyRead> {
            auto response = co_await client.send(get(server.url(c.path)));
            EXPECT_TRUE(response.has_value());
            if (!response) co_return BodyRead{};
            BodyRead out;
            test_support::Sha256 hash;
            // The reader stops three times while curl is held at the bound,
            // then reads the rest.
            for (int stop = 0; stop < 3; ++stop) {
                auto chunk = co_await response->next_chunk();
                EXPECT_TRUE(chunk && *chunk);
                if (!chunk || !*chunk) co_return out;
                // The digest and the size are taken before `recycle`, which moves the buffer away
                // and leaves nothing to count.
                hash.update((*chunk)->data(), (*chunk)->size());
                out.size += (*chunk)->size();
                if (c.recycle) response->recycle(std::move(**chunk));
                // The first pause is the long one: a transfer that ignored its bound would have
                // time to send the whole 24 MiB over loopback, and the check below would see it.
                // The two shorter pauses only repeat the stop and restart.
                co_await sleep_for(stop == 0 ? 1500ms : 200ms);
                if (stop == 0) {
                    // The newest connection is this row's own, as each row starts with a client
                    // that has no connection yet.
                    const auto sent = server.connections().back().body_bytes_sent;
                    EXPECT_LT(sent, size) << "the paused transfer did not hold the server back";
                }
            }
            // Does the work of `read_body` by hand, because the hash already holds the first three
            // chunks and the used chunks may have to be recycled.
            for (;;) {
                auto chunk = co_await response->next_chunk();
                if (!chunk) {
                    out.error = chunk.error();
                    break;
                }
                if (!*chunk) break;
                EXPECT_FALSE((*chunk)->empty());
                hash.update((*chunk)->data(), (*chunk)->size());
                out.size += (*chunk)->size();
                if (c.recycle) response->recycle(std::move(**chunk));
            }
            out.sha256 = hash.hex_digest();
            co_return out;
        };
        std::optional<BodyRead> read;
        if (c.on_client_executor) {
            // The reader runs where the client's curl calls run.
            io.restart();
            // The future is waited for on the test's thread, so the I/O context needs the thread
            // below to run it. The `restart` above comes first because a context that has run
            // before may still be stopped, and `run_for` would then return at once.
            auto done = asio::co_spawn(client.executor(), task(), asio::use_future);
            std::thread runner([&] { io.run_for(30s); });
            read = done.get();
            // Ends `run_for` as soon as the body is read instead of after its 30 seconds. The
            // thread is joined before `client` and `task` go out of scope.
            io.stop();
            runner.join();
        } else {
            read = run(task());
        }
        ASSERT_TRUE(read);
        EXPECT_FALSE(read->error);
        EXPECT_EQ(read->size, size);
        EXPECT_EQ(read->sha256, test_support::generated_sha256_hex(7, size));
    }
}

// Measures how much piles up while nobody reads: take one chunk, wait, and look at the size of the
// next one. Buffers set on the request must keep that size small although the client itself allows
// megabytes.
TEST_F(ClientTest, RequestsOwnBuffersBoundWhatWaitsUnread) {
    constexpr std::uint64_t size = 24u << 20;
    Resource r;
    r.body = Body::generated(size, 9);
    server.set("/big", r);
    // The client reads far ahead into large chunks; a request with its own
    // buffers stops at its own mark, curl hands it at most its own receive
    // buffer at once, and its chunks are no larger than its own size (or
    // one write of curl's, when that is larger).
    http_client::ClientOptions options;
    options.read_ahead_bytes = 4 << 20;
    options.resume_below_bytes = 2 << 20;
    auto client = make_client(options);
    const http_client::BodyBuffers small{16 * 1024, 32 * 1024, 16 * 1024};
    // A sum, because the queue can stand just below the mark when curl delivers once more, and
    // that delivery can be as large as the receive buffer.
    const std::size_t small_bound = small.read_ahead_bytes + small.receive_bytes;
    http_client::BodyBuffers small_chunks = small;
    // The chunk size asked for is 8 KiB, yet the row below allows a whole receive buffer, since a
    // single write by curl is not split to fit.
    small_chunks.chunk_bytes = 8 * 1024;

    struct Case {
        const char* name;
        std::optional<http_client::BodyBuffers> buffers;
        // The largest second chunk the row allows. With 0 the check is turned round: the second
        // chunk must exceed `small_bound`, which shows that the limit in the other rows comes from
        // the request's buffers and not from a slow server.
        std::size_t most_waiting;  // 0: more than small_bound waits
    };
    const Case cases[] = {
        {"the client's buffers", std::nullopt, 0},
        {"its own buffers", small, small_bound},
        {"its own chunk size", small_chunks, small.receive_bytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = [&]() -> asio::awaitable<std::pair<std::size_t, BodyRead>> {
            auto request = get(server.url("/big"));
            request.buffers = c.buffers;
            auto response = co_await client.send(std::move(request));
            EXPECT_TRUE(response.has_value());
            if (!response) co_return std::pair<std::size_t, BodyRead>{};
            auto first = co_await response->next_chunk();
            EXPECT_TRUE(first && *first);
            if (!first || !*first) co_return std::pair<std::size_t, BodyRead>{};
            // Time for curl to fill the queue up to the mark.
            co_await sleep_for(500ms);
            auto second = co_await response->next_chunk();
            EXPECT_TRUE(second && *second);
            if (!second || !*second) co_return std::pair<std::size_t, BodyRead>{};
            // Read before the chunk is copied into the prefix, and used as the measure of what had
            // gathered during the pause.
            const std::size_t waited = (*second)->size();
            // Both chunks taken so far go in front, in order, so that the digest at the end covers
            // the complete body.
            Bytes prefix = std::move(**first);
            prefix.insert(prefix.end(), (*second)->begin(), (*second)->end());
            co_return std::pair{waited, co_await read_body(*response, std::move(prefix))};
        };
        auto [waited, read] = run(task());
        if (c.most_waiting != 0) {
            EXPECT_LE(waited, c.most_waiting);
        } else {
            EXPECT_GT(waited, small_bound);
        }
        EXPECT_FALSE(read.error);
        EXPECT_EQ(read.size, size);
        EXPECT_EQ(read.sha256, test_support::generated_sha256_hex(9, size));
    }
}

// Sends the same 10 MiB in two framings, with a known length and in chunked coding, and expects
// one digest for both.
TEST_F(ClientTest, WholeBodyMatchesByDigest) {
    constexpr std::uint64_t size = 10u << 20;
    Resource r;
    r.body = Body::generated(size, 3);
    server.set("/ten", r);
    Resource chunked = r;
    chunked.chunked = true;
    // The body is not a multiple of the piece size: 10485760 bytes make 10485 pieces of 1000 and
    // leave 760, so the end of the body does not fall on a full piece.
    chunked.chunk_size = 1000;
    server.set("/chunked", chunked);
    auto client = make_client();
    for (const char* path : {"/ten", "/chunked"}) {
        auto read = run([&]() -> asio::awaitable<BodyRead> {
            auto response = co_await client.send(get(server.url(path)));
            EXPECT_TRUE(response.has_value());
            if (!response) co_return BodyRead{};
            co_return co_await read_body(*response);
        }());
        EXPECT_FALSE(read.error) << path;
        EXPECT_EQ(read.size, size) << path;
        EXPECT_EQ(read.sha256, test_support::generated_sha256_hex(3, size)) << path;
    }
}

// Three ways to walk away from a running body. In each the client must close the connection,
// because the unread rest of the body makes it useless for another request.
TEST_F(ClientTest, DroppingOrCancellingMidBodyClosesTheConnection) {
    Resource r;
    r.body = Body::generated(4u << 20);
    // Slows the 4 MiB down so that the transfer is still running when the client lets go; the
    // check for fewer than 4 MiB sent depends on it.
    r.rate_limit = 256 * 1024;
    server.set("/stream", r);
    auto client = make_client();

    enum class How { Drop, CancelRead, AbortCall };
    for (How how : {How::Drop, How::CancelRead, How::AbortCall}) {
        server.clear_log();
        // Counted after the log is cleared, so the `before + 1` below holds whether or not
        // clearing drops old connections.
        const auto before = server.connections().size();
        auto outcome = run([&]() -> asio::awaitable<std::optional<TransportError>> {
            auto response = co_await client.send(get(server.url("/stream")));
            EXPECT_TRUE(response.has_value());
            if (!response) co_return std::nullopt;
            auto first = co_await response->next_chunk();
            EXPECT_TRUE(first && *first);
            std::optional<TransportError> error;
            if (how == How::Drop) {
                // Moving the response into an optional gives a precise moment for its destruction.
                // Left in `response`, it would live on until the coroutine returned.
                std::optional<Response> holder(std::move(*response));
                holder.reset();
            } else if (how == How::CancelRead) {
                // Drain what is buffered, then a read that has to wait is cancelled.
                for (;;) {
                    // While chunks are buffered the read wins the race. Once the queue is empty
                    // the read has to wait, the 1 ms timer wins, and the operator cancels the
                    // pending read, which is the event under test.
                    auto raced = co_await (response->next_chunk() || sleep_for(1ms));
                    if (raced.index() == 1) break;
                }
                // The cancelled read's own result was thrown away by the race, so a further read
                // is needed to see the state it left: the transfer stays aborted and does not
                // resume.
                auto after = co_await response->next_chunk();
                EXPECT_FALSE(after.has_value());
                if (!after) error = after.error();
            } else {
                response->abort();
                auto after = co_await response->next_chunk();
                EXPECT_FALSE(after.has_value());
                if (!after) error = after.error();
            }
            co_return error;
        }());
        // A dropped response leaves nothing to read an error from, so that case is judged by the
        // server's side alone.
        if (how != How::Drop) {
            ASSERT_TRUE(outcome.has_value());
            EXPECT_EQ(outcome->kind, TransportErrorKind::Aborted);
        }
        auto conns = server.connections();
        // One new connection per round: the one cut off in the round before must not have been
        // kept for reuse.
        ASSERT_EQ(conns.size(), before + 1);
        const auto id = conns.back().id;
        ASSERT_TRUE(server.wait_for_close(id, 10s)) << "the server never saw the connection close";
        auto closed = server.connection(id);
        // Seen from the server, the peer is the client, so this tells the client's close apart
        // from one the server made itself.
        EXPECT_EQ(closed->reason, test_support::CloseReason::Peer);
        EXPECT_LT(closed->body_bytes_sent, 4u << 20);
    }
}

// The client gets no time limit of its own here. The caller's timer wins the race, `send` is
// cancelled while it waits for a head that never comes, and that alone has to close the
// connection.
TEST_F(ClientTest, CallersTimerOnTheHeadAbortsTheRequest) {
    Resource r;
    r.stall = test_support::Stall::BeforeHead;
    server.set("/never", r);
    auto client = make_client();
    auto index = run([&]() -> asio::awaitable<std::size_t> {
        auto raced = co_await (client.send(get(server.url("/never"))) || sleep_for(300ms));
        co_return raced.index();
    }());
    EXPECT_EQ(index, 1u);
    ASSERT_EQ(server.connections().size(), 1u);
    EXPECT_TRUE(server.wait_for_close(server.connections()[0].id, 10s));
    EXPECT_EQ(server.connections()[0].reason, test_support::CloseReason::Peer);
}

// A redirect is an ordinary answer: its status and Location reach the caller, and following it is
// left to the caller. `/target` exists on the server, so a client that did follow would leave a
// request in the log.
TEST_F(ClientTest, RedirectsComeBackAsTheyAre) {
    auto client = make_client();
    for (int status : {301, 302, 303, 307, 308}) {
        const std::string path = "/r" + std::to_string(status);
        server.set(path, test_support::redirect(status, "/target"));
        server.set("/target", Resource{});
        auto got = run([&]() -> asio::awaitable<std::pair<int, std::string>> {
            auto response = co_await client.send(get(server.url(path)));
            if (!response) co_return std::pair{0, response.error().message()};
            auto body = co_await read_body(*response);
            EXPECT_FALSE(body.error);
            // Location is compared as the server wrote it, a bare path that has not been resolved
            // against the request's URL.
            co_return std::pair{response->status(),
                                std::string(response->header("Location").value_or(""))};
        }());
        EXPECT_EQ(got.first, status);
        EXPECT_EQ(got.second, "/target");
        // Each status has a path of its own, such as /r301, so a repeated request would show up as
        // a second entry.
        EXPECT_EQ(server.requests(path).size(), 1u);
    }
    EXPECT_TRUE(server.requests("/target").empty());
}

// Sends one request without headers and one with three, then reads the server's log to see that
// nothing was added, dropped or changed on the way.
TEST_F(ClientTest, SendsOnlyTheHeadersItIsGiven) {
    Resource r;
    // The body is a gzip stream labelled as such. A client that decoded it would return the plain
    // sentence, and the comparison with the raw bytes would fail.
    const std::string gz = test_support::gzip_stored("hello, compressed world\n");
    r.body = Body::text(gz);
    r.content_encoding = "gzip";
    server.set("/gz", r);
    http_client::ClientOptions options;
    options.user_agent = "TavrineDownload/1.0.2";
    auto client = make_client(options);

    auto plain = run([&]() -> asio::awaitable<std::string> {
        auto response = co_await client.send(get(server.url("/gz")));
        if (!response) co_return "";
        co_return (co_await read_body(*response)).text;
    }());
    EXPECT_EQ(plain, gz) << "the body must come as sent, never decoded";

    Request with = get(server.url("/gz"));
    // The empty value is the hard one: curl takes a header line with nothing after its colon as an
    // order to leave that header out, so sending it empty needs a different form.
    with.headers = {{"Accept-Encoding", "identity"}, {"Accept", "*/*"}, {"X-Empty", ""}};
    // `run` hands back the task's result by value and so cannot take a task of `void`; the bool is
    // there for that reason and is ignored.
    run([&]() -> asio::awaitable<bool> {
        auto response = co_await client.send(with);
        if (response) co_await read_body(*response);
        co_return true;
    }());

    auto log = server.requests("/gz");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_FALSE(log[0].header("Accept"));
    EXPECT_FALSE(log[0].header("Accept-Encoding"));
    EXPECT_FALSE(log[0].header("Cookie"));
    EXPECT_EQ(log[0].header("User-Agent"), "TavrineDownload/1.0.2");
    EXPECT_EQ(log[1].header("Accept-Encoding"), "identity");
    EXPECT_EQ(log[1].header("Accept"), "*/*");
    EXPECT_EQ(log[1].header("X-Empty"), "");
    // Sequential requests reuse the pooled connection.
    EXPECT_EQ(log[0].connection_id, log[1].connection_id);
}

// The resource has 5000 bytes for a GET, but an answer to HEAD carries none. The first read must
// report the end at once instead of waiting for a body that will not come.
TEST_F(ClientTest, HeadAndStatusWithoutBody) {
    Resource r;
    r.body = Body::generated(5000);
    r.head_status = 405;
    server.set("/nohead", r);
    auto client = make_client();
    auto got = run([&]() -> asio::awaitable<std::pair<int, bool>> {
        Request head = get(server.url("/nohead"));
        head.method = http_client::Method::Head;
        auto response = co_await client.send(head);
        if (!response) co_return std::pair{0, false};
        auto end = co_await response->next_chunk();
        // True for a read that succeeded and holds no chunk, which is the regular end; an error or
        // a chunk of bytes makes it false.
        co_return std::pair{response->status(), end.has_value() && !end->has_value()};
    }());
    EXPECT_EQ(got.first, 405);
    EXPECT_TRUE(got.second) << "a HEAD answer ends its body at once";
    auto log = server.requests("/nohead");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "HEAD");
}

// One request after another on one client (and on a pool of its own made
// from it): each is sent as it is given, whatever the one before it set.
TEST_F(ClientTest, ARequestCarriesNothingOfTheOneBeforeIt) {
    Resource r;
    r.body = Body::text("the body\n");
    server.set("/seq", r);
    auto client = make_client();
    // Shares the options of `client` but not its connections, so the two request histories below
    // can interleave without using each other's connections.
    auto own = client.with_own_pool();
    ASSERT_TRUE(own.has_value());

    Request head = get(server.url("/seq"));
    head.method = http_client::Method::Head;
    head.headers = {{"X-First", "1"}};
    // Asks for the connection to be closed after the answer. The connection checks at the end rely
    // on it, and also on the GET that follows not inheriting it.
    head.keep_connection = false;
    Request other = get(server.url("/seq"));
    other.method = http_client::Method::Other;
    other.other_method = "PURGE";
    other.headers = {{"Accept", "text/plain"}};
    Request ranged = get(server.url("/seq"));
    ranged.headers = {{"Range", "bytes=0-2"}};
    // The order matters: a GET follows a HEAD on each client, and a plain GET follows the one with
    // a Range. A method, header or range left behind by one request would therefore show in the
    // next. Copies of a `Client` share its pool, so storing copies here changes nothing.
    const std::vector<std::pair<Client, Request>> sent{{client, head},
                                                       {client, get(server.url("/seq"))},
                                                       {*own, other},
                                                       {*own, head},
                                                       {*own, get(server.url("/seq"))},
                                                       {client, ranged},
                                                       {client, get(server.url("/seq"))}};

    std::vector<std::pair<int, std::string>> answers;
    for (const auto& [on, request] : sent) {
        answers.push_back(run([&]() -> asio::awaitable<std::pair<int, std::string>> {
            auto response = co_await on.send(request);
            if (!response) co_return std::pair{0, response.error().message()};
            auto body = co_await read_body(*response);
            co_return std::pair{response->status(), body.text};
        }()));
    }
    auto log = server.requests("/seq");
    ASSERT_EQ(log.size(), sent.size());
    const std::vector<std::string> methods{"HEAD", "GET", "PURGE", "HEAD", "GET", "GET", "GET"};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        // The requests run one at a time, so the log's order is the order of `sent` and one index
        // serves both.
        EXPECT_EQ(log[i].method, methods[i]);
        EXPECT_EQ(log[i].header("X-First").has_value(),
                  sent[i].second.method == http_client::Method::Head);
        // Index 2 is the PURGE, the one request that was given an Accept header; index 5 below is
        // the one with a Range.
        EXPECT_EQ(log[i].header("Accept").has_value(), i == 2);
        EXPECT_EQ(log[i].header("Range").has_value(), i == 5);
    }
    EXPECT_EQ(answers[1], (std::pair<int, std::string>{200, "the body\n"}))
        << "a GET after a HEAD has its body";
    EXPECT_EQ(answers[4], (std::pair<int, std::string>{200, "the body\n"}));
    // Both ends of a byte range are included, so 0-2 is three bytes: "the" out of "the body\n".
    EXPECT_EQ(answers[5], (std::pair<int, std::string>{206, "the"}));
    EXPECT_EQ(answers[6], (std::pair<int, std::string>{200, "the body\n"}));
    // The HEADs asked for their connections to close; the GETs' are kept.
    EXPECT_NE(log[0].connection_id, log[1].connection_id);
    EXPECT_NE(log[3].connection_id, log[4].connection_id);
    EXPECT_EQ(log[5].connection_id, log[1].connection_id);
    EXPECT_EQ(log[6].connection_id, log[1].connection_id);
}

// The server announces 100000 bytes and closes after 40000. The reader must get those 40000 and
// then an error, not a regular end, or a cut file would pass for a whole one.
TEST_F(ClientTest, CutBodyIsAnIncompleteTransfer) {
    Resource r;
    r.body = Body::generated(100000, 5);
    r.cut_after = 40000;
    server.set("/cut", r);
    auto client = make_client();
    auto read = run([&]() -> asio::awaitable<BodyRead> {
        auto response = co_await client.send(get(server.url("/cut")));
        if (!response) co_return BodyRead{};
        co_return co_await read_body(*response);
    }());
    ASSERT_TRUE(read.error);
    EXPECT_EQ(read.error->kind, TransportErrorKind::Incomplete);
    EXPECT_EQ(read.size, 40000u) << "every byte before the cut is delivered";
    // The comparison needs the complete text, which is there because 40000 bytes are well under
    // the 1 MiB that `read_body` keeps.
    EXPECT_EQ(read.text, test_support::generated_bytes(5, 0, 40000));
}

// The limit spans the entire exchange. With no head the error comes out of `send`; with a head but
// no body `send` succeeds and the error comes out of the next read.
TEST_F(ClientTest, TotalTimeoutCoversHeadAndBody) {
    Resource before;
    before.stall = test_support::Stall::BeforeHead;
    server.set("/before", before);
    Resource after;
    after.body = Body::generated(1000);
    after.stall = test_support::Stall::AfterHead;
    server.set("/after", after);
    http_client::ClientOptions options;
    options.total_timeout = 300ms;
    // Set far above the total limit, so that a timeout after 300 ms can come only from the total
    // one.
    options.connect_timeout = 5s;
    auto client = make_client(options);

    auto errors =
        run([&]() -> asio::awaitable<
                      std::pair<std::optional<TransportError>, std::optional<TransportError>>> {
            std::pair<std::optional<TransportError>, std::optional<TransportError>> out;
            auto head = co_await client.send(get(server.url("/before")));
            if (!head) out.first = head.error();
            auto response = co_await client.send(get(server.url("/after")));
            if (response) {
                auto chunk = co_await response->next_chunk();
                if (!chunk) out.second = chunk.error();
            }
            co_return out;
        }());
    ASSERT_TRUE(errors.first);
    EXPECT_EQ(errors.first->kind, TransportErrorKind::Timeout);
    ASSERT_TRUE(errors.second);
    EXPECT_EQ(errors.second->kind, TransportErrorKind::Timeout);
}

// A client made with a pool of its own keeps its connections apart from its
// parent's, and closes them when asked while idle or when its last copy
// goes; a request's own time limit stands in for the client's.
TEST_F(ClientTest, AnOwnPoolKeepsItsConnectionsApartAndClosesThem) {
    Resource small;
    small.body = Body::text("hello");
    server.set("/f", small);
    Resource stalled;
    stalled.stall = test_support::Stall::BeforeHead;
    server.set("/stall", stalled);
    Resource gated;
    gated.body = Body::generated(1000);
    // Holds back the body until it is released, while the head goes out at once. That gives a
    // response that is certainly still running when the test asks for idle connections to be
    // closed.
    gated.gate = std::make_shared<test_support::Gate>();
    server.set("/gated", gated);
    auto parent = make_client();
    struct Seen {
        std::vector<std::uint64_t> connections;  // per request below, in order
        // Both flags start at the opposite of what is expected, so a run that stops early fails
        // the checks instead of passing them by default.
        bool closed_while_idle = false;
        bool closed_while_running = true;
        std::optional<TransportError> limited;
    };
    auto seen = run([&]() -> asio::awaitable<Seen> {
        Seen out;
        auto own = parent.with_own_pool();
        if (!own) co_return out;
        auto fetch = [&](const Client& c) -> asio::awaitable<void> {
            auto sent = co_await c.send(get(server.url("/f")));
            if (sent) (void)co_await read_body(*sent);
            // The fetches run one after another, so the last entry in the log belongs to the one
            // that has just finished.
            out.connections.push_back(server.requests().back().connection_id);
        };
        {
            // The response lives until the end of this block, so its transfer still counts as
            // running when the next line asks to close. The call must then decline, and the
            // block's end drops the response.
            auto running = co_await own->send(get(server.url("/gated")));
            out.closed_while_running = co_await own->close_idle_connections();
        }
        co_await fetch(*own);
        co_await fetch(parent);  // not the own pool's connection
        co_await fetch(*own);    // its own one again
        // Nothing is in flight on the own pool now, so the same call that declined before has to
        // succeed.
        out.closed_while_idle = co_await own->close_idle_connections();
        co_await fetch(*own);  // a new connection, on the pool made anew
        Request limited = get(server.url("/stall"));
        // The client was made without a time limit, so a timeout here can come only from the
        // request.
        limited.total_timeout = 200ms;
        auto timed = co_await own->send(std::move(limited));
        if (!timed) out.limited = timed.error();
        co_return out;
    }());
    ASSERT_EQ(seen.connections.size(), 4u);
    // The indexes follow the fetches: 0 own pool, 1 parent, 2 own pool again, 3 own pool after the
    // close. Hence 0 equals 2, and 0 differs from both 1 and 3.
    EXPECT_NE(seen.connections[0], seen.connections[1]);
    EXPECT_EQ(seen.connections[0], seen.connections[2]);
    EXPECT_FALSE(seen.closed_while_running);
    EXPECT_TRUE(seen.closed_while_idle);
    EXPECT_TRUE(server.wait_for_close(seen.connections[0], 5s));
    EXPECT_NE(seen.connections[3], seen.connections[0]);
    // The own pool went with its last copy, and its connection with it; the
    // parent's stays.
    EXPECT_TRUE(server.wait_for_close(seen.connections[3], 5s));
    EXPECT_FALSE(server.connection(seen.connections[1])->closed);
    ASSERT_TRUE(seen.limited);
    EXPECT_EQ(seen.limited->kind, TransportErrorKind::Timeout);
}

// A kept connection that the server closed meanwhile costs the next request
// nothing but a new connection, plain or over TLS: whether the close came
// before the request (found closed) or as it came (no answer on a reused
// connection: sent again on a new one).
TEST_F(ClientTest, AKeptConnectionTheServerClosedIsReplaced) {
    struct Case {
        const char* name;
        bool tls;
        bool before_request;
    };
    const Case cases[] = {{"plain, closed after the answer", false, true},
                          {"plain, closed as the request came", false, false},
                          {"TLS, closed after the answer", true, true},
                          {"TLS, closed as the request came", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer origin(test_support::ServerOptions{.tls = c.tls});
        // Shared ownership, because the handler captures by value and is kept by the server; its
        // copies must all count on the same number.
        auto gets = std::make_shared<std::atomic<int>>(0);
        origin.set_handler("/f", [c, gets](const test_support::RequestRecord& r, std::uint64_t) {
            Resource answer;
            answer.body = Body::generated(200'000, 5);
            if (r.method == "HEAD") answer.close_unannounced = c.before_request;
            // `fetch_add` returns the old value, so just the first GET goes unanswered and the one
            // sent again gets the body. The tests to its left stop HEADs, and the rows that close
            // beforehand, from being counted.
            if (r.method == "GET" && !c.before_request && gets->fetch_add(1) == 0)
                answer.close_unanswered = true;
            return answer;
        });
        http_client::ClientOptions options;
        options.ca_file = origin.ca_file();
        auto client = make_client(options);
        auto read = run([&]() -> asio::awaitable<BodyRead> {
            Request head = get(origin.url("/f"));
            head.method = http_client::Method::Head;
            // A failed HEAD returns an empty result without an error; the digest check below then
            // fails the row.
            if (auto sent = co_await client.send(std::move(head)); !sent) co_return BodyRead{};
            co_await sleep_for(50ms);  // the server's close arrives first, where it comes first
            auto sent = co_await client.send(get(origin.url("/f")));
            if (!sent) {
                BodyRead failed;
                failed.error = sent.error();
                co_return failed;
            }
            co_return co_await read_body(*sent);
        }());
        // gtest evaluates the streamed message only when the check fails, so `read.error` holds a
        // value wherever it is dereferenced.
        EXPECT_FALSE(read.error) << read.error->message();
        EXPECT_EQ(read.sha256, test_support::generated_sha256_hex(5, 200'000));
        const auto requests = origin.requests("/f");
        ASSERT_FALSE(requests.empty());
        // The first entry is the HEAD and the last is the GET that was answered. Different
        // connections show that the dead one was replaced.
        EXPECT_NE(requests.back().connection_id, requests.front().connection_id);
    }
}

// The client is destroyed between the head and the body. The response must itself keep alive what
// the transfer needs, so a caller may drop the client as soon as it holds a response.
TEST_F(ClientTest, ResponseOutlivesItsClient) {
    Resource r;
    r.body = Body::generated(3u << 20, 11);
    server.set("/f", r);
    auto read = run([&]() -> asio::awaitable<BodyRead> {
        // Declared outside the block and empty at first, so that the response can be moved out of
        // the scope that ends the client's life.
        std::optional<Response> response;
        {
            auto client = make_client();
            auto sent = co_await client.send(get(server.url("/f")));
            if (!sent) co_return BodyRead{};
            response.emplace(std::move(*sent));
        }
        co_return co_await read_body(*response);
    }());
    EXPECT_FALSE(read.error);
    EXPECT_EQ(read.sha256, test_support::generated_sha256_hex(11, 3u << 20));
}

TEST_F(ClientTest, ConnectRefusedIsATransportError) {
    std::uint16_t port;
    {
        // Port 0 lets the system pick a free port. The acceptor closes at the end of the block,
        // which leaves a port number that nobody listens on, so the connect is refused.
        asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        port = probe.local_endpoint().port();
    }
    auto client = make_client();
    auto error = run([&]() -> asio::awaitable<std::optional<TransportError>> {
        auto response = co_await client.send(get("http://127.0.0.1:" + std::to_string(port) + "/"));
        if (response) co_return std::nullopt;
        co_return response.error();
    }());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, TransportErrorKind::ConnectFailed);
    // The text is a fixed sentence for users, while `detail` carries the specific cause and is
    // checked only for being there.
    EXPECT_EQ(error->text(), "could not connect to the server");
    EXPECT_FALSE(error->detail.empty());

    // Only http and https are spoken; a bad request never reaches the wire.
    for (const char* url : {"ftp://127.0.0.1/x", "http://[::1/", "gopher://127.0.0.1/"}) {
        // Of the three, the second has the right scheme but an IPv6 address without its closing
        // bracket, so it fails as a malformed URL and the other two fail for their scheme.
        auto other = run([&]() -> asio::awaitable<std::optional<TransportError>> {
            auto response = co_await client.send(get(url));
            if (response) co_return std::nullopt;
            co_return response.error();
        }());
        ASSERT_TRUE(other) << url;
        EXPECT_EQ(other->kind, TransportErrorKind::Other) << url;
    }
    // None of them spoils the client's next request (nor the handle it may reuse).
    Resource ok;
    ok.body = Body::text("fine");
    server.set("/ok", ok);
    auto after = run([&]() -> asio::awaitable<std::string> {
        auto response = co_await client.send(get(server.url("/ok")));
        if (!response) co_return response.error().message();
        co_return (co_await read_body(*response)).text;
    }());
    EXPECT_EQ(after, "fine");
    // Clears the entry left by `/ok`, so that the empty log at the end speaks for the refused
    // request alone.
    server.clear_log();
    Request bad_header = get(server.url("/"));
    // Written out as it stands, the line break inside the value would end this header and begin a
    // second one. The client must refuse such a request before it sends anything.
    bad_header.headers = {{"X-Split", "a\r\nInjected: yes"}};
    auto refused = run([&]() -> asio::awaitable<bool> {
        co_return !(co_await client.send(bad_header)).has_value();
    }());
    EXPECT_TRUE(refused);
    EXPECT_TRUE(server.requests().empty());
}

// Forty transfers share one client while four threads run the I/O context. Each body has its own
// length and content, so bytes that strayed from one transfer into another would change a digest.
TEST_F(ClientTest, ManyConcurrentRequestsOnOneClient) {
    constexpr int count = 40;
    for (int i = 0; i < count; ++i) {
        Resource r;
        // Sizes run from 200000 to 239000 bytes and content numbers from 100 to 139; the check in
        // `one` derives both again from `i`.
        r.body = Body::generated(200000 + static_cast<std::uint64_t>(i) * 1000,
                                 static_cast<std::uint64_t>(i) + 100);
        server.set("/c" + std::to_string(i), r);
    }
    auto client = make_client();
    std::atomic<int> ok{0};
    // Sized before the start and never resized, and each coroutine writes only its own element, so
    // the threads need no lock here. The shared counter above is atomic instead.
    std::vector<std::string> failures(count);
    // `i` is passed as an argument, which the coroutine copies into its frame. A capture by
    // reference would see the loop variable change or vanish, as the coroutines start only once
    // the threads run.
    auto one = [&](int i) -> asio::awaitable<void> {
        Request request = get(server.url("/c" + std::to_string(i)));
        // Odd numbers insist on HTTP/1.1 and even ones leave the choice to the client, so both
        // settings are in flight at once.
        request.version = i % 2 ? http_client::VersionPreference::Http11Only
                                : http_client::VersionPreference::Default;
        auto response = co_await client.send(request);
        if (!response) {
            failures[i] = response.error().message();
            co_return;
        }
        auto body = co_await read_body(*response);
        const auto size = 200000 + static_cast<std::uint64_t>(i) * 1000;
        if (!body.error && body.sha256 == test_support::generated_sha256_hex(
                                              static_cast<std::uint64_t>(i) + 100, size)) {
            ++ok;
        } else {
            failures[i] = body.error ? body.error->message() : "digest differs";
        }
    };
    for (int i = 0; i < count; ++i) asio::co_spawn(io, one(i), asio::detached);
    // Several threads run the context: the client must keep curl on its strand.
    std::vector<std::thread> threads;
    // Each thread returns when the context runs out of work, or after 60 seconds at the latest.
    // The results are read after the joins, when no coroutine can still be writing.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run_for(60s); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), count);
    for (int i = 0; i < count; ++i) EXPECT_EQ(failures[i], "") << i;
}

// Runs in a forked child so that the descriptor limit stays its own: lowers
// the limit until exactly `free` descriptors are left, sends one request,
// then frees the descriptors and sends another on the same client. Returns
// a report: "" when both behaved.
std::string exhaust_descriptors_then_recover(int free, const std::string& url,
                                             const std::string& expected_sha) {
    // The child makes its own context and client, so it does not depend on threads of the parent,
    // which a fork does not carry over.
    asio::io_context io;
    auto created = Client::create(io.get_executor());
    if (!created) return "Client::create failed";
    Client client = *created;

    // Returns "ok" or a description of what went wrong. The prefix "transport error" is matched
    // below to tell an orderly failure from a request that hung or delivered wrong bytes.
    auto fetch = [&]() -> std::string {
        auto got = run_async(
            io,
            [&]() -> asio::awaitable<std::string> {
                auto response = co_await client.send(get(url));
                if (!response) co_return "transport error: " + response.error().message();
                auto body = co_await read_body(*response);
                if (body.error) co_return "transport error: " + body.error->message();
                co_return body.sha256 == expected_sha ? "ok" : "digest differs";
            }(),
            10s);
        return got.value_or("no answer in time");
    };

    // Once with descriptors to spare: the sanitizers' first checks of each
    // type need a pipe, which the starved request could not open.
    if (const std::string warm = fetch(); warm != "ok") return "first request: " + warm;

    // Fill every free number below the limit, then give back `free` of them.
    test_support::DescriptorsTaken taken;
    if (!taken.limited()) return "setrlimit failed";
    // Of the descriptors just taken, this many are closed again and are all that the next request
    // can use.
    taken.give_back(static_cast<std::size_t>(free));

    std::string report;
    const std::string starved = fetch();
    // With none left the request has to fail, and to fail promptly: "no answer in time" lacks the
    // prefix and is reported as an error too.
    if (free == 0 && !starved.starts_with("transport error"))
        report += "with no descriptor left: " + starved + "; ";
    if (free > 0 && starved != "ok")
        report += "with " + std::to_string(free) + " descriptor(s) left: " + starved + "; ";

    taken.release();
    // Uses the same client on purpose: it must have recovered from the failure without being made
    // anew.
    const std::string after = fetch();
    if (after != "ok") report += "after the descriptors came back: " + after;
    return report;
}

TEST_F(ClientTest, DescriptorExhaustionFailsOneRequestNotTheClient) {
    constexpr std::uint64_t size = 300000;
    Resource r;
    r.body = Body::generated(size, 13);
    // Without this the warm-up request would leave a pooled connection, and the starved request
    // could reuse it without needing any descriptor.
    r.close_after = true;  // every request needs a new connection
    server.set("/fd", r);
    const std::string url = server.url("/fd");
    const std::string sha = test_support::generated_sha256_hex(13, size);

    // 0: the connection cannot be made at all; 1: one descriptor is enough
    // for a connection, none is spent on watching it.
    for (int free : {0, 1}) {
        // The server stays in this process and goes on answering from here; only the client runs
        // in the child, under the lowered limit.
        const auto end = test_support::run_in_child(
            [&](int) { return exhaust_descriptors_then_recover(free, url, sha); });
        ASSERT_TRUE(end.waited);
        // Separates a child that was killed by a signal or left with an error from one that
        // finished and reported a misbehaving request.
        EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0)
            << "the child did not end cleanly (" << end.status << ")";
        EXPECT_EQ(end.report, "") << free << " descriptor(s) left";
    }
}

// A listener on 127.0.0.1 that accepts nothing, its queue full: a connect
// to it stays in progress.
class DeafListener {
  public:
    // Opens the listener and then fills its queue with connections of its own. As nothing accepts
    // them, a later connect finds no room and gets neither an answer nor a refusal.
    DeafListener() : socket_(test_support::listen_on_loopback(0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(socket_.port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 4; ++i) {
            // Non-blocking, because a connect that finds the queue full would otherwise stop the
            // constructor. Its result is ignored for the same reason: being still in progress is
            // the expected outcome.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            queued_.push_back(fd);
        }
    }
    ~DeafListener() {
        for (int fd : queued_) ::close(fd);
        ::close(socket_.fd);
    }
    // Owns raw descriptors, so a copy would close the same numbers twice, the second time perhaps
    // hitting sockets that belong to someone else.
    DeafListener(const DeafListener&) = delete;
    DeafListener& operator=(const DeafListener&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(socket_.port) + "/x"; }

  private:
    test_support::LoopbackSocket socket_;
    std::vector<int> queued_;
};

// A request given up while it connects: curl closes that socket without the
// close-socket callback, so its number can be another socket's at once. The
// client's end must neither leave a wait on it behind (the reactor would
// never run out of work) nor take it off the reactor (it may be a live
// socket of another client by then).
TEST_F(ClientTest, ASocketGivenUpWhileConnectingLeavesNothingBehind) {
    const DeafListener deaf;
    const std::string deaf_url = deaf.url();
    const auto gate = std::make_shared<test_support::Gate>();
    Resource gated;
    gated.body = Body::generated(200000, 5);
    gated.gate = gate;
    server.set("/gated", gated);
    Resource once;
    once.body = Body::text("ok");
    // Keeps the first request of `live` from leaving a connection to reuse. Its second request
    // must open a new socket, and the system hands out the lowest free number, the one just given
    // up.
    once.close_after = true;
    server.set("/once", once);
    const std::string sha = test_support::generated_sha256_hex(5, 200000);

    // Each kind of client: the shared pool, and a pool of its own.
    for (const bool own : {false, true}) {
        SCOPED_TRACE(own ? "own pool" : "shared pool");
        auto body = run(
            [&]() -> asio::awaitable<std::optional<BodyRead>> {
                // The live client's own descriptors come first: its next
                // socket then takes the number the given-up one had.
                auto live = make_client();
                if (auto first = co_await live.send(get(server.url("/once"))))
                    (void)co_await read_body(*first);
                // An optional, so that this client can be destroyed at a chosen point in the
                // middle of the other one's transfer.
                std::optional<Client> doomed = make_client();
                if (own) doomed = *doomed->with_own_pool();
                co_await [&]() -> asio::awaitable<void> {
                    auto given_up = co_await (doomed->send(get(deaf_url)) || sleep_for(200ms));
                    EXPECT_EQ(given_up.index(), 1u);
                }();
                // Returns with the head while the gate still holds the body, so the live socket is
                // now waiting for data.
                auto response = co_await live.send(get(server.url("/gated")));
                if (!response) co_return std::nullopt;
                doomed.reset();
                // Gives the destroyed client's remaining handlers time to run before the body is
                // released; a registration removed by mistake is then gone by the time it is
                // needed.
                co_await sleep_for(100ms);
                gate->release();
                // If the live socket had been taken off the reactor the read would wait for ever.
                // The timer turns that into an empty result.
                auto read = co_await (read_body(*response) || sleep_for(5s));
                if (read.index() != 0) co_return std::nullopt;
                co_return std::get<0>(std::move(read));
            }(),
            20s);
        ASSERT_TRUE(body.has_value()) << "the body never came";
        EXPECT_FALSE(body->error);
        EXPECT_EQ(body->sha256, sha);
        // Every client is gone: nothing may be left waiting.
        io.restart();
        const auto began = std::chrono::steady_clock::now();
        // Returns as soon as no work is left and otherwise lasts the full 3 seconds. Finishing in
        // under 2 therefore shows that no wait is still registered.
        io.run_for(3s);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << "a wait outlived its client";
        // Closes the gate again for the second pass, whose body must be held back as well.
        gate->open.store(false);
    }
}

// The sockets curl closed behind a client's back are kept for the rest of
// the process, also after the I/O context they were watched on has gone:
// keeping one more must not touch those kept before.
TEST(GivenUpConnectTest, SocketsGivenUpOnIoContextsThatEndedStayKept) {
    const DeafListener deaf;
    const std::string deaf_url = deaf.url();
    // One I/O context after another, as a process's tests or runtimes have.
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        asio::io_context io;
        {
            // Destroyed at the end of the inner block, before `io`. The short run after it lets
            // the client's last handlers finish while their context still exists.
            auto client = Client::create(io.get_executor(), {});
            ASSERT_TRUE(client.has_value());
            auto given_up = run_async(
                io,
                [&]() -> asio::awaitable<bool> {
                    auto raced = co_await (client->send(get(deaf_url)) || sleep_for(100ms));
                    co_return raced.index() == 1;
                }(),
                10s);
            ASSERT_TRUE(given_up.has_value());
            EXPECT_TRUE(*given_up);
        }
        io.restart();
        io.run_for(1s);
    }
}

class ProxyTest : public ClientTest {
  protected:
    // Accepts just this one user name and password. The password contains a colon, which Basic
    // authentication allows there because the name ends at the first colon.
    test_support::HttpProxy proxy{test_support::ProxyOptions{"user", "pa:ss"}};
};

TEST_F(ProxyTest, ProxiedRequestCarriesBasicAuthAndDirectOneDoesNot) {
    Resource r;
    r.body = Body::text("through\n");
    server.set("/p", r);
    auto client = make_client();
    // A proxy named in the environment must never be used.
    ::setenv("http_proxy", proxy.url().c_str(), 1);
    ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
    ::setenv("ALL_PROXY", proxy.url().c_str(), 1);

    // Gives the status and the body, or 0 and the error's message, so that one comparison checks
    // both and prints the reason for a failure. The proxy variables set above hold for the whole
    // process and are removed again at the end.
    auto fetch = [&](Request request) {
        return run([&]() -> asio::awaitable<std::pair<int, std::string>> {
            auto response = co_await client.send(request);
            if (!response) co_return std::pair{0, response.error().message()};
            auto body = co_await read_body(*response);
            co_return std::pair{response->status(), body.text};
        }());
    };

    Request proxied = get(server.url("/p"));
    proxied.proxy = proxy.url();
    proxied.proxy_credential = http_client::ProxyCredential{"user", "pa:ss"};
    EXPECT_EQ(fetch(proxied), (std::pair<int, std::string>{200, "through\n"}));
    ASSERT_EQ(proxy.requests().size(), 1u);
    // For plain http a proxy receives the full URL as its target, not just the path, and this
    // entry shows that form.
    EXPECT_EQ(proxy.requests()[0].target, server.url("/p"));
    EXPECT_EQ(proxy.requests()[0].proxy_authorization, "Basic dXNlcjpwYTpzcw==");

    EXPECT_EQ(fetch(get(server.url("/p"))), (std::pair<int, std::string>{200, "through\n"}));
    EXPECT_EQ(proxy.requests().size(), 1u) << "a direct request went through the proxy";
    auto log = server.requests("/p");
    ASSERT_EQ(log.size(), 2u);
    // The credential is meant for the proxy alone, so neither the proxied request nor the direct
    // one may show it to the origin server.
    for (const auto& rec : log) EXPECT_FALSE(rec.header("Proxy-Authorization"));

    Request no_credential = get(server.url("/p"));
    no_credential.proxy = proxy.url();
    // Over plain http the proxy's 407 arrives as a normal response with a status. The https test
    // below gets an error for the same refusal, as no tunnel exists there to carry an answer.
    EXPECT_EQ(fetch(no_credential).first, 407) << "the proxy's own refusal is an answer";
    ::unsetenv("http_proxy");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("ALL_PROXY");
}

// Fetches one resource directly and then through a CONNECT tunnel, and expects the same bytes. Two
// heads arrive in the tunnelled case, the proxy's and the server's, and only the second may reach
// the caller.
TEST_F(ProxyTest, HttpsTunnelsThroughConnect) {
    HttpServer tls_server(test_support::ServerOptions{.tls = true});
    Resource r;
    r.body = Body::generated(300000, 9);
    r.etag = "\"t\"";
    tls_server.set("/secure", r);
    http_client::ClientOptions options;
    options.ca_file = tls_server.ca_file();
    auto client = make_client(options);

    struct Got {
        int status = 0;
        std::string version;
        std::string sha;
        std::string error;
        bool etag = false;
    };
    auto fetch = [&](Request request) {
        return run([&]() -> asio::awaitable<Got> {
            Got g;
            auto response = co_await client.send(request);
            if (!response) {
                g.error = response.error().message();
                co_return g;
            }
            g.status = response->status();
            g.version = response->http_version();
            g.etag = response->header("ETag") == "\"t\"";
            g.sha = (co_await read_body(*response)).sha256;
            co_return g;
        }());
    };

    auto direct = fetch(get(tls_server.url("/secure")));
    EXPECT_EQ(direct.error, "");
    EXPECT_EQ(direct.status, 200);
    EXPECT_EQ(direct.version, "HTTP/1.1");
    EXPECT_EQ(direct.sha, test_support::generated_sha256_hex(9, 300000));

    Request tunnelled = get(tls_server.url("/secure"));
    tunnelled.proxy = proxy.url();
    tunnelled.proxy_credential = http_client::ProxyCredential{"user", "pa:ss"};
    auto through = fetch(tunnelled);
    EXPECT_EQ(through.error, "");
    EXPECT_EQ(through.status, 200) << "the tunnel's own 200 must not pass for the answer";
    // The proxy's reply to CONNECT does not come from this resource, so the ETag shows that the
    // headers are the server's own.
    EXPECT_TRUE(through.etag);
    EXPECT_EQ(through.sha, direct.sha);
    // The proxy sees one CONNECT to a host and port and nothing of the request inside, which is
    // encrypted.
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
    EXPECT_EQ(proxy.requests()[0].target, "127.0.0.1:" + std::to_string(tls_server.port()));
    EXPECT_EQ(proxy.requests()[0].proxy_authorization, "Basic dXNlcjpwYTpzcw==");

    Request refused = tunnelled;
    // Everything else stays as in the request that just succeeded. The tunnel opened with the
    // credential must not be reused for a request without it, or the refusal expected below would
    // not happen.
    refused.proxy_credential.reset();
    auto error = run([&]() -> asio::awaitable<std::optional<TransportError>> {
        auto response = co_await client.send(refused);
        if (response) co_return std::nullopt;
        co_return response.error();
    }());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, TransportErrorKind::Proxy) << error->message();
    // The status is kept in the error because there is no response to read it from.
    EXPECT_EQ(error->proxy_status, 407) << "the proxy's refusal of the tunnel";
}

// The credential is sent exactly as given, also where it holds what looks
// like a percent escape.
TEST_F(ClientTest, ProxyCredentialWithPercentSignsIsSentAsGiven) {
    Resource r;
    r.body = Body::text("through\n");
    server.set("/p", r);
    auto client = make_client();
    // A client that decoded escapes would turn `us%41er` into `usAer` and be refused. The last two
    // hold a percent sign with no valid escape after it, which a decoder might reject or cut.
    const http_client::ProxyCredential credentials[] = {
        {"us%41er", "pw"}, {"user", "p%41ss"}, {"user", "100%"}, {"user", "a%zz%2"}};
    for (const auto& credential : credentials) {
        // A new proxy for each pair, set up to accept exactly that pair, so that a status of 200
        // proves the credential arrived unchanged.
        test_support::HttpProxy proxy{
            test_support::ProxyOptions{credential.username, credential.password}};
        Request request = get(server.url("/p"));
        request.proxy = proxy.url();
        request.proxy_credential = credential;
        const int status = run([&]() -> asio::awaitable<int> {
            auto response = co_await client.send(request);
            co_return response ? response->status() : 0;
        }());
        EXPECT_EQ(status, 200) << credential.username << ":" << credential.password;
    }
}

// The test server's certificate is not in the system's trust store, and this client is not given
// the `ca_file` the other TLS tests pass. The handshake must fail, and no request may reach the
// server.
TEST_F(ClientTest, UntrustedCertificateIsATlsError) {
    HttpServer tls_server(test_support::ServerOptions{.tls = true});
    tls_server.set("/secure", Resource{});
    auto client = make_client();  // system trust only
    auto error = run([&]() -> asio::awaitable<std::optional<TransportError>> {
        auto response = co_await client.send(get(tls_server.url("/secure")));
        if (response) co_return std::nullopt;
        co_return response.error();
    }());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, TransportErrorKind::Tls) << error->message();
    EXPECT_TRUE(tls_server.requests().empty());
}

// Over HTTP/2 a head larger than curl takes fails inside nghttp2 before
// any of it reaches the header callback: the server did answer, which an
// HTTP/1.1 answer of the same head shows by its status line.
TEST_F(ClientTest, Http2AnswerAndItsOversizedHead) {
    const struct {
        const char* name;
        int big_headers;  // of 3000 bytes each
        int want_status;  // 0: a transport error
    } cases[] = {
        {"a plain answer", 0, 200},
        {"a head of 110 headers of 3000 bytes", 110, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::Http2Answer answer;
        answer.body = "over h2\n";
        for (int i = 0; i < c.big_headers; ++i)
            answer.headers.push_back({"x-big-" + std::to_string(i), std::string(3000, 'c')});
        test_support::Http2Server h2(std::move(answer));
        http_client::ClientOptions options;
        options.ca_file = h2.ca_file();
        auto client = make_client(options);
        struct Got {
            int status = 0;
            std::string version;
            std::string body;
            std::optional<TransportError> error;
        };
        auto got = run([&]() -> asio::awaitable<Got> {
            Got g;
            auto response = co_await client.send(get(h2.url("/f")));
            if (!response) {
                g.error = response.error();
                co_return g;
            }
            g.status = response->status();
            g.version = response->http_version();
            g.body = (co_await read_body(*response)).text;
            co_return g;
        }());
        // A failed `send` leaves the status at its initial 0, which is what the second row
        // expects.
        EXPECT_EQ(got.status, c.want_status);
        if (c.want_status != 0) {
            EXPECT_EQ(got.version, "HTTP/2");
            EXPECT_EQ(got.body, "over h2\n");
            continue;
        }
        ASSERT_TRUE(got.error);
        EXPECT_NE(got.error->kind, TransportErrorKind::NoAnswer) << got.error->message();
        // Exactly one answer also shows that the client did not take the failure for a dead
        // connection and send the request again.
        EXPECT_EQ(h2.answered(), 1u) << "the request was answered";
    }
}

// The version is the one in the answer's status line and not the one the client asked with, so the
// two paths on one server must differ.
TEST_F(ClientTest, ReportsTheAnswersHttpVersion) {
    Resource old;
    old.body = Body::text("old\n");
    old.status_version = "HTTP/1.0";
    server.set("/old", old);
    server.set("/new", Resource{});
    auto client = make_client();
    for (auto [path, version] : {std::pair{"/old", "HTTP/1.0"}, std::pair{"/new", "HTTP/1.1"}}) {
        auto got = run([&]() -> asio::awaitable<std::string> {
            auto response = co_await client.send(get(server.url(path)));
            if (!response) co_return response.error().message();
            co_await read_body(*response);
            // Asked for after the body has been read to its end: the head's data stays available
            // on the response.
            co_return response->http_version();
        }());
        EXPECT_EQ(got, version);
    }
}

// The arguments are the values of curl's `CURL_HTTP_VERSION_*` constants, which do not run in
// sequence: HTTP/2 is 3 and HTTP/3 is 30. curl uses 0 when no version is known, and that maps to
// no text at all.
TEST(HttpVersionText, MapsCurlVersions) {
    EXPECT_EQ(http_client::http_version_text(1), "HTTP/1.0");
    EXPECT_EQ(http_client::http_version_text(2), "HTTP/1.1");
    EXPECT_EQ(http_client::http_version_text(3), "HTTP/2");
    EXPECT_EQ(http_client::http_version_text(30), "HTTP/3");
    EXPECT_EQ(http_client::http_version_text(0), std::nullopt);
}

}  // namespace
