/*
 * Reads the download window from three settings, and gives a default-constructed one unless the
 * mode is exactly "window" and both times are stored and parse together.
 */
#include "commands/read_download_window.hpp"

#include <optional>
#include <string>

#include "commands/settings_readers.hpp"
#include "persistence/settings.hpp"

namespace commands {

namespace {

// The stored text; a read failure counts as absent.
std::optional<std::string> stored(const persistence::Store& store, std::string_view key) {
    auto value = store.run(persistence::get_setting, key);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace

download_window::DownloadWindow read_download_window(const persistence::Store& store) {
    // A missing row or another mode, even "window" with blanks around it, ends here before the
    // times are read.
    if (stored(store, setting_keys::kDownloadWindowMode) != std::optional<std::string>("window"))
        return {};
    auto start = stored(store, setting_keys::kDownloadWindowStart);
    if (!start) return {};
    auto end = stored(store, setting_keys::kDownloadWindowEnd);
    if (!end) return {};
    return download_window::parse_window(*start, *end).value_or(download_window::DownloadWindow{});
}

}  // namespace commands
