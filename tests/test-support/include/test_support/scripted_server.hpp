#pragma once
// A keep-alive server on 127.0.0.1 whose answers a test writes byte for
// byte: what the project's server never sends (stray bytes after a head,
// a body on a HEAD answer, a head cut short). Each connection is served on
// a thread of its own, request after request, until the client closes it,
// an answer asks for the close, or the server goes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

class KeepAliveScriptedServer {
  public:
    struct Seen {
        std::string head;    // request line and headers, without the blank line
        int connection = 0;  // 0 for the first connection accepted
        int number = 0;      // 0 for the first request read on any connection
    };
    // One write of an answer, after a pause: bytes written later than the
    // head reach the client in a read of their own.
    struct Piece {
        std::string bytes;
        std::chrono::milliseconds pause_before{0};
    };
    struct Answer {
        std::vector<Piece> pieces;
        bool close_after = false;  // the server closes the connection once written
    };
    using Script = std::function<Answer(const Seen&)>;

    explicit KeepAliveScriptedServer(Script script);
    KeepAliveScriptedServer(const KeepAliveScriptedServer&) = delete;
    KeepAliveScriptedServer& operator=(const KeepAliveScriptedServer&) = delete;
    ~KeepAliveScriptedServer();

    std::string url(std::string_view path) const;
    std::uint16_t port() const { return port_; }
    // Every request read so far, in the order read.
    std::vector<Seen> requests() const;
    int connections() const;

  private:
    void accept_all();
    void serve(int socket, int connection);

    Script script_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;  // under mutex_
    int requests_ = 0;        // under mutex_
    std::vector<int> sockets_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace test_support
