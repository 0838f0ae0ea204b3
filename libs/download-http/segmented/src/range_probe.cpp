// The origin range probe: the one coroutine of the protocol module. The
// request and its redirects go through the request walker; the probe runs
// bound to the download's stop source, so a stop ends whatever it waits for.
#include <asio/this_coro.hpp>
#include <string>
#include <utility>

#include "download_core/source_url.hpp"
#include "download_http/identity_request.hpp"
#include "download_http/request_walker.hpp"
#include "segmented/protocol.hpp"
#include "segmented/request_error.hpp"

namespace segmented::protocol {

namespace {

using download_http::DownloadError;
using download_http::RedirectErrorKind;
using Result = std::expected<OriginRangeProbe, ProbeEnd>;
namespace walker = download_http::walker;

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

Result failed(SegmentFailure failure) { return Result(std::unexpect, std::move(failure)); }
Result transfer(DownloadError error) { return failed(SegmentFailure::transfer(std::move(error))); }
Result redirect(RedirectErrorKind kind) { return transfer(DownloadError::redirect_error(kind)); }
Result stopped() { return Result(std::unexpect, ProbeStopped{}); }

Result walk_failure(const walker::WalkError& error) {
    using WK = walker::WalkError::Kind;
    switch (error.kind) {
        case WK::Stopped:
            return stopped();
        case WK::HeadTimeout:
            return transfer(DownloadError::of(DownloadError::Kind::Timeout));
        case WK::Transport:
            return transfer(download_http::classify_request_error(
                error.transport, download_http::RequestStage::Send));
        case WK::MissingLocation:
            return redirect(RedirectErrorKind::MissingLocation);
        case WK::InsecureDowngrade:
            return redirect(RedirectErrorKind::InsecureDowngrade);
        case WK::Loop:
            return redirect(RedirectErrorKind::RedirectLoop);
        case WK::TooManyRedirects:
            return redirect(RedirectErrorKind::LimitExceeded);
        case WK::UnresolvableTarget:
        case WK::RefusedTarget:
        case WK::CredentialsInTarget:
            break;
    }
    return redirect(RedirectErrorKind::UnusableTarget);
}

asio::awaitable<void> probe_steps(runtime::StopScope& scope, RangeProbeInput& input,
                                  const RangeProbeServices& services,
                                  std::optional<Result>& result) {
    walker::RequestBuilder build = [&input](const whatwg::Url& address) {
        http_client::Request request =
            download_http::identity_get_request(address, input.credentials);
        request.headers.push_back({"Range", "bytes=0-0"});
        // The lanes connect on the other client: this connection goes first,
        // or a server that allows one connection per client turns them away.
        request.keep_connection = false;
        return request;
    };
    walker::WalkPolicy policy;
    policy.max_redirects = kMaxProbeRedirects;
    policy.location = walker::LocationRule::Trimmed;
    policy.permits = walker::PermitRule::KeepForAuthority;
    policy.detect_loops = true;
    policy.head_limit = services.limits.response_head;

    auto walked = co_await walker::walk(services.clients.first(), services.clients.arbiter,
                                        input.source, std::move(build), policy, &scope);
    if (!walked) {
        result = walk_failure(walked.error());
        co_return;
    }
    http_client::Response& response = walked->response;
    const int status = response.status();
    if (status < 200 || status > 299) {
        result = transfer(DownloadError::http_status(static_cast<std::uint16_t>(status),
                                                     retry_after_of(response)));
        co_return;
    }

    ProbeResponse record;
    record.status = static_cast<std::uint16_t>(status);
    record.content_length = declared_length(response);
    record.content_range = header_text(response, "Content-Range");
    record.etag = header_text(response, "ETag");
    record.last_modified = header_text(response, "Last-Modified");
    record.content_encoding = header_text(response, "Content-Encoding");

    // Only a partial answer has its one byte to count; any other status
    // (a server that ignored the range and sends the whole file) is judged
    // by its head, and none of its body is read. More than a few bytes
    // already settles the verdict.
    while (status == 206 && record.body_bytes <= kProbeBodyCap) {
        scope.set_deadline_after(services.limits.body_chunk);
        auto chunk = co_await scope.wait(response.next_chunk());
        const bool timed_out = scope.deadline_passed();
        scope.clear_deadline();
        if (scope.stop_requested()) {
            result = stopped();
            co_return;
        }
        if (!chunk || (timed_out && !*chunk)) {
            result = transfer(DownloadError::of(DownloadError::Kind::Timeout));
            co_return;
        }
        if (!*chunk) {
            result = transfer(download_http::classify_request_error(
                chunk->error(), download_http::RequestStage::Body));
            co_return;
        }
        if (!**chunk) break;
        record.body_bytes += (**chunk)->size();
    }

    if (!download_core::parse_source_url(walked->final_url.href())) {
        result = failed(SegmentFailure::protocol(
            ProtocolViolation::of(ProtocolViolation::Code::ContentRangeMismatch)));
        co_return;
    }
    record.final_url = std::move(walked->final_url);
    {
        // The answer goes, then its permit, before the verdict.
        http_client::Response done = std::move(walked->response);
        walked->permit.reset();
    }
    auto verdict = check_eligibility(input.segmentation_allowed, input.expected_size, record,
                                     std::move(input.credentials));
    if (!verdict) {
        result = failed(SegmentFailure::ineligible(std::move(verdict.error())));
        co_return;
    }
    result = std::move(*verdict);
}

}  // namespace

asio::awaitable<std::expected<OriginRangeProbe, ProbeEnd>> probe_origin(
    RangeProbeInput input, RangeProbeServices services) {
    if (!input.segmentation_allowed)
        co_return failed(
            SegmentFailure::ineligible(Ineligibility::of(Ineligibility::Kind::SegmentationOff)));
    // The size verdicts come before any verdict on the answer, so a file too
    // small to cut (most files) costs no request.
    if (!input.expected_size)
        co_return failed(
            SegmentFailure::ineligible(Ineligibility::of(Ineligibility::Kind::SizeUnknown)));
    if (*input.expected_size < kMinSegmentedSize)
        co_return failed(
            SegmentFailure::ineligible(Ineligibility::too_small(*input.expected_size)));
    runtime::StopScope scope(services.stop.source);
    std::optional<Result> result;
    auto executor = co_await asio::this_coro::executor;
    co_await scope.run(executor, probe_steps(scope, input, services, result));
    co_return std::move(*result);
}

}  // namespace segmented::protocol
