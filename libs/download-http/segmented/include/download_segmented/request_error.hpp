// The transfer error a failed request of the segmented engine reports.
#pragma once

#include <cstdint>

#include "download_http/transfer_error.hpp"
#include "http_client/client.hpp"

namespace download_http {

// Where the request was when the transport failed.
enum class RequestStage : std::uint8_t {
    Send,  // sending it or waiting for the response head
    Body,  // reading the response body
};

// Timeout for a transport time-out; UnexpectedEof for any other failure
// while the body was being read; Network for everything else.
DownloadError classify_request_error(const http_client::TransportError& error, RequestStage stage);

}  // namespace download_http
