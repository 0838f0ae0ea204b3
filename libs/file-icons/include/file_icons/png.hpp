// A small PNG writer for icons: 8-bit RGBA, filter None, the image data in
// stored (uncompressed) deflate blocks. Icons are a few kilobytes, so
// writing is a copy and two checksums.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace file_icons::png {

// A complete PNG file (signature, IHDR, one IDAT, IEND); empty when a side
// is 0 or `rgba` is not width × height × 4 bytes.
std::vector<std::uint8_t> encode_rgba(std::uint32_t width, std::uint32_t height,
                                      std::span<const std::uint8_t> rgba);

// Appends one chunk: length, type, data and the CRC-32 of type and data,
// the numbers big-endian.
void write_chunk(std::vector<std::uint8_t>& out, std::string_view type,
                 std::span<const std::uint8_t> data);

// The PNG standard's CRC-32 (reflected polynomial 0xEDB88320), continued
// from `crc` (0 to start).
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

// zlib's Adler-32 (modulus 65521).
std::uint32_t adler32(std::span<const std::uint8_t> bytes);

}  // namespace file_icons::png
