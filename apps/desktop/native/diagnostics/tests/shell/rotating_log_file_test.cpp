// The log writer on real files: rotation into five files, the over-long
// line, a rotation that finds nothing to move, one whose renames fail, and
// the line's form, the levels and the panic line's parts.
#include "diagnostics/rotating_log_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "diagnostics/diagnostics.hpp"
#include "test_support/private_tmpfs.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using diagnostics::log_file_path;
using diagnostics::RotatingLogFile;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class RotatingLogFileTest : public ::testing::Test {
  protected:
    std::shared_ptr<RotatingLogFile> open(std::uint64_t limit, std::uint64_t files = 5) {
        auto writer = RotatingLogFile::open(temp_.path(), limit, files);
        EXPECT_TRUE(writer.has_value());
        return writer ? *writer : nullptr;
    }
    fs::path path(std::uint64_t n) const { return log_file_path(temp_.path(), n); }

    test_support::TempDir temp_{"tavrine-logs"};
};

TEST_F(RotatingLogFileTest, FullFilesMoveAlongAndTheOldestGoes) {
    auto writer = open(10);
    // Six lines of 6 bytes: each rotates away the one before it.
    for (char c = 'a'; c <= 'f'; ++c) EXPECT_EQ(writer->write(std::string(5, c) + "\n"), 6u);
    EXPECT_EQ(names(temp_.path()),
              (std::vector<std::string>{"tavrine.1.log", "tavrine.2.log", "tavrine.3.log",
                                        "tavrine.4.log", "tavrine.log"}));
    EXPECT_EQ(contents(path(0)), "fffff\n");
    EXPECT_EQ(contents(path(1)), "eeeee\n");
    EXPECT_EQ(contents(path(4)), "bbbbb\n");  // "aaaaa" went with the last rotation
    // A line that fits exactly stays in the current file.
    writer->write("abc\n");
    EXPECT_EQ(contents(path(0)), "fffff\nabc\n");
    EXPECT_EQ(writer->size(), 10u);
}

TEST_F(RotatingLogFileTest, ALineLongerThanAWholeFileIsDropped) {
    auto writer = open(10);
    writer->write("first\n");
    EXPECT_EQ(writer->write(std::string(11, 'x')), 11u);
    writer->write("second\n");
    // Dropped without a rotation of its own; the next line rotated.
    EXPECT_EQ(contents(path(1)), "first\n");
    EXPECT_EQ(contents(path(0)), "second\n");
    EXPECT_FALSE(fs::exists(path(2)));
}

TEST_F(RotatingLogFileTest, TheStartingSizeIsTheFilesLength) {
    std::ofstream(path(0)) << "12345678";
    auto writer = open(10);
    EXPECT_EQ(writer->size(), 8u);
    writer->write("abc\n");
    EXPECT_EQ(contents(path(1)), "12345678");
    EXPECT_EQ(contents(path(0)), "abc\n");
    EXPECT_EQ(names(temp_.path()), (std::vector<std::string>{"tavrine.1.log", "tavrine.log"}));
}

TEST_F(RotatingLogFileTest, WithOneFileARotationOnlyEmptiesIt) {
    auto writer = open(10, 1);
    writer->write("aaaaaaaa\n");
    writer->write("bbbb\n");
    EXPECT_EQ(names(temp_.path()), (std::vector<std::string>{"tavrine.log"}));
    EXPECT_EQ(contents(path(0)), "bbbb\n");
}

// Folders in the copies' places: nothing can be moved, the full file stays
// and the writer gives up for good; writing still reports every byte.
TEST_F(RotatingLogFileTest, ARotationThatCannotMoveTheFullFileDisablesTheWriter) {
    for (std::uint64_t n = 1; n <= 4; ++n) {
        fs::create_directories(path(n) / "kept");
    }
    auto writer = open(10);
    writer->write("aaaaaaaaa\n");
    EXPECT_FALSE(writer->disabled());
    EXPECT_EQ(writer->write("bbbb\n"), 5u);
    EXPECT_TRUE(writer->disabled());
    writer->write("c\n");
    EXPECT_EQ(contents(path(0)), "aaaaaaaaa\n");
    writer->flush();
}

// A disk that fills in the middle of a line keeps the piece written; once
// there is room again the next line starts a line of its own instead of
// running on from the piece.
TEST_F(RotatingLogFileTest, ALineCutByAFullDiskDoesNotSwallowTheNext) {
    const fs::path folder = temp_.path();
    test_support::run_on_private_tmpfs(folder, "64k", [&]() -> std::string {
        auto opened = RotatingLogFile::open(folder, 1 << 20);
        if (!opened) return "the log could not be opened";
        auto& writer = **opened;
        writer.write(std::string(4000, 'a') + "\n");
        // Everything else the file system has goes to another file; the
        // log keeps only the rest of its first page.
        {
            std::ofstream filler(folder / "filler", std::ios::binary);
            const std::string block(4096, 'z');
            for (int i = 0; i < 64 && filler; ++i) filler.write(block.data(), block.size());
        }
        writer.write(std::string(300, 'b') + "\n");
        const auto cut = contents(log_file_path(folder, 0));
        if (cut.size() <= 4001 || cut.size() >= 4302) return "the line was not cut short";
        fs::remove(folder / "filler");
        writer.write("next\n");
        writer.write("last\n");
        const auto text = contents(log_file_path(folder, 0));
        const auto piece = cut.substr(4001);
        const auto expected = cut + "\nnext\nlast\n";
        if (text != expected) return "the log reads \"" + text.substr(4001) + "\"";
        if (piece.find_first_not_of('b') != std::string::npos) return "the piece is not the line's";
        if (writer.size() != text.size()) return "the writer counts another size";
        return "";
    });
}

// The piece may be older than this writer (an earlier run stopped while
// the disk was full) or outlive a rotation that could not move the file.
TEST_F(RotatingLogFileTest, ALineCutShortBeforeTheWriterOpenedDoesNotSwallowTheNext) {
    std::ofstream(path(0)) << "first\nhalf a li";
    auto writer = open(100);
    writer->write("next\n");
    EXPECT_EQ(contents(path(0)), "first\nhalf a li\nnext\n");
    EXPECT_EQ(writer->size(), 21u);
}

TEST_F(RotatingLogFileTest, ALineCutShortInAFileARotationCouldNotMoveDoesNotSwallowTheNext) {
    for (std::uint64_t n = 1; n <= 4; ++n) fs::create_directories(path(n) / "kept");
    std::ofstream(path(0)) << "12345678";
    auto writer = open(10);
    // Fits the file but not with the line's end the piece needs: the
    // rotation fails, the file stays, and the line does not fit it either.
    writer->write("a\n");
    EXPECT_EQ(contents(path(0)), "12345678");
    EXPECT_FALSE(writer->disabled());
    EXPECT_EQ(writer->size(), 8u);
}

TEST(Diagnostics, TheLevelIsNamedOnlyExactly) {
    using L = runtime::log::Level;
    const std::vector<std::pair<std::optional<std::string>, L>> cases{
        {"trace", L::Trace},  {"debug", L::Debug},     {"info", L::Info},    {"warn", L::Warn},
        {"error", L::Error},  {std::nullopt, L::Info}, {"", L::Info},        {"DEBUG", L::Info},
        {"Warn", L::Info},    {" debug", L::Info},     {"debug\n", L::Info}, {"off", L::Info},
        {"warning", L::Info}, {"\xff\xfe", L::Info}};
    for (const auto& [value, level] : cases) EXPECT_EQ(diagnostics::level_from(value), level);
}

TEST(Diagnostics, ALineHoldsTimeLevelTargetAndMessage) {
    const auto at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours{5} +
                    std::chrono::minutes{6} + std::chrono::seconds{7} +
                    std::chrono::microseconds{890};
    EXPECT_EQ(diagnostics::format_line(at, runtime::log::Level::Warn, "qel_desktop_lib::shutdown",
                                       "a download could not be read during shutdown"),
              "2026-03-04T05:06:07.000890Z  WARN qel_desktop_lib::shutdown: a download could not "
              "be read during shutdown\n");
    EXPECT_EQ(diagnostics::format_line(at, runtime::log::Level::Error, "t", "two\nlines\r"),
              "2026-03-04T05:06:07.000890Z ERROR t: two\\nlines\\r\n");
}

TEST(Diagnostics, APanicNamesTheFileAndThePayloadsKindOnly) {
    EXPECT_EQ(diagnostics::file_name_of("/src/apps/lib/src/entry.cpp"), "entry.cpp");
    EXPECT_EQ(diagnostics::file_name_of("C:\\src\\lib\\main.rs"), "main.rs");
    EXPECT_EQ(diagnostics::file_name_of("/a\\b/c\\d.cpp"), "d.cpp");
    EXPECT_EQ(diagnostics::file_name_of("plain.cpp"), "plain.cpp");
    EXPECT_EQ(diagnostics::payload_kind(std::make_exception_ptr("text")), "str");
    EXPECT_EQ(diagnostics::payload_kind(std::make_exception_ptr(std::string("text"))), "string");
    EXPECT_EQ(diagnostics::payload_kind(std::make_exception_ptr(std::runtime_error("text"))),
              "string");
    EXPECT_EQ(diagnostics::payload_kind(std::make_exception_ptr(42)), "other");
    EXPECT_EQ(diagnostics::payload_kind(nullptr), "other");
}

TEST(Diagnostics, ErrorsNameTheKindOfTheFailure) {
    EXPECT_EQ((diagnostics::DiagnosticsError{diagnostics::DiagnosticsErrorKind::LogFolder,
                                             "permission denied"})
                  .text(),
              "the log directory could not be created (permission denied)");
    EXPECT_EQ((diagnostics::DiagnosticsError{diagnostics::DiagnosticsErrorKind::LogFile,
                                             "entity not found"})
                  .text(),
              "the log file could not be opened (entity not found)");
    EXPECT_EQ((diagnostics::DiagnosticsError{diagnostics::DiagnosticsErrorKind::AlreadyStarted, {}})
                  .text(),
              "diagnostics were already initialized");
}

}  // namespace
