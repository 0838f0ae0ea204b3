#pragma once
// A listening TCP socket on 127.0.0.1 for a test's own raw server: the
// answers the project's server never gives (broken framing, stray bytes).

#include <cstdint>

namespace test_support {

struct LoopbackSocket {
    int fd = -1;             // listening, close-on-exec; the caller closes it
    std::uint16_t port = 0;  // the port the system chose
};

LoopbackSocket listen_on_loopback(int backlog = 16);

}  // namespace test_support
