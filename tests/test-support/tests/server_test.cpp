// The test server's knobs that other network tests rely on, checked with a
// plain socket so that the bytes on the wire are seen as they are.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "test_support/content.hpp"
#include "test_support/http_server.hpp"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using test_support::Body;
using test_support::HttpServer;
using test_support::Resource;

struct Raw {
    int status = 0;
    std::vector<test_support::Header> headers;
    std::string body;
    bool ended_early = false;  // the connection closed before the declared end

    std::optional<std::string> header(std::string_view name) const {
        return test_support::find_header(headers, name);
    }
};

// One client connection speaking HTTP/1.1 by hand; every read is bounded.
class RawConnection {
  public:
    explicit RawConnection(std::uint16_t port) : socket_(io_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
        timeval tv{5, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    void send(const std::string& text) { asio::write(socket_, asio::buffer(text)); }

    // `extra` holds whole header lines, each with its own CRLF, because the empty line that ends
    // the head follows directly.
    Raw get(const std::string& path, const std::string& extra = "",
            const std::string& method = "GET") {
        send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
        return read_response(method == "HEAD");
    }

    // Consumes exactly one response and leaves later bytes in buffer_, which lets several requests
    // share a connection. A HEAD answer must be announced by the caller, since its headers may
    // declare a body that never comes.
    Raw read_response(bool head_request = false) {
        Raw r;
        std::error_code ec;
        const std::size_t n = read_until("\r\n\r\n", ec);
        if (ec) throw std::runtime_error("no response head: " + ec.message());
        std::string head = buffer_.substr(0, n);
        buffer_.erase(0, n);
        // "HTTP/1.1 " takes nine characters, so the three-digit status starts at index 9.
        r.status = std::stoi(head.substr(9, 3));
        for (std::size_t pos = head.find("\r\n") + 2; pos < head.size();) {
            const auto eol = head.find("\r\n", pos);
            // A CRLF right at the start of a line is the empty line that ends the head.
            if (eol == pos) break;
            const auto line = head.substr(pos, eol - pos);
            const auto colon = line.find(':');
            r.headers.push_back(
                {line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1))});
            pos = eol + 2;
        }
        // These answers have no body whatever their headers say; waiting for one would run into
        // the receive timeout.
        if (head_request || r.status == 304 || r.status == 204) return r;
        if (r.header("Transfer-Encoding") == "chunked") {
            for (;;) {
                const std::size_t line = read_until("\r\n", ec);
                if (ec) throw std::runtime_error("chunk size line missing");
                // Chunk sizes are hexadecimal, and stoul stops at the CR: "309" means 777 bytes.
                const std::size_t size = std::stoul(buffer_.substr(0, line), nullptr, 16);
                buffer_.erase(0, line);
                // The extra two bytes are the CRLF after the data. For the final chunk of size 0
                // this takes the closing empty line, so nothing is left in front of the next
                // response.
                fill(size + 2, ec);
                r.body += buffer_.substr(0, size);
                buffer_.erase(0, size + 2);
                if (size == 0) break;
            }
        } else if (auto length = r.header("Content-Length")) {
            const std::size_t want = std::stoul(*length);
            fill(want, ec);
            // fill gives up when a read fails, so a buffer shorter than the declared length shows
            // that the body was cut.
            r.ended_early = buffer_.size() < want;
            r.body = buffer_.substr(0, want);
            buffer_.erase(0, r.body.size());
        } else {
            // Without a length the body runs until the connection ends, so this asks for more than
            // can ever arrive and reads until recv fails.
            fill(SIZE_MAX, ec);
            r.body = std::move(buffer_);
            buffer_.clear();
        }
        return r;
    }

    // Whether the server closed the connection (reads end) within a second.
    bool closed_by_server() {
        // Replaces the five-second limit for good: later reads on this connection also wait one
        // second at most.
        timeval tv{1, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c;
        const ssize_t n = ::recv(socket_.native_handle(), &c, 1, 0);
        // Zero is an orderly close and ECONNRESET an abrupt one. A timeout gives false, and so
        // does a received byte, which is then lost to later reads.
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    void close() { socket_.close(); }

  private:
    // Plain recv: SO_RCVTIMEO bounds it (Asio's blocking reads would poll on
    // without a limit).
    bool read_more(std::error_code& ec) {
        // `ec` is written only on failure and never cleared, so callers start with a fresh one.
        char chunk[65536];
        const ssize_t n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
        if (n <= 0) {
            ec = n == 0 ? asio::error::eof : std::error_code(errno, std::system_category());
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    // `want` is the total size of buffer_, not the number of bytes to add; a read may bring in
    // more than that.
    void fill(std::size_t want, std::error_code& ec) {
        while (buffer_.size() < want && read_more(ec)) {
        }
    }

    // Returns the offset just past the delimiter, or 0 with `ec` set. Each round searches the
    // whole buffer again, so a delimiter split between two reads is still found.
    std::size_t read_until(std::string_view delimiter, std::error_code& ec) {
        for (;;) {
            const auto at = buffer_.find(delimiter);
            if (at != std::string::npos) return at + delimiter.size();
            if (!read_more(ec)) return 0;
        }
    }

    // Declared before socket_, which is constructed from it and must be destroyed first.
    asio::io_context io_;
    tcp::socket socket_;
    std::string buffer_;
};

// Offsets in the range tests count against these 1000 bytes, so the last valid one is 999.
const Body kBody = Body::generated(1000, 42);

// Sends the forms of the Range header to one body served in three ways, and compares status,
// headers and exact bytes.
TEST(TestServer, RangeAnswers) {
    HttpServer server;
    Resource r;
    r.body = kBody;
    server.set("/f", r);
    Resource refuse = r;
    refuse.multi_range = test_support::MultiRange::Refuse;
    server.set("/refuse", refuse);
    Resource plain = r;
    plain.ranges = false;
    server.set("/plain", plain);

    struct Case {
        std::string path;
        std::string range;
        int status;
        std::optional<std::string> content_range;
        // The slice of kBody expected as the answer's body; a length of 0 expects an empty one.
        std::uint64_t first, length;
    };
    // "990-" runs to the end, "-5" means the last five bytes, and an end of 2000 is clipped to
    // 999. A start of 1000 lies just past the body and gives 416. The reversed "5-1" is invalid,
    // so it is ignored and the whole body comes back, as it does for two ranges unless the
    // resource refuses them.
    const std::vector<Case> cases = {
        {"/f", "", 200, std::nullopt, 0, 1000},
        {"/f", "bytes=10-19", 206, "bytes 10-19/1000", 10, 10},
        {"/f", "bytes=990-", 206, "bytes 990-999/1000", 990, 10},
        {"/f", "bytes=-5", 206, "bytes 995-999/1000", 995, 5},
        {"/f", "bytes=995-2000", 206, "bytes 995-999/1000", 995, 5},
        {"/f", "bytes=1000-", 416, "bytes */1000", 0, 0},
        {"/f", "bytes=5-1", 200, std::nullopt, 0, 1000},
        {"/f", "bytes=0-1,5-6", 200, std::nullopt, 0, 1000},
        {"/refuse", "bytes=0-1,5-6", 416, "bytes */1000", 0, 0},
        {"/plain", "bytes=10-19", 200, std::nullopt, 0, 1000},
    };
    RawConnection conn(server.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.range);
        auto got = conn.get(c.path, c.range.empty() ? "" : "Range: " + c.range + "\r\n");
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.header("Content-Range"), c.content_range);
        EXPECT_EQ(got.body, kBody.slice(c.first, c.length));
        EXPECT_EQ(got.header("Accept-Ranges"),
                  c.path == "/plain" ? std::nullopt : std::optional<std::string>("bytes"));
    }
    // All on one kept-alive connection.
    auto log = server.requests();
    ASSERT_EQ(log.size(), cases.size());
    // One id throughout shows that no answer, not even a 416, made the server drop the connection.
    for (const auto& rec : log) EXPECT_EQ(rec.connection_id, log[0].connection_id);
    // Eight rows ask for /f and the index counts per path from 0, so the last one is 7.
    EXPECT_EQ(server.requests("/f").back().index, 7u);
}

// Checks how conditional headers choose between 200, 206, 304 and 412, for a strong and a weak
// entity tag.
TEST(TestServer, ValidatorsAndPreconditions) {
    HttpServer server;
    Resource strong;
    strong.body = kBody;
    strong.etag = "\"v1\"";
    strong.last_modified = "Wed, 21 Oct 2015 07:28:00 GMT";
    server.set("/s", strong);
    Resource weak = strong;
    weak.etag = "W/\"w1\"";
    server.set("/w", weak);

    struct Case {
        std::string path;
        std::string headers;
        int status;
    };
    const std::string range = "Range: bytes=0-9\r\n";
    // If-Range and If-Match need a strong match, so a W/ tag fails even against the identical weak
    // tag: 200 for If-Range, 412 for If-Match. If-None-Match compares weakly, so "v1" and W/"v1"
    // are equal and give 304. A star matches whatever tag the resource has.
    const std::vector<Case> cases = {
        {"/s", range + "If-Range: \"v1\"\r\n", 206},
        {"/s", range + "If-Range: \"v2\"\r\n", 200},
        {"/s", range + "If-Range: W/\"v1\"\r\n", 200},
        {"/s", range + "If-Range: Wed, 21 Oct 2015 07:28:00 GMT\r\n", 206},
        {"/s", range + "If-Range: Thu, 22 Oct 2015 07:28:00 GMT\r\n", 200},
        {"/s", range + "If-Match: \"v1\"\r\n", 206},
        {"/s", "If-Match: \"v2\"\r\n", 412},
        {"/s", "If-Match: \"v0\", *\r\n", 200},
        {"/s", "If-None-Match: \"v1\"\r\n", 304},
        {"/s", "If-None-Match: W/\"v1\"\r\n", 304},
        {"/s", "If-None-Match: \"v2\"\r\n", 200},
        {"/w", range + "If-Range: W/\"w1\"\r\n", 200},
        {"/w", "If-Match: W/\"w1\"\r\n", 412},
        {"/w", "If-None-Match: \"w1\"\r\n", 304},
    };
    // Sharing one connection also tests framing: a stray body after a 304 would be read as the
    // next row's head.
    RawConnection conn(server.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.headers);
        auto got = conn.get(c.path, c.headers);
        EXPECT_EQ(got.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(got.body.size(), 1000u);
        }
        if (c.status == 304) {
            EXPECT_TRUE(got.header("ETag"));
        }
    }
}

// Checks a server that misbehaves on purpose: it answers with a different range than asked for,
// under a tag that changes with each answer.
TEST(TestServer, WrongRangeOffsetAndChangingEtag) {
    HttpServer server;
    Resource r;
    r.body = kBody;
    r.range_shift = 7;
    r.etag = "\"c\"";
    r.changing_etag = true;
    server.set("/f", r);
    RawConnection conn(server.port());

    // Shifted by 7, 100-199 becomes 107-206. Header and body agree with each other, so only a
    // comparison with the request reveals the shift.
    auto mid = conn.get("/f", "Range: bytes=100-199\r\n");
    EXPECT_EQ(mid.status, 206);
    EXPECT_EQ(mid.header("Content-Range"), "bytes 107-206/1000");
    EXPECT_EQ(mid.body, kBody.slice(107, 100));
    EXPECT_EQ(mid.header("ETag"), "\"c-1\"");

    // 990-999 would become 997-1006; the end is clipped to 999, which leaves three bytes.
    auto end = conn.get("/f", "Range: bytes=990-999\r\n");
    EXPECT_EQ(end.header("Content-Range"), "bytes 997-999/1000");
    EXPECT_EQ(end.body, kBody.slice(997, 3));
    EXPECT_EQ(end.header("ETag"), "\"c-2\"");

    // The tag seen earlier no longer matches.
    EXPECT_EQ(conn.get("/f", "If-Match: \"c-1\"\r\n").status, 412);
}

// The head promises 1000 bytes but the server closes after 100, which read_response reports as
// ended_early.
TEST(TestServer, CutAfterClosesMidBody) {
    HttpServer server;
    Resource r;
    r.body = kBody;
    r.cut_after = 100;
    server.set("/cut", r);
    RawConnection conn(server.port());
    auto got = conn.get("/cut");
    EXPECT_EQ(got.header("Content-Length"), "1000");
    EXPECT_TRUE(got.ended_early);
    EXPECT_EQ(got.body, kBody.slice(0, 100));
    // The close is recorded on the server's side, perhaps after the client has noticed it, so wait
    // before reading the record. Connection ids start at 1.
    ASSERT_TRUE(server.wait_for_close(1, 5s));
    auto rec = server.connection(1);
    EXPECT_EQ(rec->reason, test_support::CloseReason::Server);
    EXPECT_EQ(rec->body_bytes_sent, 100u);
}

// Checks that a stalled connection stays open on the server's side, both before the head and
// between head and body.
TEST(TestServer, StallsUntilThePeerCloses) {
    HttpServer server;
    Resource before;
    before.stall = test_support::Stall::BeforeHead;
    server.set("/before", before);
    Resource after;
    after.body = kBody;
    after.stall = test_support::Stall::AfterHead;
    server.set("/after", after);

    RawConnection a(server.port());
    // Sent without get(), which would wait for a head and throw when none comes.
    a.send("GET /before HTTP/1.1\r\nHost: x\r\n\r\n");
    // Closing before the server has read the request would end the connection without ever
    // reaching the stall.
    ASSERT_TRUE(server.wait_for_requests(1, 5s));
    EXPECT_FALSE(a.closed_by_server()) << "a stalled request got an answer or a close";
    a.close();
    ASSERT_TRUE(server.wait_for_close(1, 5s));
    EXPECT_EQ(server.connection(1)->reason, test_support::CloseReason::Peer);

    RawConnection b(server.port());
    b.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
    // connection(2) is dereferenced below, so the server must have recorded the second connection
    // first.
    ASSERT_TRUE(
        server.wait_until([](const auto&, const auto& conns) { return conns.size() == 2; }, 5s));
    // The head may already have arrived; its first byte makes this return false at once instead of
    // after a second.
    EXPECT_FALSE(b.closed_by_server());
    EXPECT_EQ(server.connection(2)->body_bytes_sent, 0u);
}

// Checks the body encodings, a redirect and HEAD answers over one kept-alive connection.
TEST(TestServer, ChunkedGzipRedirectAndHead) {
    HttpServer server;
    Resource chunked;
    chunked.body = Body::generated(50000, 3);
    chunked.chunked = true;
    // 50000 is not a multiple of 777: 64 full chunks make 49728 bytes and leave a shorter one of
    // 272.
    chunked.chunk_size = 777;
    server.set("/chunked", chunked);
    const std::string text = "some text that is stored in gzip form\n";
    Resource gz;
    gz.body = Body::text(test_support::gzip_stored(text));
    gz.content_encoding = "gzip";
    server.set("/gz", gz);
    server.set("/moved", test_support::redirect(307, "https://example.test/elsewhere"));
    Resource nohead;
    nohead.head_status = 405;
    server.set("/nohead", nohead);
    server.set("/page", test_support::html_page("<a href=\"x\">x</a>"));

    RawConnection conn(server.port());
    auto c = conn.get("/chunked");
    EXPECT_FALSE(c.header("Content-Length"));
    EXPECT_EQ(c.body, chunked.body.all());

    auto g = conn.get("/gz");
    EXPECT_EQ(g.header("Content-Encoding"), "gzip");
    // Decoding with the system's gzip program checks the stored form independently of the helper
    // that made it.
    char path[] = "/tmp/tavrine-gzip-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, g.body.data(), g.body.size()), static_cast<ssize_t>(g.body.size()));
    ::close(fd);
    std::string decoded;
    if (FILE* p = ::popen(("gzip -dc < " + std::string(path)).c_str(), "r")) {
        char buf[256];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) decoded.append(buf, n);
        // gzip exits with an error on a bad checksum or length, so a zero status vouches for the
        // trailer too.
        EXPECT_EQ(::pclose(p), 0);
    }
    ::unlink(path);
    EXPECT_EQ(decoded, text);

    // RawConnection does not follow redirects, so the target host is never contacted.
    auto m = conn.get("/moved");
    EXPECT_EQ(m.status, 307);
    EXPECT_EQ(m.header("Location"), "https://example.test/elsewhere");

    auto h = conn.get("/nohead", "", "HEAD");
    EXPECT_EQ(h.status, 405);
    auto page = conn.get("/page", "", "HEAD");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    // The size of the 17-character page: HEAD declares the length that GET would send, without the
    // body.
    EXPECT_EQ(page.header("Content-Length"), "17");
    EXPECT_EQ(conn.get("/page").body, "<a href=\"x\">x</a>");
    EXPECT_EQ(conn.get("/missing").status, 404);
}

// Checks a handler whose answer depends on how often its path was asked, then a bandwidth limit,
// then a close requested by the client.
TEST(TestServer, HandlerSequenceAndRateCap) {
    HttpServer server;
    // `index` counts the requests to this path from 0, so only the first gets the 503; later ones
    // echo X-Tag.
    server.set_handler("/busy", [](const test_support::RequestRecord& req, std::uint64_t index) {
        Resource r;
        if (index == 0) {
            r.status = 503;
            r.retry_after = "120";
        } else {
            r.body = Body::text(req.header("X-Tag").value_or("none"));
        }
        return r;
    });
    Resource slow;
    slow.body = Body::generated(100000);
    slow.rate_limit = 200000;
    server.set("/slow", slow);

    RawConnection conn(server.port());
    auto first = conn.get("/busy");
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.header("Retry-After"), "120");
    auto second = conn.get("/busy", "X-Tag: hello\r\n");
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "hello");

    const auto start = std::chrono::steady_clock::now();
    auto body = conn.get("/slow");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(body.body.size(), 100000u);
    // 100,000 bytes at 200,000 bytes/s take 500 ms. The lower bound leaves 100 ms of slack, and
    // the upper one is loose enough for a busy machine.
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 5s);

    auto closing = conn.get("/busy", "Connection: close\r\n");
    EXPECT_EQ(closing.header("Connection"), "close");
    // Works only because get() has consumed the whole body; a byte still waiting in the socket
    // would count as not closed.
    EXPECT_TRUE(conn.closed_by_server());
}

// Two connections under one shared cap together get the cap, not twice it:
// 2 x 100,000 bytes at 400,000 bytes/s take half a second (less the 20 ms
// it may save up).
TEST(TestServer, SharedRateCapsConnectionsTogether) {
    HttpServer server;
    Resource capped;
    capped.body = Body::generated(100000, 5);
    capped.shared_rate = std::make_shared<test_support::SharedRate>(400000);
    server.set("/a", capped);
    // Both paths get the same Resource and so point to one SharedRate; separate objects would give
    // each its own allowance.
    server.set("/b", capped);

    const auto start = std::chrono::steady_clock::now();
    // Each call opens its own connection, so the two downloads can run side by side.
    auto fetch = [&](const char* path) {
        RawConnection conn(server.port());
        return conn.get(path).body;
    };
    auto a = std::async(std::launch::async, fetch, "/a");
    auto b = std::async(std::launch::async, fetch, "/b");
    EXPECT_EQ(a.get(), capped.body.all());
    EXPECT_EQ(b.get(), capped.body.all());
    // The nominal 500 ms less 20 ms is 480, and 450 leaves some slack. Two separate caps would
    // finish in about 250 ms and fail here.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
}

}  // namespace

namespace {

// Follows the in-flight count from 0 up to 2 and back to 0, while the peak keeps its highest
// value.
TEST(TestServer, DelayedHeadsAreCountedInFlightUntilAnswered) {
    HttpServer server;
    Resource slow;
    slow.body = Body::text("ok");
    // Keeps both requests unanswered long enough to be counted; the check for 2 below has to run
    // within this window.
    slow.head_delay = 300ms;
    server.set("/slow", slow);
    EXPECT_EQ(server.in_flight(), 0u);
    RawConnection a(server.port());
    RawConnection b(server.port());
    a.send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    b.send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Sending returns before the server has read anything, so the count is meaningful only once
    // both requests are recorded.
    ASSERT_TRUE(server.wait_for_requests(2, 5s));
    EXPECT_EQ(server.in_flight(), 2u);  // both still waiting for their heads
    EXPECT_EQ(a.read_response().body, "ok");
    EXPECT_EQ(b.read_response().body, "ok");
    // The count drops once the answer is written, just after the client has it.
    for (int i = 0; i < 100 && server.in_flight() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.in_flight(), 0u);
    EXPECT_EQ(server.peak_in_flight(), 2u);
}

}  // namespace
