/*
 * Writes two debug log events about a lane's ranged request: its opening, with the byte range and
 * protocol, and its timings. The text helpers give protocol and address one fixed spelling, and
 * neither event keeps state between calls.
 */
#include "segmented/lane_events.hpp"

#include "runtime/log.hpp"

namespace segmented::lane_events {

// The match is exact and case-sensitive, so "HTTP/2" gives "h2" while "HTTP/2.0", like an empty
// string, gives "unknown".
std::string_view protocol_label(std::string_view http_version) {
    struct Known {
        std::string_view version;
        std::string_view label;
    };
    static constexpr Known known[] = {{"HTTP/0.9", "http/0.9"},
                                      {"HTTP/1.0", "http/1.0"},
                                      {"HTTP/1.1", "http/1.1"},
                                      {"HTTP/2", "h2"},
                                      {"HTTP/3", "h3"}};
    for (const auto& k : known)
        if (k.version == http_version) return k.label;
    return "unknown";
}

// A colon in the address marks IPv6, whose brackets keep its own colons apart from the port's:
// "::1" with 443 becomes "[::1]:443".
std::string endpoint_text(std::string_view address, std::uint16_t port) {
    const bool v6 = address.find(':') != std::string_view::npos;
    std::string out;
    if (v6) out += '[';
    out += address;
    if (v6) out += ']';
    out += ':';
    out += std::to_string(port);
    return out;
}

void segment_opened(const SegmentOpened& e) {
    runtime::log::Event event(kTarget, runtime::log::Level::Debug, "segment_opened");
    event.field("attempt", e.attempt)
        .field("lane", e.lane)
        .field("unit", e.unit)
        .field("first_byte", e.first_byte)
        .field("last_byte", e.last_byte)
        .field("protocol", protocol_label(e.http_version));
    // Without an endpoint the field is left out, not logged empty.
    if (e.endpoint) event.field("endpoint", *e.endpoint);
    event.emit();
}

void request_lifecycle(const RequestLifecycle& e) {
    // The times are unsigned, so a later stage stamped before an earlier one would wrap to a huge
    // duration; it gives 0 instead.
    const auto since = [](std::uint64_t from, std::uint64_t to) -> std::uint64_t {
        return to > from ? to - from : 0;
    };
    runtime::log::Event(kTarget, runtime::log::Level::Debug, "request_lifecycle")
        .field("attempt", e.attempt)
        .field("unit", e.unit)
        .field("dispatch_to_headers_ms", since(e.dispatched_ms, e.headers_ms))
        .field("headers_to_first_body_ms", since(e.headers_ms, e.first_body_ms))
        .field("dispatch_to_first_body_ms", since(e.dispatched_ms, e.first_body_ms))
        .emit();
}

}  // namespace segmented::lane_events
