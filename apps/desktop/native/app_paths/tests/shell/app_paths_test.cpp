// The folders resolved from the environment and the user-dirs file.
#include "app_paths/app_paths.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

namespace fs = std::filesystem;
using app_paths::AppPaths;
using app_paths::AppPathsError;

// An environment held in a map, so each test decides which variables exist. A variable set to
// empty text is found and returned, unlike an absent one.
class MapEnvironment final : public app_paths::EnvironmentSource {
  public:
    explicit MapEnvironment(std::map<std::string, std::string> values)
        : values_(std::move(values)) {}
    std::optional<std::string> get(std::string_view name) const override {
        auto it = values_.find(std::string(name));
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }

  private:
    std::map<std::string, std::string> values_;
};

// A user-dirs file with `text` under any config folder.
app_paths::FileSource user_dirs(std::optional<std::string> text) {
    // The text is captured by copy because the returned function outlives this call. Another file
    // name gets none, so asking for the wrong file shows up as a missing download folder.
    return [text](const fs::path& path) -> std::optional<std::string> {
        if (path.filename() != "user-dirs.dirs") return std::nullopt;
        return text;
    };
}

// Covers HOME absent, empty, relative, with an unexpanded tilde, as a drive path and with a NUL
// inside; resolve must stop with the same error for each.
TEST(AppPaths, HomeMustBeAbsolute) {
    // The first element spells out its type because the list's element type is deduced from it;
    // bare braces cannot supply one. The last value gives its length, 9, since a plain literal
    // would end at the NUL and leave "/home/a", which is a valid HOME.
    for (const std::map<std::string, std::string>& env :
         {std::map<std::string, std::string>{},
          {{"HOME", ""}},
          {{"HOME", "home/user"}},
          {{"HOME", "~/x"}},
          {{"HOME", "C:\\Users\\x"}},
          {{"HOME", std::string("/home/a\0b", 9)}}}) {
        auto resolved = app_paths::resolve("TavrineDownload", MapEnvironment(env), user_dirs({}));
        ASSERT_FALSE(resolved.has_value());
        EXPECT_EQ(resolved.error(), AppPathsError::ProfileUnavailable);
    }
    EXPECT_EQ(app_paths::message(AppPathsError::ProfileUnavailable),
              "the HOME environment variable is not set to a fully qualified path");
    EXPECT_EQ(app_paths::message(AppPathsError::NotFullyQualified),
              "a resolved application directory was not a fully qualified path");
}

// The file source answers none throughout, so the download folder comes from the variable or from
// HOME.
TEST(AppPaths, XdgFoldersCountOnlyWhenAbsolute) {
    struct Case {
        std::map<std::string, std::string> env;
        AppPaths expected;
    };
    // The second case shows trailing slashes going away: "/data/" gives "/data/TavrineDownload".
    // In the third, a relative and an empty value both fall back as if unset. In the fifth,
    // "/home/u/" is normalised to the home folder and so refused, which leaves
    // "/home/u/Downloads".
    const std::vector<Case> cases{
        {{{"HOME", "/home/u"}},
         {"/home/u/.local/share/TavrineDownload", "/home/u/.config/TavrineDownload",
          "/home/u/Downloads"}},
        {{{"HOME", "/home/u/"}, {"XDG_DATA_HOME", "/data/"}, {"XDG_CONFIG_HOME", "/cfg"}},
         {"/data/TavrineDownload", "/cfg/TavrineDownload", "/home/u/Downloads"}},
        {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "relative"}, {"XDG_CONFIG_HOME", ""}},
         {"/home/u/.local/share/TavrineDownload", "/home/u/.config/TavrineDownload",
          "/home/u/Downloads"}},
        // The variable itself, when no file names the folder.
        {{{"HOME", "/home/u"}, {"XDG_DOWNLOAD_DIR", "/media/fetch"}},
         {"/home/u/.local/share/TavrineDownload", "/home/u/.config/TavrineDownload",
          "/media/fetch"}},
        {{{"HOME", "/home/u"}, {"XDG_DOWNLOAD_DIR", "/home/u/"}},
         {"/home/u/.local/share/TavrineDownload", "/home/u/.config/TavrineDownload",
          "/home/u/Downloads"}},
        {{{"HOME", "/home/u"}, {"XDG_DOWNLOAD_DIR", "Downloads"}},
         {"/home/u/.local/share/TavrineDownload", "/home/u/.config/TavrineDownload",
          "/home/u/Downloads"}},
    };
    for (const auto& c : cases) {
        auto resolved = app_paths::resolve("TavrineDownload", MapEnvironment(c.env), user_dirs({}));
        // Stops the test here, since the lines below read the value.
        ASSERT_TRUE(resolved.has_value());
        EXPECT_EQ(resolved->data_dir, c.expected.data_dir);
        EXPECT_EQ(resolved->roaming_dir, c.expected.roaming_dir);
        EXPECT_EQ(resolved->default_download_dir, c.expected.default_download_dir);
    }
}

// Each text is tried twice: on the parser alone, and through resolve, where a result of none must
// become the fallback folder.
TEST(AppPaths, TheUserDirsFileNamesTheDownloadsFolderButNeverHomeItself) {
    const fs::path home = "/home/u";
    struct Case {
        std::string text;
        std::optional<fs::path> folder;
    };
    // The second text has no final newline, so it also covers a last line that just ends. The
    // fourth holds \" in the file, which must come out as a plain quote. The sixth assigns twice,
    // and the later "b" must win.
    const std::vector<Case> cases{
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/u/Downloads"},
        {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"",
         "/home/u/Téléchargements"},
        {"XDG_DOWNLOAD_DIR=\"/srv/fetched/\"\n", "/srv/fetched"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/with \\\"quote\\\"\"\n", "/home/u/with \"quote\""},
        {"  XDG_DOWNLOAD_DIR = \"$HOME/spaced\"\n", "/home/u/spaced"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "/home/u/b"},
        // Not set, in the file's own words: the home folder itself.
        {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"/home/u\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"/home/u/./\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"/\"\n", std::nullopt},
        // Nothing the file's format allows.
        {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=$HOME/Downloads\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOMEX/Downloads\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOME/unterminated\n", std::nullopt},
        {"#XDG_DOWNLOAD_DIR=\"$HOME/commented\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIRS=\"$HOME/other\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // Puts the text into any failure message, as the cases share the same checks.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(app_paths::user_dirs_download_dir(c.text, home), c.folder);
        auto resolved = app_paths::resolve(
            "TavrineDownload",
            MapEnvironment(std::map<std::string, std::string>{{"HOME", "/home/u"}}),
            user_dirs(c.text));
        ASSERT_TRUE(resolved.has_value());
        // In the first case the named folder equals the fallback, so only the direct check above
        // can tell them apart there.
        EXPECT_EQ(resolved->default_download_dir, c.folder.value_or("/home/u/Downloads"));
    }
}

// The source records each path it is asked for and supplies no text; the resolved folders are
// discarded because only the lookup matters here.
TEST(AppPaths, TheFileIsReadFromTheConfigFolderInEffect) {
    std::vector<fs::path> asked;
    auto files = [&](const fs::path& path) -> std::optional<std::string> {
        asked.push_back(path);
        return std::nullopt;
    };
    (void)app_paths::resolve("TavrineDownload",
                             MapEnvironment(std::map<std::string, std::string>{
                                 {"HOME", "/h"}, {"XDG_CONFIG_HOME", "/cfg"}}),
                             files);
    (void)app_paths::resolve("TavrineDownload",
                             MapEnvironment(std::map<std::string, std::string>{
                                 {"HOME", "/h"}, {"XDG_CONFIG_HOME", "cfg"}}),
                             files);
    // Comparing the whole vector also fixes the number of lookups at one for each resolve. The
    // relative "cfg" is ignored, so the second lookup goes below HOME.
    EXPECT_EQ(asked, (std::vector<fs::path>{"/cfg/user-dirs.dirs", "/h/.config/user-dirs.dirs"}));
}

}  // namespace
