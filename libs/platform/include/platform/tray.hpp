// The tray icon with its menu, through the desktop's status-notifier
// service (Ayatana AppIndicator). Where no tray host runs, the icon simply
// shows nowhere: creating it does not fail for that.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::tray {

struct MenuItem {
    std::string id;
    std::string text;
};

struct TrayOptions {
    std::string id;       // the indicator's id on the bus
    std::string tooltip;  // its title
    // The icon, written under `icon_dir` (a private folder) for the tray
    // host to read; empty: no image of its own.
    std::vector<unsigned char> icon_png;
    std::string icon_name;
    std::filesystem::path icon_dir;
    std::vector<MenuItem> items;
    // The item a secondary activation (a middle click) chooses; empty: none.
    std::string activate_item;
};

class Tray {
  public:
    virtual ~Tray() = default;
    // The menu as built, in order (tests).
    virtual std::vector<MenuItem> items() const = 0;
    // Chooses an item as a click on it would (tests and tools).
    virtual void choose(std::string_view id) = 0;
};

// On the toolkit's thread. `on_item` gets the id of each chosen item there.
std::expected<std::unique_ptr<Tray>, std::string> create_tray(
    TrayOptions options, std::function<void(std::string_view id)> on_item);

}  // namespace platform::tray
