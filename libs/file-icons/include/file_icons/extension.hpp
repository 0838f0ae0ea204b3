// Which icon a file name asks for: its normalized extension, and the pixel
// sizes icons are served at.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace file_icons {

// The extension of the last path segment ('/' and '\' both separate), cut
// before any '?' or '#': after its last '.', unless that dot opens the
// segment; only ASCII letters and digits kept, at most 16, in lower case.
// Empty when there is none.
std::string extension_of(std::string_view file_name);

struct PixelSize {
    bool valid = false;
    std::uint32_t size = 0;  // as given
};

// Icons come at 16, 20, 24 and 32 pixels.
PixelSize pixel_size(std::uint32_t size);

}  // namespace file_icons
