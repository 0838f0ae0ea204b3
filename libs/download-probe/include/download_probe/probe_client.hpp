// Building the shared client of the probe and the page fetch.
#pragma once

#include <asio/any_io_executor.hpp>
#include <expected>
#include <memory>

#include "download_http/clients.hpp"
#include "download_http/proxy.hpp"
#include "download_probe/http_probe.hpp"
#include "download_request_arbiter/arbiter.hpp"

namespace download_probe::http_probe {

inline constexpr std::uint64_t probe_redirect_limit = 10;

// The client from `setup` (10 s to connect, 30 s per request), with the
// shared arbiter and a redirect limit of 10; a client that cannot be
// built is ClientBuild.
std::expected<ProbeClient, ProbeError> build_probe_client(
    asio::any_io_executor executor,
    std::shared_ptr<download_request_arbiter::RequestArbiter> arbiter,
    const proxy::ProxySetup& setup);

// The same with other client settings (tests: a CA file, short limits).
std::expected<ProbeClient, ProbeError> build_probe_client_with(
    asio::any_io_executor executor,
    std::shared_ptr<download_request_arbiter::RequestArbiter> arbiter,
    const proxy::ProxySetup& setup, const download_http::ClientSettings& settings);

}  // namespace download_probe::http_probe
