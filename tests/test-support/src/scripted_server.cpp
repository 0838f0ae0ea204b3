/*
 * One thread accepts connections and starts a further thread for each, which cuts requests at the
 * blank line and sends back the pieces the script returns. The mutex guards the request log, its
 * counter and the socket list, because callers may read them while those threads run. Descriptors
 * stay listed until the destructor, so a socket's index serves as its connection number.
 */
#include "test_support/scripted_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include "test_support/loopback_socket.hpp"

namespace test_support {

KeepAliveScriptedServer::KeepAliveScriptedServer(Script script) : script_(std::move(script)) {
    const auto socket = listen_on_loopback();
    fd_ = socket.fd;
    port_ = socket.port;
    acceptor_ = std::thread([this] { accept_all(); });
}

KeepAliveScriptedServer::~KeepAliveScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // After this join nothing appends to sockets_ or connections_, so both are walked without the
    // lock.
    acceptor_.join();
    // A connection the client still keeps ends here.
    for (const int c : sockets_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : connections_) t.join();
    // Closed only after the joins, so no serving thread can hit a descriptor number that has been
    // reused.
    for (const int c : sockets_) ::close(c);
    ::close(fd_);
}

std::string KeepAliveScriptedServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<KeepAliveScriptedServer::Seen> KeepAliveScriptedServer::requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

int KeepAliveScriptedServer::connections() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(sockets_.size());
}

void KeepAliveScriptedServer::accept_all() {
    for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        int connection = 0;
        {
            std::lock_guard lock(mutex_);
            connection = static_cast<int>(sockets_.size());
            sockets_.push_back(c);
        }
        connections_.emplace_back([this, c, connection] { serve(c, connection); });
    }
}

void KeepAliveScriptedServer::serve(int socket, int connection) {
    std::string got;
    char buf[4096];
    for (;;) {
        // Bytes past the blank line stay in got, so pipelined requests are answered in order.
        const auto end = got.find("\r\n\r\n");
        if (end == std::string::npos) {
            const auto n = ::recv(socket, buf, sizeof buf, 0);
            if (n <= 0) return;
            got.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        Seen seen{got.substr(0, end), connection, 0};
        got.erase(0, end + 4);
        {
            std::lock_guard lock(mutex_);
            // Numbered across all connections, in the same order as seen_.
            seen.number = requests_++;
            seen_.push_back(seen);
        }
        // Runs without the lock, so scripts of different connections can overlap.
        const Answer answer = script_(seen);
        for (const auto& piece : answer.pieces) {
            if (piece.pause_before.count() > 0) std::this_thread::sleep_for(piece.pause_before);
            (void)::send(socket, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL);
        }
        if (answer.close_after) {
            // Shut, not closed: the descriptor is closed with the server.
            ::shutdown(socket, SHUT_RDWR);
            return;
        }
    }
}

}  // namespace test_support
