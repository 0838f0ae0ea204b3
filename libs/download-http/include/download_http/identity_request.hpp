// The GET every download request starts from: the range probe, the lanes
// and the single-stream downloader all build theirs here, so they present
// the same headers to a server.
#pragma once

#include <optional>
#include <whatwg/url.hpp>

#include "download_core/cookies.hpp"
#include "http_client/client.hpp"

namespace download_http {

// A GET for `address` (sent without its fragment) asking for the body as
// stored ("Accept-Encoding: identity"), with a Cookie header when
// `credentials` hold cookies for exactly this address. The user agent and
// the proxy route come from the client that sends it; callers add their
// own Range/If-Range/If-Match headers after these.
http_client::Request identity_get_request(
    const whatwg::Url& address,
    const std::optional<download_core::CaptureCredentials>& credentials);

}  // namespace download_http
