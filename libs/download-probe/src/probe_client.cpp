/*
 * Bundles what the probe's requests share: an HTTP client built for the given proxy setup, the
 * caller's request arbiter, the redirect limit, and the two timeouts that send_request puts on
 * each request.
 */
#include "download_probe/probe_client.hpp"

namespace download_probe::http_probe {

std::expected<ProbeClient, ProbeError> build_probe_client(
    asio::any_io_executor executor,
    std::shared_ptr<download_request_arbiter::RequestArbiter> arbiter,
    const proxy::ProxySetup& setup) {
    return build_probe_client_with(std::move(executor), std::move(arbiter), setup,
                                   download_http::probe_client_settings());
}

std::expected<ProbeClient, ProbeError> build_probe_client_with(
    asio::any_io_executor executor,
    std::shared_ptr<download_request_arbiter::RequestArbiter> arbiter,
    const proxy::ProxySetup& setup, const download_http::ClientSettings& settings) {
    auto client = download_http::build_client(std::move(executor), setup, settings);
    // The builder's own error is dropped; callers learn only that the kind is ClientBuild.
    if (!client) return std::unexpected(ProbeError::of(ProbeError::Kind::ClientBuild));
    return ProbeClient{std::move(*client), std::move(arbiter), probe_redirect_limit,
                       settings.connect_timeout, settings.total_timeout};
}

}  // namespace download_probe::http_probe
