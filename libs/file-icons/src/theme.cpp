/*
 * Fetches the platform's image for an extension and encodes it as a PNG, giving nothing as soon as
 * one step fails.
 */
#include "file_icons/png.hpp"
#include "file_icons/provider.hpp"
#include "platform/file_type_icons.hpp"

namespace file_icons::theme {

std::optional<std::vector<std::uint8_t>> icon_png(const IconRequest& request) {
    if (request.extension.empty()) return std::nullopt;
    auto image = platform::file_type_icon(request.extension, request.size);
    if (!image) return std::nullopt;
    if (image->width < 1 || image->width > kMaxIconSide || image->height < 1 ||
        image->height > kMaxIconSide)
        return std::nullopt;
    auto png = png::encode_rgba(image->width, image->height, image->pixels);
    // encode_rgba returns an empty vector for pixels that do not match the sides.
    if (png.empty() || png.size() > kMaxIconPngBytes) return std::nullopt;
    return png;
}

}  // namespace file_icons::theme
