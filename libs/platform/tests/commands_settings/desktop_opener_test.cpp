// The opener runs its programs from an argument vector: names with shell
// characters reach the program as one argument and nothing else runs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/desktop.hpp"

namespace fs = std::filesystem;

namespace {

// Gives each test its own directory and a recording script that stands in for the launcher. The
// script appends each argument it receives as one line to `args`, so a test can see where one
// argument ends and the next begins.
class OpenerTest : public ::testing::Test {
  protected:
    // mkdtemp fills in the X characters in place, hence the writable buffer. The script's stream
    // is a temporary that closes at the end of its statement: Linux refuses to execute a file
    // still open for writing. Mode 0700 lets the script be run by its path.
    OpenerTest() {
        std::string pattern = (fs::temp_directory_path() / "tavrine-opener-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        script_ = root_ / "record";
        std::ofstream(script_) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \""
                               << (root_ / "args").string() << "\"\n";
        ::chmod(script_.c_str(), 0700);
    }
    ~OpenerTest() override { fs::remove_all(root_); }

    // Returns the lines of all runs so far in order, because the script appends. If it never ran,
    // the file is missing and the result is an empty string.
    std::string recorded() {
        std::ifstream in(root_ / "args");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path root_;
    fs::path script_;
};

TEST_F(OpenerTest, PathsGoAsOneEncodedArgument) {
    auto opener = platform::desktop_opener(script_.string(), script_.string());
    // A shell given this name would split it at the space and the semicolon and run the touch
    // command.
    const fs::path odd = root_ / "a b;$(touch pwned)'.sh";
    ASSERT_TRUE(opener->open_path(odd));
    EXPECT_EQ(recorded(), platform::file_url(odd) + "\n");
    EXPECT_EQ(platform::file_url("/x/a b;'$.sh"), "file:///x/a%20b%3B%27%24.sh");
    EXPECT_FALSE(fs::exists(root_ / "pwned"));
    // The touch would use a relative name, so the test's working directory is checked as well as
    // `root_`.
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(OpenerTest, RevealAsksTheFileManagerForTheEntry) {
    auto opener = platform::desktop_opener(script_.string(), script_.string());
    ASSERT_TRUE(opener->reveal_path("/data/file.iso"));
    // Searches for a part, since the call carries other arguments too. The newline between the
    // method name and the list shows that they arrive as separate arguments.
    EXPECT_NE(
        recorded().find("org.freedesktop.FileManager1.ShowItems\n['file:///data/file.iso']\n"),
        std::string::npos);
}

TEST_F(OpenerTest, RevealWithoutThatFileManagerOpensTheFolder) {
    auto opener = platform::desktop_opener(script_.string(), "/bin/false");
    ASSERT_TRUE(opener->reveal_path("/data/a b/file.iso"));
    EXPECT_EQ(recorded(), "file:///data/a%20b\n");
}

TEST_F(OpenerTest, OnlyWebAddressesAndAbsolutePathsAreOpened) {
    auto opener = platform::desktop_opener(script_.string(), script_.string());
    EXPECT_FALSE(opener->open_url("file:///etc/passwd"));
    EXPECT_FALSE(opener->open_url("--help"));
    EXPECT_FALSE(opener->open_path("relative.txt"));
    EXPECT_TRUE(opener->open_url("https://example.com/privacy"));
    // One recorded line for four calls: the three refused ones never started the program.
    EXPECT_EQ(recorded(), "https://example.com/privacy\n");
}

// Links a person sends out of the window may also write a mail or call.
TEST_F(OpenerTest, LinksOpenWebMailAndPhoneAddressesOnly) {
    auto opener = platform::desktop_opener(script_.string(), script_.string());
    EXPECT_FALSE(opener->open_link("file:///etc/passwd"));
    EXPECT_FALSE(opener->open_link("javascript:alert(1)"));
    EXPECT_FALSE(opener->open_link("--help"));
    // The same address is refused here and accepted by open_link below, so the wider set of
    // schemes belongs to open_link alone.
    EXPECT_FALSE(opener->open_url("mailto:someone@example.com"));
    EXPECT_TRUE(opener->open_link("mailto:someone@example.com"));
    EXPECT_TRUE(opener->open_link("tel:+15551234"));
    EXPECT_TRUE(opener->open_link("https://example.com/help"));
    EXPECT_EQ(recorded(), "mailto:someone@example.com\ntel:+15551234\nhttps://example.com/help\n");
}

// xdg-open outside a known desktop runs the application in the foreground
// and exits only when the user closes it: the request is taken long before.
TEST_F(OpenerTest, ALauncherThatStaysWithItsApplicationDoesNotHoldTheCall) {
    const fs::path started = root_ / "started";
    const fs::path release = root_ / "release";
    const fs::path ended = root_ / "ended";
    const fs::path launcher = root_ / "foreground";
    // The script marks its start, waits for `release`, then marks its end. The wait is capped at
    // 300 x 0.1 s, about 30 s, so it ends even if `release` is never created.
    std::ofstream(launcher) << "#!/bin/sh\ntouch '" << started.string() << "'\n"
                            << "i=0\nwhile [ ! -e '" << release.string()
                            << "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
                            << "touch '" << ended.string() << "'\n";
    ::chmod(launcher.c_str(), 0700);
    auto opener = platform::desktop_opener(launcher.string(), launcher.string());

    EXPECT_TRUE(opener->open_path(root_ / "movie.mkv"));
    EXPECT_TRUE(fs::exists(started));
    // With `ended` still absent, the call must have returned while the script was waiting.
    EXPECT_FALSE(fs::exists(ended));
    EXPECT_TRUE(opener->open_url("https://example.com/"));
    EXPECT_FALSE(fs::exists(ended));

    // Opening the stream creates the file, which frees both launched scripts. The loop waits up to
    // 200 x 50 ms = 10 s for `ended`, so that the fixture does not remove the directory straight
    // away.
    std::ofstream(release) << "";
    for (int i = 0; i < 200 && !fs::exists(ended); ++i) ::usleep(50'000);
}

// A nonzero exit status and a program that cannot be started both come back as false.
TEST(Opener, AFailingOrMissingProgramIsAFailure) {
    EXPECT_FALSE(platform::desktop_opener("false", "false")->open_path("/tmp"));
    EXPECT_FALSE(platform::desktop_opener("/nonexistent/xdg-open")->open_url("https://a.example/"));
    EXPECT_TRUE(platform::desktop_opener("true")->open_url("https://a.example/"));
}

TEST(Pickers, WithoutADialogToolkitEveryPickIsACancel) {
    auto pickers = platform::unsupported_pickers();
    auto folder = pickers->pick_folder();
    // The outer result says that the picker answered; the empty optional inside it is the cancel.
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, std::nullopt);
    const platform::FileFilter text{"Text file", {"txt"}};
    auto file = pickers->pick_file({&text, 1});
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, std::nullopt);
}

}  // namespace
