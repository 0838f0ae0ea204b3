// The folder choice, the URL-list import, the openers and the notices, over
// a real database and real files, with fake pickers and a fake opener.
#include "desktop_commands/desktop_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../../../settings_commands/tests/commands_settings/settings_fixture.hpp"
#include "persistence/creation.hpp"
#include "whatwg/url.hpp"

namespace fs = std::filesystem;
using namespace desktop_commands;
using download_core::DownloadId;

namespace {

// Gives the same prepared answer to both pickers; the initial one is an empty choice, which stands
// for a cancel. The filters are copied because the span points at a local of import_url_list and
// would dangle once that returns.
struct FakePickers final : platform::Pickers {
    platform::PickResult answer = std::optional<fs::path>();
    std::vector<platform::FileFilter> filters;
    platform::PickResult pick_folder() override { return answer; }
    platform::PickResult pick_file(std::span<const platform::FileFilter> f) override {
        filters.assign(f.begin(), f.end());
        return answer;
    }
};

// Logs each call as a verb and its argument, so a test can check both which method ran and what it
// was given. The call is logged before succeed is returned, so refused calls appear in the list
// too.
struct FakeOpener final : platform::Opener {
    bool succeed = true;
    std::vector<std::string> calls;
    bool open_path(const fs::path& p) override { return note("open " + p.string()); }
    bool reveal_path(const fs::path& p) override { return note("reveal " + p.string()); }
    bool open_url(std::string_view u) override { return note("url " + std::string(u)); }
    bool open_link(std::string_view u) override { return note("link " + std::string(u)); }
    bool note(std::string call) {
        calls.push_back(std::move(call));
        return succeed;
    }
};

// Wires a DesktopState to the fixture's real settings and to the two fakes, which stay reachable
// through their own pointers so that tests can change answers midway. f_ is declared first and so
// destroyed last, after state_ has let go of the settings.
class DesktopCommandsTest : public ::testing::Test {
  protected:
    DesktopCommandsTest() {
        state_.settings = f_.shared();
        state_.pickers = pickers_;
        state_.opener = opener_;
        // Differs from the default host, so a URL check passes only if the address is built from
        // web_host.
        state_.web_host = "pages.example";
    }

    fs::path write_file(const std::string& name, const std::string& bytes) {
        const auto path = f_.root() / name;
        // Binary mode keeps line endings as given. The temporary stream closes at the end of the
        // statement, so the bytes are on file before the path is returned, and reusing a name
        // replaces the earlier content.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Inserts a plain record, then sets status and destination directly in SQL. This reaches
    // combinations such as completed without a destination, and paths with odd bytes, without
    // running a download. Returns the id as the text the commands take.
    std::string seed(std::string_view status, std::optional<std::string> destination) {
        const auto id = DownloadId::generate();
        download_core::DownloadRecord record(
            id, whatwg::parse("https://files.example.com/a.iso").value());
        record.display_name = "a.iso";
        auto done = f_.store().write(
            [&](persistence::Connection& c) -> std::expected<void, persistence::StoreError> {
                if (auto inserted = persistence::insert_download(c, record); !inserted)
                    return inserted;
                auto updated =
                    c.execute("UPDATE downloads SET status = ?, destination = ? WHERE id = ?",
                              {std::string(status), destination, id.text()});
                if (!updated) return std::unexpected(updated.error());
                return {};
            });
        // Throws because gtest's ASSERT macros need a function returning void, and this one
        // returns the id.
        if (!done) throw std::runtime_error("seed failed");
        return id.text();
    }

    settings_test::SettingsFixture f_;
    std::shared_ptr<FakePickers> pickers_ = std::make_shared<FakePickers>();
    std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
    DesktopState state_;
};

// Success maps to an empty string, so a table of cases can list "" where no error is expected.
std::string code_of(const auto& result) { return result ? "" : result.error().code; }

TEST_F(DesktopCommandsTest, ImportReadsUpToTheLimitExactly) {
    const auto at_limit = write_file("at.txt", std::string(kUrlListLimit, 'a'));
    auto read = read_url_list_file(at_limit);
    ASSERT_TRUE(read) << read.error().code;
    EXPECT_EQ(read->bytes, kUrlListLimit);
    EXPECT_EQ(read->text.size(), kUrlListLimit);

    // One byte past the limit, to pin the boundary from both sides. The message is compared as
    // well, since it is shown to people.
    const auto over = write_file("over.txt", std::string(kUrlListLimit + 1, 'a'));
    auto refused = read_url_list_file(over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "file_too_large");
    EXPECT_EQ(refused.error().message, "that file is larger than the 2 MB this import reads");
}

TEST_F(DesktopCommandsTest, ImportKeepsTheBytesAndRefusesUtf16) {
    struct Case {
        std::string bytes;
        const char* code;
    };
    // An empty file is accepted, and a byte order mark and CRLF endings come back untouched. The
    // UTF-16 sample passes its length of 6 because building from the bare literal would stop at
    // the first NUL, after 3 bytes. In the last case 0xE9 announces a three-byte sequence that a
    // newline cannot continue.
    const Case cases[] = {
        {"", ""},
        {"\xEF\xBB\xBFhttps://a.example/\r\nhttps://b.example/\r\n", ""},
        {std::string("\xFF\xFEh\0t\0", 6), "not_utf8"},
        {"caf\xE9\n", "not_utf8"},
    };
    for (const auto& c : cases) {
        const auto path = write_file("list.txt", c.bytes);
        auto read = read_url_list_file(path);
        EXPECT_EQ(code_of(read), c.code);
        if (read) {
            EXPECT_EQ(read->text, c.bytes);
            EXPECT_EQ(read->bytes, c.bytes.size());
        }
    }
    // A directory and a missing file share the code unreadable_file, so only their messages tell
    // the two refusals apart.
    EXPECT_EQ(read_url_list_file(f_.root()).error().message,
              "that is not a file this import can read");
    EXPECT_EQ(read_url_list_file(f_.root() / "missing.txt").error().message,
              "that file could not be read");
}

TEST_F(DesktopCommandsTest, ImportFollowsALinkToAFile) {
    const auto target = write_file("real.txt", "https://a.example/\n");
    fs::create_symlink(target, f_.root() / "link.txt");
    pickers_->answer = std::optional<fs::path>(f_.root() / "link.txt");
    auto imported = import_url_list(state_);
    ASSERT_TRUE(imported && *imported);
    // The name is the link's own while the text comes from its target.
    EXPECT_EQ((*imported)->file_name, "link.txt");
    EXPECT_EQ((*imported)->text, "https://a.example/\n");
    ASSERT_EQ(pickers_->filters.size(), 1u);
    EXPECT_EQ(pickers_->filters[0].name, "Text file");
}

TEST_F(DesktopCommandsTest, CancelledAndClosedDialogs) {
    // The fake's untouched default answer acts as the cancel here. The outer dereference requires
    // success, and the value inside must be nullopt.
    EXPECT_EQ(*import_url_list(state_), std::nullopt);
    EXPECT_EQ(*choose_and_set_download_directory(state_), std::nullopt);
    EXPECT_EQ(f_.setting("download_dir"), std::nullopt);
    // From here the dialog itself fails, which has to be an error and not another nullopt.
    pickers_->answer = std::unexpected(platform::PickerClosed{});
    EXPECT_EQ(import_url_list(state_).error().message, "the file picker closed unexpectedly");
    EXPECT_EQ(choose_and_set_download_directory(state_).error().message,
              "the folder picker closed unexpectedly");
}

TEST_F(DesktopCommandsTest, ChosenFolderIsCreatedStoredAndInForce) {
    // Two levels are missing, so the command must create the parent as well as the folder.
    const auto chosen = f_.root() / "new" / "nested";
    pickers_->answer = std::optional<fs::path>(chosen);
    auto answer = choose_and_set_download_directory(state_);
    ASSERT_TRUE(answer && *answer) << code_of(answer);
    EXPECT_TRUE(fs::is_directory(chosen));
    // The choice is checked in three places: the stored text, the folder in force and the returned
    // settings.
    EXPECT_EQ(f_.setting("download_dir"), chosen.string());
    EXPECT_EQ(f_.state().download_folder->get(), chosen);
    EXPECT_EQ((*answer)->download_location_kind, contract::DownloadLocationKind::Custom);

    pickers_->answer = std::optional<fs::path>(fs::path("relative/folder"));
    EXPECT_EQ(choose_and_set_download_directory(state_).error().message,
              "the selected folder is not an absolute path");
    pickers_->answer = std::optional<fs::path>(write_file("plain", "x"));
    EXPECT_EQ(choose_and_set_download_directory(state_).error().message,
              "the selection is a file, not a folder");
    // Neither of the two refusals above may disturb the folder set by the first choice.
    EXPECT_EQ(f_.state().download_folder->get(), chosen);
}

// A folder whose name is not UTF-8 cannot be stored as the setting's text;
// a replaced name would be another folder, created and used instead.
TEST_F(DesktopCommandsTest, AFolderNameThatIsNotUtf8IsRefusedNotReplaced) {
    const auto before = f_.state().download_folder->get();
    const auto chosen = f_.root() / "caf\xE9";
    // The folder already exists, so neither a lookup nor a creation can be what fails; the refusal
    // must come from the name's bytes. The file system under the fixture has to accept such a
    // name.
    fs::create_directory(chosen);
    pickers_->answer = std::optional<fs::path>(chosen);
    auto answer = choose_and_set_download_directory(state_);
    EXPECT_EQ(code_of(answer), "invalid_path");
    EXPECT_EQ(f_.setting("download_dir"), std::nullopt);
    EXPECT_EQ(f_.state().download_folder->get(), before);
    // This is the name path_text would produce for the chosen folder, and it must not have been
    // created.
    EXPECT_FALSE(fs::exists(f_.root() / "caf\xEF\xBF\xBD"));
}

TEST_F(DesktopCommandsTest, OpenFileChecksTheRecordAndTheFile) {
    const auto file = write_file("done.iso", "data");
    const auto completed = seed("completed", file.string());
    ASSERT_TRUE(open_download_file(state_, completed));
    EXPECT_EQ(opener_->calls.back(), "open " + file.string());

    // The file exists, so only the status can cause this refusal. The cases that follow likewise
    // change one thing at a time from the download that opened.
    EXPECT_EQ(code_of(open_download_file(state_, seed("paused", file.string()))), "not_completed");
    EXPECT_EQ(code_of(open_download_file(state_, seed("completed", std::nullopt))), "no_file");
    EXPECT_EQ(code_of(open_download_file(state_, seed("completed", (f_.root() / "gone").string()))),
              "file_missing");
    EXPECT_EQ(code_of(open_download_file(state_, seed("completed", f_.root().string()))),
              "not_a_file");
    // A freshly generated id is well formed but has no row, which gives not_found; "nope" fails at
    // parsing and gives invalid_id.
    EXPECT_EQ(code_of(open_download_file(state_, DownloadId::generate().text())), "not_found");
    EXPECT_EQ(code_of(open_download_file(state_, "nope")), "invalid_id");
    // Reuses the id that opened at the start, so every check passes and the opener's own failure
    // is what gets reported.
    opener_->succeed = false;
    EXPECT_EQ(open_download_file(state_, completed).error().message, "could not open the file");
}

TEST_F(DesktopCommandsTest, OpenFolderRevealsAnyExistingEntry) {
    // A paused record pointing at a directory breaks two conditions of open_download_file, yet
    // revealing it must work.
    const auto folder_id = seed("paused", f_.root().string());
    ASSERT_TRUE(open_download_folder(state_, folder_id));
    EXPECT_EQ(opener_->calls.back(), "reveal " + f_.root().string());
    EXPECT_EQ(open_download_folder(state_, seed("queued", std::nullopt)).error().message,
              "this download has no file yet");
    EXPECT_EQ(code_of(open_download_folder(state_, seed("completed", "/no/such/file"))),
              "file_missing");
    opener_->succeed = false;
    EXPECT_EQ(open_download_folder(state_, folder_id).error().message, "could not open the folder");
}

// An edited destination with a NUL byte names no file; the one named by the
// bytes before it is not this download's and is neither opened nor shown.
TEST_F(DesktopCommandsTest, ADestinationWithANulByteIsMissing) {
    const auto other = write_file("other.iso", "data");
    // The NUL is built with a count because a literal starting with "\0" would append nothing. The
    // stored path is other.iso, a NUL and ".x"; a C call reading up to the NUL would find the
    // existing other.iso.
    const auto id = seed("completed", other.string() + std::string(1, '\0') + ".x");
    EXPECT_EQ(code_of(open_download_file(state_, id)), "file_missing");
    EXPECT_EQ(code_of(open_download_folder(state_, id)), "file_missing");
    // Error codes alone would not show that the opener was left alone, so the log must be empty as
    // well.
    EXPECT_TRUE(opener_->calls.empty());
}

TEST_F(DesktopCommandsTest, ExternalPagesOpenTheirFixedAddresses) {
    ASSERT_TRUE(open_external_page(state_, contract::ExternalPage::Privacy));
    EXPECT_EQ(opener_->calls.back(), "url https://pages.example/privacy");
    ASSERT_TRUE(open_external_page(state_, contract::ExternalPage::Website));
    EXPECT_EQ(opener_->calls.back(), "url https://pages.example/");
    // The address is built as before; only the opener's refusal turns the result into an error.
    opener_->succeed = false;
    EXPECT_EQ(open_external_page(state_, contract::ExternalPage::Terms).error().message,
              "That page could not be opened in your browser.");
}

TEST(Notices, TheBuiltInDocumentCarriesTheLinkedLicences) {
    const auto text = third_party_notices();
    // Stops the test at once if the start is wrong, since the later searches would mean little on
    // other text. Together with the final newline it checks both ends of the embedded range.
    ASSERT_TRUE(text.starts_with("# Third-party notices for Tavrine Download\n"));
    EXPECT_TRUE(text.ends_with("\n"));
    EXPECT_EQ(text.find('\r'), std::string_view::npos);
    // The trailing space ends the package name, so a longer name with the same beginning does not
    // match.
    EXPECT_NE(text.find("### libsqlite3-dev "), std::string_view::npos);
    EXPECT_NE(text.find("### libcurl4-openssl-dev "), std::string_view::npos);
    EXPECT_NE(text.find("Copyright"), std::string_view::npos);
}

}  // namespace
