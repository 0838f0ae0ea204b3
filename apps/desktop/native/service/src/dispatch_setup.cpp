/*
 * Builds the dispatcher's limits from stored settings and replaces the download window in them.
 * The window is stored before the wake is sent, so a woken reader finds the new value.
 */
#include "service/dispatch_setup.hpp"

#include "commands/read_download_window.hpp"
#include "commands/settings_readers.hpp"
#include "persistence/settings.hpp"

namespace service {

void set_download_window(scheduler::DispatchLimits& limits,
                         const download_window::DownloadWindow& window) {
    limits.store_window(window);
    limits.wake.notify();
}

LoadedDispatchLimits load_dispatch_limits(const persistence::Store& store) {
    const std::uint32_t max_active = commands::read_max_active_downloads(store);
    const bool running = commands::read_dispatch_running(store);
    const std::uint32_t per_host = commands::read_per_host_download_limit(store);
    const auto window = commands::read_download_window(store);
    bool unusable = false;
    if (!window.enabled) {
        auto mode =
            store.run(persistence::get_setting, commands::setting_keys::kDownloadWindowMode);
        // A window that reads as disabled while its stored mode is still "window" is reported as
        // unusable. If the mode itself cannot be read, the flag stays false.
        unusable = mode && *mode == std::optional<std::string>("window");
    }
    LoadedDispatchLimits loaded{scheduler::new_dispatch_limits(max_active, running), unusable};
    loaded.limits->per_host.store(per_host);
    loaded.limits->wake.notify();
    set_download_window(*loaded.limits, window);
    return loaded;
}

}  // namespace service
