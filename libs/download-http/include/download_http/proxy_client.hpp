// HTTP clients that follow the proxy setup: every request is routed by
// `proxy::route_for` on its own scheme and host, and carries the proxy
// credential (as Basic Proxy-Authorization) only when it goes through the
// proxy. A client built from an unusable setup sends nothing at all.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "download_http/proxy.hpp"
#include "http_client/client.hpp"

namespace proxy {

// What a refused request reports when the setup is unusable.
inline constexpr std::string_view refused_by_policy_text =
    "the proxy settings cannot be used, so the request was not sent";
// What the user reads when an unusable setup kept anything from being sent:
// a download, a link check, a page's links.
inline constexpr std::string_view unusable_setup_advice =
    "check the proxy settings before downloading";

class RoutedClient {
  public:
    // Sends `request` on its route: the request's own proxy fields are
    // replaced. The URL is parsed and sent in its normalised form, so the
    // route and the connection always agree on the host. Cancelling the wait
    // aborts the request.
    asio::awaitable<std::expected<http_client::Response, http_client::TransportError>> send(
        http_client::Request request) const;

    const ProxySetup& setup() const { return *setup_; }

    // The same client (options, proxy setup, so the same routes) with a
    // connection pool of its own, closed when its last copy goes
    // (http_client::Client::with_own_pool).
    std::expected<RoutedClient, http_client::ClientBuildError> with_own_pool() const;

    // http_client::Client::close_idle_connections.
    asio::awaitable<bool> close_idle_connections() const {
        return client_.close_idle_connections();
    }

    // The strand the client's curl work runs on (http_client::Client::executor).
    asio::any_io_executor executor() const { return client_.executor(); }

  private:
    friend class ClientBuilder;
    RoutedClient(http_client::Client client, std::shared_ptr<const ProxySetup> setup)
        : client_(std::move(client)), setup_(std::move(setup)) {}

    http_client::Client client_;  // copies share its connection pool
    std::shared_ptr<const ProxySetup> setup_;
};

class ClientBuilder {
  public:
    explicit ClientBuilder(ProxySetup setup)
        : setup_(std::make_shared<const ProxySetup>(std::move(setup))) {}

    ClientBuilder& user_agent(std::string value) {
        options_.user_agent = std::move(value);
        return *this;
    }
    ClientBuilder& connect_timeout(std::chrono::milliseconds value) {
        options_.connect_timeout = value;
        return *this;
    }
    ClientBuilder& total_timeout(std::chrono::milliseconds value) {
        options_.total_timeout = value;
        return *this;
    }
    // Trust anchors in PEM instead of the system bundle. Tests only.
    // The body read ahead of the consumer: paused at `bytes`, resumed below
    // `resume_below`.
    ClientBuilder& read_ahead(std::size_t bytes, std::size_t resume_below) {
        options_.read_ahead_bytes = bytes;
        options_.resume_below_bytes = resume_below;
        return *this;
    }
    // Where the client's body buffers are counted (see BodyBudget).
    ClientBuilder& body_budget(std::shared_ptr<http_client::BodyBudget> budget) {
        options_.budget = std::move(budget);
        return *this;
    }
    ClientBuilder& trust_anchors_for_tests(std::string ca_file) {
        options_.ca_file = std::move(ca_file);
        return *this;
    }

    // Redirects are never followed and bodies never decoded: the client
    // layer has no switch for either.
    std::expected<RoutedClient, http_client::ClientBuildError> build(
        asio::any_io_executor executor) const;

  private:
    std::shared_ptr<const ProxySetup> setup_;
    http_client::ClientOptions options_;
};

// A builder with the proxy decision of `setup` installed (a copy of it).
ClientBuilder client_builder_for(const ProxySetup& setup);

}  // namespace proxy
