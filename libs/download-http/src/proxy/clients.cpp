/*
 * Builds HTTP clients from a proxy setup and a set of timeouts and buffer limits. The three
 * settings functions supply presets, and build_client applies one to a builder that already
 * carries the proxy choice. Segmented downloads get a pair of clients built the same way, bundled
 * with the arbiter handed in by the caller.
 */
#include "download_http/clients.hpp"

namespace download_http {

using namespace std::chrono_literals;

ClientSettings probe_client_settings() { return {10s, 30s, {}}; }

// A large file may take any length of time, so just the connect step has a limit here.
ClientSettings downloader_client_settings() { return {30s, std::nullopt, {}}; }

// A download may run up to 32 lanes: each reads ahead less than a single
// stream does, so their buffers stay small together.
ClientSettings segment_client_settings() {
    // At 512 KiB each, 32 lanes come to 16 MiB.
    return {30s, std::nullopt, {}, std::pair<std::size_t, std::size_t>{512 * 1024, 256 * 1024}};
}

std::expected<proxy::RoutedClient, http_client::ClientBuildError> build_client(
    asio::any_io_executor executor, const proxy::ProxySetup& setup,
    const ClientSettings& settings) {
    // The builder starts from the proxy setup; an unset option below leaves its own value in
    // place.
    auto builder = proxy::client_builder_for(setup);
    builder.user_agent(std::string(user_agent));
    if (settings.connect_timeout) builder.connect_timeout(*settings.connect_timeout);
    if (settings.total_timeout) builder.total_timeout(*settings.total_timeout);
    if (settings.read_ahead)
        builder.read_ahead(settings.read_ahead->first, settings.read_ahead->second);
    // Without a budget of its own, a client draws on the process-wide one.
    builder.body_budget(settings.budget ? settings.budget : http_client::BodyBudget::process());
    if (!settings.ca_file_for_tests.empty())
        builder.trust_anchors_for_tests(settings.ca_file_for_tests);
    return builder.build(std::move(executor));
}

std::expected<SegmentClients, DownloadError> build_segment_clients(
    asio::any_io_executor executor,
    std::shared_ptr<download_request_arbiter::RequestArbiter> arbiter,
    const proxy::ProxySetup& setup) {
    return build_segment_clients_with(std::move(executor), std::move(arbiter), setup,
                                      segment_client_settings());
}

std::expected<SegmentClients, DownloadError> build_segment_clients_with(
    asio::any_io_executor executor,
    std::shared_ptr<download_request_arbiter::RequestArbiter> arbiter,
    const proxy::ProxySetup& setup, const ClientSettings& settings) {
    // The executor is copied here, not moved, because the second build needs it too.
    auto first = build_client(executor, setup, settings);
    if (!first) return std::unexpected(DownloadError::of(DownloadError::Kind::ClientBuild));
    auto second = build_client(executor, setup, settings);
    if (!second) return std::unexpected(DownloadError::of(DownloadError::Kind::ClientBuild));
    SegmentClients clients;
    // The array is const and shared, so copies of SegmentClients use the same two clients.
    clients.clients = std::make_shared<const std::array<proxy::RoutedClient, 2>>(
        std::array<proxy::RoutedClient, 2>{std::move(*first), std::move(*second)});
    clients.arbiter = std::move(arbiter);
    return clients;
}

}  // namespace download_http
