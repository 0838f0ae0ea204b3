/*
 * Builds a GET request that asks for the body without compression, adding a Cookie header when the
 * given credentials yield one for the address.
 */
#include "download_http/identity_request.hpp"

#include <string>
#include <utility>

namespace download_http {

http_client::Request identity_get_request(
    const whatwg::Url& address,
    const std::optional<download_core::CaptureCredentials>& credentials) {
    http_client::Request request;
    request.method = http_client::Method::Get;
    // The fragment is left out, and the cookie lookup below uses this same text.
    request.url = address.href(/*exclude_fragment=*/true);
    request.headers.push_back({"Accept-Encoding", "identity"});
    if (credentials) {
        if (auto cookie =
                download_core::request_credentials::cookie_header(*credentials, request.url))
            request.headers.push_back({"Cookie", std::move(*cookie)});
    }
    return request;
}

}  // namespace download_http
