#include "download_core/text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace download_core::text {
namespace {

// The three trims differ only in what they take for white space; a caller
// moved to the wrong one shows up here.
TEST(Text, TrimsDifferInWhatCountsAsSpace) {
    struct Case {
        std::string_view in;
        std::string_view unicode;
        std::string_view ascii;
        std::string_view blanks;
    };
    const Case cases[] = {
        {"", "", "", ""},
        {" \t a b \t ", "a b", "a b", "a b"},
        {"\r\n\va\f", "a", "a", "\r\n\va\f"},
        // NO-BREAK SPACE and IDEOGRAPHIC SPACE are Unicode white space only.
        {"\xC2\xA0x\xE3\x80\x80", "x", "\xC2\xA0x\xE3\x80\x80", "\xC2\xA0x\xE3\x80\x80"},
        // An overlong space and a cut sequence are not white space.
        {"\xC0\xA0x \xE2\x80", "\xC0\xA0x \xE2\x80", "\xC0\xA0x \xE2\x80", "\xC0\xA0x \xE2\x80"},
        {" \xC2\xA0 ", "", "\xC2\xA0", "\xC2\xA0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim(c.in), c.unicode) << c.in;
        EXPECT_EQ(trim_ascii_space(c.in), c.ascii) << c.in;
        EXPECT_EQ(trim_blanks(c.in), c.blanks) << c.in;
    }
    EXPECT_EQ(trim_start("\xE2\x80\x83 a \n"), "a \n");
    EXPECT_EQ(trim_end("\xE2\x80\x83 a \n"), "\xE2\x80\x83 a");
}

TEST(Text, ParseI64TakesOneSignAndDigitsWithinRange) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::string_view in;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {"0", 0},
        {"-0", 0},
        {"+7", 7},
        {"007", 7},
        {"9223372036854775807", kMax},
        {"-9223372036854775808", kMin},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"--1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x1", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_i64(c.in), c.want) << c.in;
}

TEST(Text, Utf8CheckAndLossyDecodingAgree) {
    struct Case {
        std::string_view in;
        std::string_view lossy;
    };
    const Case cases[] = {
        {"caf\xC3\xA9 \xF4\x8F\xBF\xBF", "caf\xC3\xA9 \xF4\x8F\xBF\xBF"},
        {"a\xF0\x9F\x98!", "a\xEF\xBF\xBD!"},      // one replacement for a cut sequence
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.lossy) << c.in;
    }
}

TEST(Text, AsciiCaseFoldingLeavesOtherBytesAlone) {
    EXPECT_EQ(ascii_lower("AbZ@[\xC3\x84"), "abz@[\xC3\x84");
    EXPECT_TRUE(ascii_iequals("Identity", "IDENTITY"));
    EXPECT_FALSE(ascii_iequals("identity", "identity "));
    EXPECT_FALSE(ascii_iequals("\xC3\x84", "\xC3\xA4"));
    EXPECT_FALSE(ascii_iequals("@", "`"));  // 0x40 and 0x60 are not a case pair
}

}  // namespace
}  // namespace download_core::text
