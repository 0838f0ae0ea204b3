/*
 * Decodes an in-memory PNG through a GdkPixbufLoader into tightly packed RGBA rows, or returns
 * nothing and, if the caller passed a string, a reason in it.
 */
#include "platform_test/png_decode.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace platform_test {

std::optional<DecodedImage> decode_png(std::span<const std::uint8_t> png, std::string* error) {
    // Keeps the first failure: after a failed write the close gets null instead, as a GError
    // already set must not be set again.
    GError* failure = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &failure);
    bool ok = loader && gdk_pixbuf_loader_write(loader, png.data(), png.size(), &failure);
    // Closing reports a truncated or corrupt file the writes let through.
    if (loader) ok = gdk_pixbuf_loader_close(loader, ok ? &failure : nullptr) && ok;
    std::optional<DecodedImage> out;
    if (ok) {
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        // An opaque PNG decodes to three channels and is refused here, not widened to RGBA.
        if (pixbuf && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 &&
            gdk_pixbuf_get_n_channels(pixbuf) == 4) {
            DecodedImage image;
            image.width = gdk_pixbuf_get_width(pixbuf);
            image.height = gdk_pixbuf_get_height(pixbuf);
            const int stride = gdk_pixbuf_get_rowstride(pixbuf);
            const guint8* data = gdk_pixbuf_read_pixels(pixbuf);
            for (int y = 0; y < image.height; ++y) {
                // Rows may be padded, so the step is the stride while the copy takes width * 4
                // bytes: 12 for a width of 3.
                const guint8* row = data + static_cast<std::ptrdiff_t>(y) * stride;
                image.rgba.insert(image.rgba.end(), row, row + image.width * 4);
            }
            out = std::move(image);
        } else if (error) {
            *error = "the decoder gave no RGBA image";
        }
    } else if (error) {
        *error = failure ? failure->message : "the decoder refused the file";
    }
    g_clear_error(&failure);
    // The loader owns the pixbuf, so it is released only after the pixels are copied.
    if (loader) g_object_unref(loader);
    return out;
}

}  // namespace platform_test
