// Commands that hand something to the desktop or take something from it:
// choosing the download folder, importing a URL list, opening a download's
// file or folder or one of the product's web pages, and the notices text.
// Bodies block on pickers, the store and the file system: the bus runs them
// off the event loop.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command_bus/command_bus.hpp"
#include "contract/requests.hpp"
#include "contract/results.hpp"
#include "platform/desktop.hpp"
#include "settings_commands/settings_commands.hpp"

namespace desktop_commands {

struct DesktopState {
    std::shared_ptr<const settings_commands::SettingsState> settings;
    std::shared_ptr<platform::Pickers> pickers;
    std::shared_ptr<platform::Opener> opener;
    std::string web_host = "tavrine.app";  // the product's pages, over HTTPS
};

template <class T>
using Result = std::expected<T, commands::CommandError>;

inline constexpr std::uint64_t kUrlListLimit = 2'097'152;

struct UrlListFile {
    std::string text;
    std::uint64_t bytes = 0;
};

// The import's checks and read: a regular file (links followed) of at most
// 2 MiB holding UTF-8, returned byte for byte.
Result<UrlListFile> read_url_list_file(const std::filesystem::path& path);

Result<std::optional<contract::SettingsDto>> choose_and_set_download_directory(
    const DesktopState& state);
Result<std::optional<contract::TextImport>> import_url_list(const DesktopState& state);
Result<std::nullptr_t> open_download_file(const DesktopState& state, std::string_view id);
Result<std::nullptr_t> open_download_folder(const DesktopState& state, std::string_view id);
Result<std::nullptr_t> open_external_page(const DesktopState& state, contract::ExternalPage page);

// The address of a product page on `host`.
std::string external_page_url(std::string_view host, contract::ExternalPage page);

// The notices document built into the executable.
std::string_view third_party_notices();

void register_commands(command_bus::CommandBus& bus, std::shared_ptr<const DesktopState> state);

}  // namespace desktop_commands
