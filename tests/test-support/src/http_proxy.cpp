/*
 * Runs a forward HTTP proxy for tests that logs the requests it parses and connects only to
 * loopback addresses. Each client connection is a coroutine that reads one request head, checks
 * Basic credentials if a user name is set, and connects upstream. It then opens a CONNECT tunnel
 * or forwards the request rewritten to origin form, and relays bytes both ways until one side
 * ends. The log is guarded by a mutex, and each new record wakes waiting callers.
 */
#include "test_support/http_proxy.hpp"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <condition_variable>
#include <mutex>

#include "listener.hpp"

namespace test_support {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using detail::iequals;
using namespace asio::experimental::awaitable_operators;

namespace {

// origin_form is filled by parse_absolute only and stays empty for a CONNECT.
struct Target {
    std::string host;
    std::string port;
    std::string origin_form;  // for absolute-form requests
};

// Splits "[::1]:8080" into "::1" and "8080"; "localhost" alone gets the default port. An empty
// host or port, as in "localhost:", gives nullopt. The port text is not checked here but goes to
// the resolver as it is.
std::optional<Target> split_authority(std::string_view authority, std::string_view default_port) {
    Target t;
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        t.host = std::string(authority.substr(1, close - 1));
        auto rest = authority.substr(close + 1);
        t.port = rest.starts_with(":") ? std::string(rest.substr(1)) : std::string(default_port);
    } else {
        // With no colon this is npos, and substr then takes the whole text as the host.
        auto colon = authority.rfind(':');
        t.host = std::string(authority.substr(0, colon));
        t.port = colon == std::string_view::npos ? std::string(default_port)
                                                 : std::string(authority.substr(colon + 1));
    }
    if (t.host.empty() || t.port.empty()) return std::nullopt;
    return t;
}

std::optional<Target> parse_absolute(std::string_view target) {
    if (!target.starts_with("http://")) return std::nullopt;
    target.remove_prefix(7);
    auto slash = target.find('/');
    auto authority = target.substr(0, slash);
    auto t = split_authority(authority, "80");
    if (!t) return std::nullopt;
    t->origin_form = slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
    return t;
}

// Copies one way until a read or write fails; end of stream counts as a failed read. Each piece is
// written in full before the next read, so a slow receiver holds back the sender and one buffer is
// enough.
awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    char buf[16 * 1024];
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf),
                                                     asio::experimental::as_tuple(use_awaitable));
        if (ec) co_return;
        auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf, n),
                                                   asio::experimental::as_tuple(use_awaitable));
        if (wec) co_return;
    }
}

}  // namespace

struct HttpProxy::State : detail::Listener, std::enable_shared_from_this<HttpProxy::State> {
    explicit State(ProxyOptions o) : options(std::move(o)) {}

    ProxyOptions options;

    // Mutable, like the condition variable, so const members can lock and wait.
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    std::vector<ProxyRecord> log;
    std::uint64_t next_connection = 0;

    void record(ProxyRecord r) {
        {
            std::lock_guard lock(mu);
            log.push_back(std::move(r));
        }
        // Notified after the lock is released, so a woken caller does not at once block on it.
        changed.notify_all();
    }

    void accepted(tcp::socket socket) {
        std::uint64_t id;
        {
            std::lock_guard lock(mu);
            // Counted up before use, so the first connection has id 1.
            id = ++next_connection;
        }
        // The socket is shared because both the session and its closer need it.
        asio::co_spawn(io, session(id, std::make_shared<tcp::socket>(std::move(socket))),
                       asio::detached);
    }

    // Best effort: a failed write is dropped, since the callers return right after this and the
    // session closes the socket.
    awaitable<void> answer(tcp::socket& client, int status, std::string_view reason,
                           std::string_view extra = {}) {
        std::string text = detail::empty_answer(status, reason, extra);
        co_await asio::async_write(client, asio::buffer(text),
                                   asio::experimental::as_tuple(use_awaitable));
    }

    // Connects to a loopback address of `host`; anything else is refused.
    awaitable<std::optional<tcp::socket>> connect_loopback(const std::string& host,
                                                           const std::string& port) {
        tcp::resolver resolver(io);
        auto [ec, results] = co_await resolver.async_resolve(
            host, port, asio::experimental::as_tuple(use_awaitable));
        if (ec) co_return std::nullopt;
        std::vector<tcp::endpoint> endpoints;
        for (const auto& r : results) {
            // The filter works on resolved addresses, not on the name, so "localhost" passes while
            // a name that resolves only to outside addresses ends in a 502.
            if (r.endpoint().address().is_loopback()) endpoints.push_back(r.endpoint());
        }
        if (endpoints.empty()) co_return std::nullopt;
        tcp::socket upstream(io);
        // Tries the endpoints in order until one accepts.
        auto [cec, ep] = co_await asio::async_connect(upstream, endpoints,
                                                      asio::experimental::as_tuple(use_awaitable));
        if (cec) co_return std::nullopt;
        co_return std::optional<tcp::socket>(std::move(upstream));
    }

    awaitable<void> session(std::uint64_t id, std::shared_ptr<tcp::socket> client) {
        // Keeps State alive while the coroutine is suspended.
        auto self = shared_from_this();
        // Made unconnected so that the closer can be registered before there is an upstream.
        auto upstream = std::make_shared<tcp::socket>(io);
        // Closing both sockets makes reads and writes pending on them fail, which lets run return.
        closers[id] = [client, upstream] {
            std::error_code ec;
            client->close(ec);
            upstream->close(ec);
        };
        co_await run(id, *client, *upstream);
        std::error_code ec;
        client->close(ec);
        upstream->close(ec);
        // Drops the closer, which holds references to both sockets.
        closers.erase(id);
    }

    awaitable<void> run(std::uint64_t id, tcp::socket& client, tcp::socket& upstream) {
        std::string buffer;
        auto head = co_await detail::read_request_head(client, buffer);
        if (!head) {
            // Only a malformed head is answered; after other failures the connection just closes.
            if (head.error() == detail::HeadFailure::Malformed)
                co_await answer(client, 400, "Bad Request");
            co_return;
        }
        ProxyRecord rec;
        rec.connection_id = id;
        rec.method = head->method;
        rec.target = head->target;
        rec.headers = head->headers;
        rec.proxy_authorization = find_header(head->headers, "Proxy-Authorization");
        rec.time = Clock::now();

        if (options.username) {
            // For "user" and "pass" this is "Basic dXNlcjpwYXNz". The header must match it
            // exactly, case included.
            const std::string expected =
                "Basic " + detail::base64(*options.username + ":" + options.password);
            if (!rec.proxy_authorization || *rec.proxy_authorization != expected) {
                rec.status = 407;
                // Recorded before the answer is sent, here and below, so a test that has its
                // answer already finds the request in the log.
                record(rec);
                co_await answer(client, 407, "Proxy Authentication Required",
                                "Proxy-Authenticate: Basic realm=\"test\"\r\n");
                co_return;
            }
        }

        const bool tunnel = iequals(head->method, "CONNECT");
        auto target = tunnel ? split_authority(head->target, "443") : parse_absolute(head->target);
        if (!target) {
            rec.status = 400;
            record(rec);
            co_await answer(client, 400, "Bad Request");
            co_return;
        }
        auto connected = co_await connect_loopback(target->host, target->port);
        if (!connected) {
            rec.status = 502;
            record(rec);
            co_await answer(client, 502, "Bad Gateway");
            co_return;
        }
        // Moved into the object the closer already holds, so closing also reaches the connected
        // socket.
        upstream = std::move(*connected);

        std::string first;
        if (tunnel) {
            rec.status = 200;
            record(rec);
            std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
            auto [wec, w] = co_await asio::async_write(client, asio::buffer(ok),
                                                       asio::experimental::as_tuple(use_awaitable));
            if (wec) co_return;
        } else {
            // The status is left as it was: the proxy relays the upstream's answer without reading
            // it.
            record(rec);
            // One request per upstream connection keeps the relay trivial.
            first = head->method + " " + target->origin_form + " " + head->version + "\r\n";
            for (const auto& h : head->headers) {
                // These concern only the hop between client and proxy. The credentials are in the
                // log but not sent upstream, and Connection is replaced below.
                if (iequals(h.name, "Proxy-Authorization") || iequals(h.name, "Proxy-Connection") ||
                    iequals(h.name, "Connection")) {
                    continue;
                }
                first += h.name + ": " + h.value + "\r\n";
            }
            // Asks the upstream to close after its answer; that close ends the relay and so the
            // session.
            first += "Connection: close\r\n\r\n";
        }
        // Bytes that came in behind the head, such as the start of a body or of a TLS handshake,
        // are no longer in the socket. They must go out before the pumps start, or they would be
        // lost.
        first += buffer;
        if (!first.empty()) {
            auto [wec, w] = co_await asio::async_write(upstream, asio::buffer(first),
                                                       asio::experimental::as_tuple(use_awaitable));
            if (wec) co_return;
        }
        // The operator finishes with the first pump to return and cancels the other, so an end of
        // input on either side stops both directions.
        co_await (pump(client, upstream) || pump(upstream, client));
    }
};

HttpProxy::HttpProxy(ProxyOptions options) : state_(std::make_shared<State>(std::move(options))) {
    // The handler takes a raw pointer, so it does not itself keep State alive.
    detail::start_listening(
        state_, [s = state_.get()](tcp::socket socket) { s->accepted(std::move(socket)); });
}

HttpProxy::~HttpProxy() { detail::stop_listening(state_); }

std::uint16_t HttpProxy::port() const { return state_->port; }

std::string HttpProxy::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::vector<ProxyRecord> HttpProxy::requests() const {
    std::lock_guard lock(state_->mu);
    // Returns a copy made under the lock, so later records do not change it.
    return state_->log;
}

bool HttpProxy::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mu);
    // The log only grows, so a count once reached stays reached. The condition is tested before
    // any wait, and a timeout returns false if it still does not hold.
    return state_->changed.wait_for(lock, timeout, [&] { return state_->log.size() >= count; });
}

}  // namespace test_support
