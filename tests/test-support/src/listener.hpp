#pragma once
// What the test server and proxy share on the wire: an io thread with an
// acceptor on 127.0.0.1, the open connections to close on shutdown, and
// reading one request head.
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "wire.hpp"

namespace test_support::detail {

struct Listener {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    std::thread thread;
    std::uint16_t port = 0;
    // Loopback only: "127.0.0.1", or "::1" for IPv6.
    std::string address = "127.0.0.1";
    std::atomic<bool> stopping{false};

    // io thread only: closes one open connection, by connection id.
    std::map<std::uint64_t, std::function<void()>> closers;
};

// Listens on a free port of the listener's loopback address and starts the io thread, which hands
// every accepted socket to `accepted` until the acceptor closes. The thread
// keeps `listener` alive.
void start_listening(const std::shared_ptr<Listener>& listener,
                     std::function<void(asio::ip::tcp::socket)> accepted);

// Closes the acceptor and every open connection, then joins the io thread;
// stops the loop when a session doesn't end within 5 s.
void stop_listening(const std::shared_ptr<Listener>& listener);

enum class HeadFailure { Closed, Malformed };

// Reads one request head (at most 64 KiB); what follows it stays in `buffer`.
template <class Stream>
asio::awaitable<std::expected<RequestHead, HeadFailure>> read_request_head(Stream& stream,
                                                                           std::string& buffer) {
    auto [ec, n] =
        co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer, 64 * 1024), "\r\n\r\n",
                                        asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(HeadFailure::Closed);
    auto head = parse_request_head(std::string_view(buffer).substr(0, n));
    buffer.erase(0, n);
    if (!head) co_return std::unexpected(HeadFailure::Malformed);
    co_return std::move(*head);
}

}  // namespace test_support::detail
