// The probe's requests: the redirect-following sender, the probe with its
// GET fallback, and the page fetch. All coroutine code of the library lives
// here (coroutine files are slow to compile).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "download_core/source_url.hpp"
#include "download_core/text.hpp"
#include "download_http/request_walker.hpp"
#include "download_probe/html_fetch.hpp"
#include "download_probe/http_probe.hpp"

namespace download_probe::http_probe {

namespace {

// Statuses with which servers refuse HEAD while serving GET.
bool head_refused(int status) {
    return status == 400 || status == 403 || status == 405 || status == 501;
}

}  // namespace

asio::awaitable<std::expected<SentRequest, ProbeError>> send_request(
    ProbeClient client, whatwg::Url source, RequestMethod method, bool range,
    std::optional<download_core::CaptureCredentials> credentials, bool identity_only,
    bool release_connection) {
    namespace walker = download_http::walker;
    walker::RequestBuilder build = [method, range, identity_only, release_connection,
                                    connect_timeout = client.connect_timeout,
                                    total_timeout = client.total_timeout,
                                    &credentials](const whatwg::Url& address) {
        http_client::Request request;
        request.method =
            method == RequestMethod::Head ? http_client::Method::Head : http_client::Method::Get;
        request.url = address.href(/*exclude_fragment=*/true);
        // Worked out per hop: cookies never follow a redirect to another origin.
        if (credentials) {
            if (auto cookie =
                    download_core::request_credentials::cookie_header(*credentials, request.url))
                request.headers.push_back({"Cookie", std::move(*cookie)});
        }
        if (range) request.headers.push_back({"Range", "bytes=0-0"});
        if (identity_only) request.headers.push_back({"Accept-Encoding", "identity"});
        request.keep_connection = !release_connection;
        request.connect_timeout = connect_timeout;
        request.total_timeout = total_timeout;
        return request;
    };
    walker::WalkPolicy policy;
    policy.max_redirects = client.redirect_limit;
    policy.location = walker::LocationRule::AsSent;
    policy.permits = walker::PermitRule::PerHop;
    policy.close_kept_between_origins = client.own_pool && !release_connection;

    auto walked = co_await walker::walk(client.client, client.arbiter, std::move(source),
                                        std::move(build), policy, nullptr);
    if (!walked) co_return std::unexpected(walk_error(walked.error(), client.redirect_limit));
    std::vector<download_core::RedirectHop> hops;
    hops.reserve(walked->hops.size());
    for (auto& hop : walked->hops)
        hops.push_back({std::move(hop.from), std::move(hop.to), hop.status});
    co_return SentRequest{std::move(walked->permit), std::move(walked->response),
                          std::move(walked->final_url), std::move(hops)};
}

asio::awaitable<std::expected<download_core::ProbeReport, ProbeError>> probe(
    ProbeClient client, whatwg::Url source,
    std::optional<download_core::CaptureCredentials> credentials, bool release_connection) {
    const bool release = release_connection;
    {
        auto head = co_await send_request(client, source, RequestMethod::Head, false, credentials,
                                          false, release);
        if (!head) co_return std::unexpected(std::move(head.error()));
        if (!head_refused(head->response.status()))
            co_return build_probe_report(source, std::move(*head),
                                         download_core::ProbeMethod::Head);
        // The refused HEAD (and its permit) goes before the GET is sent.
        { SentRequest dropped = std::move(*head); }
        // Sent from the source again on a new connection: a server may write
        // its error page after the refused HEAD's head, and the next answer
        // read there (the GET's, or the transfer's that follows on this
        // pool) would begin with it. What the HEAD kept at another origin
        // would only idle meanwhile.
        if (client.own_pool && !release) (void)co_await client.client.close_idle_connections();
    }
    {
        auto get = co_await send_request(client, source, RequestMethod::Get, true, credentials,
                                         false, release);
        if (!get) co_return std::unexpected(std::move(get.error()));
        if (get->response.status() != 416)
            co_return build_probe_report(source, std::move(*get),
                                         download_core::ProbeMethod::RangeGet);
        // An empty file has no first byte to give: its server refuses the
        // range, and only the whole answer tells what is there.
    }
    auto whole = co_await send_request(client, source, RequestMethod::Get, false, credentials,
                                       false, release);
    if (!whole) co_return std::unexpected(std::move(whole.error()));
    co_return build_probe_report(source, std::move(*whole), download_core::ProbeMethod::RangeGet);
}

}  // namespace download_probe::http_probe

namespace download_probe::html_fetch {

namespace {

// The media type's essence in ASCII lower case; empty when there is none.
// `content_type` is header text (readable_header), so spaces and tabs are
// the only white space it can hold.
std::string media_type_of(std::string_view content_type) {
    const std::string_view type =
        download_core::text::trim_blanks(content_type.substr(0, content_type.find(';')));
    return download_core::text::ascii_lower(type);
}

// A declared length above the limit: only "digits with at most one leading
// '+'" counts; any other form is ignored (and the body limit still holds).
bool declared_too_large(std::string_view length) {
    if (!length.empty() && length.front() == '+') length.remove_prefix(1);
    if (length.empty()) return false;
    std::uint64_t value = 0;
    for (char c : length) {
        if (c < '0' || c > '9') return false;
        if (value > kMaxPageBytes) continue;  // already too large; no overflow
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value > kMaxPageBytes;
}

}  // namespace

asio::awaitable<std::expected<FetchedPage, http_probe::ProbeError>> fetch_page(
    http_probe::ProbeClient client, whatwg::Url address) {
    using http_probe::ProbeError;
    auto sent = co_await http_probe::send_request(std::move(client), std::move(address),
                                                  http_probe::RequestMethod::Get, false,
                                                  std::nullopt, /*identity_only=*/true);
    if (!sent) co_return std::unexpected(std::move(sent.error()));

    http_client::Response& response = sent->response;
    const int status = response.status();
    if (status < 200 || status > 299)
        co_return std::unexpected(ProbeError::page_unavailable(static_cast<std::uint16_t>(status)));

    if (const auto type = http_probe::readable_header(response.headers(), "Content-Type")) {
        std::string essence = media_type_of(*type);
        if (!essence.empty() && std::find(kPageMediaTypes.begin(), kPageMediaTypes.end(),
                                          essence) == kPageMediaTypes.end())
            co_return std::unexpected(ProbeError::not_html(std::move(essence)));
    }
    // Nothing but identity was asked for: an encoded body is no markup we
    // can read, and reading it as markup would report "no links".
    if (const auto encoding = http_client::find_header(response.headers(), "Content-Encoding")) {
        const auto coding = download_core::text::trim_ascii_space(*encoding);
        if (!coding.empty() && !download_core::text::ascii_iequals(coding, "identity"))
            co_return std::unexpected(ProbeError::of(ProbeError::Kind::EncodedPage));
    }
    if (const auto length = http_probe::readable_header(response.headers(), "Content-Length")) {
        if (declared_too_large(*length))
            co_return std::unexpected(ProbeError::html_too_large(kMaxPageBytes));
    }

    std::string body;
    for (;;) {
        auto chunk = co_await response.next_chunk();
        if (!chunk) co_return std::unexpected(ProbeError::of(ProbeError::Kind::Transport));
        if (!*chunk) break;
        const http_client::Bytes& bytes = **chunk;
        if (bytes.size() > kMaxPageBytes - body.size())
            co_return std::unexpected(ProbeError::html_too_large(kMaxPageBytes));
        body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    const auto content_type = http_probe::readable_header(response.headers(), "Content-Type");
    std::optional<std::string_view> type;
    if (content_type) type = *content_type;
    FetchedPage page{decode_page(body, type), std::move(sent->final_url)};
    co_return page;
}

}  // namespace download_probe::html_fetch
