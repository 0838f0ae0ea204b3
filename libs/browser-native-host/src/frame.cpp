/*
 * Moves payloads over a stream as frames: a four-byte length, least significant byte first, then
 * that many bytes. Encoding and decoding apply the same bounds, 1 to kMaxFrameBytes, so neither
 * direction passes an empty or oversized payload. Stream errors and bad lengths come back as
 * FrameError values, which the coroutines hand on to their caller.
 */
#include "browser_native_host/frame.hpp"

#include <fmt/format.h>

#include <array>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <limits>

namespace browser_native_host::ipc {

namespace {

// Makes an await yield the error code as a value beside the byte count; with plain use_awaitable a
// failed read would throw instead.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

std::string FrameError::message() const {
    switch (kind) {
        case Kind::StreamEnded:
            return "the stream ended between frames";
        case Kind::Truncated:
            return "the frame was truncated";
        case Kind::Empty:
            return "the frame was empty";
        case Kind::TooLarge:
            return fmt::format("the frame declared {} bytes, over the {} limit", declared,
                               kMaxFrameBytes);
        case Kind::Io:
            break;
    }
    return "the stream failed";
}

std::expected<std::uint32_t, FrameError> frame_length(const unsigned char header[4]) {
    // Each byte is widened before its shift, since a promoted int would overflow at 24 bits for
    // values from 0x80. The bytes 05 01 00 00 give 5 + 256 = 261.
    const std::uint32_t length =
        static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
        static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
    if (length == 0) return std::unexpected(FrameError{FrameError::Kind::Empty, 0, {}});
    if (length > kMaxFrameBytes)
        return std::unexpected(FrameError{FrameError::Kind::TooLarge, length, {}});
    return length;
}

std::expected<std::string, FrameError> encode_frame(std::string_view payload) {
    if (payload.empty()) return std::unexpected(FrameError{FrameError::Kind::Empty, 0, {}});
    if (payload.size() > kMaxFrameBytes) {
        // A size past 32 bits is clamped, not cut: 4294967301 bytes would otherwise be reported as
        // 5.
        const auto declared = payload.size() > std::numeric_limits<std::uint32_t>::max()
                                  ? std::numeric_limits<std::uint32_t>::max()
                                  : static_cast<std::uint32_t>(payload.size());
        return std::unexpected(FrameError{FrameError::Kind::TooLarge, declared, {}});
    }
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::string frame;
    frame.reserve(4 + payload.size());
    // Mirrors frame_length: 261 goes out as 05 01 00 00 whatever the host's byte order.
    for (int shift = 0; shift < 32; shift += 8)
        frame.push_back(static_cast<char>((length >> shift) & 0xFF));
    frame.append(payload);
    return frame;
}

asio::awaitable<std::expected<std::string, FrameError>> read_frame(Stream& stream) {
    std::array<unsigned char, 4> header{};
    auto [header_error, header_read] =
        co_await asio::async_read(stream, asio::buffer(header), kTuple);
    (void)header_read;
    if (header_error == asio::error::eof)
        co_return std::unexpected(FrameError{FrameError::Kind::StreamEnded, 0, {}});
    if (header_error) co_return std::unexpected(FrameError::io(header_error));
    auto length = frame_length(header.data());
    if (!length) co_return std::unexpected(length.error());

    // frame_length has already bounded the length, so a peer cannot make this allocate more than
    // kMaxFrameBytes.
    std::string payload(*length, '\0');
    auto [body_error, body_read] = co_await asio::async_read(stream, asio::buffer(payload), kTuple);
    (void)body_read;
    // The header promised at least one more byte, so an end here cuts a frame.
    if (body_error == asio::error::eof)
        co_return std::unexpected(FrameError{FrameError::Kind::Truncated, 0, {}});
    if (body_error) co_return std::unexpected(FrameError::io(body_error));
    co_return payload;
}

asio::awaitable<std::expected<void, FrameError>> write_frame(Stream& stream,
                                                             std::string_view payload) {
    // The frame lives in the coroutine until the write ends; the buffer below only points into it.
    auto frame = encode_frame(payload);
    if (!frame) co_return std::unexpected(frame.error());
    auto [error, written] = co_await asio::async_write(stream, asio::buffer(*frame), kTuple);
    if (error) co_return std::unexpected(FrameError::io(error));
    if (written != frame->size())
        co_return std::unexpected(FrameError::io(std::make_error_code(std::errc::io_error)));
    co_return std::expected<void, FrameError>{};
}

}  // namespace browser_native_host::ipc
