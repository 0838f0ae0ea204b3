// The icon theme's icons, through the real GIO and GTK lookups, as PNG
// files a real decoder reads.
#include <gtest/gtest.h>

#include "file_icons/provider.hpp"
#include "platform_test/png_decode.hpp"

namespace {

using file_icons::IconRequest;
using file_icons::ThemeIconProvider;

TEST(ThemeIcons, KnownTypesAtEverySize) {
    ThemeIconProvider provider;
    for (const char* ext : {"pdf", "txt", "zip", "png"}) {
        for (std::uint32_t size : {16u, 20u, 24u, 32u}) {
            const auto png = provider.icon_png(IconRequest{ext, size});
            ASSERT_TRUE(png) << ext << " at " << size;
            EXPECT_LE(png->size(), file_icons::kMaxIconPngBytes);
            std::string error;
            const auto image = platform_test::decode_png(*png, &error);
            ASSERT_TRUE(image) << ext << " at " << size << ": " << error;
            EXPECT_EQ(image->width, static_cast<int>(size));
            EXPECT_EQ(image->height, static_cast<int>(size));
            // Something is drawn: not every pixel is transparent.
            bool drawn = false;
            for (std::size_t i = 3; i < image->rgba.size(); i += 4) drawn |= image->rgba[i] != 0;
            EXPECT_TRUE(drawn) << ext << " at " << size;
        }
    }
}

TEST(ThemeIcons, NoExtensionNoIcon) {
    EXPECT_FALSE(ThemeIconProvider().icon_png(IconRequest{"", 16}));
}

}  // namespace
