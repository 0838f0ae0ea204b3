/*
 * Builds a PNG file in memory from RGBA pixels. encode_rgba checks the sizes, puts a filter byte
 * before each row, wraps the result in a zlib stream of stored blocks and passes that to
 * write_chunk, which frames it with a length and a CRC. Two checksums are involved: Adler-32
 * covers the raw rows inside the zlib stream, CRC-32 covers each chunk's type and data.
 */
#include "file_icons/png.hpp"

#include <array>
#include <limits>

namespace file_icons::png {
namespace {

// Computed at compile time: entry n is the effect of shifting the byte n through the polynomial
// eight times, so crc32 needs one lookup per byte.
constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}();

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.insert(out.end(), {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                           static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

constexpr std::size_t kMaxStoredBlock = 65'535;

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    // The inversions on entry and return cancel out between calls, so passing an earlier result
    // continues it as if the bytes had been joined.
    crc = ~crc;
    for (const auto b : bytes) crc = kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::uint32_t adler32(std::span<const std::uint8_t> bytes) {
    constexpr std::uint32_t kMod = 65'521;
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    // 5552 bytes is the most that can be summed before b could overflow.
    while (!bytes.empty()) {
        const auto run = std::min<std::size_t>(bytes.size(), 5552);
        for (std::size_t i = 0; i < run; ++i) {
            a += bytes[i];
            b += a;
        }
        // Reducing once per run instead of per byte is enough, because the run length keeps both
        // sums within 32 bits.
        a %= kMod;
        b %= kMod;
        bytes = bytes.subspan(run);
    }
    return (b << 16) | a;
}

void write_chunk(std::vector<std::uint8_t>& out, std::string_view type,
                 std::span<const std::uint8_t> data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t typed_from = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    // Taken only after both inserts, since growing the vector may move its buffer. It starts at
    // the type, as the length is not part of the CRC.
    const std::span<const std::uint8_t> covered(out.data() + typed_from, out.size() - typed_from);
    put_be32(out, crc32(covered));
}

std::vector<std::uint8_t> encode_rgba(std::uint32_t width, std::uint32_t height,
                                      std::span<const std::uint8_t> rgba) {
    if (width == 0 || height == 0) return {};
    const std::uint64_t row_bytes = std::uint64_t{width} * 4;
    if (row_bytes * height != rgba.size()) return {};
    // A stored block holds at most 65,535 bytes; the chunk length is 32 bits.
    const std::uint64_t raw_size = (row_bytes + 1) * height;
    // Rounds up: 65,535 raw bytes need one block, 65,536 need two. A 32 × 32 icon has (128 + 1) ×
    // 32 = 4128 raw bytes and fits in one.
    const std::uint64_t blocks = (raw_size + kMaxStoredBlock - 1) / kMaxStoredBlock;
    // 2 bytes of zlib header, 5 bytes in front of each block and 4 of Adler-32; the icon above
    // gives 2 + 4128 + 5 + 4 = 4139.
    if (2 + raw_size + blocks * 5 + 4 > std::numeric_limits<std::uint32_t>::max()) return {};

    // The raw image: each row a filter byte (0, None) and its pixels.
    std::vector<std::uint8_t> raw;
    raw.reserve(raw_size);
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);
        const auto row = rgba.subspan(static_cast<std::size_t>(y * row_bytes), row_bytes);
        raw.insert(raw.end(), row.begin(), row.end());
    }

    // The zlib stream: header, stored blocks, Adler-32.
    std::vector<std::uint8_t> zlib;
    zlib.reserve(2 + raw.size() + blocks * 5 + 4);
    zlib.insert(zlib.end(), {0x78, 0x01});
    std::size_t at = 0;
    // Runs at least once, and raw is never empty here because both sides are at least 1.
    do {
        const std::size_t len = std::min(kMaxStoredBlock, raw.size() - at);
        const bool last = at + len == raw.size();
        const auto n = static_cast<std::uint16_t>(len);
        const auto nn = static_cast<std::uint16_t>(~n);
        // The block length and its complement go low byte first, unlike the big-endian numbers
        // elsewhere in the file. Only the final block carries the flag 1.
        zlib.insert(zlib.end(),
                    {static_cast<std::uint8_t>(last ? 1 : 0), static_cast<std::uint8_t>(n),
                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(nn),
                     static_cast<std::uint8_t>(nn >> 8)});
        zlib.insert(zlib.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                    raw.begin() + static_cast<std::ptrdiff_t>(at + len));
        at += len;
    } while (at < raw.size());
    put_be32(zlib, adler32(raw));

    std::vector<std::uint8_t> out;
    out.reserve(rgba.size() + 64);
    out.insert(out.end(), {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
    std::vector<std::uint8_t> header;
    put_be32(header, width);
    put_be32(header, height);
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, filters, no interlace
    write_chunk(out, "IHDR", header);
    write_chunk(out, "IDAT", zlib);
    write_chunk(out, "IEND", {});
    return out;
}

}  // namespace file_icons::png
