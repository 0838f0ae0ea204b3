/*
 * Checks the values that identify a version of a remote file: the stored JSON of SourceValidators,
 * the normal form of a content coding, and the parsing and comparison of entity tags. The JSON
 * tests write and read back the same values, then feed the reader partial, extended and broken
 * text. The coding and tag tests are tables that pair a header value with its normal form, or with
 * nothing.
 */
#include "download_core/validators.hpp"

#include <gtest/gtest.h>

namespace download_core {
namespace {

TEST(SourceValidators, StoredFormIsCompactWithBothKeysInOrder) {
    struct Case {
        SourceValidators validators;
        std::string_view json;
    };
    for (const Case& c : {
             // An absent validator is written as null, not left out, so the stored text has one
             // shape. Quotes, backslashes and tabs inside a value must be escaped and come back
             // unchanged.
             Case{{}, R"({"etag":null,"last_modified":null})"},
             Case{{"\"abc\"", std::nullopt}, R"({"etag":"\"abc\"","last_modified":null})"},
             Case{{std::nullopt, "Wed, 21 Oct 2015 07:28:00 GMT"},
                  R"({"etag":null,"last_modified":"Wed, 21 Oct 2015 07:28:00 GMT"})"},
             Case{{"W/\"x\\y\"", "a\tb"}, R"({"etag":"W/\"x\\y\"","last_modified":"a\tb"})"},
         }) {
        EXPECT_EQ(c.validators.to_json(), c.json);
        EXPECT_EQ(SourceValidators::from_json(c.json), c.validators) << c.json;
    }
}

TEST(SourceValidators, BytesThatAreNotUtf8StillGiveReadableJson) {
    // \xE9 on its own is not UTF-8. The writer puts U+FFFD in its place so that the row can be
    // read again, at the price that the tag read back differs from the one stored.
    const SourceValidators odd{"\"caf\xE9\"", std::nullopt};
    const std::string json = odd.to_json();
    const auto back = SourceValidators::from_json(json);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(back->etag, "\"caf\xEF\xBF\xBD\"");
}

TEST(SourceValidators, ReadsPartialAndExtendedObjects) {
    struct Case {
        std::string_view json;
        SourceValidators expected;
    };
    for (const Case& c : {
             // A missing key reads the same as null. Unknown keys are skipped whatever their
             // value, and a key repeated inside such a skipped object does no harm.
             Case{R"({"last_modified":"x"})", {std::nullopt, "x"}},
             Case{"{}", {}},
             Case{" \t\r\n{ \"etag\" : \"\\\"a\\\"\" }\n ", {"\"a\"", std::nullopt}},
             Case{R"({"etag":"e","size":5,"extra":{"etag":1,"etag":2},"list":[1,{"a":[]}],)"
                  R"("last_modified":null})",
                  {"e", std::nullopt}},
             Case{R"({"last_modified":"\u00e9"})", {std::nullopt, "\xC3\xA9"}},
         }) {
        const auto read = SourceValidators::from_json(c.json);
        ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error().message;
        EXPECT_EQ(*read, c.expected) << c.json;
    }
}

TEST(SourceValidators, RefusesMalformedInput) {
    // Values of another type are refused, not converted. A key repeated at the top level is
    // refused even when it is an unknown one like "x". So are a byte order mark, a comment, text
    // after the object, and a string that is not UTF-8.
    for (const std::string_view json : {
             R"({"etag":1})",
             R"({"etag":true,"last_modified":null})",
             R"({"last_modified":{}})",
             R"({"etag":["a"]})",
             R"({"etag":1.5})",
             R"({"etag":"a","etag":"b"})",
             R"({"x":1,"x":2})",
             "null",
             "\"etag\"",
             "[]",
             "",
             "{",
             R"({"etag":"a"} x)",
             R"({"etag":"a"}{})",
             "\xEF\xBB\xBF{}",
             R"({"etag":"a"/*c*/})",
             "{\"etag\":\"\xC3\x28\"}",
         }) {
        const auto read = SourceValidators::from_json(json);
        EXPECT_FALSE(read.has_value()) << json;
        // error() may be read only when the parse failed; the check above does not stop the test,
        // so the remaining rows still run.
        if (!read) {
            EXPECT_FALSE(read.error().message.empty());
        }
    }
}

// Identity in any spelling is one value; any other list is compared whole,
// coding by coding, without regard to case.
TEST(ContentCoding, OneTextPerCoding) {
    struct Case {
        std::string_view value;
        std::optional<std::string> coding;
    };
    for (const Case& c : {
             // The value is split at commas, items are trimmed and lower-cased, empty ones are
             // dropped and the rest joined with ", ": "gzip , , BR" becomes "gzip, br". A list of
             // nothing but identity gives no value, yet identity beside another coding is kept.
             // Order matters, and x-gzip is not folded into gzip.
             Case{"", std::nullopt},
             Case{" \t ", std::nullopt},
             Case{"identity", std::nullopt},
             Case{" IDENTITY ", std::nullopt},
             Case{"identity, identity", std::nullopt},
             Case{",", std::nullopt},
             Case{"gzip", "gzip"},
             Case{" GZip\t", "gzip"},
             Case{"gzip,br", "gzip, br"},
             Case{"gzip , , BR", "gzip, br"},
             Case{"br, gzip", "br, gzip"},
             Case{"identity, gzip", "identity, gzip"},
             Case{"x-gzip", "x-gzip"},
         }) {
        EXPECT_EQ(content_coding(c.value), c.coding) << "\"" << c.value << "\"";
    }
    // The stored text reads as itself.
    EXPECT_EQ(content_coding("identity, gzip, br"), "identity, gzip, br");
}

// The coding has a column of its own: the JSON neither writes nor reads it.
TEST(SourceValidators, TheContentCodingStaysOutOfTheJson) {
    const SourceValidators coded{"\"t\"", std::nullopt, "gzip"};
    EXPECT_EQ(coded.to_json(), R"({"etag":"\"t\"","last_modified":null})");
    const auto back = SourceValidators::from_json(R"({"etag":"\"t\"","content_coding":"gzip"})");
    ASSERT_TRUE(back.has_value()) << back.error().message;
    // The reader skips content_coding like any unknown key, so a caller has to fill this member
    // from elsewhere.
    EXPECT_EQ(back->content_coding, std::nullopt);
}

TEST(StrongEtag, ParseRule) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> expected;
    };
    for (const Case& c : {
             // Outer blanks are trimmed, but the quotes stay part of the tag. The opening and
             // closing quote must be two characters, so a lone quote fails while an empty quoted
             // tag passes. A quote inside, or a weak prefix in either case, is refused.
             Case{"\"abc\"", "\"abc\""},
             Case{"  \"abc\"\t", "\"abc\""},
             Case{"\"\"", "\"\""},
             Case{"\"a b\"", "\"a b\""},
             Case{"W/\"abc\"", std::nullopt},
             Case{" w/\"abc\"", std::nullopt},
             Case{"abc", std::nullopt},
             Case{"\"ab\"c\"", std::nullopt},
             Case{"\"", std::nullopt},
             Case{"", std::nullopt},
             Case{"\"abc", std::nullopt},
             Case{"abc\"", std::nullopt},
         }) {
        const auto tag = etag::parse_strong_etag(c.text);
        // Stops on a mismatch, so expected is dereferenced below only when it holds a value.
        ASSERT_EQ(tag.has_value(), c.expected.has_value()) << c.text;
        if (tag) {
            EXPECT_EQ(tag->as_str(), *c.expected);
        }
    }
}

TEST(StrongEtag, MatchesOnlyTheSameStrongTag) {
    const StrongEtag stored = etag::parse_strong_etag("\"abc\"").value();
    EXPECT_TRUE(stored.matches("\"abc\""));
    // The other side goes by the same rule as the stored tag: blanks around it are ignored, while
    // letter case, missing quotes or a weak prefix prevent a match.
    EXPECT_TRUE(stored.matches("  \"abc\"  "));
    EXPECT_FALSE(stored.matches("W/\"abc\""));
    EXPECT_FALSE(stored.matches("\"ABC\""));
    EXPECT_FALSE(stored.matches("abc"));
    EXPECT_FALSE(stored.matches(""));
    EXPECT_TRUE(etag::parse_strong_etag("\"\"")->matches("\"\""));
}

TEST(StrongEtag, WeakRule) {
    EXPECT_TRUE(etag::is_weak_etag(" W/\"x\""));
    // The prefix alone decides, after trimming and in either case; what follows it is not checked.
    // A "W/" inside the quotes belongs to the tag and does not make it weak.
    EXPECT_TRUE(etag::is_weak_etag("w/"));
    EXPECT_FALSE(etag::is_weak_etag("W"));
    EXPECT_FALSE(etag::is_weak_etag("\"W/x\""));
    EXPECT_FALSE(etag::is_weak_etag(""));
}

}  // namespace
}  // namespace download_core
