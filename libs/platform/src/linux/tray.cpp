/*
 * Puts an icon with a menu into the desktop's tray through the app indicator library and reports
 * the chosen item's id to a callback. create_tray makes the object and then calls build, which
 * does the part that can fail. Each menu widget carries its id as attached data, and the
 * activation callback, the listing and the programmatic choice all read it back from there.
 */
#include "platform/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <utility>

#include "platform/files.hpp"

namespace platform::tray {

namespace {

class IndicatorTray final : public Tray {
  public:
    IndicatorTray(TrayOptions options, std::function<void(std::string_view)> on_item)
        : options_(std::move(options)), on_item_(std::move(on_item)) {}

    // Both pointers are tested because build can fail before either is set. The unref calls give
    // back the references this object holds itself.
    ~IndicatorTray() override {
        if (indicator_ != nullptr) {
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator_);
        }
        if (menu_ != nullptr) {
            gtk_widget_destroy(menu_);
            g_object_unref(menu_);
        }
    }

    std::expected<void, std::string> build() {
        // The tray host reads the icon from a file of its own theme folder.
        std::string icon_name;
        // The icon is optional: if a piece is missing or a write fails, icon_name stays empty and
        // the tray is built without the theme folder.
        if (!options_.icon_png.empty() && !options_.icon_dir.empty() &&
            !options_.icon_name.empty()) {
            const auto path = options_.icon_dir / (options_.icon_name + ".png");
            const auto* bytes = reinterpret_cast<const std::byte*>(options_.icon_png.data());
            if (make_private_dirs(options_.icon_dir) &&
                write_private_file(path, {bytes, options_.icon_png.size()}))
                icon_name = options_.icon_name;
        }
        indicator_ = app_indicator_new(options_.id.c_str(), icon_name.c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (indicator_ == nullptr)
            return std::unexpected(std::string("the tray icon could not be made"));
        if (!icon_name.empty())
            app_indicator_set_icon_theme_path(indicator_, options_.icon_dir.c_str());
        app_indicator_set_title(indicator_, options_.tooltip.c_str());

        menu_ = gtk_menu_new();
        // A new menu has a floating reference; sinking it makes this object an owner, which the
        // destructor's unref matches.
        g_object_ref_sink(menu_);
        for (const auto& item : options_.items) {
            GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
            // The widget gets its own copy of the id, freed by g_free together with the widget's
            // data.
            g_object_set_data_full(G_OBJECT(widget), "tavrine-id", g_strdup(item.id.c_str()),
                                   g_free);
            // The handler receives a plain pointer, so the tray must stay at one address while the
            // menu lives; create_tray keeps it on the heap.
            g_signal_connect(widget, "activate", G_CALLBACK(activate_cb), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
            gtk_widget_show(widget);
            // A secondary activation, usually a middle click on the icon, then acts as a choice of
            // this item.
            if (item.id == options_.activate_item)
                app_indicator_set_secondary_activate_target(indicator_, widget);
        }
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        return {};
    }

    std::vector<MenuItem> items() const override {
        std::vector<MenuItem> out;
        GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
        for (GList* at = children; at != nullptr; at = at->next) {
            auto* widget = GTK_MENU_ITEM(at->data);
            const auto* id =
                static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "tavrine-id"));
            out.push_back({id != nullptr ? id : "", gtk_menu_item_get_label(widget)});
        }
        // Frees the list alone; the widgets still belong to the menu.
        g_list_free(children);
        return out;
    }

    void choose(std::string_view id) override {
        GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
        for (GList* at = children; at != nullptr; at = at->next) {
            const auto* item_id =
                static_cast<const char*>(g_object_get_data(G_OBJECT(at->data), "tavrine-id"));
            // Activation emits the same signal as a user's click, so the choice arrives through
            // activate_cb. The loop goes on after a match, so items sharing an id are all
            // activated.
            if (item_id != nullptr && id == item_id)
                gtk_menu_item_activate(GTK_MENU_ITEM(at->data));
        }
        g_list_free(children);
    }

  private:
    static void activate_cb(GtkMenuItem* item, gpointer self) {
        auto* tray = static_cast<IndicatorTray*>(self);
        const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tavrine-id"));
        if (id != nullptr && tray->on_item_) tray->on_item_(id);
    }

    TrayOptions options_;
    std::function<void(std::string_view)> on_item_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
};

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> create_tray(
    TrayOptions options, std::function<void(std::string_view id)> on_item) {
    auto tray = std::make_unique<IndicatorTray>(std::move(options), std::move(on_item));
    // On failure the half-built tray is destroyed here, and only the error text reaches the
    // caller.
    if (auto built = tray->build(); !built) return std::unexpected(built.error());
    return tray;
}

}  // namespace platform::tray
