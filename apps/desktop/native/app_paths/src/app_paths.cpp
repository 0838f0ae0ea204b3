/*
 * Turns a few environment values and the text of one settings file into three absolute folders.
 * resolve takes HOME first, because the fallbacks are built on it, then the config folder, because
 * the settings file is looked up there, and only then settles the download folder. A source that
 * is missing or unusable yields an empty optional, which moves resolve on to its next choice; only
 * HOME has no substitute. Paths are checked for being absolute on the way in and again before they
 * are returned.
 */
#include "app_paths/app_paths.hpp"

#include <cstddef>

#include "platform/files.hpp"
#include "platform/process.hpp"

namespace app_paths {

namespace fs = std::filesystem;

std::string_view message(AppPathsError error) {
    switch (error) {
        case AppPathsError::ProfileUnavailable:
            return "the HOME environment variable is not set to a fully qualified path";
        case AppPathsError::NotFullyQualified:
            return "a resolved application directory was not a fully qualified path";
    }
    // Reached only by a value that is neither enumerator, such as a number cast to the type.
    return "the application directories could not be resolved";
}

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
    // A string_view need not end in a NUL, so it is copied into a string that does; the temporary
    // lives until the call returns.
    return platform::environment_variable(std::string(name).c_str());
}

std::optional<std::string> read_user_dirs_file(const fs::path& path) {
    auto file = platform::open_for_reading(path);
    if (!file) return std::nullopt;
    auto bytes = file->read_to_end(64 * 1024);
    if (!bytes) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

bool fully_qualified(std::string_view path) {
    // A C-string call would stop at an embedded NUL and use a shorter path than the one checked.
    return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

namespace {

// "/a/b/" and "/a//b" name the folder "/a/b".
fs::path normal(const fs::path& path) {
    // The work is on the text alone, so links are not followed. "/a/b/" keeps its last slash and
    // has no filename, so parent_path gives "/a/b"; "/" has none either and is returned as it is.
    auto out = path.lexically_normal();
    if (out.has_filename() || out == out.root_path()) return out;
    return out.parent_path();
}

std::optional<fs::path> absolute_value(const EnvironmentSource& environment,
                                       std::string_view name) {
    auto value = environment.get(name);
    // An empty or relative value counts the same as an unset one, so the caller's fallback
    // applies.
    if (!value || !fully_qualified(*value)) return std::nullopt;
    return fs::path(*value);
}

// The value of one line `XDG_DOWNLOAD_DIR="…"`, with its escapes undone and
// a leading $HOME put in place.
std::optional<std::string> quoted_value(std::string_view rest, const std::string& home) {
    if (rest.empty() || rest.front() != '"') return std::nullopt;
    rest.remove_prefix(1);
    std::string out;
    if (rest.starts_with("$HOME")) {
        rest.remove_prefix(5);
        // "$HOMEX" would be another variable, so only a slash or the closing quote may follow. The
        // slash stays in rest: with home "/home/u", "$HOME/x" becomes "/home/u" and then "/x".
        if (!rest.empty() && rest.front() != '/' && rest.front() != '"') return std::nullopt;
        out = home;
    } else if (rest.empty() || rest.front() != '/') {
        return std::nullopt;
    }
    bool closed = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == '"') {
            closed = true;
            break;
        }
        // The escaped character is taken as it stands, so \" does not end the value.
        if (c == '\\' && i + 1 < rest.size()) {
            out += rest[++i];
            continue;
        }
        out += c;
    }
    if (!closed) return std::nullopt;
    return out;
}

}  // namespace

std::optional<fs::path> user_dirs_download_dir(std::string_view file_text, const fs::path& home) {
    std::optional<std::string> found;
    while (!file_text.empty()) {
        const auto end = file_text.find('\n');
        std::string_view line = file_text.substr(0, end);
        file_text.remove_prefix(end == std::string_view::npos ? file_text.size() : end + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        if (!line.starts_with("XDG_DOWNLOAD_DIR")) continue;
        // 16 is the length of XDG_DOWNLOAD_DIR. A longer name such as XDG_DOWNLOAD_DIRS also gets
        // this far, but its "S" then fails the test for "=".
        line.remove_prefix(16);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.empty() || line.front() != '=') continue;
        line.remove_prefix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        // The last assignment wins, as when the file is read by a shell.
        found = quoted_value(line, home.string());
    }
    // A malformed later assignment replaces a good earlier one too, and the answer is then none.
    if (!found || !fully_qualified(*found)) return std::nullopt;
    const fs::path folder = normal(fs::path(*found));
    if (folder == normal(home) || folder == folder.root_path()) return std::nullopt;
    return folder;
}

std::expected<AppPaths, AppPathsError> resolve(std::string_view product,
                                               const EnvironmentSource& environment,
                                               const FileSource& files) {
    const auto home = absolute_value(environment, "HOME");
    if (!home) return std::unexpected(AppPathsError::ProfileUnavailable);
    const fs::path data_home =
        absolute_value(environment, "XDG_DATA_HOME").value_or(*home / ".local" / "share");
    const fs::path config_home =
        absolute_value(environment, "XDG_CONFIG_HOME").value_or(*home / ".config");

    std::optional<fs::path> downloads;
    // Calling an empty std::function throws, so a caller that gives none simply has no file.
    if (files) {
        if (auto text = files(config_home / "user-dirs.dirs"))
            downloads = user_dirs_download_dir(*text, *home);
    }
    if (!downloads) {
        if (auto variable = absolute_value(environment, "XDG_DOWNLOAD_DIR")) {
            const fs::path folder = normal(*variable);
            // The variable obeys the same rule as the file: home or the root is passed over, which
            // leaves ~/Downloads.
            if (folder != normal(*home) && folder != folder.root_path()) downloads = folder;
        }
    }
    AppPaths paths{normal(data_home / std::string(product)),
                   normal(config_home / std::string(product)),
                   downloads.value_or(normal(*home / "Downloads"))};
    // Absolute inputs do not settle this: a product name holding a NUL byte is caught only here.
    for (const auto* path : {&paths.data_dir, &paths.roaming_dir, &paths.default_download_dir}) {
        if (!fully_qualified(path->native()))
            return std::unexpected(AppPathsError::NotFullyQualified);
    }
    return paths;
}

}  // namespace app_paths
