/*
 * Covers rename masks from text to finished name: parsing into literals and tokens, building the
 * values the tokens stand for, and rendering. Values come from the address, the file name, an
 * optional link text, a number and a time stamp; context_for() gathers them with a fixed stamp so
 * that expected dates stay constant. The helpers that split names, clean values and format stamps
 * are tested alone first, because the context expectations build on their rules. The last test
 * covers the two queries that can be asked of a mask before rendering.
 */
#include "download_core/rename_mask.hpp"

#include <gtest/gtest.h>

#include "download_core/source_url.hpp"

namespace download_core {
namespace {

// Must match the parser's error text character for character, order and commas included, since the
// UnknownToken cases append it to their expected message.
constexpr std::string_view kTokenList =
    "*name*, *ext*, *text*, *url*, *domain*, *subdirs*, *qstring*, *num*, *date*, *time*";

// Returns the vector by value, so the result outlives the temporary mask it is taken from.
std::vector<MaskSegment> segments(std::string_view mask) {
    return RenameMask::parse(mask).value().segments();
}

TEST(RenameMask, ParsesLiteralsAndTokens) {
    using T = MaskToken;
    using S = std::vector<MaskSegment>;
    // Token names match in any case, and neighbouring tokens get no empty literal between them.
    // Spaces are literal text and are not trimmed, even at the ends of the mask.
    EXPECT_EQ(segments("photo-*num*"), (S{std::string("photo-"), T::Num}));
    EXPECT_EQ(segments("*NAME*.*Ext*"), (S{T::Name, std::string("."), T::Ext}));
    EXPECT_EQ(segments("*domain**num*"), (S{T::Domain, T::Num}));
    EXPECT_EQ(segments("  x  "), (S{std::string("  x  ")}));
    EXPECT_EQ(segments(" *date* "), (S{std::string(" "), T::Date, std::string(" ")}));
    // Ten tokens with nine underscores between them make 19 segments.
    EXPECT_EQ(segments("*name*_*ext*_*text*_*url*_*domain*_*subdirs*_*qstring*_*num*_*date*_*time*")
                  .size(),
              19u);
}

TEST(RenameMask, ParseErrorsWithTheirTexts) {
    struct Case {
        std::string_view mask;
        MaskError::Kind kind;
        std::string_view name;
        std::string message;
    };
    using K = MaskError::Kind;
    // The first problem from the left is the one reported: "a**b*bogus*" stops at "**" before
    // reaching the unknown name, and "*bogus*x*" reports the name and not the star left open after
    // it. In "*name**" the second star closes the token and the third opens a new one, hence
    // Unclosed; a fourth star makes "**", hence EmptyToken. The name field is filled for
    // UnknownToken alone and keeps the case and spaces as typed.
    for (const Case& c : {
             Case{"", K::Empty, "", "the mask is empty"},
             Case{" \t ", K::Empty, "", "the mask is empty"},
             Case{"abc*name", K::Unclosed, "", "a token was opened with * and never closed"},
             Case{"*name**", K::Unclosed, "", "a token was opened with * and never closed"},
             Case{"a**b*bogus*", K::EmptyToken, "", "** is not a token"},
             Case{"*name***", K::EmptyToken, "", "** is not a token"},
             Case{"*Bogus* *also*", K::UnknownToken, "Bogus",
                  "*Bogus* is not a token. The ones this version knows are " +
                      std::string(kTokenList)},
             Case{"* name*", K::UnknownToken, " name",
                  "* name* is not a token. The ones this version knows are " +
                      std::string(kTokenList)},
             Case{"*bogus*x*", K::UnknownToken, "bogus",
                  "*bogus* is not a token. The ones this version knows are " +
                      std::string(kTokenList)},
         }) {
        // ASSERT and not EXPECT, because the lines below read error(), which needs a failed parse.
        const auto parsed = RenameMask::parse(c.mask);
        ASSERT_FALSE(parsed.has_value()) << c.mask;
        EXPECT_EQ(parsed.error().kind, c.kind) << c.mask;
        EXPECT_EQ(parsed.error().name, c.name) << c.mask;
        EXPECT_EQ(parsed.error().message(), c.message) << c.mask;
    }
}

TEST(RenameMask, SplitNameExt) {
    struct Case {
        std::string_view file;
        std::string_view name;
        std::string_view ext;
    };
    // The split is at the last dot, unless that dot is the first character: ".bashrc" is all name.
    // In "..x" the last dot is the second character, which leaves "." as the name and "x" as the
    // extension. A trailing dot is dropped and gives an empty extension.
    for (const Case& c : {
             Case{"archive.tar.gz", "archive.tar", "gz"},
             Case{".bashrc", ".bashrc", ""},
             Case{"name.", "name", ""},
             Case{"README", "README", ""},
             Case{"", "", ""},
             Case{"..x", ".", "x"},
         }) {
        const auto split = rename_mask::split_name_ext(c.file);
        EXPECT_EQ(split.name, c.name) << c.file;
        EXPECT_EQ(split.ext, c.ext) << c.file;
    }
}

TEST(RenameMask, SanitizeValue) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    for (const Case& c : {
             Case{"a=1&b=2", "a=1&b=2"},
             Case{"https://example.com/a", "https-example.com-a"},
             Case{"a<>:\"|?*b", "a-b"},
             Case{"\"*/:<>?\\|", ""},
             Case{"//lead", "lead"},
             Case{"trail\\\\", "trail"},
             Case{"-x-", "x"},
             Case{"a\x01\x1F"
                  "b\x7F"
                  "c",
                  "a-b-c"},
             Case{"a\xC2\x85"
                  "b",
                  "a-b"},
             Case{"caf\xC3\xA9", "caf\xC3\xA9"},
             Case{"\xC2\xA0x", "\xC2\xA0x"},
             Case{std::string_view("a\0b", 3), "a-b"},
             Case{"", ""},
         }) {
        EXPECT_EQ(rename_mask::sanitize_value(c.in), c.out) << c.in;
    }
}

TEST(RenameMask, StampParts) {
    struct Case {
        std::int64_t ms;
        std::string_view date;
        std::string_view time;
    };
    // Milliseconds are rounded down to whole seconds, also before 1970: -1 belongs to second -1
    // (23-59-59), and -1001 to second -2 (23-59-58). Rounding towards zero would put -1 on
    // 1970-01-01. Years have at least four digits, grow to five after 9999, and the year before
    // 0001 is 0000.
    for (const Case& c : {
             Case{0, "1970-01-01", "00-00-00"},
             Case{-1, "1969-12-31", "23-59-59"},
             Case{999, "1970-01-01", "00-00-00"},
             Case{-1000, "1969-12-31", "23-59-59"},
             Case{-1001, "1969-12-31", "23-59-58"},
             Case{951'782'400'000, "2000-02-29", "00-00-00"},
             Case{1'700'000'000'123, "2023-11-14", "22-13-20"},
             Case{253'402'300'799'000, "9999-12-31", "23-59-59"},
             Case{253'402'300'800'000, "10000-01-01", "00-00-00"},
             Case{-62'135'596'800'000, "0001-01-01", "00-00-00"},
             Case{-62'135'596'800'001, "0000-12-31", "23-59-59"},
         }) {
        const StampParts parts = rename_mask::stamp_parts(c.ms);
        EXPECT_EQ(parts.date, c.date) << c.ms;
        EXPECT_EQ(parts.time, c.time) << c.ms;
    }
    // The extremes must not overflow.
    EXPECT_FALSE(rename_mask::stamp_parts(std::numeric_limits<std::int64_t>::min()).date.empty());
    // Only a non-empty date is asked for here, since the point is that the calendar arithmetic
    // copes with the whole 64-bit range.
    EXPECT_FALSE(rename_mask::stamp_parts(std::numeric_limits<std::int64_t>::max()).date.empty());
}

// The fixed stamp is 2023-11-14 22:13:20 UTC, which the date and time expectations below rely on.
// Leaving out text means that none was given, which differs from passing an empty one.
MaskContext context_for(std::string_view address, std::string_view file,
                        std::optional<std::string> text = std::nullopt, std::uint32_t num = 7) {
    return MaskContext::create(parse_source_url(address).value(), file, std::move(text), num,
                               rename_mask::stamp_parts(1'700'000'000'000));
}

TEST(RenameMask, ContextFromAddressAndFileName) {
    const MaskContext ctx =
        context_for("https://user:pw@Example.com:8443/a/b%20c/file.tar.gz?x=1&y=a/b#frag",
                    "file.tar.gz", "Link text", 12);
    // The name and extension come from the file argument, the other parts from the address. The
    // domain is lower-cased and has no port, subdirs leaves out the last path segment, and the
    // query loses its "?". The url value drops the credentials, query and fragment but keeps the
    // port.
    EXPECT_EQ(ctx.name, "file.tar");
    EXPECT_EQ(ctx.ext, "gz");
    EXPECT_EQ(ctx.domain, "example.com");
    EXPECT_EQ(ctx.subdirs, "a-b%20c");
    EXPECT_EQ(ctx.qstring, "x=1&y=a-b");
    EXPECT_EQ(ctx.url, "https-example.com-8443-a-b%20c-file.tar.gz");
    EXPECT_EQ(ctx.date, "2023-11-14");
    EXPECT_EQ(ctx.time, "22-13-20");
    EXPECT_EQ(ctx.text, "Link text");
    EXPECT_EQ(ctx.num, 12u);

    const MaskContext shallow = context_for("http://[::1]/only", "only");
    // Values pass through the same cleaning as elsewhere: "::" is one run of forbidden characters
    // and becomes a single dash, while the brackets stay.
    EXPECT_EQ(shallow.domain, "[-1]");
    EXPECT_EQ(shallow.subdirs, "");
    EXPECT_EQ(shallow.qstring, "");
}

TEST(RenameMask, RendersEveryToken) {
    const MaskContext ctx =
        context_for("https://example.com/pics/2024/cat.jpg?size=big", "cat.jpg", "Cute cat", 7);
    struct Case {
        std::string_view mask;
        std::string_view rendered;
    };
    // Cleaning applies to token values and not to the mask's own text, so the outer spaces of the
    // last case survive into the result.
    for (const Case& c : {
             Case{"*name*", "cat"},
             Case{"*ext*", "jpg"},
             Case{"*text*", "Cute cat"},
             Case{"*url*", "https-example.com-pics-2024-cat.jpg"},
             Case{"*domain*", "example.com"},
             Case{"*subdirs*", "pics-2024"},
             Case{"*qstring*", "size=big"},
             Case{"*num*", "7"},
             Case{"*date*", "2023-11-14"},
             Case{"*time*", "22-13-20"},
             Case{" *Name*_*NUM*.*ext* ", " cat_7.jpg "},
         }) {
        EXPECT_EQ(RenameMask::parse(c.mask).value().render(ctx), c.rendered) << c.mask;
    }
    const MaskContext no_text = context_for("https://example.com/f.bin", "f.bin");
    // An absent text renders as nothing and isn't an error; a caller who cares has to ask
    // missing_inputs() first.
    EXPECT_EQ(RenameMask::parse("[*text*]*name*").value().render(no_text), "[]f");
}

TEST(RenameMask, ProvisionalTokensAndMissingInputs) {
    using V = std::vector<std::string>;
    // Each token is listed once, at the place of its first use, in lower case with its stars. The
    // number is left out, although it appears in the mask.
    EXPECT_EQ(RenameMask::parse("*time*-*num*-*name*-*date*-*name*-*time*.*ext*")
                  .value()
                  .provisional_tokens(),
              (V{"*time*", "*name*", "*date*", "*ext*"}));
    // Neither the domain nor the number counts as provisional, so the list is empty.
    EXPECT_EQ(RenameMask::parse("*domain*-*num*").value().provisional_tokens(), V{});

    const MaskContext with_text = context_for("https://example.com/f", "f", "t");
    const MaskContext without = context_for("https://example.com/f", "f");
    const MaskContext empty_text = context_for("https://example.com/f", "f", "");
    const RenameMask uses_text = RenameMask::parse("*text*-*text*").value();
    // The mask uses the token twice but reports it once. An empty text counts as given; only an
    // absent one is missing.
    EXPECT_EQ(uses_text.missing_inputs(without), V{"*text*"});
    EXPECT_EQ(uses_text.missing_inputs(with_text), V{});
    EXPECT_EQ(uses_text.missing_inputs(empty_text), V{});
    // The text is absent here too, but this mask doesn't use it, so nothing is reported.
    EXPECT_EQ(RenameMask::parse("*name*").value().missing_inputs(without), V{});
}

}  // namespace
}  // namespace download_core
