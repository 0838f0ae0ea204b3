/*
 * Finds the desktop's icon for a file extension and returns it as RGBA pixels. The extension is
 * turned into a content type, the type into a themed icon, and the icon is loaded at the wanted
 * size and copied out of GTK's pixel buffer. A step that fails gives an empty result. The GTK
 * objects made on the way are released before the return, so the image depends on none of them.
 */
#include "platform/file_type_icons.hpp"

#include <gtk/gtk.h>

#include <mutex>
#include <string>

namespace platform {
namespace {

// The icon theme chosen in the desktop's interface settings (GNOME's, which
// GTK itself follows under Wayland and which other desktops keep in step),
// read once; none leaves GTK's default.
const std::string& configured_theme() {
    // The first call fills this under the language's own guard for local statics. A theme changed
    // later in the settings is not seen until the program restarts.
    static const std::string theme = [] {
        std::string name;
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        // GSettings aborts the program on a schema or key that is not installed, so both are
        // looked up before a value is read.
        GSettingsSchema* schema =
            source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)
                   : nullptr;
        if (schema) {
            if (g_settings_schema_has_key(schema, "icon-theme")) {
                GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
                gchar* value = g_settings_get_string(settings, "icon-theme");
                if (value) name = value;
                g_free(value);
                g_object_unref(settings);
            }
            g_settings_schema_unref(schema);
        }
        return name;
    }();
    return theme;
}

// GTK's objects are not shared between threads: lookups take turns, each on
// a theme of its own (so no theme outlives its lookup or waits for the
// window's loop to tell it the theme folders changed).
std::mutex theme_mutex;

// Accepts 8-bit RGB with or without alpha and gives four bytes a pixel, rows from the top without
// padding.
std::optional<RgbaImage> rgba_of(GdkPixbuf* pixbuf) {
    if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
        gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
        return std::nullopt;
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    if (width <= 0 || height <= 0 || (alpha ? channels != 4 : channels != 3)) return std::nullopt;
    // Rows may be padded: 5 RGB pixels take 15 bytes, yet the next row can start at byte 16. Rows
    // are therefore found by stride, not by width.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* data = gdk_pixbuf_read_pixels(pixbuf);
    RgbaImage image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    image.pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
        const guint8* row = data + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            const guint8* p = row + static_cast<std::ptrdiff_t>(x) * channels;
            // A pixel without alpha becomes opaque: 10, 20, 30 is stored as 10, 20, 30, 255.
            image.pixels.insert(image.pixels.end(), {p[0], p[1], p[2], alpha ? p[3] : guint8{255}});
        }
    }
    return image;
}

}  // namespace

// The extension comes without its dot. An empty one, or a size outside 1 to 512, gives no image.
std::optional<RgbaImage> file_type_icon(std::string_view extension, std::uint32_t size) {
    if (extension.empty() || size == 0 || size > 512) return std::nullopt;
    // The type is guessed from a made-up name alone, such as file.pdf, so no real file is opened.
    const std::string name = "file." + std::string(extension);
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
    if (!type) return std::nullopt;
    GIcon* icon = g_content_type_get_icon(type);
    g_free(type);
    if (!icon) return std::nullopt;

    std::optional<RgbaImage> image;
    {
        std::lock_guard lock(theme_mutex);
        GtkIconTheme* theme = gtk_icon_theme_new();
        if (!configured_theme().empty())
            gtk_icon_theme_set_custom_theme(theme, configured_theme().c_str());
        GtkIconInfo* info = gtk_icon_theme_lookup_by_gicon(theme, icon, static_cast<gint>(size),
                                                           GTK_ICON_LOOKUP_FORCE_SIZE);
        if (info) {
            GError* error = nullptr;
            GdkPixbuf* pixbuf = gtk_icon_info_load_icon(info, &error);
            // The reason for a failure is not kept: a null pixbuf is enough to leave the image
            // empty.
            g_clear_error(&error);
            if (pixbuf) {
                image = rgba_of(pixbuf);
                g_object_unref(pixbuf);
            }
            g_object_unref(info);
        }
        g_object_unref(theme);
    }
    g_object_unref(icon);
    return image;
}

}  // namespace platform
