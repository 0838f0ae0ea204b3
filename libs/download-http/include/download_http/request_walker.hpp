// The request walker: one request and its redirects, followed by hand. Per
// hop it takes a request permit, sends, waits for the head (raced against
// the caller's stop and, when asked, a time limit) and, for a redirect,
// resolves the next address by the one redirect rule, records the hop,
// counts it and looks for loops. Each caller says through its policy how
// permits are held, how Location is read, how many hops it follows and
// whether it looks for loops; each maps the walker's error onto its own
// vocabulary.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <whatwg/url.hpp>

#include "download_core/errors.hpp"
#include "download_http/proxy_client.hpp"
#include "download_request_arbiter/arbiter.hpp"
#include "http_client/client.hpp"
#include "runtime/stop.hpp"

namespace download_http::walker {

// How a redirect's Location header is read.
enum class LocationRule : std::uint8_t {
    Trimmed,  // header_text: trimmed, and a blank value is no Location
    AsSent,   // as sent, when it is header text
};

// How request permits are held across hops.
enum class PermitRule : std::uint8_t {
    PerHop,            // each hop takes its own; a redirect's goes with it
    KeepForAuthority,  // kept while the hops stay on one authority
};

struct WalkPolicy {
    // False: a redirect answer is the final answer (a lane follows none).
    bool follow_redirects = true;
    std::uint64_t max_redirects = 10;  // the next redirect answer fails
    LocationRule location = LocationRule::Trimmed;
    PermitRule permits = PermitRule::PerHop;
    bool detect_loops = false;  // a hop back to an address visited fails
    // The head must arrive within this after the request is sent.
    std::optional<std::chrono::milliseconds> head_limit;
    // Before a hop to another origin, the client's kept connections are
    // closed (a walk on a client of its own that keeps them: none then
    // idles while the next one connects).
    bool close_kept_between_origins = false;
};

struct WalkError {
    enum class Kind : std::uint8_t {
        Stopped,              // the caller's stop came first
        HeadTimeout,          // no head within the policy's limit
        Transport,            // sending failed: `transport`
        MissingLocation,      // no readable Location
        UnresolvableTarget,   // the Location does not join onto the address
        RefusedTarget,        // the download address rules refuse it: `domain`
        CredentialsInTarget,  // the target names a user or a password
        InsecureDowngrade,    // from https to http
        Loop,                 // back to an address visited before
        TooManyRedirects,     // more than the policy's limit
    };
    Kind kind = Kind::Transport;
    http_client::TransportError transport;  // Transport
    download_core::DomainError domain;      // RefusedTarget
};

// One followed redirect.
struct Hop {
    whatwg::Url from;
    whatwg::Url to;
    std::uint16_t status = 0;
};

// The final answer (any status but a followed redirect). The permit is
// declared first so that it is released after the response is dropped.
struct Walked {
    std::optional<download_request_arbiter::RequestPermit> permit;
    http_client::Response response;
    whatwg::Url final_url;
    std::vector<Hop> hops;
};

// 301, 302, 303, 307 and 308.
bool is_followed_redirect(int status);

// Whether `next` names a user or a password that the server handed us:
// any but the ones `current` already carried, joined on by a relative
// Location to the same scheme, host and port.
bool has_handed_credentials(const whatwg::Url& current, const whatwg::Url& next);

// The one redirect rule, in this order: a readable Location (else
// MissingLocation); joined onto `current` (else UnresolvableTarget); an
// address the download rules accept (else RefusedTarget); no user name or
// password but the address's own (else CredentialsInTarget: a server must
// not hand us credentials to send elsewhere); not from https down to http
// (else InsecureDowngrade).
std::expected<whatwg::Url, WalkError> resolve_redirect(const whatwg::Url& current,
                                                       const http_client::Headers& headers,
                                                       LocationRule rule);

// Builds the request of one hop (the cookies are worked out per address).
using RequestBuilder = std::function<http_client::Request(const whatwg::Url& address)>;

// Walks from `source` to a final answer. With a scope, every wait ends
// early when its source stops (Stopped, nothing held) or its deadline
// passes; the stop is also looked at before anything is sent and again
// once the permit is granted. Without a scope only cancelling the caller
// ends the walk. `client`, `arbiter` and `scope` must outlive the walk.
asio::awaitable<std::expected<Walked, WalkError>> walk(
    const proxy::RoutedClient& client,
    std::shared_ptr<download_request_arbiter::RequestArbiter> arbiter, whatwg::Url source,
    RequestBuilder build, WalkPolicy policy, runtime::StopScope* scope);

}  // namespace download_http::walker
