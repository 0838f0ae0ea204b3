/*
 * Runs a small HTTP/1.x server for tests, over plain TCP or TLS, that answers from a table of
 * handlers keyed by path and records its requests and connections. The listener hands accepted
 * sockets to start_session, which applies the connection cap and spawns a session coroutine. For
 * each request the session reads the head, then respond logs it and fetches a Resource through
 * lookup, decide turns that into an Answer, and send_body paces the body out. State::mu guards
 * what test threads read or change (handlers, log, connection records, counters), and notify wakes
 * their waits after changes. The maps of peers and closers and the admitted set are not locked and
 * belong to the io thread.
 */
#include "test_support/http_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "listener.hpp"
#include "tls_identity.hpp"

namespace test_support {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using detail::iequals;
using detail::trim;

// Names compare without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

// A rate of 0 is raised to 1, because reserve divides by it.
SharedRate::SharedRate(std::uint64_t bytes_per_second, std::chrono::milliseconds depth)
    : bytes_per_second_(std::max<std::uint64_t>(bytes_per_second, 1)), depth_(depth) {}

// Books a slot for the bytes and returns when sending may begin; the caller does the waiting.
// Unused time is credit, but no more than depth_. At 1000 bytes per second and a depth of 100 ms,
// three pieces of 100 bytes after an idle spell start at now - 100 ms, now and now + 100 ms, so
// only the third has to wait.
Clock::time_point SharedRate::reserve(std::uint64_t bytes) {
    // The product is taken in floating point because bytes times 1e9 would overflow 64 bits from
    // about 18 GB on.
    const auto cost = std::chrono::nanoseconds(static_cast<std::int64_t>(
        static_cast<long double>(bytes) * 1e9L / static_cast<long double>(bytes_per_second_)));
    std::lock_guard lock(mutex_);
    const auto start = std::max(next_, Clock::now() - depth_);
    next_ = start + cost;
    return start;
}

Resource redirect(int status, std::string location) {
    Resource r;
    r.status = status;
    r.location = std::move(location);
    // Without this, decide would send whatever content type a new Resource starts with.
    r.content_type.reset();
    return r;
}

Resource html_page(std::string html) {
    Resource r;
    r.body = Body::text(std::move(html));
    r.content_type = "text/html; charset=utf-8";
    return r;
}

namespace {

// ---- entity tags and ranges ----

struct Tag {
    // Holds the W/ prefix, which is stripped from opaque so that weak and strong forms of one tag
    // compare equal there.
    bool weak = false;
    std::string opaque;  // with quotes
};

// Accepts "a" and W/"a", both in double quotes, and gives nullopt for anything else.
std::optional<Tag> parse_tag(std::string_view s) {
    s = trim(s);
    Tag t;
    if (s.starts_with("W/")) {
        t.weak = true;
        s.remove_prefix(2);
    }
    // The length test keeps a single quote character from passing as both the opening and the
    // closing one.
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
    t.opaque = std::string(s);
    return t;
}

// Whether a list header (If-Match, If-None-Match) names the current tag.
bool list_matches(std::string_view list, const std::optional<std::string>& current, bool strong) {
    // Stays empty when the resource has no tag or an ill-formed one; then only * can match.
    auto cur = current ? parse_tag(*current) : std::nullopt;
    std::size_t pos = 0;
    while (pos <= list.size()) {
        auto comma = list.find(',', pos);
        auto item = trim(list.substr(
            pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        if (item == "*") return true;
        auto tag = parse_tag(item);
        // A strong comparison, used for If-Match, fails if either side is weak. The weak one, used
        // for If-None-Match, looks at the opaque part alone, so W/"a" matches "a".
        if (tag && cur && tag->opaque == cur->opaque && (!strong || (!tag->weak && !cur->weak)))
            return true;
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return false;
}

// The first characters tell a tag from a date. Tags must both be strong, and a date must equal
// Last-Modified character for character, since no dates are parsed.
bool if_range_matches(std::string_view value, const std::optional<std::string>& etag,
                      const std::optional<std::string>& last_modified) {
    value = trim(value);
    if (value.starts_with("W/") || value.starts_with("\"")) {
        auto tag = parse_tag(value);
        auto cur = etag ? parse_tag(*etag) : std::nullopt;
        return tag && cur && !tag->weak && !cur->weak && tag->opaque == cur->opaque;
    }
    return last_modified && value == *last_modified;
}

// Invalid, the default, makes decide ignore the Range header. The bounds are inclusive and mean
// something only for Single.
struct RangeAsk {
    enum Kind { Invalid, Multi, Unsatisfiable, Single } kind = Invalid;
    std::uint64_t first = 0, last = 0;
};

// The whole text must be decimal digits that fit 64 bits: "12x", "-1", an empty string and an
// overflowing number all give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Resolves a Range value against a body of the given size. For 1000 bytes, bytes=900-2000 gives
// 900 to 999, bytes=-200 gives 800 to 999, bytes=1000- is Unsatisfiable and bytes=5-2 is Invalid.
RangeAsk parse_range(std::string_view value, std::uint64_t size) {
    value = trim(value);
    if (value.size() < 6 || !iequals(value.substr(0, 6), "bytes=")) return {};
    auto specs = value.substr(6);
    // One comma is enough for Multi; the separate ranges are not examined.
    if (specs.find(',') != std::string_view::npos) return {RangeAsk::Multi};
    specs = trim(specs);
    auto dash = specs.find('-');
    if (dash == std::string_view::npos) return {};
    auto a = trim(specs.substr(0, dash));
    auto b = trim(specs.substr(dash + 1));
    if (a.empty()) {
        auto n = parse_u64(b);
        if (!n) return {};
        // An empty body must leave here, or size - 1 below would wrap around.
        if (*n == 0 || size == 0) return {RangeAsk::Unsatisfiable};
        // A suffix longer than the body means all of it: -5000 of 1000 bytes gives 0 to 999.
        return {RangeAsk::Single, size - std::min(*n, size), size - 1};
    }
    auto first = parse_u64(a);
    if (!first) return {};
    // With an empty body this 0 is only a placeholder, as any first position is then found
    // Unsatisfiable below.
    std::uint64_t last = size ? size - 1 : 0;
    if (!b.empty()) {
        auto l = parse_u64(b);
        // The order of the bounds is checked on the number as sent, before it is cut to the size.
        // So 1000-1200 of 1000 bytes reaches the Unsatisfiable test instead of being taken for a
        // reversed range.
        if (!l || *l < *first) return {};
        last = std::min(*l, last);
    }
    if (*first >= size) return {RangeAsk::Unsatisfiable};
    return {RangeAsk::Single, *first, last};
}

// The counter goes inside the closing quote to keep the tag well formed: "abc" with 2 becomes
// "abc-2".
std::string with_counter(const std::string& etag, std::uint64_t n) {
    if (etag.size() >= 2 && etag.back() == '"') {
        return etag.substr(0, etag.size() - 1) + "-" + std::to_string(n) + "\"";
    }
    return etag + "-" + std::to_string(n);
}

const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 412:
            return "Precondition Failed";
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            // Statuses not listed still get some phrase, so a test may use any number.
            return "Status";
    }
}

// What goes on the wire for one request.
struct Answer {
    int status = 200;
    std::vector<Header> headers;
    // first and length select the slice of the resource body that send_body transmits.
    std::uint64_t first = 0;
    std::uint64_t length = 0;
    // When false, respond sends the head alone; length can still be non-zero, as for HEAD, where
    // it only feeds Content-Length.
    bool body = true;
    bool chunked = false;
    // Ends the connection after this answer and makes respond announce that with a Connection
    // header.
    bool close = false;
};

// No value removes the header, otherwise the first match is replaced or a new one appended.
// Further headers of the same name stay as they are.
void set_header(std::vector<Header>& headers, const std::string& name,
                std::optional<std::string> value) {
    auto it = std::find_if(headers.begin(), headers.end(),
                           [&](const Header& h) { return iequals(h.name, name); });
    if (!value) {
        if (it != headers.end()) headers.erase(it);
    } else if (it != headers.end()) {
        it->value = *value;
    } else {
        headers.push_back({name, *value});
    }
}

// Works out status, body slice and headers without any I/O. index is the zero-based count of
// earlier requests for the path. The conditional headers are tried in a fixed order, If-Match,
// If-None-Match, If-Modified-Since and then Range, and the first that settles the status ends the
// search.
Answer decide(const Resource& r, const RequestRecord& req, std::uint64_t index) {
    Answer a;
    const bool head = req.method == "HEAD";
    const bool get_or_head = head || req.method == "GET";
    std::optional<std::string> etag = r.etag;
    // The tag changes before the conditions are tested, so a client that returns the previous one
    // misses: "v" is sent as "v-1" first and as "v-2" next, and an If-None-Match of "v-1" then
    // fails.
    if (etag && r.changing_etag) etag = with_counter(*etag, index + 1);
    const std::uint64_t size = r.body.size();

    // This answer skips everything below, including the extra and override headers.
    if (head && r.head_status) {
        a.status = *r.head_status;
        a.headers.push_back({"Content-Length", "0"});
        if (a.status == 405) a.headers.push_back({"Allow", "GET"});
        a.body = false;
        return a;
    }

    a.status = r.status;
    a.first = 0;
    a.length = size;
    std::optional<std::string> content_range;
    // Conditions and ranges apply only to a resource that would answer 200; redirects and errors
    // go out as configured.
    if (r.status == 200) {
        auto if_match = req.header("If-Match");
        auto if_none = req.header("If-None-Match");
        auto if_modified = req.header("If-Modified-Since");
        // Without a tag on the resource, any If-Match other than * ends in 412.
        if (if_match && !list_matches(*if_match, etag, true)) {
            a.status = 412;
        } else if (if_none && list_matches(*if_none, etag, false)) {
            a.status = get_or_head ? 304 : 412;
        } else if (!if_none && if_modified && r.last_modified && *if_modified == *r.last_modified &&
                   get_or_head) {
            a.status = 304;
        } else if (auto range = req.header("Range"); range && r.ranges && req.method == "GET") {
            auto if_range = req.header("If-Range");
            // A stale If-Range drops the range, so the client gets 200 with the full body instead
            // of a piece of a changed one.
            if (!if_range || if_range_matches(*if_range, etag, r.last_modified)) {
                // An Invalid range, or several ranges when the resource does not refuse them,
                // matches neither branch and leaves the full 200 answer.
                auto ask = parse_range(*range, size);
                if (ask.kind == RangeAsk::Unsatisfiable ||
                    (ask.kind == RangeAsk::Multi && r.multi_range == MultiRange::Refuse)) {
                    a.status = 416;
                    content_range = "bytes */" + std::to_string(size);
                } else if (ask.kind == RangeAsk::Single) {
                    std::int64_t first = static_cast<std::int64_t>(ask.first) + r.range_shift;
                    // range_shift makes the server answer with a different slice than asked for,
                    // and Content-Range reports the shifted one. With 1000 bytes and a shift of
                    // 10, a request for 100-199 gets 110-209, while 950-999 gets 960-999, 40 bytes
                    // instead of 50. Single implies a size of at least 1, so the upper bound of
                    // the clamp is never negative.
                    first = std::clamp<std::int64_t>(first, 0, static_cast<std::int64_t>(size) - 1);
                    const std::uint64_t want = ask.last - ask.first + 1;
                    a.status = 206;
                    a.first = static_cast<std::uint64_t>(first);
                    a.length = std::min(want, size - a.first);
                    content_range = "bytes " + std::to_string(a.first) + "-" +
                                    std::to_string(a.first + a.length - 1) + "/" +
                                    std::to_string(size);
                }
            }
        }
    }
    const bool no_body_status =
        a.status == 204 || a.status == 304 || (a.status >= 100 && a.status < 200);
    // 412 and 416 still carry framing headers for an empty body, whereas the bodiless statuses get
    // no framing at all.
    if (a.status == 412 || a.status == 416 || no_body_status) a.length = 0;
    a.body = !head && !no_body_status;

    auto& h = a.headers;
    if (r.content_type && a.status != 304 && a.status != 416 && a.status != 412)
        h.push_back({"Content-Type", *r.content_type});
    if (etag) h.push_back({"ETag", *etag});
    if (r.last_modified) h.push_back({"Last-Modified", *r.last_modified});
    if (r.content_disposition) h.push_back({"Content-Disposition", *r.content_disposition});
    // The comparison with r.status keeps the encoding on a configured error page but drops it from
    // a 304, 412 or 416 chosen above.
    if (r.content_encoding && (a.status == 200 || a.status == 206 || a.status == r.status))
        h.push_back({"Content-Encoding", *r.content_encoding});
    if (r.ranges && r.advertise_ranges && r.status == 200) h.push_back({"Accept-Ranges", "bytes"});
    if (r.location) h.push_back({"Location", *r.location});
    if (r.retry_after) h.push_back({"Retry-After", *r.retry_after});
    if (content_range) h.push_back({"Content-Range", *content_range});
    // Exactly one way of ending the body is chosen: chunks, closing the connection, or a length.
    if (!no_body_status) {
        if (r.chunked) {
            a.chunked = true;
            h.push_back({"Transfer-Encoding", "chunked"});
        } else if (r.close_delimited) {
            a.close = true;
        } else {
            h.push_back({"Content-Length", std::to_string(a.length)});
        }
    }
    // After a cut, a stall or a requested close the connection cannot be reused, so the head
    // announces the close.
    if (r.cut_after || r.close_after || r.stall != Stall::None) a.close = true;
    for (const auto& e : r.extra_headers) h.push_back(e);
    // Overrides come last so that they can replace or remove anything set above, even
    // Content-Length. The Connection header is out of their reach, because respond adds it
    // afterwards.
    for (const auto& [name, value] : r.override_headers) set_header(h, name, value);
    return a;
}

// ---- connections ----

template <class Stream>
struct Connection {
    // Forwarding lets one template take just a socket, or a socket and a TLS context.
    template <class... Args>
    explicit Connection(asio::io_context& io, Args&&... args)
        : stream(std::forward<Args>(args)...), timer(io) {}
    Stream stream;
    // Used for every timed wait of the session, so that cancelling it wakes the session wherever
    // it is paused.
    asio::steady_timer timer;
    std::uint64_t id = 0;
    bool busy = false;  // beyond the cap: answered ServerOptions::busy_status
};

// KeepAlive reads another request on the same connection; the other two end it and decide which
// CloseReason is recorded.
enum class Next { KeepAlive, ServerClose, PeerClosed };

}  // namespace

// Shared ownership lets a running session keep the state alive by holding its own pointer.
struct HttpServer::State : detail::Listener, std::enable_shared_from_this<HttpServer::State> {
    explicit State(ServerOptions o) : options(o) {}

    // Must stay declared before total_rate, whose initializer reads it.
    ServerOptions options;
    std::unique_ptr<asio::ssl::context> tls;
    std::string ca_file;

    // Not recursive: code that runs under it, such as the callbacks of update_connection and
    // wait_until, must not call anything that locks it again.
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    struct Entry {
        Handler handler;
        // Requests seen for this path; replacing the handler does not reset it.
        std::uint64_t count = 0;
    };
    std::map<std::string, Entry, std::less<>> paths;
    std::vector<RequestRecord> log;
    // Always equals log_base plus log.size(), so a request keeps its number when the log is
    // cleared.
    std::uint64_t logged = 0;    // requests logged ever
    std::uint64_t log_base = 0;  // requests cleared from the front of `log`
    std::vector<ConnectionRecord> conns;
    std::uint64_t next_connection = 0;
    // Requests between the end of their reading and the end of their answer, delays and stalls
    // included.
    std::size_t in_flight = 0;
    std::size_t peak_in_flight = 0;
    // io thread only: whether an open connection's peer has closed it.
    std::map<std::uint64_t, std::function<bool()>> peer_gone;
    // io thread only: the connections within the cap whose sessions run.
    std::set<std::uint64_t> admitted;

    // Must be called in pairs around each answer, or in_flight drifts. The notification follows
    // the unlock, so a woken thread can take the mutex at once.
    void answering(bool started) {
        {
            std::lock_guard lock(mu);
            if (started) {
                peak_in_flight = std::max(peak_in_flight, ++in_flight);
            } else {
                --in_flight;
            }
        }
        notify();
    }
    // The server's total cap, shared by every answer.
    std::shared_ptr<SharedRate> total_rate =
        options.total_rate_limit ? std::make_shared<SharedRate>(options.total_rate_limit) : nullptr;

    void notify() { changed.notify_all(); }

    std::uint64_t opened(std::uint16_t peer_port) {
        std::uint64_t id;
        {
            std::lock_guard lock(mu);
            // Ids start at 1 and are never reused. The record is made before the cap is checked,
            // so refused connections show up too.
            id = ++next_connection;
            ConnectionRecord c;
            c.id = id;
            c.peer_port = peer_port;
            c.opened = Clock::now();
            conns.push_back(c);
        }
        notify();
        return id;
    }

    // f runs with mu held and should only touch the record. An unknown id changes nothing but
    // still wakes the waiters.
    template <class F>
    void update_connection(std::uint64_t id, F f) {
        {
            std::lock_guard lock(mu);
            for (auto& c : conns) {
                if (c.id == id) f(c);
            }
        }
        notify();
    }

    // Logs the request and finds what answers it; `position` is the
    // request's number in the log, for counting its body bytes.
    Resource lookup(RequestRecord& req, std::uint64_t& position) {
        // The handler is copied under the lock and called after it is released, so it may itself
        // call set or requests on the server without deadlock, and may be replaced meanwhile.
        Handler handler;
        {
            std::lock_guard lock(mu);
            position = logged++;
            auto it = paths.find(req.path);
            if (it != paths.end()) {
                // Set before the request is copied into the log, so the logged record carries the
                // index as well.
                req.index = it->second.count++;
                handler = it->second.handler;
            }
            log.push_back(req);
            for (auto& c : conns) {
                if (c.id == req.connection_id) ++c.requests;
            }
        }
        notify();
        // Also true for a path that was registered with an empty handler.
        if (!handler) {
            Resource r;
            r.status = 404;
            r.body = Body::text("not found\n");
            r.content_type = "text/plain";
            return r;
        }
        return handler(req, req.index);
    }

    void start_session(tcp::socket socket);
    template <class Stream>
    awaitable<void> session(std::shared_ptr<Connection<Stream>> c);
    template <class Stream>
    awaitable<Next> respond(Connection<Stream>& c, RequestRecord& req);
    template <class Stream>
    awaitable<Next> wait_for_peer_close(Connection<Stream>& c);
    template <class Stream>
    awaitable<Next> send_body(Connection<Stream>& c, const Resource& r, const Answer& a,
                              std::uint64_t position);
};

// Applies the cap and starts the session. With busy_status 0 a surplus connection is closed on
// arrival; otherwise it gets a session that answers each request with that status.
void HttpServer::State::start_session(tcp::socket socket) {
    std::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    auto peer = socket.remote_endpoint(ec);
    // The peer may already be gone, in which case the port is recorded as 0.
    const std::uint64_t id = opened(ec ? 0 : peer.port());
    // Closing on arrival, a connection whose peer has closed it counts no
    // more, even before its session has read the end; answering busy, one
    // counts until its session ends.
    std::size_t open = 0;
    if (options.busy_status != 0) {
        open = admitted.size();
    } else {
        for (const auto& [other, gone] : peer_gone) open += gone() ? 0 : 1;
    }
    // The new connection is not counted yet, so with a cap of 2 the third open one is beyond it. A
    // cap of 0 means no limit.
    const bool beyond = options.max_connections != 0 && open >= options.max_connections;
    if (beyond && options.busy_status != 0) {
        update_connection(id, [](ConnectionRecord& rec) { rec.refused = true; });
    } else if (beyond) {
        socket.close(ec);
        update_connection(id, [](ConnectionRecord& rec) {
            rec.closed = Clock::now();
            rec.reason = CloseReason::Server;
            rec.refused = true;
        });
        return;
    }
    auto self = shared_from_this();
    auto run = [&](auto conn) {
        conn->id = id;
        conn->busy = beyond;
        if (!beyond) admitted.insert(id);
        // Closing the socket ends pending reads and writes, but a session sleeping on the timer
        // would sleep on, so that is cancelled too. The lambda shares ownership of the connection
        // until the session erases it.
        closers[id] = [conn] {
            std::error_code ignored;
            conn->stream.lowest_layer().close(ignored);
            conn->timer.cancel();
        };
        peer_gone[id] = [conn] {
            auto& socket = conn->stream.lowest_layer();
            if (!socket.is_open()) return true;
            char byte;
            // A result of 0 means the peer has shut down its side. Peeking leaves waiting bytes
            // for the session to read, and with nothing waiting the call returns -1 at once
            // instead of blocking the io thread.
            return ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
        };
        asio::co_spawn(io, session(conn), asio::detached);
    };
    if (tls) {
        run(std::make_shared<Connection<asio::ssl::stream<tcp::socket>>>(io, std::move(socket),
                                                                         *tls));
    } else {
        run(std::make_shared<Connection<tcp::socket>>(io, std::move(socket)));
    }
}

// Serves one connection from handshake to close, one request at a time. However the loop ends, by
// break or exception, control reaches the cleanup below it.
template <class Stream>
awaitable<void> HttpServer::State::session(std::shared_ptr<Connection<Stream>> c) {
    auto self = shared_from_this();
    // Stands when the loop ends after a malformed head, where the server hangs up.
    Next next = Next::ServerClose;
    try {
        if constexpr (!std::is_same_v<Stream, tcp::socket>) {
            co_await c->stream.async_handshake(asio::ssl::stream_base::server, use_awaitable);
        }
        // Lives across requests because a read may take in the start of the next one.
        std::string buffer;
        for (;;) {
            auto parsed = co_await detail::read_request_head(c->stream, buffer);
            if (!parsed && parsed.error() == detail::HeadFailure::Closed) {
                next = Next::PeerClosed;
                break;
            }
            if (!parsed) {
                // A malformed head is answered but never reaches the log or the in-flight count.
                std::string bad = detail::empty_answer(400, "Bad Request");
                co_await asio::async_write(c->stream, asio::buffer(bad), use_awaitable);
                break;
            }
            RequestRecord req;
            req.connection_id = c->id;
            req.method = parsed->method;
            req.target = parsed->target;
            req.version = parsed->version;
            req.headers = std::move(parsed->headers);
            req.time = Clock::now();
            auto path = req.target;
            if (auto scheme = path.find("://"); scheme != std::string::npos) {
                auto slash = path.find('/', scheme + 3);
                path = slash == std::string::npos ? "/" : path.substr(slash);
            }
            req.path = path.substr(0, path.find('?'));
            // Request bodies are read and dropped.
            if (auto length = req.header("Content-Length")) {
                // A length that does not parse counts as 0. The body has to be consumed, or its
                // bytes would be taken for the next request head.
                auto want = parse_u64(trim(*length)).value_or(0);
                if (buffer.size() < want) {
                    co_await asio::async_read(c->stream, asio::dynamic_buffer(buffer),
                                              asio::transfer_exactly(want - buffer.size()),
                                              use_awaitable);
                }
                // Removes just this body and keeps whatever the client sent after it.
                buffer.erase(0, static_cast<std::size_t>(want));
            }
            answering(true);
            try {
                next = co_await respond(*c, req);
            } catch (...) {
                // Without this a failed write would leave the request counted as in flight for
                // good.
                answering(false);
                throw;
            }
            answering(false);
            if (next != Next::KeepAlive) break;
        }
    } catch (const std::exception&) {
        // Failed handshakes, reads and writes arrive here as exceptions and are put down to the
        // peer.
        next = Next::PeerClosed;
    }
    std::error_code ignored;
    c->stream.lowest_layer().close(ignored);
    // Dropping these entries releases their hold on the connection and frees its place under the
    // cap. That happens before the close is recorded, so a test woken by wait_for_close finds the
    // place free.
    closers.erase(c->id);
    peer_gone.erase(c->id);
    admitted.erase(c->id);
    // During shutdown a session may end through an I/O error that looks like the peer leaving, so
    // stopping takes precedence.
    const bool by_server = stopping || next == Next::ServerClose;
    update_connection(c->id, [&](ConnectionRecord& rec) {
        rec.closed = Clock::now();
        rec.reason = by_server ? CloseReason::Server : CloseReason::Peer;
    });
}

// Reads and discards until a read fails, which happens when the peer closes or when the closer
// shuts the socket.
template <class Stream>
awaitable<Next> HttpServer::State::wait_for_peer_close(Connection<Stream>& c) {
    char scratch[4096];
    for (;;) {
        auto [ec, n] = co_await c.stream.async_read_some(
            asio::buffer(scratch), asio::experimental::as_tuple(use_awaitable));
        if (ec) co_return Next::PeerClosed;
    }
}

// Answers one request, applying the faults and delays its resource asks for in the order they show
// on the wire: before the head, after it, then around the body.
template <class Stream>
awaitable<Next> HttpServer::State::respond(Connection<Stream>& c, RequestRecord& req) {
    std::uint64_t position = 0;
    // Runs for a busy connection too, so its request is logged and counted for the path before the
    // resource is replaced.
    Resource r = lookup(req, position);
    if (c.busy) {
        Resource busy;
        busy.status = options.busy_status;
        if (!options.busy_retry_after.empty()) busy.retry_after = options.busy_retry_after;
        busy.body = Body::text("busy");
        r = std::move(busy);
    }
    if (r.close_unanswered) co_return Next::ServerClose;
    if (r.stall == Stall::BeforeHead) co_return co_await wait_for_peer_close(c);
    if (r.head_delay.count() > 0) {
        c.timer.expires_after(r.head_delay);
        // The error comes back as a value, so a cancelled wait does not throw here.
        co_await c.timer.async_wait(asio::experimental::as_tuple(use_awaitable));
    }
    Answer a = decide(r, req, req.index);
    auto connection = req.header("Connection");
    // Besides the resource's own wish, the connection closes when it is over the cap, when the
    // client asks for it, or when either side speaks something other than persistent HTTP/1.1.
    if (c.busy || (connection && iequals(trim(*connection), "close")) ||
        req.version == "HTTP/1.0" || r.status_version != "HTTP/1.1") {
        a.close = true;
    }
    if (a.close) a.headers.push_back({"Connection", "close"});

    std::string head =
        r.status_version + " " + std::to_string(a.status) + " " + reason_phrase(a.status) + "\r\n";
    for (const auto& h : a.headers) head += h.name + ": " + h.value + "\r\n";
    head += "\r\n";
    co_await asio::async_write(c.stream, asio::buffer(head), use_awaitable);
    if (r.stall == Stall::AfterHead) co_return co_await wait_for_peer_close(c);
    if (a.body) {
        // The gate is a plain flag that cannot wake the coroutine, so it is polled every 10 ms;
        // stopping ends the wait for a gate that is never opened.
        while (r.gate && !r.gate->open.load() && !stopping) {
            c.timer.expires_after(std::chrono::milliseconds(10));
            auto [ec] = co_await c.timer.async_wait(asio::experimental::as_tuple(use_awaitable));
            if (ec) co_return Next::ServerClose;
        }
        Next n = co_await send_body(c, r, a, position);
        // Keeps the finished body and the close, or the next request, apart in time.
        if (r.linger_after_body.count() > 0 && n != Next::PeerClosed) {
            c.timer.expires_after(r.linger_after_body);
            co_await c.timer.async_wait(asio::experimental::as_tuple(use_awaitable));
        }
        if (n != Next::KeepAlive) co_return n;
    }
    // close_unannounced hangs up although the head carried no Connection: close on its account.
    co_return a.close || r.close_unannounced ? Next::ServerClose : Next::KeepAlive;
}

// Sends the chosen slice in pieces, pacing them by the shared cap, the resource's own rate, or
// both, and books each piece once it is written.
template <class Stream>
awaitable<Next> HttpServer::State::send_body(Connection<Stream>& c, const Resource& r,
                                             const Answer& a, std::uint64_t position) {
    std::size_t piece = 64 * 1024;
    if (a.chunked) piece = std::max<std::size_t>(1, std::min(piece, r.chunk_size));
    if (r.rate_limit)
        piece = std::clamp<std::size_t>(static_cast<std::size_t>(r.rate_limit / 20), 1, piece);
    // A cap of the resource's own, else the server's total cap. Pieces of a
    // shared cap stay small so the connections sharing it take turns often.
    SharedRate* shared = r.shared_rate ? r.shared_rate.get() : total_rate.get();
    if (shared) piece = std::min<std::size_t>(piece, 16 * 1024);
    // Counts body bytes only, without chunk framing.
    const std::uint64_t limit = r.cut_after ? std::min(*r.cut_after, a.length) : a.length;
    const auto start = Clock::now();
    std::vector<char> data;
    std::uint64_t sent = 0;
    while (sent < limit) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece, limit - sent));
        data.resize(n);
        r.body.read(a.first + sent, data);
        if (shared) {
            // The slot is booked before sending, so connections that share the cap queue up behind
            // each other.
            const auto due = shared->reserve(n);
            if (due > Clock::now()) {
                c.timer.expires_at(due);
                auto [ec] =
                    co_await c.timer.async_wait(asio::experimental::as_tuple(use_awaitable));
                if (ec) co_return Next::ServerClose;
            }
        }
        if (a.chunked) {
            char size_line[32];
            // The size is written in hexadecimal, 5000 as 1388, with two bytes of the array held
            // back for the line end.
            auto [end, ec] = std::to_chars(size_line, size_line + sizeof size_line - 2, n, 16);
            *end++ = '\r';
            *end++ = '\n';
            std::array<asio::const_buffer, 3> parts{
                asio::buffer(size_line, static_cast<std::size_t>(end - size_line)),
                asio::buffer(data), asio::buffer("\r\n", 2)};
            co_await asio::async_write(c.stream, parts, use_awaitable);
        } else {
            co_await asio::async_write(c.stream, asio::buffer(data), use_awaitable);
        }
        sent += n;
        {
            std::lock_guard lock(mu);
            // Skips a request whose record was cleared while its body was being sent. With
            // log_base 5, position 7 is log[2] and position 3 is gone.
            if (position >= log_base && position - log_base < log.size())
                log[static_cast<std::size_t>(position - log_base)].body_bytes_sent += n;
        }
        // Has to stay outside the block above, because it locks mu itself. Its notification also
        // covers the change to the log.
        update_connection(c.id, [&](ConnectionRecord& rec) { rec.body_bytes_sent += n; });
        if (r.rate_limit) {
            // The due time comes from the total sent since the start, so a late piece is made up
            // for later. At 100000 bytes per second, the loop goes on 250 ms after the start once
            // 25000 bytes are out.
            const auto due = start + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                         static_cast<long double>(sent) * 1e9L /
                                         static_cast<long double>(r.rate_limit)));
            if (due > Clock::now()) {
                c.timer.expires_at(due);
                auto [ec] =
                    co_await c.timer.async_wait(asio::experimental::as_tuple(use_awaitable));
                if (ec) co_return Next::ServerClose;
            }
        }
    }
    // Leaves before the closing chunk, so a client sees a chunked body as cut off too.
    if (r.cut_after && *r.cut_after < a.length) co_return Next::ServerClose;
    if (a.chunked) {
        co_await asio::async_write(c.stream, asio::buffer("0\r\n\r\n", 5), use_awaitable);
    }
    co_return a.close ? Next::ServerClose : Next::KeepAlive;
}

// ---- public face ----

HttpServer::HttpServer(ServerOptions options) : state_(std::make_shared<State>(options)) {
    auto& s = *state_;
    if (options.ipv6) s.address = "::1";
    if (options.tls) {
        const auto& identity = detail::tls_identity();
        s.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        s.tls->use_certificate_chain(asio::buffer(identity.cert_pem));
        s.tls->use_private_key(asio::buffer(identity.key_pem), asio::ssl::context::pem);
        s.ca_file = identity.ca_file;
    }
    detail::start_listening(
        state_, [s = state_.get()](tcp::socket socket) { s->start_session(std::move(socket)); });
}

HttpServer::~HttpServer() { detail::stop_listening(state_); }

std::uint16_t HttpServer::port() const { return state_->port; }

// Has no trailing slash, so a path can be appended directly. An IPv6 host needs the brackets to
// set it apart from the port.
std::string HttpServer::origin() const {
    return std::string(state_->options.tls ? "https" : "http") +
           (state_->options.ipv6 ? "://[::1]:" : "://127.0.0.1:") + std::to_string(state_->port);
}

// Filled in only when the server was made with TLS.
const std::string& HttpServer::ca_file() const { return state_->ca_file; }

// Each request gets its own copy of the resource.
void HttpServer::set(std::string path, Resource resource) {
    set_handler(std::move(path), [resource = std::move(resource)](
                                     const RequestRecord&, std::uint64_t) { return resource; });
}

void HttpServer::set_handler(std::string path, Handler handler) {
    std::lock_guard lock(state_->mu);
    // Creates the entry or reuses it with its count, so a replaced handler goes on with the next
    // index instead of 0.
    auto& entry = state_->paths[std::move(path)];
    entry.handler = std::move(handler);
}

// Returns a copy taken under the lock; answers still in progress do not update its byte counts.
std::vector<RequestRecord> HttpServer::requests() const {
    std::lock_guard lock(state_->mu);
    return state_->log;
}

std::vector<RequestRecord> HttpServer::requests(std::string_view path) const {
    std::lock_guard lock(state_->mu);
    std::vector<RequestRecord> out;
    for (const auto& r : state_->log) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

std::vector<ConnectionRecord> HttpServer::connections() const {
    std::lock_guard lock(state_->mu);
    return state_->conns;
}

std::optional<ConnectionRecord> HttpServer::connection(std::uint64_t id) const {
    std::lock_guard lock(state_->mu);
    for (const auto& c : state_->conns) {
        if (c.id == id) return c;
    }
    return std::nullopt;
}

// Moving log_base on by what is removed keeps later positions pointing at the right records. Path
// counts and connection records are not touched.
void HttpServer::clear_log() {
    std::lock_guard lock(state_->mu);
    state_->log_base += state_->log.size();
    state_->log.clear();
}

std::size_t HttpServer::in_flight() const {
    std::lock_guard lock(state_->mu);
    return state_->in_flight;
}

// The highest count since the server was made; clear_log does not reset it.
std::size_t HttpServer::peak_in_flight() const {
    std::lock_guard lock(state_->mu);
    return state_->peak_in_flight;
}

// Checks the predicate at once and again on each notification, and returns its last result when
// time runs out. It runs with mu held, so it must use its arguments and not call requests or
// connections, which would deadlock.
bool HttpServer::wait_until(
    const std::function<bool(const std::vector<RequestRecord>&,
                             const std::vector<ConnectionRecord>&)>& predicate,
    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, timeout,
                                    [&] { return predicate(state_->log, state_->conns); });
}

// Counts what is in the log now, so requests before clear_log do not count. A request is logged
// before it is answered, so its answer may still be under way on return.
bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    return wait_until([count](const auto& log, const auto&) { return log.size() >= count; },
                      timeout);
}

bool HttpServer::wait_for_close(std::uint64_t connection_id,
                                std::chrono::milliseconds timeout) const {
    return wait_until(
        [connection_id](const auto&, const auto& conns) {
            for (const auto& c : conns) {
                if (c.id == connection_id) return c.closed.has_value();
            }
            // An unknown id is treated as not yet closed, so the wait lasts until the timeout
            // unless that connection appears and closes.
            return false;
        },
        timeout);
}

}  // namespace test_support
