/*
 * Sends a one-byte GET to an address the user typed, through the network setup in force, and turns
 * whatever happens into a report. run_test fills that report step by step and returns early, with
 * an outcome and a sentence, when the policy, the address or the client cannot be used. After a
 * send, the route worked out beforehand and the response or transport error together pick the
 * outcome, and detail_for words it. test_proxy_connection runs this coroutine on the state's
 * executor and blocks until it ends, and the bus command calls that blocking form.
 */
#include "proxy_test/proxy_test.hpp"

#include <asio/co_spawn.hpp>
#include <optional>
#include <utility>

#include "browser_native_host/rules.hpp"
#include "commands/network_policy.hpp"
#include "download_core/source_url.hpp"
#include "download_http/proxy_client.hpp"
#include "runtime/runtime.hpp"
#include "whatwg/url.hpp"

namespace proxy_test {
namespace {

using contract::ProxyRoute;
using contract::ProxyTestOutcome;
using contract::ProxyTestReport;

constexpr std::string_view kPolicyUnusable =
    "The saved network configuration cannot be used, so nothing was sent. Correct it in this "
    "panel and restart.";
constexpr std::string_view kNoClient = "This application could not prepare a network client.";
constexpr std::string_view kRefusedAddress =
    "That is not an address this application will fetch. Use a full http:// or https:// "
    "address.";
constexpr std::string_view kUnparsedAddress = "That is not an address this application will fetch.";

// Words the outcomes that can follow a send. PolicyUnusable and InvalidDestination fall to the
// default and give an empty string, because run_test sets their sentences itself before it
// returns.
std::string detail_for(ProxyTestOutcome outcome, ProxyRoute route, std::optional<int> status) {
    const bool proxied = route == ProxyRoute::Proxied;
    switch (outcome) {
        case ProxyTestOutcome::TimedOut:
            return proxied ? "The proxy did not answer in time."
                           : "The destination did not answer in time.";
        case ProxyTestOutcome::Unreachable:
            return proxied ? "Could not connect to the proxy. A refused connection, a name that "
                             "does not resolve and a certificate problem all look the same from "
                             "here."
                           : "Could not connect to the destination. This request did not go "
                             "through a proxy. A refused connection, a name that does not "
                             "resolve and a certificate problem all look the same from here.";
        case ProxyTestOutcome::ProxyAuthenticationRejected:
            return "The proxy refused the user name and password. Check them in this panel, "
                   "save, and restart.";
        case ProxyTestOutcome::Reached:
            return (proxied ? std::string("Reached through the proxy. The destination answered ")
                            : std::string("Reached directly \u2014 this destination is excluded "
                                          "from the proxy. The destination answered ")) +
                   std::to_string(status.value_or(0)) + ".";
        default:
            return {};
    }
}

}  // namespace

// The coroutine keeps state by reference across its suspension points, so state must outlive the
// awaitable; destination and options live in the coroutine's own frame.
asio::awaitable<ProxyTestReport> run_test(const settings_commands::SettingsState& state,
                                          std::string destination, TestOptions options) {
    ProxyTestReport report;
    const auto& setup = state.policy->setup();
    // Anything that is not Direct counts as Manual, so an unusable setup is reported as Manual
    // too.
    report.active_mode = setup.kind() == proxy::ProxySetup::Kind::Direct
                             ? contract::ProxyMode::Direct
                             : contract::ProxyMode::Manual;
    // Stands in for text that does not parse, so the report never echoes such input back.
    report.destination = "that address";
    if (auto parsed = download_core::parse_source_url(destination)) {
        report.destination = download_core::display_url(*parsed);
    }

    // Whether the saved settings differ from those in force.
    auto load =
        commands::load_proxy_settings(state.pool, state.store, state.secrets, state.system_proxy);
    auto saved = co_await std::move(load);
    // Set before the early returns below, so a refused address or an unusable policy still tells
    // the user whether a restart is pending.
    report.restart_required = !(saved.policy.setup == setup);

    if (!state.policy->usable()) {
        report.outcome = ProxyTestOutcome::PolicyUnusable;
        report.detail = kPolicyUnusable;
        co_return report;
    }
    // The browser integration's address rule: http or https, a host, no
    // user name or password, no fragment.
    auto normalized = browser_native_host::ipc::normalize_capture_url(destination);
    if (!normalized) {
        report.outcome = ProxyTestOutcome::InvalidDestination;
        report.detail = kRefusedAddress;
        co_return report;
    }
    auto url = whatwg::parse(*normalized);
    if (!url) {
        report.outcome = ProxyTestOutcome::InvalidDestination;
        report.detail = kUnparsedAddress;
        co_return report;
    }
    // The route is worked out from the setup, not observed on the connection, so it is known even
    // when the send fails.
    const auto route = proxy::route_for(setup, url->scheme, url->hostname()) ? ProxyRoute::Proxied
                                                                             : ProxyRoute::Direct;

    auto builder = proxy::client_builder_for(setup);
    builder.total_timeout(options.time_limit);
    auto client = builder.build(co_await asio::this_coro::executor);
    if (!client) {
        report.outcome = ProxyTestOutcome::PolicyUnusable;
        report.detail = kNoClient;
        co_return report;
    }

    http_client::Request request;
    request.method = http_client::Method::Get;
    request.url = *normalized;
    // Asks for the first byte only. A server may ignore this and answer 200 instead of 206; both
    // count, since only the status is read.
    request.headers.push_back(http_client::Header{"Range", "bytes=0-0"});
    auto sent = client->send(std::move(request));
    auto response = co_await std::move(sent);

    // Filled in only after the send, so an empty route in a report means that nothing was sent.
    report.route = route;
    if (!response && response.error().proxy_status == 407 && route == ProxyRoute::Proxied) {
        // An https address: the proxy refused the tunnel for the credentials.
        report.status = 407;
        report.outcome = ProxyTestOutcome::ProxyAuthenticationRejected;
    } else if (!response) {
        report.outcome = response.error().kind == http_client::TransportErrorKind::Timeout
                             ? ProxyTestOutcome::TimedOut
                             : ProxyTestOutcome::Unreachable;
    } else {
        // A plain http address gets the proxy's 407 as an ordinary response, unlike the tunnel
        // case above. On a direct route a 407 came from the destination itself and counts as
        // Reached, as does a 404.
        const int status = response->status();
        report.status = static_cast<std::uint16_t>(status);
        report.outcome = status == 407 && route == ProxyRoute::Proxied
                             ? ProxyTestOutcome::ProxyAuthenticationRejected
                             : ProxyTestOutcome::Reached;
    }
    report.detail = detail_for(report.outcome, route,
                               report.status ? std::optional<int>(*report.status) : std::nullopt);
    co_return report;
}

ProxyTestReport test_proxy_connection(const settings_commands::SettingsState& state,
                                      std::string destination, TestOptions options) {
    auto task = run_test(state, std::move(destination), options);
    // Blocks until the coroutine ends, which also keeps state alive for it. On a thread the
    // executor depends on, this would wait for itself.
    return asio::co_spawn(state.executor, std::move(task), runtime::future_on(state.executor))
        .get();
}

void register_commands(command_bus::CommandBus& bus,
                       std::shared_ptr<const settings_commands::SettingsState> state) {
    // The handler shares ownership of the state, so it stays valid as long as the command is
    // registered. The Result is built as a success every time, since problems travel inside the
    // report.
    bus.add_request<contract::ProxyTestRequest>(
        "test_proxy_connection", [state](contract::ProxyTestRequest r) {
            return command_bus::Result<ProxyTestReport>(
                test_proxy_connection(*state, std::move(r.destination)));
        });
}

}  // namespace proxy_test
