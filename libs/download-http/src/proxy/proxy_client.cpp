/*
 * Sends HTTP requests along the route that a proxy setup chooses. ClientBuilder pairs a setup with
 * client options, the RoutedClient it builds carries that setup, and every send consults it before
 * handing the request to the wrapped client.
 */
#include "download_http/proxy_client.hpp"

#include "whatwg/url.hpp"

namespace proxy {

asio::awaitable<std::expected<http_client::Response, http_client::TransportError>>
RoutedClient::send(http_client::Request request) const {
    // Whatever proxy or credential the caller left on the request is dropped, so the route comes
    // from the setup alone.
    request.proxy.clear();
    request.proxy_credential.reset();

    // Nothing leaves under an unusable setup, whatever the caller checked.
    if (setup_->kind() == ProxySetup::Kind::Unusable) {
        co_return std::unexpected(http_client::TransportError{
            http_client::TransportErrorKind::Proxy, 0, std::string(refused_by_policy_text)});
    }

    if (setup_->is_manual()) {
        auto url = whatwg::parse(request.url);
        if (!url || !url->host) {
            co_return std::unexpected(http_client::TransportError{
                http_client::TransportErrorKind::Other, 0, "the address could not be parsed"});
        }
        // The serialized form of the parsed address replaces the caller's text, so the URL sent is
        // the one whose scheme and host pick the route.
        request.url = url->href();
        // Without a route the proxy stays empty from the clearing above, and the credential is
        // attached only together with a proxy.
        if (auto route = route_for(*setup_, url->scheme, *url->host)) {
            request.proxy = std::move(*route);
            if (const auto& credential = setup_->config().credential) {
                request.proxy_credential =
                    http_client::ProxyCredential{credential->username, credential->password};
            }
        }
    }
    co_return co_await client_.send(std::move(request));
}

std::expected<RoutedClient, http_client::ClientBuildError> RoutedClient::with_own_pool() const {
    auto client = client_.with_own_pool();
    if (!client) return std::unexpected(std::move(client.error()));
    return RoutedClient(std::move(*client), setup_);
}

std::expected<RoutedClient, http_client::ClientBuildError> ClientBuilder::build(
    asio::any_io_executor executor) const {
    auto client = http_client::Client::create(std::move(executor), options_);
    if (!client) return std::unexpected(std::move(client.error()));
    return RoutedClient(std::move(*client), setup_);
}

ClientBuilder client_builder_for(const ProxySetup& setup) { return ClientBuilder(setup); }

}  // namespace proxy
