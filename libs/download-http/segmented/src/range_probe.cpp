// The origin range probe: the one coroutine of the protocol module.
#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <string>
#include <utility>
#include <vector>

#include "download_core/source_url.hpp"
#include "download_http/identity_request.hpp"
#include "download_segmented/protocol.hpp"
#include "download_segmented/request_error.hpp"

namespace segmented::protocol {

namespace {

using namespace asio::experimental::awaitable_operators;
using download_http::DownloadError;
using download_http::RedirectErrorKind;

enum class Race { Done, Stopped, TimedOut };

template <class T>
asio::awaitable<void> store(asio::awaitable<T> op, std::optional<T>& out) {
    out.emplace(co_await std::move(op));
}

// Runs `op` against the stop flag and, when given, a time limit. The flag
// is looked at first; the loser of the race is cancelled (a request is
// dropped, a permit withdrawn).
asio::awaitable<Race> race(asio::awaitable<void> op, const download_http::StopToken& stop,
                           std::optional<std::chrono::milliseconds> limit) {
    if (stop.is_set()) co_return Race::Stopped;
    if (!limit) {
        auto won = co_await (std::move(op) || stop.wait());
        co_return won.index() == 0 ? Race::Done : Race::Stopped;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
    auto won = co_await (std::move(op) || stop.wait() || timer.async_wait(asio::use_awaitable));
    switch (won.index()) {
        case 0:
            co_return Race::Done;
        case 1:
            co_return Race::Stopped;
        default:
            co_return Race::TimedOut;
    }
}

bool is_followed_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The declared body length: digits only.
std::optional<std::uint64_t> declared_length(const http_client::Response& response) {
    const auto text = header_text(response, "Content-Length");
    if (!text || text->empty() || text->size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::optional<std::uint64_t> retry_after_of(const http_client::Response& response) {
    const auto ms = download_http::parse_retry_after_ms(response.header("Retry-After"));
    if (!ms) return std::nullopt;
    return static_cast<std::uint64_t>(*ms);
}

// The next address of a redirect, or the redirect error that refuses it.
std::expected<whatwg::Url, RedirectErrorKind> redirect_target(
    const whatwg::Url& current, const http_client::Response& response) {
    const auto location = header_text(response, "Location");
    if (!location) return std::unexpected(RedirectErrorKind::MissingLocation);
    const auto joined = whatwg::parse(*location, &current);
    if (!joined || joined->has_credentials())
        return std::unexpected(RedirectErrorKind::UnusableTarget);
    auto next = download_core::parse_source_url(joined->href());
    if (!next) return std::unexpected(RedirectErrorKind::UnusableTarget);
    if (current.scheme == "https" && next->scheme == "http")
        return std::unexpected(RedirectErrorKind::InsecureDowngrade);
    return std::move(*next);
}

}  // namespace

asio::awaitable<std::expected<OriginRangeProbe, ProbeEnd>> probe_origin(
    RangeProbeInput input, RangeProbeServices services) {
    using Result = std::expected<OriginRangeProbe, ProbeEnd>;
    auto failed = [](SegmentFailure failure) { return Result(std::unexpect, std::move(failure)); };
    auto transfer = [&](DownloadError error) { return failed(SegmentFailure::transfer(error)); };
    auto redirect = [&](RedirectErrorKind kind) {
        return transfer(DownloadError::redirect_error(kind));
    };
    const Result stopped(std::unexpect, ProbeStopped{});

    if (!input.segmentation_allowed)
        co_return failed(
            SegmentFailure::ineligible(Ineligibility::of(Ineligibility::Kind::SegmentationOff)));

    const download_http::StopToken& stop = services.stop;
    whatwg::Url current = input.source;
    std::vector<std::string> visited{current.href()};
    std::uint32_t hops = 0;

    // At most one permit, for `permit_key`; released on every way out.
    download_core::AuthorityKey permit_key = download_core::authority_key(current);
    std::optional<std::optional<download_request_arbiter::RequestPermit>> permit;
    if (co_await race(
            store(download_request_arbiter::acquire(services.clients.arbiter, permit_key), permit),
            stop, std::nullopt) != Race::Done)
        co_return stopped;

    for (;;) {
        http_client::Request request =
            download_http::identity_get_request(current, input.credentials);
        request.headers.push_back({"Range", "bytes=0-0"});

        std::optional<std::expected<http_client::Response, http_client::TransportError>> sent;
        switch (co_await race(store(services.clients.first().send(std::move(request)), sent), stop,
                              services.limits.response_head)) {
            case Race::Done:
                break;
            case Race::Stopped:
                co_return stopped;
            case Race::TimedOut:
                co_return transfer(DownloadError::of(DownloadError::Kind::Timeout));
        }
        if (!*sent)
            co_return transfer(download_http::classify_request_error(
                sent->error(), download_http::RequestStage::Send));
        http_client::Response& response = **sent;
        const int status = response.status();

        if (is_followed_redirect(status)) {
            auto next = redirect_target(current, response);
            if (!next) co_return redirect(next.error());
            std::string text = next->href();
            if (std::find(visited.begin(), visited.end(), text) != visited.end())
                co_return redirect(RedirectErrorKind::RedirectLoop);
            if (++hops > kMaxProbeRedirects) co_return redirect(RedirectErrorKind::LimitExceeded);
            visited.push_back(std::move(text));
            sent.reset();

            auto next_key = download_core::authority_key(*next);
            if (next_key != permit_key) {
                permit.reset();
                permit_key = std::move(next_key);
                if (co_await race(store(download_request_arbiter::acquire(services.clients.arbiter,
                                                                          permit_key),
                                        permit),
                                  stop, std::nullopt) != Race::Done)
                    co_return stopped;
            }
            current = std::move(*next);
            continue;
        }

        if (status < 200 || status > 299) {
            co_return transfer(DownloadError::http_status(static_cast<std::uint16_t>(status),
                                                          retry_after_of(response)));
        }

        ProbeResponse record;
        record.status = static_cast<std::uint16_t>(status);
        record.content_length = declared_length(response);
        record.content_range = header_text(response, "Content-Range");
        record.etag = header_text(response, "ETag");
        record.last_modified = header_text(response, "Last-Modified");
        record.content_encoding = header_text(response, "Content-Encoding");

        // More than a few bytes already settles the verdict; the rest of a
        // body (a server that ignored the range) is never read.
        while (record.body_bytes <= kProbeBodyCap) {
            std::optional<
                std::expected<std::optional<http_client::Bytes>, http_client::TransportError>>
                chunk;
            switch (co_await race(store(response.next_chunk(), chunk), stop,
                                  services.limits.body_chunk)) {
                case Race::Done:
                    break;
                case Race::Stopped:
                    co_return stopped;
                case Race::TimedOut:
                    co_return transfer(DownloadError::of(DownloadError::Kind::Timeout));
            }
            if (!*chunk)
                co_return transfer(download_http::classify_request_error(
                    chunk->error(), download_http::RequestStage::Body));
            if (!**chunk) break;
            record.body_bytes += (**chunk)->size();
        }

        if (!download_core::parse_source_url(current.href()))
            co_return failed(SegmentFailure::protocol(
                ProtocolViolation::of(ProtocolViolation::Code::ContentRangeMismatch)));
        record.final_url = std::move(current);

        sent.reset();
        permit.reset();
        auto verdict = check_eligibility(input.segmentation_allowed, input.expected_size, record,
                                         std::move(input.credentials));
        if (!verdict) co_return failed(SegmentFailure::ineligible(std::move(verdict.error())));
        co_return std::move(*verdict);
    }
}

}  // namespace segmented::protocol
