// Frames on the browser-integration endpoint, both ways: a 32-bit
// little-endian length L (1 to 65536), then L bytes of UTF-8 JSON. The
// payload is not looked at here.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace browser_native_host::ipc {

inline constexpr std::uint32_t kMaxFrameBytes = 65536;

using Stream = asio::local::stream_protocol::socket;

struct FrameError {
    enum class Kind : std::uint8_t {
        StreamEnded,  // ended before all 4 length bytes, also when none came
        Truncated,    // ended after the length, before the whole payload
        Empty,        // a length of 0, read or to write
        TooLarge,     // a length above 65536; `declared` holds it
        Io,           // any other failure of the stream; `cause` holds it
    };

    Kind kind = Kind::Io;
    std::uint32_t declared = 0;
    std::error_code cause;

    // The display text; Io's leaves its cause out.
    std::string message() const;

    static FrameError io(std::error_code cause) { return {Kind::Io, 0, cause}; }
    friend bool operator==(const FrameError&, const FrameError&) = default;
};

// The checked length field of a frame header: Empty or TooLarge refuse it.
std::expected<std::uint32_t, FrameError> frame_length(const unsigned char header[4]);

// The 4 header bytes and the payload of one frame, or Empty / TooLarge
// (with the length, or 4294967295 when it does not fit 32 bits).
std::expected<std::string, FrameError> encode_frame(std::string_view payload);

// The payload of the next frame: exactly L bytes. The buffer is allocated
// only once the length has passed the limit.
asio::awaitable<std::expected<std::string, FrameError>> read_frame(Stream& stream);

// Writes one frame holding `payload`; nothing is written for a payload
// that cannot be framed.
asio::awaitable<std::expected<void, FrameError>> write_frame(Stream& stream,
                                                             std::string_view payload);

}  // namespace browser_native_host::ipc
