// The lanes' debug events under "tavrine::adaptive": one when a range answer
// is accepted, one per request once its first body bytes are written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace segmented::lane_events {

inline constexpr std::string_view kTarget = "tavrine::adaptive";

// "http/0.9", "http/1.0", "http/1.1", "h2", "h3" from the client's version
// text ("HTTP/1.1", "HTTP/2", ...); "unknown" for anything else.
std::string_view protocol_label(std::string_view http_version);

// "1.2.3.4:80", "[::1]:80".
std::string endpoint_text(std::string_view address, std::uint16_t port);

struct SegmentOpened {
    std::uint32_t attempt = 0;
    std::uint32_t lane = 0;
    std::uint32_t unit = 0;
    std::int64_t first_byte = 0;
    std::int64_t last_byte = 0;
    std::string_view http_version;
    std::optional<std::string> endpoint;  // endpoint_text, when the client knows the peer
};
void segment_opened(const SegmentOpened& event);

// Times in the attempt clock's milliseconds; a head or first body time
// before its predecessor counts as no time.
struct RequestLifecycle {
    std::uint32_t attempt = 0;
    std::uint32_t unit = 0;
    std::uint64_t dispatched_ms = 0;
    std::uint64_t headers_ms = 0;
    std::uint64_t first_body_ms = 0;
};
void request_lifecycle(const RequestLifecycle& event);

}  // namespace segmented::lane_events
