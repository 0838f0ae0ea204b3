// The extension that chooses an icon, and the sizes icons come at.
#include "file_icons/extension.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using file_icons::extension_of;
using file_icons::pixel_size;

// Each row pairs a name with the extension expected. In the row with 17 hyphenated letters the
// hyphens are dropped and the 16 letters up to p remain; in "file.ñx" the bytes of ñ are not ASCII
// letters, so only x is left.
TEST(ExtensionOf, TableOfNames) {
    const struct {
        const char* name;
        const char* extension;
    } cases[] = {
        {"Report.PDF", "pdf"},
        {"archive.tar.gz", "gz"},
        {"C:\\dir\\file.txt?x=1#top", "txt"},
        {"/home/a/b.ISO", "iso"},
        {"video.mp4-part", "mp4part"},
        {"a.b_c d", "bcd"},
        {".gitignore", ""},
        {"README", ""},
        {"file.", ""},
        {"", ""},
        {"dir.d/README", ""},          // the dot is in a folder's name
        {"dl/file.zip?path=a/b", ""},  // the split comes before the cut at '?'
        {"file.zip#frag.exe", "zip"},
        {"name.abcdefghijklmnopqrst", "abcdefghijklmnop"},
        {"name.a-b-c-d-e-f-g-h-i-j-k-l-m-n-o-p-q", "abcdefghijklmnop"},
        {"file.ñx", "x"},
        {"file.日本", ""},
        {"x.7Z", "7z"},
    };
    for (const auto& c : cases) EXPECT_EQ(extension_of(c.name), c.extension) << c.name;
}

// The size comes back unchanged even when it is not valid, so both fields are checked in each
// loop.
TEST(PixelSize, OnlyTheFourSizes) {
    for (std::uint32_t size : {16u, 20u, 24u, 32u}) {
        const auto p = pixel_size(size);
        EXPECT_TRUE(p.valid) << size;
        EXPECT_EQ(p.size, size);
    }
    // Covers zero, the neighbours of 16, a gap between served sizes, larger sizes and the 32-bit
    // maximum.
    for (std::uint32_t size : {0u, 1u, 15u, 17u, 28u, 48u, 64u, 4'294'967'295u}) {
        const auto p = pixel_size(size);
        EXPECT_FALSE(p.valid) << size;
        EXPECT_EQ(p.size, size);
    }
}

}  // namespace
