// The probe's plain parts: its error, redirect resolution, error
// classification and the reading of the final answer into a report.
#include "download_probe/http_probe.hpp"

#include <fmt/format.h>

#include <enum_text/enum_text.hpp>
#include <utility>

#include "download_core/response_headers.hpp"
#include "download_core/source_url.hpp"
#include "download_core/text.hpp"
#include "download_http/header_text.hpp"
#include "download_http/request_walker.hpp"
#include "download_http/transfer_error.hpp"

namespace download_probe::http_probe {

namespace {

// resolve_location never counts hops.
constexpr std::uint64_t probe_redirect_limit_for_errors = 10;

using download_core::text::parse_i64;
using download_core::text::trim_ascii_space;
using download_http::is_header_text;

// A missing value and a negative one both come out as no value. Without the sign check, a
// Content-Length of -1 would be cast to 18446744073709551615 and shown as a size.
std::optional<std::uint64_t> non_negative(std::optional<std::int64_t> value) {
    if (!value || *value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*value);
}

using K = ProbeError::Kind;
// The kinds with fields build their text from them.
constexpr enum_text::Table<ProbeError::Kind, 15> kKinds = {{
    {K::InvalidUrl, "InvalidUrl"},
    {K::Timeout, "Timeout", "the request timed out"},
    {K::TooManyRedirects, "TooManyRedirects"},
    {K::UnsupportedRedirect, "UnsupportedRedirect"},
    {K::InvalidRedirect, "InvalidRedirect", "the server sent an invalid redirect"},
    {K::TlsDowngrade, "TlsDowngrade",
     "the server tried to redirect to an insecure HTTP connection"},
    {K::SecureConnection, "SecureConnection", "the secure connection failed"},
    {K::Connect, "Connect", "could not connect to the server"},
    {K::Transport, "Transport", "could not reach the server"},
    {K::HtmlTooLarge, "HtmlTooLarge"},
    {K::NotHtml, "NotHtml"},
    {K::PageUnavailable, "PageUnavailable"},
    {K::ClientBuild, "ClientBuild", "could not initialize the HTTP client"},
    {K::EncodedPage, "EncodedPage",
     "the server sent the page in a content coding that was not asked for"},
    {K::NoAnswer, "NoAnswer", "the server closed the connection without answering"},
}};
// Checked at compile time, so an entry that is out of order or repeated stops the build. A new
// kind needs its own row here and a larger array size.
static_assert(enum_text::is_ordered_and_distinct(kKinds));

}  // namespace

// Keeps the whole domain error, because message() and debug() take their text for this kind from
// it.
ProbeError ProbeError::invalid_url(download_core::DomainError error) {
    ProbeError e = of(Kind::InvalidUrl);
    e.domain = std::move(error);
    return e;
}

// The limit field is shared with html_too_large: here it counts redirects, there it counts bytes.
// Only the kind tells which is meant.
ProbeError ProbeError::too_many_redirects(std::uint64_t limit) {
    ProbeError e = of(Kind::TooManyRedirects);
    e.limit = limit;
    return e;
}

ProbeError ProbeError::unsupported_redirect(std::string scheme) {
    ProbeError e = of(Kind::UnsupportedRedirect);
    e.scheme = std::move(scheme);
    return e;
}

ProbeError ProbeError::html_too_large(std::uint64_t limit) {
    ProbeError e = of(Kind::HtmlTooLarge);
    e.limit = limit;
    return e;
}

// The media type goes into the user's message as it was given, so message() has nothing to show
// between the backquotes when it is empty.
ProbeError ProbeError::not_html(std::string media_type) {
    ProbeError e = of(Kind::NotHtml);
    e.media_type = std::move(media_type);
    return e;
}

ProbeError ProbeError::page_unavailable(std::uint16_t status) {
    ProbeError e = of(Kind::PageUnavailable);
    e.status = status;
    return e;
}

// Sets the kind and leaves all other fields at their defaults. That is enough for kinds whose text
// stands in kKinds; a kind with a field should come from its own factory above, or message() would
// print the default value.
ProbeError ProbeError::of(Kind kind) {
    ProbeError e;
    e.kind = kind;
    return e;
}

// Kinds that carry a field are formatted here, the rest take their fixed sentence from kKinds. A
// kind added to the table without a sentence therefore needs a case of its own. With limit 10,
// TooManyRedirects reads "too many redirects (limit 10)".
std::string ProbeError::message() const {
    switch (kind) {
        case Kind::InvalidUrl:
            return domain.message();
        case Kind::TooManyRedirects:
            return fmt::format("too many redirects (limit {})", limit);
        case Kind::UnsupportedRedirect:
            return fmt::format("redirect to an unsupported scheme `{}`", scheme);
        case Kind::HtmlTooLarge:
            return fmt::format("the page is larger than the {} byte limit", limit);
        case Kind::NotHtml:
            return fmt::format("the address is not a web page (it is `{}`)", media_type);
        case Kind::PageUnavailable:
            return fmt::format("the server answered {} for that page", status);
        default:
            return std::string(enum_text::text(kKinds, kind, "could not reach the server"));
    }
}

// The kind's name, followed by its field in braces where it has one: a page_unavailable(404) gives
// "PageUnavailable { status: 404 }", a Timeout just "Timeout".
std::string ProbeError::debug() const {
    const std::string_view n = as_str(kind);
    switch (kind) {
        case Kind::InvalidUrl:
            return fmt::format("{} {{ error: {} }}", n, domain.debug());
        case Kind::TooManyRedirects:
        case Kind::HtmlTooLarge:
            return fmt::format("{} {{ limit: {} }}", n, limit);
        case Kind::UnsupportedRedirect:
            return fmt::format("{} {{ scheme: \"{}\" }}", n, scheme);
        case Kind::NotHtml:
            return fmt::format("{} {{ media_type: \"{}\" }}", n, media_type);
        case Kind::PageUnavailable:
            return fmt::format("{} {{ status: {} }}", n, status);
        default:
            return std::string(n);
    }
}

std::string_view as_str(ProbeError::Kind kind) {
    return enum_text::name(kKinds, kind, "Transport");
}

// A header that is absent and one whose value is not header text look the same to the caller, so
// an unreadable value is treated as not sent. The result is a copy and stays valid after the
// response is gone.
std::optional<std::string> readable_header(const http_client::Headers& headers,
                                           std::string_view name) {
    const auto value = http_client::find_header(headers, name);
    if (!value || !is_header_text(*value)) return std::nullopt;
    return std::string(*value);
}

// Turns the walker's reason for stopping into the probe's error. The redirect limit is passed in
// by the caller and ends up in the result only for TooManyRedirects.
ProbeError walk_error(const download_http::walker::WalkError& error, std::uint64_t redirect_limit) {
    using WK = download_http::walker::WalkError::Kind;
    switch (error.kind) {
        case WK::Transport:
            return classify_error(error.transport);
        case WK::RefusedTarget:
            // A target refused for its scheme gets an error that names the scheme; any other
            // refusal keeps the domain error and is reported as an invalid address.
            if (error.domain.kind == download_core::DomainError::Kind::UnsupportedScheme)
                return ProbeError::unsupported_redirect(error.domain.scheme);
            return ProbeError::invalid_url(error.domain);
        case WK::InsecureDowngrade:
            return ProbeError::of(ProbeError::Kind::TlsDowngrade);
        case WK::TooManyRedirects:
            return ProbeError::too_many_redirects(redirect_limit);
        // A stopped walk and a late response head are both told to the user as a timeout.
        case WK::Stopped:
        case WK::HeadTimeout:
            return ProbeError::of(ProbeError::Kind::Timeout);
        // These kinds leave the switch and become InvalidRedirect below. They are listed instead
        // of being left to a default label, so that a compiler warning about unhandled enumerators
        // can point at a kind added later.
        case WK::MissingLocation:
        case WK::UnresolvableTarget:
        case WK::CredentialsInTarget:  // never sent on as Basic authorization
        case WK::Loop:
            break;
    }
    return ProbeError::of(ProbeError::Kind::InvalidRedirect);
}

// Wraps the value in a one-entry header list so that a single hop is resolved by the walker's own
// rules. An absent location leaves the list empty instead of adding an empty value, which keeps
// the two cases apart for the walker.
std::expected<whatwg::Url, ProbeError> resolve_location(const whatwg::Url& current,
                                                        std::optional<std::string_view> location) {
    http_client::Headers headers;
    if (location) headers.push_back({"Location", std::string(*location)});
    auto next = download_http::walker::resolve_redirect(
        current, headers, download_http::walker::LocationRule::AsSent);
    if (!next) return std::unexpected(walk_error(next.error(), probe_redirect_limit_for_errors));
    return std::move(*next);
}

// Reads only the Location header. The status is not looked at, so the caller must already know
// that the answer is a redirect.
std::expected<whatwg::Url, ProbeError> resolve_location(const whatwg::Url& current,
                                                        const http_client::Response& response) {
    return resolve_location(current, response.header("Location"));
}
// The order of the checks decides the result: first the kinds that speak for themselves, then the
// words of the message, then NoAnswer, and Transport for what is left. A Dns error about a host
// named tlsfiles is thus Connect, though its text contains "tls".
ProbeError classify_error(const http_client::TransportError& error) {
    using TK = http_client::TransportErrorKind;
    if (error.kind == TK::Timeout) return ProbeError::of(ProbeError::Kind::Timeout);
    if (error.kind == TK::Tls) return ProbeError::of(ProbeError::Kind::SecureConnection);
    // A name that does not resolve or a proxy that cannot be reached is a
    // failure to connect as far as the user is concerned. Looked at before
    // the words: curl's text of these names the host, which may hold them.
    if (error.kind == TK::ConnectFailed || error.kind == TK::Dns || error.kind == TK::Proxy)
        return ProbeError::of(ProbeError::Kind::Connect);
    // The words searched for are in lower case, so the message is lowered first; "SSL Handshake
    // failed" would otherwise match none of them.
    const std::string text = download_core::text::ascii_lower(error.message());
    const bool secure_words = text.find("tls") != std::string::npos ||
                              text.find("ssl") != std::string::npos ||
                              text.find("certificate") != std::string::npos ||
                              text.find("handshake") != std::string::npos;
    if (secure_words) return ProbeError::of(ProbeError::Kind::SecureConnection);
    // After the words: a TLS server that turns a connection away once the
    // handshake is done (one that wants a client certificate) says why in
    // an alert, which is no plain close.
    if (error.kind == TK::NoAnswer) return ProbeError::of(ProbeError::Kind::NoAnswer);
    return ProbeError::of(ProbeError::Kind::Transport);
}

// The status picks the header, and there is no falling back from one to the other. A 206 with
// "bytes 0-0/5000" and a Content-Length of 1 gives 5000; a 206 without Content-Range gives
// nothing, since the 1 counts only the part sent.
std::optional<std::uint64_t> reported_total_size(std::optional<std::string_view> content_range,
                                                 std::optional<std::string_view> content_length,
                                                 std::uint16_t status) {
    if (status == 206) {
        if (!content_range) return std::nullopt;
        // The total is dereferenced below without a check of its own, so the rules chosen here
        // must accept only ranges that state a total.
        const auto read = download_core::probe::read_content_range(
            *content_range, download_core::probe::content_range_rules::capture_total);
        if (!read) return std::nullopt;
        return static_cast<std::uint64_t>(*read->total);
    }
    if (!content_length) return std::nullopt;
    return non_negative(parse_i64(trim_ascii_space(*content_length)));
}

// Takes the sent request by value and uses it up. Header values that are missing or unreadable
// leave their report fields unset and do not fail the probe.
download_core::ProbeReport build_probe_report(const whatwg::Url& requested, SentRequest sent,
                                              download_core::ProbeMethod method) {
    namespace probe = download_core::probe;
    // A reference into the response held by sent, so the response must stay in place until the
    // last header has been read.
    const http_client::Headers& headers = sent.response.headers();
    const auto status = static_cast<std::uint16_t>(sent.response.status());

    download_core::ProbeReport report;
    report.requested_url = requested;
    report.content_type = readable_header(headers, "Content-Type");
    report.server = readable_header(headers, "Server");
    report.transfer_encoding = readable_header(headers, "Transfer-Encoding");
    report.etag = readable_header(headers, "ETag");
    report.last_modified = readable_header(headers, "Last-Modified");
    if (const auto wait =
            download_http::parse_retry_after_ms(readable_header(headers, "Retry-After")))
        report.retry_after_ms = static_cast<std::uint64_t>(*wait);

    // The full size is in the part after the slash: "bytes 0-0/5000" gives 5000. When no total can
    // be read, the size stays unknown.
    if (status == 206) {
        if (const auto range = readable_header(headers, "Content-Range"))
            report.content_length = probe::content_range_total(*range);
    }
    // A 206's Content-Length counts the range sent, not the file.
    if (!report.content_length && status != 206) {
        if (const auto length = readable_header(headers, "Content-Length"))
            report.content_length = non_negative(parse_i64(*length));
    }

    // A 206 is itself the proof that ranges work, whatever Accept-Ranges says; for other statuses
    // that header is all there is to go by.
    report.range_support = status == 206
                               ? download_core::RangeSupport::Supported
                               : probe::range_support(readable_header(headers, "Accept-Ranges"));

    // The kind and the file name are read separately, as a disposition may come without a name.
    // The suggestion below then falls back to the address.
    if (const auto disposition = readable_header(headers, "Content-Disposition")) {
        report.disposition = probe::disposition_kind(*disposition);
        report.disposition_filename = probe::disposition_filename(*disposition);
    } else {
        report.disposition = download_core::DispositionKind::Absent;
    }
    // The server's own name wins. Otherwise the name comes from the address reached after the
    // redirects, not the one requested, and if that yields an empty name the suggestion stays
    // unset.
    if (report.disposition_filename) {
        report.suggested_filename = report.disposition_filename;
    } else if (auto from_url = download_core::file_name_from_url(sent.final_url);
               !from_url.empty()) {
        report.suggested_filename = std::move(from_url);
    }

    report.status = status;
    report.http_version = download_core::HttpVersion::parse(sent.response.http_version());
    report.probe_method = method;
    // Moved out only now, because the suggested file name above is read from the final address.
    report.final_url = std::move(sent.final_url);
    report.redirects = std::move(sent.redirects);
    return report;
    // `sent` ends here: the response is dropped unread, then its permit.
}

}  // namespace download_probe::http_probe
