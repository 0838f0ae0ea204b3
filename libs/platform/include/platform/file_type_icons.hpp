// The desktop's icon for a type of file, known by its extension alone: no
// file is opened or needs to exist.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // rows from the top, 4 bytes a pixel: R, G, B, A
};

// The icon the icon theme gives the content type of "file.<extension>", at
// `size` × `size` pixels; nothing for an empty extension or when the theme
// has no icon for it. Safe to call from several threads at once.
std::optional<RgbaImage> file_type_icon(std::string_view extension, std::uint32_t size);

}  // namespace platform
