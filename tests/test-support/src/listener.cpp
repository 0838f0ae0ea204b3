/*
 * Runs the accept side of a Listener on one background thread. start_listening opens the socket,
 * spawns the accept coroutine and starts the thread; stop_listening takes this down from the
 * caller's thread. It posts the closing work to the io thread, which owns the closers.
 */
#include "listener.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <future>

namespace test_support::detail {

namespace {

using asio::ip::tcp;

asio::awaitable<void> accept_loop(std::shared_ptr<Listener> self,
                                  std::function<void(tcp::socket)> accepted) {
    for (;;) {
        auto [ec, socket] =
            co_await self->acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) {
            // An accept can fail for one client only, so errors before shutdown go round again.
            if (self->stopping || !self->acceptor.is_open()) co_return;
            continue;
        }
        accepted(std::move(socket));
    }
}

}  // namespace

void start_listening(const std::shared_ptr<Listener>& listener,
                     std::function<void(tcp::socket)> accepted) {
    auto& l = *listener;
    tcp::endpoint endpoint(asio::ip::make_address(l.address), 0);
    l.acceptor.open(endpoint.protocol());
    l.acceptor.set_option(tcp::acceptor::reuse_address(true));
    l.acceptor.bind(endpoint);
    l.acceptor.listen(asio::socket_base::max_listen_connections);
    // The bind asked for port 0; the chosen port is known only now.
    l.port = l.acceptor.local_endpoint().port();
    // Spawned before the thread starts, because run() returns at once when there is no work.
    asio::co_spawn(l.io, accept_loop(listener, std::move(accepted)), asio::detached);
    l.thread = std::thread([listener] { listener->io.run(); });
}

void stop_listening(const std::shared_ptr<Listener>& listener) {
    auto& l = *listener;
    l.stopping = true;
    asio::post(l.io, [listener] {
        std::error_code ec;
        listener->acceptor.close(ec);
        // Iterates over a copy, so a closer may erase its own map entry.
        auto closers = listener->closers;
        for (auto& [id, close] : closers) close();
    });
    // Sessions end once their sockets close; don't wait forever for one that
    // doesn't.
    auto done = std::async(std::launch::async, [&] { l.thread.join(); });
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        l.io.stop();
        done.wait();
    }
}

}  // namespace test_support::detail
