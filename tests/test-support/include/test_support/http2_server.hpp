// An HTTPS server on 127.0.0.1 that speaks only HTTP/2 (it offers "h2"
// alone in ALPN), for what the HTTP/1.1 HttpServer cannot show. Every
// request gets the same answer. Its certificate is the HttpServer's own
// (ca_file() to trust it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct Http2Answer {
    int status = 200;
    // Names in lower case, as HTTP/2 wants them.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

class Http2Server {
  public:
    explicit Http2Server(Http2Answer answer);
    ~Http2Server();
    Http2Server(const Http2Server&) = delete;
    Http2Server& operator=(const Http2Server&) = delete;

    std::uint16_t port() const;
    std::string url(std::string_view path) const;
    const std::string& ca_file() const;
    // Requests whose answer was handed to the connection.
    std::size_t answered() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace test_support
