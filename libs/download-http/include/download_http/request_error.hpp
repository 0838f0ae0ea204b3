// The one mapping from a transport failure of the HTTP client to the
// transfer error both engines report.
#pragma once

#include <cstdint>

#include "download_http/transfer_error.hpp"
#include "http_client/client.hpp"

namespace download_http {

// Where the request was when the transport failed.
enum class RequestStage : std::uint8_t {
    Send,       // sending it or waiting for the response head
    Body,       // reading a body whose end is known (a lane's range)
    ShortBody,  // reading a single stream's body below its expected size
    OpenBody,   // reading a single stream's body with no size short of
};

// Send and OpenBody: Timeout for a transport time-out, else Network.
// Body: Timeout for a time-out, else UnexpectedEof. ShortBody: always
// UnexpectedEof (the connection ended before the bytes it owed).
DownloadError classify_request_error(const http_client::TransportError& error, RequestStage stage);

}  // namespace download_http
