// The engine's HTTP clients and the identity they present: every client is
// started from the proxy setup, sends User-Agent "TavrineDownload/1.0.2"
// and no other default header, follows no redirect, decodes no body and
// verifies TLS with the system's trust store.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "download_http/proxy.hpp"
#include "download_http/proxy_client.hpp"
#include "download_http/transfer_error.hpp"
#include "download_request_arbiter/arbiter.hpp"
#include "http_client/client.hpp"

namespace download_http {

inline constexpr std::string_view user_agent = "TavrineDownload/1.0.2";

struct ClientSettings {
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Covers sending, the response head and the whole body.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Trust anchors in PEM instead of the system bundle. Tests only.
    std::string ca_file_for_tests;
    // Body read ahead per request (paused at the first, resumed below the
    // second); none: the client's own.
    std::optional<std::pair<std::size_t, std::size_t>> read_ahead;
    // Where the body buffers are counted; none: the process's budget, which
    // every engine client shares.
    std::shared_ptr<http_client::BodyBudget> budget;
};

// 10 s to connect, 30 s for the whole request.
ClientSettings probe_client_settings();
// 30 s to connect, no total limit (the downloader bounds each body wait).
ClientSettings downloader_client_settings();
// 30 s to connect, no total limit (lanes bound the wait for the head).
ClientSettings segment_client_settings();

// Builds one client the way every engine client is built, in this order:
// a builder from the proxy setup, the user agent, the connect time-out,
// the total time-out where one is given, build. Nothing is retried.
std::expected<proxy::RoutedClient, http_client::ClientBuildError> build_client(
    asio::any_io_executor executor, const proxy::ProxySetup& setup, const ClientSettings& settings);

// How long a lane waits for its response head.
inline constexpr std::chrono::milliseconds lane_head_timeout{35'000};

// The two segment clients (identical, with separate connection pools),
// the shared request arbiter and the lane head limit.
struct SegmentClients {
    std::shared_ptr<const std::array<proxy::RoutedClient, 2>> clients;
    std::shared_ptr<download_request_arbiter::RequestArbiter> arbiter;
    std::chrono::milliseconds head_timeout = lane_head_timeout;

    // The range probe's client.
    const proxy::RoutedClient& first() const { return (*clients)[0]; }
    // The lanes' client.
    const proxy::RoutedClient& second() const { return (*clients)[1]; }
};

// Builds the first client, then the second; a failure is ClientBuild.
std::expected<SegmentClients, DownloadError> build_segment_clients(
    asio::any_io_executor executor,
    std::shared_ptr<download_request_arbiter::RequestArbiter> arbiter,
    const proxy::ProxySetup& setup);

// The same with other settings (tests: a CA file, short time-outs).
std::expected<SegmentClients, DownloadError> build_segment_clients_with(
    asio::any_io_executor executor,
    std::shared_ptr<download_request_arbiter::RequestArbiter> arbiter,
    const proxy::ProxySetup& setup, const ClientSettings& settings);

}  // namespace download_http
