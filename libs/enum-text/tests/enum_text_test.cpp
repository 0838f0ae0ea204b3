/*
 * Checks table lookups, parsing and the table check on two small enumerations. kColours is in
 * order and has gaps in its optional columns, which exercises the fallbacks; kLevels is out of
 * order with a negative value, which forces the row scan. Part of the checking happens at compile
 * time through static_assert.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <enum_text/enum_text.hpp>
#include <optional>
#include <string_view>

namespace {

// Unlisted is 3 and the table has 3 rows, so the direct index is out of range and the scan finds
// nothing.
enum class Colour : std::uint8_t { Red, Green, Blue, Unlisted };

constexpr enum_text::Table<Colour, 3> kColours = {{
    {Colour::Red, "red", "the colour of fire", "Red"},
    {Colour::Green, "green", "the colour of grass"},
    {Colour::Blue, "blue"},
}};
static_assert(enum_text::is_ordered_and_distinct(kColours));
static_assert(enum_text::name(kColours, Colour::Green) == "green");

// Values that do not start at 0 and are not listed in order.
enum class Level : std::int8_t { Low = -1, Normal = 0, High = 1 };

// No value sits at its own index. High is 1 but row 1 holds Low, so the lookup falls back to the
// scan and finds row 0.
constexpr enum_text::Table<Level, 3> kLevels = {{
    {Level::High, "high"},
    {Level::Low, "low"},
    {Level::Normal, "normal"},
}};
static_assert(!enum_text::is_ordered_and_distinct(kLevels));

TEST(EnumText, LooksUpEveryColumnWithItsFallbacks) {
    using enum_text::debug_name;
    using enum_text::name;
    using enum_text::text;
    EXPECT_EQ(name(kColours, Colour::Blue), "blue");
    EXPECT_EQ(name(kColours, Colour::Unlisted), "");
    EXPECT_EQ(name(kColours, Colour::Unlisted, "unknown"), "unknown");

    EXPECT_EQ(text(kColours, Colour::Red), "the colour of fire");
    // Blue has a row with an empty text, Unlisted has no row; both end at the fallback.
    EXPECT_EQ(text(kColours, Colour::Blue, "no text"), "no text");
    EXPECT_EQ(text(kColours, Colour::Unlisted, "no text"), "no text");

    EXPECT_EQ(debug_name(kColours, Colour::Red), "Red");
    EXPECT_EQ(debug_name(kColours, Colour::Green), "green");  // no debug column: the name
    EXPECT_EQ(debug_name(kColours, Colour::Unlisted, "?"), "?");
}

TEST(EnumText, FindsRowsOfTablesOutOfOrderAndOfNegativeValues) {
    struct Case {
        Level level;
        std::string_view name;
    };
    for (const auto& c :
         {Case{Level::Low, "low"}, Case{Level::Normal, "normal"}, Case{Level::High, "high"}}) {
        EXPECT_EQ(enum_text::name(kLevels, c.level), c.name);
        EXPECT_EQ(enum_text::parse(kLevels, c.name), c.level);
    }
}

TEST(EnumText, ParsesOnlyAnExactName) {
    struct Case {
        std::string_view text;
        std::optional<Colour> parsed;
    };
    // Case, a trailing space, an empty string and a text from another column must all fail to
    // match.
    for (const auto& c : {Case{"red", Colour::Red}, Case{"blue", Colour::Blue}, Case{"Red", {}},
                          Case{"red ", {}}, Case{"", {}}, Case{"the colour of fire", {}}}) {
        EXPECT_EQ(enum_text::parse(kColours, c.text), c.parsed) << c.text;
    }
}

TEST(EnumText, OrderCheckRejectsGapsRepeatsAndEmptyNames) {
    // Blue is 2 but stands in row 1, so the check fails on order although the names are distinct.
    constexpr enum_text::Table<Colour, 2> gap = {{{Colour::Red, "red"}, {Colour::Blue, "blue"}}};
    constexpr enum_text::Table<Colour, 2> repeat = {{{Colour::Red, "red"}, {Colour::Green, "red"}}};
    constexpr enum_text::Table<Colour, 2> empty = {{{Colour::Red, "red"}, {Colour::Green, ""}}};
    static_assert(!enum_text::is_ordered_and_distinct(gap));
    static_assert(!enum_text::is_ordered_and_distinct(repeat));
    static_assert(!enum_text::is_ordered_and_distinct(empty));
    // The assertions above are settled at compile time; nothing is left to check at run time.
    SUCCEED();
}

}  // namespace
