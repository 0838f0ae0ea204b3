#include "test_support/loopback_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace test_support {

LoopbackSocket listen_on_loopback(int backlog) {
    LoopbackSocket out;
    out.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(out.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(out.fd, backlog);
    socklen_t len = sizeof addr;
    ::getsockname(out.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The bind used port 0, so the number comes from getsockname, in network byte order.
    out.port = ntohs(addr.sin_port);
    return out;
}

}  // namespace test_support
