// File-name rules: the Windows-safe sanitizing, reserved device names, the
// two length caps (UTF-16 units and UTF-8 bytes) and numbered variants.
#include "runner/file_name.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "download_core/text.hpp"
#include "runner/destination.hpp"

namespace runner {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out.append(piece);
    return out;
}

const std::string kEmoji = "\U0001F600";  // 4 bytes, 2 UTF-16 units
const std::string kEuro = "\u20AC";       // 3 bytes, 1 unit

// The table also pins the order of steps: " CON " is trimmed before the device check, and
// "folder/" is left with an empty segment and so becomes "download". Percent escapes stay as they
// are, and a byte that is not UTF-8 is replaced, not dropped.
TEST(FileNameTest, SanitizingKeepsOnlyASafeLastSegment) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a:b*c?.txt", "abc.txt"},
        {"folder/file.txt", "file.txt"},
        {"folder\\file.txt", "file.txt"},
        {"a/b\\c/report.pdf", "report.pdf"},
        {"folder/", "download"},
        {"folder\\", "download"},
        {"...", "download"},
        {" \t\u3000 ", "download"},
        {"", "download"},
        {".bashrc", "bashrc"},
        {"notes.txt. ", "notes.txt"},
        {"a . .", "a"},
        {"<\"|>", "download"},
        {"tab\there", "tabhere"},
        {"nel\u0085and\u009Fc1", "nelandc1"},
        {"del\x7f", "del"},
        {"CON", "_CON"},
        {"con.txt", "_con.txt"},
        {"LPT\u00B2.log", "_LPT\u00B2.log"},
        {"CONSOLE.txt", "CONSOLE.txt"},
        {" CON ", "_CON"},
        {"my%20file.pdf", "my%20file.pdf"},
        {"caf\xc3\xa9.txt", "caf\u00E9.txt"},
        {"bad\xff.txt", "bad\uFFFD.txt"},
        // Reordering controls go; the marks, which reorder no letters, stay.
        {"invoice\u202Efdp.exe", "invoicefdp.exe"},
        {"\u202A\u202B\u202Cx\u202D.txt", "x.txt"},
        {"\u2066a\u2067b\u2068c\u2069.sh", "abc.sh"},
        {"\u05E9\u05DC\u05D5\u05DD\u200F.txt", "\u05E9\u05DC\u05D5\u05DD\u200F.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.input), c.expected) << c.input;
}

TEST(FileNameTest, ReservedDeviceNamesAreJudgedByThePartBeforeTheFirstDot) {
    for (const char* reserved : {"CON", "con.txt", "Com1.tar.gz", "nul", "AUX.", "prn.x.y",
                                 "COM\u00B9", "lpt\u00B3.log", "LPT9"}) {
        EXPECT_TRUE(is_reserved_device_name(reserved)) << reserved;
    }
    // "CON .txt" is free because the space belongs to the part before the dot, and the superscript
    // four is not among the three superscripts in the table.
    for (const char* free :
         {"CONSOLE", "file.CON", "CON .txt", "COM0", "COM10", "LPT", "COM\u2074", "_CON", ""}) {
        EXPECT_FALSE(is_reserved_device_name(free)) << free;
    }
}

TEST(FileNameTest, TruncationKeepsTheExtensionAndNeverSplitsACharacter) {
    // ".zip" takes 4 of the 250, so 246 of the 296 letters stay.
    const std::string long_zip = repeat("a", 296) + ".zip";
    EXPECT_EQ(truncate_name(long_zip, 250), repeat("a", 246) + ".zip");

    // The extension alone is 260 long, so it cannot be kept whole: the name is cut like plain text
    // to "x." and 248 letters.
    const std::string long_extension = "x." + repeat("e", 259);
    EXPECT_EQ(truncate_name(long_extension, 250), long_extension.substr(0, 250));

    EXPECT_EQ(truncate_name("short.txt", 250), "short.txt");

    // 4-byte characters: the byte cap binds (2 units, 4 bytes each).
    const std::string emojis = repeat(kEmoji, 100);
    // 62 characters are 248 bytes; a 63rd would make 252.
    EXPECT_EQ(truncate_name(emojis, 250), repeat(kEmoji, 62));
    // The extension leaves 246 bytes: 61 characters take 244, while 62 would need 248.
    EXPECT_EQ(truncate_name(emojis + ".txt", 250), repeat(kEmoji, 61) + ".txt");
    // One unit and one byte are left, too few for the last character, so it goes entirely.
    EXPECT_EQ(truncate_name(repeat("a", 249) + kEmoji, 250), repeat("a", 249));
    // 3-byte characters count one unit but three bytes.
    EXPECT_EQ(truncate_name(repeat(kEuro, 100), 250), repeat(kEuro, 83));
    // 2 + 1 + 1 units, though the text is 8 bytes long.
    EXPECT_EQ(utf16_length(kEmoji + "a" + kEuro), 4u);
}

TEST(FileNameTest, NumberedVariantsStayWithinTheLimit) {
    EXPECT_EQ(candidate_name("report.pdf", 1), "report (1).pdf");
    // Only the last dot starts the extension, so ".tar" stays with the stem.
    EXPECT_EQ(candidate_name("archive.tar.gz", 2), "archive.tar (2).gz");
    EXPECT_EQ(candidate_name("download", 3), "download (3)");
    EXPECT_EQ(candidate_name("bashrc", 12), "bashrc (12)");

    const std::string full = repeat("s", 246) + ".pdf";
    ASSERT_EQ(full.size(), 250u);
    // " (1)" and ".pdf" take 4 each, leaving 242 for the stem; the second digit of " (10)" below
    // costs one letter more.
    EXPECT_EQ(candidate_name(full, 1), repeat("s", 242) + " (1).pdf");
    EXPECT_EQ(candidate_name(full, 10), repeat("s", 241) + " (10).pdf");

    const std::string wide = repeat(kEmoji, 61) + ".txt";  // 248 bytes
    // The suffix leaves 246 bytes, and ".txt" leaves 242 of them: 60 characters are 240, 61 would
    // be 244.
    EXPECT_EQ(candidate_name(wide, 1), repeat(kEmoji, 60) + " (1).txt");
    EXPECT_EQ(part_path("/d/report.pdf"), "/d/report.pdf.part");
}

// Names a server, a page or a user could hand in to escape the folder or to
// break a file system: every result is one plain component within both caps.
TEST(FileNameTest, HostileNamesStayInsideTheFolderAndWithinBothCaps) {
    // The texts with a NUL are built with an explicit length, since a plain literal would end at
    // that byte.
    const std::vector<std::string> hostile = {
        "../../etc/passwd",
        "..",
        ".",
        "/",
        "\\",
        "a/..",
        "..\\..\\windows\\system32",
        "/absolute/path",
        "CON",
        "nul.txt",
        "COM1.tar.gz",
        "LPT\u00B3",
        std::string("a\0b", 3),
        std::string("\0", 1),
        "\x01\x02name\x1f\x7f",
        "line\nbreak\r.txt",
        "\xff\xfe\xfd",
        "\xc0\xaf..\xc0\xaf",
        "  .. ",
        repeat("a", 300),
        repeat("a", 300) + ".zip",
        "." + repeat("e", 300),
        "x." + repeat("e", 300),
        repeat(kEmoji, 100),
        repeat(kEmoji, 100) + ".txt",
        "x." + repeat(kEmoji, 130),
        repeat("a", 249) + kEmoji,
        repeat(kEuro, 100),
        repeat("CON", 100),
        "CON." + repeat("x", 300),
        "con" + repeat(" ", 300) + ".txt",
    };
    const std::filesystem::path folder = "/downloads/here";
    for (const std::string& input : hostile) {
        const std::string name = sanitize_file_name(input);
        // The numbered variants face the same checks, because candidate_name does not sanitize its
        // result.
        std::vector<std::string> names = {name};
        // 10 adds a digit over 9, and the largest number gives the longest suffix, 23 bytes.
        for (std::uint64_t n : {std::uint64_t{1}, std::uint64_t{9}, std::uint64_t{10},
                                std::uint64_t{12345}, std::numeric_limits<std::uint64_t>::max()})
            names.push_back(candidate_name(name, n));
        for (const std::string& candidate : names) {
            SCOPED_TRACE(::testing::Message()
                         << "input [" << input << "] name [" << candidate << "]");
            EXPECT_FALSE(candidate.empty());
            EXPECT_LE(candidate.size(), kFileNameLimit);
            EXPECT_LE(utf16_length(candidate), kFileNameLimit);
            // 250 bytes and the 5 of ".part" just reach 255.
            EXPECT_LE(part_path(candidate).size(), 255u);
            EXPECT_TRUE(download_core::text::is_valid_utf8(candidate));
            // The length 3 puts the NUL itself into the searched set.
            EXPECT_EQ(candidate.find_first_of(std::string("/\\\0", 3)), std::string::npos);
            EXPECT_NE(candidate, ".");
            EXPECT_NE(candidate, "..");
            EXPECT_FALSE(is_reserved_device_name(candidate));
            const std::filesystem::path joined = join_destination(folder.string(), candidate);
            // A separator inside the candidate would shift the parent folder, so equality shows
            // that exactly one component was added.
            EXPECT_EQ(joined.parent_path(), folder);
            EXPECT_EQ(joined.filename().string(), candidate);
        }
    }
}

}  // namespace
}  // namespace runner
