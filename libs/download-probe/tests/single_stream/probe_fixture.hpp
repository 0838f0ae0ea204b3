// A probe client against the project's test server, with test-sized limits.
#pragma once

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "download_http/clients.hpp"
#include "download_probe/http_probe.hpp"
#include "download_probe/probe_client.hpp"
#include "download_request_arbiter/arbiter.hpp"
#include "test_support/http_server.hpp"
#include "test_support/run_async.hpp"

namespace probe_test {

using namespace std::chrono_literals;

inline constexpr std::string_view kUserAgent = "TavrineDownload/1.0.2";

struct ClientLimits {
    std::chrono::milliseconds total = 30s;
    std::string ca_file{};  // for a TLS test server
    std::shared_ptr<download_request_arbiter::RequestArbiter> arbiter =
        download_request_arbiter::new_state();
};

inline download_probe::http_probe::ProbeClient make_client(asio::io_context& io,
                                                           ClientLimits limits = {}) {
    download_http::ClientSettings settings = download_http::probe_client_settings();
    settings.total_timeout = limits.total;
    settings.ca_file_for_tests = limits.ca_file;
    auto client = download_probe::http_probe::build_probe_client_with(
        io.get_executor(), std::move(limits.arbiter), proxy::ProxySetup::direct(), settings);
    if (!client) throw std::runtime_error("client build failed");
    return std::move(*client);
}

inline whatwg::Url url(std::string_view text) {
    auto u = whatwg::parse(text);
    EXPECT_TRUE(u.has_value()) << text;
    return u.value_or(whatwg::Url{});
}

}  // namespace probe_test
