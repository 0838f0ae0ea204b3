// The address probe: asks a server what it would send (HEAD, or a one-byte
// ranged GET where HEAD is refused), following redirects by hand under the
// request arbiter's permits, and turns the final answer's headers into a
// ProbeReport without reading a body.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <whatwg/url.hpp>

#include "download_core/cookies.hpp"
#include "download_core/errors.hpp"
#include "download_core/probe_report.hpp"
#include "download_http/proxy_client.hpp"
#include "download_http/request_walker.hpp"
#include "download_request_arbiter/arbiter.hpp"
#include "http_client/client.hpp"

namespace download_probe::http_probe {

// The shared client of the probe and the page fetch: one connection pool,
// the request arbiter, and the most redirects followed by hand.
struct ProbeClient {
    proxy::RoutedClient client;
    std::shared_ptr<download_request_arbiter::RequestArbiter> arbiter;
    std::uint64_t redirect_limit = 10;
    // Each request's own limits where given, in place of the client's: the
    // probe keeps them when it is sent on another client (a run's own).
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::milliseconds> total_timeout;
    // The client's pool is this probe's own (a run's): a hop to another
    // origin first closes the connections it keeps.
    bool own_pool = false;
};

// The error of probing and of the page fetch.
struct ProbeError {
    enum class Kind : std::uint8_t {
        InvalidUrl,           // domain: the address rules' error
        Timeout,              //
        TooManyRedirects,     // limit
        UnsupportedRedirect,  // scheme
        InvalidRedirect,      //
        TlsDowngrade,         //
        SecureConnection,     //
        Connect,              //
        Transport,            //
        HtmlTooLarge,         // limit (page fetch only)
        NotHtml,              // media_type (page fetch only)
        PageUnavailable,      // status (page fetch only)
        ClientBuild,          // building the probe client
        EncodedPage,          // a content coding that was not asked for (page fetch only)
        NoAnswer,             // the server closed the connection without answering
    };

    Kind kind = Kind::Transport;
    download_core::DomainError domain;  // InvalidUrl
    std::uint64_t limit = 0;            // TooManyRedirects, HtmlTooLarge
    std::string scheme;                 // UnsupportedRedirect
    std::string media_type;             // NotHtml
    std::uint16_t status = 0;           // PageUnavailable

    static ProbeError invalid_url(download_core::DomainError error);
    static ProbeError too_many_redirects(std::uint64_t limit);
    static ProbeError unsupported_redirect(std::string scheme);
    static ProbeError html_too_large(std::uint64_t limit);
    static ProbeError not_html(std::string media_type);
    static ProbeError page_unavailable(std::uint16_t status);
    // A kind without data.
    static ProbeError of(Kind kind);

    // The text shown to the user, e.g. "too many redirects (limit 10)".
    std::string message() const;
    // The kind's name with its fields, e.g. TooManyRedirects { limit: 10 }.
    std::string debug() const;

    friend bool operator==(const ProbeError&, const ProbeError&) = default;
};

// "InvalidUrl", "Timeout", ...
std::string_view as_str(ProbeError::Kind kind);

enum class RequestMethod : std::uint8_t { Head, Get };

// The final answer of a run of send_request. The permit is declared first
// so that it is released only after the response has been dropped.
struct SentRequest {
    std::optional<download_request_arbiter::RequestPermit> permit;
    http_client::Response response;
    whatwg::Url final_url;
    std::vector<download_core::RedirectHop> redirects;
};

// HEAD first; a HEAD answered 400, 403, 405 or 501 is asked again from
// `source` as GET for "bytes=0-0". HTTP error statuses are reports, not
// errors. The network policy is the caller's to check. `release_connection`:
// the probe's connections are closed once done, not kept in the probe
// client's pool (a transfer on another client follows, and a server may
// allow one connection per client). Kept on a client of the probe's own
// (ProbeClient::own_pool), a hop's connection is closed before a hop to
// another origin is sent, and only the final answer's may stay, for the
// transfer that follows on that client.
asio::awaitable<std::expected<download_core::ProbeReport, ProbeError>> probe(
    ProbeClient client, whatwg::Url source,
    std::optional<download_core::CaptureCredentials> credentials, bool release_connection = false);

// Sends `method` to `source` and follows 301, 302, 303, 307 and 308 by hand
// (303 keeps the method), at most `client.redirect_limit` hops, each hop
// under its own permit. The Cookie header is worked out per hop, so cookies
// never follow a redirect to another origin. `range` adds "bytes=0-0";
// `identity_only` adds Accept-Encoding "identity" (a request without it
// leaves the server any coding); `release_connection` closes each hop's
// connection once done. Cancelling the wait drops the request and releases
// its permit.
asio::awaitable<std::expected<SentRequest, ProbeError>> send_request(
    ProbeClient client, whatwg::Url source, RequestMethod method, bool range,
    std::optional<download_core::CaptureCredentials> credentials, bool identity_only = false,
    bool release_connection = false);

// Reads the final answer's headers into a report; the body is never read.
// Consumes `sent`, so its connection and permit are released.
download_core::ProbeReport build_probe_report(const whatwg::Url& requested, SentRequest sent,
                                              download_core::ProbeMethod method);

// The address a redirect leads to from `current`, given its Location header
// (nothing when absent), by the walker's one redirect rule. Refuses an
// unreadable or unresolvable Location and a target carrying a user name or
// password (InvalidRedirect), an address the download rules refuse, and a
// step from https down to http.
std::expected<whatwg::Url, ProbeError> resolve_location(const whatwg::Url& current,
                                                        std::optional<std::string_view> location);
std::expected<whatwg::Url, ProbeError> resolve_location(const whatwg::Url& current,
                                                        const http_client::Response& response);

// The probe's error for a failed walk (redirect limit as given).
ProbeError walk_error(const download_http::walker::WalkError& error, std::uint64_t redirect_limit);

// Timeout, SecureConnection, Connect or Transport.
ProbeError classify_error(const http_client::TransportError& error);

// The size a capture reports: the Content-Range total on a 206, else the
// Content-Length; trimmed, signed decimal, never negative.
std::optional<std::uint64_t> reported_total_size(std::optional<std::string_view> content_range,
                                                 std::optional<std::string_view> content_length,
                                                 std::uint16_t status);

// The header's first value when every byte is a tab or 0x20..0x7E; nothing
// otherwise. Unlike download_http::header_text, the value is neither
// trimmed nor refused when blank: the report keeps what the server sent.
std::optional<std::string> readable_header(const http_client::Headers& headers,
                                           std::string_view name);

}  // namespace download_probe::http_probe
