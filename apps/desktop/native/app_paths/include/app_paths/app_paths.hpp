// The folders the application works in: the data directory
// ($XDG_DATA_HOME/TavrineDownload), the roaming folder
// ($XDG_CONFIG_HOME/TavrineDownload, where nothing is written) and the
// default download folder (the user's Downloads folder), all absolute.
//
// The resolution reads the environment and the user-dirs file only through
// the sources it is given, so its rules can be checked with any values.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace app_paths {

struct AppPaths {
    std::filesystem::path data_dir;
    std::filesystem::path roaming_dir;
    std::filesystem::path default_download_dir;
};

enum class AppPathsError : std::uint8_t {
    ProfileUnavailable = 0,  // HOME missing or not absolute
    NotFullyQualified = 1,   // a result that is not absolute
};

// The text the entry prints.
std::string_view message(AppPathsError error);

// One operation: the value of a named variable, or none.
class EnvironmentSource {
  public:
    virtual ~EnvironmentSource() = default;
    virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The process's own environment.
class ProcessEnvironment final : public EnvironmentSource {
  public:
    std::optional<std::string> get(std::string_view name) const override;
};

// The text of the user-dirs file at a path, or none when it cannot be read.
using FileSource = std::function<std::optional<std::string>(const std::filesystem::path&)>;

// Reads a small file through the platform layer (at most 64 KiB).
std::optional<std::string> read_user_dirs_file(const std::filesystem::path& path);

// An absolute path: it begins with "/" (and holds no NUL byte).
bool fully_qualified(std::string_view path);

// The download folder that user-dirs.dirs names as XDG_DOWNLOAD_DIR ("$HOME/…"
// or an absolute path, in double quotes), when it names one; the home folder
// itself (the file's way of saying "not set") and anything else that is not
// an absolute folder below it or elsewhere counts as none.
std::optional<std::filesystem::path> user_dirs_download_dir(std::string_view file_text,
                                                            const std::filesystem::path& home);

// HOME must be absolute. XDG_DATA_HOME and XDG_CONFIG_HOME count only when
// absolute, else ~/.local/share and ~/.config. The download folder is the
// user-dirs file's XDG_DOWNLOAD_DIR ($XDG_CONFIG_HOME/user-dirs.dirs), else
// the variable XDG_DOWNLOAD_DIR when absolute, else ~/Downloads; never the
// home folder itself.
std::expected<AppPaths, AppPathsError> resolve(std::string_view product,
                                               const EnvironmentSource& environment,
                                               const FileSource& files = read_user_dirs_file);

}  // namespace app_paths
