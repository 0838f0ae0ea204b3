// The icon PNG writer: files a real decoder (gdk-pixbuf) reads back pixel
// for pixel, with the sizes stored blocks give.
#include "file_icons/png.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform_test/png_decode.hpp"

namespace {

namespace png = file_icons::png;

// Encodes generated RGBA pictures and checks the files from two sides: decoded again and compared
// with the pixels that went in, and read byte by byte at fixed offsets. The checksum functions are
// tested apart from the writer, against known values and a plain recomputation. The tests share
// only the small helpers here and no state, so their order does not matter.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A picture with every channel varying, alpha included.
std::vector<std::uint8_t> pattern(std::uint32_t width, std::uint32_t height) {
    // Rows run top to bottom with four bytes per pixel and no padding, the layout the decoded
    // pixels are compared in. Values wrap at 256: x = 37 gives 259, stored as 3.
    std::vector<std::uint8_t> out;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            out.insert(out.end(),
                       {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 13),
                        static_cast<std::uint8_t>(x ^ y), static_cast<std::uint8_t>(255 - x)});
        }
    }
    return out;
}

// Reads four bytes with the highest first, as PNG stores its integers: 00 00 04 1B gives 1,051.
// Indexing is unchecked, so at + 3 must lie inside the vector.
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
           std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

TEST(PngChecksums, KnownValues) {
    EXPECT_EQ(png::crc32(bytes_of("123456789")), 0xCBF43926u);
    EXPECT_EQ(png::crc32(bytes_of("IEND")), 0xAE426082u);
    // Passing the first part's CRC as the second argument must continue it, so two pieces give the
    // same value as the whole string.
    EXPECT_EQ(png::crc32(bytes_of("56789"), png::crc32(bytes_of("1234"))), 0xCBF43926u);
    EXPECT_EQ(png::adler32(bytes_of("Wikipedia")), 0x11E60398u);
    // With no input the two sums keep their starting values, a = 1 and b = 0.
    EXPECT_EQ(png::adler32({}), 1u);
    // Long enough that the sums must be reduced on the way.
    const std::vector<std::uint8_t> ones(100'000, 0xFF);
    // The reference reduces after every byte. Unreduced, b would reach about 1.3 × 10^12 for this
    // input, far beyond 32 bits.
    std::uint64_t a = 1, b = 0;
    for (auto v : ones) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    EXPECT_EQ(png::adler32(ones), static_cast<std::uint32_t>(b << 16 | a));
}

TEST(PngWriter, DecodesToTheSamePixelsAtIconSizes) {
    // A file_size of 0 means the size is not checked. For 16 × 16 it is 57 bytes of signature and
    // chunk framing with IHDR, 11 of zlib and block overhead, and 16 × 65 raw bytes: 1,108.
    const struct {
        std::uint32_t width, height;
        std::size_t file_size;
    } cases[] = {{16, 16, 1'108}, {32, 32, 4'196}, {20, 20, 0}, {24, 24, 0}, {1, 1, 0}, {7, 3, 0}};
    for (const auto& c : cases) {
        const auto pixels = pattern(c.width, c.height);
        const auto file = png::encode_rgba(c.width, c.height, pixels);
        if (c.file_size) {
            EXPECT_EQ(file.size(), c.file_size) << c.width;
        }
        std::string error;
        const auto decoded = platform_test::decode_png(file, &error);
        // Must be an ASSERT: the lines below dereference the result.
        ASSERT_TRUE(decoded) << c.width << "x" << c.height << ": " << error;
        EXPECT_EQ(decoded->width, static_cast<int>(c.width));
        EXPECT_EQ(decoded->height, static_cast<int>(c.height));
        EXPECT_EQ(decoded->rgba, pixels) << c.width << "x" << c.height;
    }
}

TEST(PngWriter, LayoutOfTheFile) {
    const auto file = png::encode_rgba(16, 16, pattern(16, 16));
    // Stops here on a wrong size, since the fixed offsets below would otherwise read the wrong
    // fields or run past the end.
    ASSERT_EQ(file.size(), 1'108u);
    const std::vector<std::uint8_t> signature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    EXPECT_TRUE(std::equal(signature.begin(), signature.end(), file.begin()));
    // IHDR: 13 bytes, 16 × 16, depth 8, colour type 6, then zeros.
    EXPECT_EQ(be32(file, 8), 13u);
    EXPECT_EQ(std::string(file.begin() + 12, file.begin() + 16), "IHDR");
    EXPECT_EQ(be32(file, 16), 16u);
    EXPECT_EQ(be32(file, 20), 16u);
    EXPECT_EQ(std::vector<std::uint8_t>(file.begin() + 24, file.begin() + 29),
              (std::vector<std::uint8_t>{8, 6, 0, 0, 0}));
    // IDAT: zlib header 78 01, one last stored block of 16 × 65 bytes.
    EXPECT_EQ(std::string(file.begin() + 37, file.begin() + 41), "IDAT");
    EXPECT_EQ(be32(file, 33), 2u + 5u + 1'040u + 4u);
    EXPECT_EQ(file[41], 0x78);
    EXPECT_EQ(file[42], 0x01);
    EXPECT_EQ(file[43], 1);
    // Block lengths are little-endian, unlike the chunk lengths: 0x10, 0x04 reads as 1,040. The
    // next two bytes hold its complement.
    EXPECT_EQ(file[44] | file[45] << 8, 1'040);
    EXPECT_EQ(file[46] | file[47] << 8, 0xFFFF ^ 1'040);
    // IEND closes it with its fixed CRC.
    const std::vector<std::uint8_t> iend{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    EXPECT_TRUE(std::equal(iend.begin(), iend.end(), file.end() - 12));
}

TEST(PngWriter, ImagesBeyondOneStoredBlock) {
    // 200 × 100: 80,100 raw bytes, two stored blocks; 128 × 128 + rows
    // puts a block boundary inside a row.
    for (auto [w, h] : {std::pair{200u, 100u}, std::pair{128u, 128u}, std::pair{512u, 512u}}) {
        // A stored block's 16-bit length allows at most 65,535 bytes. 128 × 128 gives 128 × 513 =
        // 65,664 raw bytes, so a full first block ends 384 bytes into the last row.
        const auto pixels = pattern(w, h);
        const auto file = png::encode_rgba(w, h, pixels);
        const auto decoded = platform_test::decode_png(file);
        ASSERT_TRUE(decoded) << w << "x" << h;
        EXPECT_EQ(decoded->rgba, pixels) << w << "x" << h;
    }
}

TEST(PngWriter, BadInputGivesNothing) {
    // An empty span is the right length for a picture with a zero side, so the length check alone
    // would not reject these two.
    EXPECT_TRUE(png::encode_rgba(0, 16, {}).empty());
    EXPECT_TRUE(png::encode_rgba(16, 0, {}).empty());
    const auto pixels = pattern(16, 16);
    // 16 × 15 needs 960 bytes and gets 1,024: too many is refused just like one too few below.
    EXPECT_TRUE(png::encode_rgba(16, 15, pixels).empty());
    EXPECT_TRUE(png::encode_rgba(16, 16, std::span(pixels).first(pixels.size() - 1)).empty());
}

}  // namespace
