// A lane's ranged request for the rest of one unit, and the checks its
// answer passes before a single byte of it is written.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "http_client/client.hpp"
#include "segmented/failure.hpp"
#include "segmented/protocol.hpp"

namespace segmented::protocol {

// The bytes a lane asks for: [next, end), end - 1 being the last.
struct UnitRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t length = 0;
    friend bool operator==(const UnitRange&, const UnitRange&) = default;
};

// end - next, when 0 <= start <= next < end <= total; else BadRangeRequest.
std::expected<std::int64_t, ProtocolViolation> unit_request_length(std::int64_t start,
                                                                   std::int64_t end,
                                                                   std::int64_t next,
                                                                   std::int64_t total);

// The same as a range (first byte, last byte, length).
std::expected<UnitRange, ProtocolViolation> unit_range(std::int64_t start, std::int64_t end,
                                                       std::int64_t next, std::int64_t total);

// "bytes=first-last".
std::string range_header_value(const UnitRange& range);

// The GET for a unit: the identity request for the seed's final address
// (Accept-Encoding identity, the capture's cookies), Range and If-Match with
// the strong ETag exactly as stored, HTTP/1.1 so each lane has its own
// connection.
http_client::Request lane_request(const OriginRangeProbe& seed, const UnitRange& range);

// What one lane buffers while `lanes` lanes of its attempt run: the
// transfer's buffers and the bytes its writes gather. A few lanes keep the
// large buffers a fast transfer spends the least CPU with; past 4 and past 8
// lanes each one halves them, so 32 lanes hold about as much as 8 would.
struct LaneBuffers {
    http_client::BodyBuffers body;
    std::size_t batch_bytes = 0;
    friend bool operator==(const LaneBuffers&, const LaneBuffers&) = default;
};
LaneBuffers lane_buffers(std::uint64_t lanes);

// What validation reads of a lane's response head (by the header rule).
struct LaneAnswer {
    std::uint16_t status = 0;
    std::optional<std::string> content_encoding;
    std::optional<std::string> etag;
    std::optional<std::string> content_range;
    std::optional<std::uint64_t> content_length;  // declared, digits only
    std::optional<std::string> retry_after;
};

LaneAnswer lane_answer(const http_client::Response& response);

// Nothing when the answer may be written at `range`; else why not: 200
// FullBodyReturned, 3xx Redirected, 412 RepresentationChanged, 416
// RangeNotSatisfiable, any other non-206 HttpStatus (with Retry-After); a
// 206 is checked for encoding, then ETag, then Content-Range (first, last
// and total), then the declared length.
std::expected<void, SegmentFailure> validate_unit_response(const LaneAnswer& answer,
                                                           const OriginRangeProbe& seed,
                                                           const UnitRange& range);

}  // namespace segmented::protocol
