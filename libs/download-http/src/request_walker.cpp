// The request walker.
#include "download_http/request_walker.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "download_core/source_url.hpp"
#include "download_http/header_text.hpp"

namespace download_http::walker {

namespace {

using Kind = WalkError::Kind;

WalkError error_of(Kind kind) {
    WalkError e;
    e.kind = kind;
    return e;
}

// Awaits `op` through the scope when there is one.
template <class T>
asio::awaitable<std::optional<T>> await_in(runtime::StopScope* scope, asio::awaitable<T> op) {
    // With a scope the result may be empty, which means the wait ended without the operation's
    // value; without a scope it is always filled.
    if (scope) co_return co_await scope->wait(std::move(op));
    co_return co_await std::move(op);
}

}  // namespace

// Other 3xx statuses, such as 300 and 304, are not followed, so walk hands them to its caller as
// the final answer.
bool is_followed_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A target may repeat the current user name and password on the same scheme, host and port, which
// is what a relative Location inherits when it is joined. New credentials, or the same ones
// pointed at another origin, make this true.
bool has_handed_credentials(const whatwg::Url& current, const whatwg::Url& next) {
    if (!next.has_credentials()) return false;
    return next.username != current.username || next.password != current.password ||
           next.scheme != current.scheme || next.host != current.host || next.port != current.port;
}

std::expected<whatwg::Url, WalkError> resolve_redirect(const whatwg::Url& current,
                                                       const http_client::Headers& headers,
                                                       LocationRule rule) {
    std::optional<std::string> location;
    // The trimmed rule reads the value through header_text; otherwise the raw value is used, and
    // one that is_header_text rejects counts as missing.
    if (rule == LocationRule::Trimmed) {
        location = header_text(headers, "Location");
    } else if (const auto raw = http_client::find_header(headers, "Location");
               raw && is_header_text(*raw)) {
        location = std::string(*raw);
    }
    if (!location) return std::unexpected(error_of(Kind::MissingLocation));

    // Joining against the current address lets a relative Location such as "/b" resolve.
    const auto joined = whatwg::parse(*location, &current);
    if (!joined) return std::unexpected(error_of(Kind::UnresolvableTarget));
    // The joined address must also pass the rules for source addresses; their error travels along
    // in `domain`.
    auto next = download_core::parse_source_url(joined->href());
    if (!next) {
        WalkError e = error_of(Kind::RefusedTarget);
        e.domain = std::move(next.error());
        return std::unexpected(std::move(e));
    }
    if (has_handed_credentials(current, *next))
        return std::unexpected(error_of(Kind::CredentialsInTarget));
    // Only the step from https down to http is refused; going from http up to https passes.
    if (current.scheme == "https" && next->scheme == "http")
        return std::unexpected(error_of(Kind::InsecureDowngrade));
    return std::move(*next);
}

// Follows redirects one hop at a time: take a permit for the address's authority, send, then
// either return the answer or move on to the target it names. The permit leaves in Walked together
// with the response, so the grant outlasts the walk.
asio::awaitable<std::expected<Walked, WalkError>> walk(
    const proxy::RoutedClient& client,
    std::shared_ptr<download_request_arbiter::RequestArbiter> arbiter, whatwg::Url source,
    RequestBuilder build, WalkPolicy policy, runtime::StopScope* scope) {
    whatwg::Url current = std::move(source);
    std::vector<Hop> hops;
    std::vector<std::string> visited;
    // The starting address counts as visited, so a redirect back to it is a loop.
    if (policy.detect_loops) visited.push_back(current.href());

    std::optional<download_request_arbiter::RequestPermit> permit;
    bool holding = false;  // `permit` holds this hop's (possibly empty) grant
    download_core::AuthorityKey held_for;

    for (;;) {
        if (scope && scope->stop_requested()) co_return std::unexpected(error_of(Kind::Stopped));
        if (!holding) {
            held_for = download_core::authority_key(current);
            auto granted =
                co_await await_in(scope, download_request_arbiter::acquire(arbiter, held_for));
            if (!granted) co_return std::unexpected(error_of(Kind::Stopped));
            permit = std::move(*granted);
            holding = true;
            // Looked at again: a stop during the grant must not send.
            if (scope && scope->stop_requested())
                co_return std::unexpected(error_of(Kind::Stopped));
        }

        auto request = build(current);
        // The limit is set anew for each hop and covers the send alone; it is cleared right after,
        // so it cannot cut short a later wait for a permit.
        if (scope && policy.head_limit) scope->set_deadline_after(*policy.head_limit);
        auto sent = co_await await_in(scope, client.send(std::move(request)));
        if (scope) {
            // The stop is looked at first; a head that came in the same
            // instant as the limit still counts, a failure it caused does not.
            const bool timed_out = scope->deadline_passed();
            scope->clear_deadline();
            if (scope->stop_requested()) co_return std::unexpected(error_of(Kind::Stopped));
            // With a stop ruled out just above, an empty `sent` is put down to the limit. This
            // test must also come before the `*sent` below, which needs a value to look at.
            if (!sent || (timed_out && !*sent))
                co_return std::unexpected(error_of(Kind::HeadTimeout));
        }
        if (!*sent) {
            WalkError e = error_of(Kind::Transport);
            e.transport = std::move(sent->error());
            co_return std::unexpected(std::move(e));
        }

        http_client::Response response = std::move(**sent);
        const int status = response.status();
        if (!policy.follow_redirects || !is_followed_redirect(status)) {
            co_return Walked{std::move(permit), std::move(response), std::move(current),
                             std::move(hops)};
        }

        auto next = resolve_redirect(current, response.headers(), policy.location);
        if (!next) co_return std::unexpected(std::move(next.error()));
        if (policy.detect_loops) {
            std::string text = next->href();
            // Going from A to B and back to A fails at the second redirect, because `visited` then
            // holds both A and B. The comparison uses the whole serialized address.
            if (std::find(visited.begin(), visited.end(), text) != visited.end())
                co_return std::unexpected(error_of(Kind::Loop));
            visited.push_back(std::move(text));
        }
        hops.push_back(Hop{current, *next, static_cast<std::uint16_t>(status)});
        // The check runs after the hop is added: with max_redirects at 5, the sixth redirect makes
        // the size 6 and fails, and with 0 the first one does.
        if (hops.size() > policy.max_redirects)
            co_return std::unexpected(error_of(Kind::TooManyRedirects));

        {
            // The redirect answer goes before its permit.
            http_client::Response done = std::move(response);
        }
        // This compares against the address just left, so it has to run before `current` is
        // replaced below.
        if (policy.close_kept_between_origins &&
            download_core::authority_key(*next) != download_core::authority_key(current))
            (void)co_await client.close_idle_connections();
        // Under the other rule one permit serves consecutive hops to the same authority. It is
        // given up here, before the next acquire, so a walk does not hold one permit while waiting
        // for another.
        if (policy.permits == PermitRule::PerHop ||
            download_core::authority_key(*next) != held_for) {
            permit.reset();
            holding = false;
        }
        current = std::move(*next);
    }
}

}  // namespace download_http::walker
