// One request through a routed client, run from a test with a bound, and a
// plain text resource for the test server.
#pragma once

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "download_http/proxy_client.hpp"
#include "test_support/http_server.hpp"
#include "test_support/run_async.hpp"

namespace network_test {

struct Outcome {
    int status = 0;  // 0: transport error
    std::string body;
    // Why sending the request or reading its body failed.
    std::optional<http_client::TransportError> error;
};

// GETs `url` through `client` and reads the whole body, within 20 s.
inline Outcome fetch(asio::io_context& io, const proxy::RoutedClient& client, std::string url) {
    auto task = [](const proxy::RoutedClient& c, std::string u) -> asio::awaitable<Outcome> {
        http_client::Request request;
        request.url = std::move(u);
        auto response = co_await c.send(std::move(request));
        Outcome out;
        if (!response) {
            out.error = response.error();
            co_return out;
        }
        out.status = response->status();
        while (true) {
            auto chunk = co_await response->next_chunk();
            if (!chunk) {
                out.error = chunk.error();
                break;
            }
            if (!*chunk) break;
            out.body.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
        }
        co_return out;
    };
    auto result =
        test_support::run_async(io, task(client, std::move(url)), std::chrono::seconds(20));
    EXPECT_TRUE(result.has_value()) << "request did not finish";
    return result.value_or(Outcome{});
}

inline test_support::Resource text(std::string body) {
    test_support::Resource r;
    r.body = test_support::Body::text(std::move(body));
    return r;
}

}  // namespace network_test
