// Where file-type icons come from: a provider turns a normalized extension
// and a pixel size into a PNG file, or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace file_icons {

struct IconRequest {
    std::string extension;   // normalized (extension_of), may be empty
    std::uint32_t size = 0;  // 16, 20, 24 or 32
};

// Icons larger than this are not served (a square icon of up to 90 pixels
// fits), nor images with a side outside 1..512.
inline constexpr std::size_t kMaxIconPngBytes = 32'768;
inline constexpr std::uint32_t kMaxIconSide = 512;

class IconProvider {
  public:
    virtual ~IconProvider() = default;
    // Blocking, possibly slow: called on a blocking thread. Nothing when
    // the system has no icon for the request.
    virtual std::optional<std::vector<std::uint8_t>> icon_png(const IconRequest& request) const = 0;
};

namespace theme {
// The icon theme's icon for the request's content type, at the requested
// size, encoded by png::encode_rgba; nothing for an empty extension, an
// image outside 1..512 pixels a side or a PNG outside 1..32,768 bytes.
std::optional<std::vector<std::uint8_t>> icon_png(const IconRequest& request);
}  // namespace theme

// The desktop's icon theme (the system's one provider). Holds no data.
class ThemeIconProvider final : public IconProvider {
  public:
    std::optional<std::vector<std::uint8_t>> icon_png(const IconRequest& request) const override {
        return theme::icon_png(request);
    }
};

}  // namespace file_icons
