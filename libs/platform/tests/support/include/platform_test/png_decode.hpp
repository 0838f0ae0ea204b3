// PNG files decoded by a real decoder (gdk-pixbuf), to check what our own
// encoder writes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform_test {

struct DecodedImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // rows from the top, 4 bytes a pixel
};

// Nothing when the decoder refuses the bytes; `error` then says why.
std::optional<DecodedImage> decode_png(std::span<const std::uint8_t> png,
                                       std::string* error = nullptr);

}  // namespace platform_test
