#pragma once
// A small HTTP proxy for tests on 127.0.0.1: absolute-form requests are
// forwarded (one per upstream connection), CONNECT is tunnelled. Only
// loopback destinations are served. Optionally requires Basic auth (407).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/http_server.hpp"

namespace test_support {

struct ProxyOptions {
    // When set, every request must carry these in Basic Proxy-Authorization.
    std::optional<std::string> username;
    std::string password;
};

struct ProxyRecord {
    std::uint64_t connection_id = 0;
    std::string method;
    std::string target;  // absolute form, or host:port for CONNECT
    std::optional<std::string> proxy_authorization;
    std::vector<Header> headers;
    Clock::time_point time;
    // What the proxy answered itself: 407, 403, 502, 200 for an established
    // tunnel; 0 when the request was forwarded.
    int status = 0;
};

class HttpProxy {
  public:
    explicit HttpProxy(ProxyOptions options = {});
    ~HttpProxy();
    HttpProxy(const HttpProxy&) = delete;
    HttpProxy& operator=(const HttpProxy&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>"
    std::string url() const;

    std::vector<ProxyRecord> requests() const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace test_support
