#include "download_http/request_error.hpp"

#include <array>

namespace download_http {

namespace {

using Kind = DownloadError::Kind;

struct StageRule {
    RequestStage stage;
    Kind on_timeout;
    Kind otherwise;
};

constexpr std::array<StageRule, 4> stage_rules = {{
    {RequestStage::Send, Kind::Timeout, Kind::Network},
    {RequestStage::Body, Kind::Timeout, Kind::UnexpectedEof},
    {RequestStage::ShortBody, Kind::UnexpectedEof, Kind::UnexpectedEof},
    {RequestStage::OpenBody, Kind::Timeout, Kind::Network},
}};

}  // namespace

DownloadError classify_request_error(const http_client::TransportError& error, RequestStage stage) {
    const bool timeout = error.kind == http_client::TransportErrorKind::Timeout;
    // Said as it is where the request was being sent: the server closed the
    // connection before any of its answer.
    if (stage == RequestStage::Send && error.kind == http_client::TransportErrorKind::NoAnswer)
        return DownloadError::no_answer_error();
    for (const auto& rule : stage_rules) {
        if (rule.stage == stage)
            return DownloadError::of(timeout ? rule.on_timeout : rule.otherwise);
    }
    return DownloadError::of(Kind::Network);
}

}  // namespace download_http
