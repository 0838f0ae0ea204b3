// The identifier rule and the address rule, as tables.
#include "browser_native_host/rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace browser_native_host::ipc {
namespace {

TEST(IdentifierRule, AcceptsOnlyShortAsciiWordCharacters) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {"", false},
        {"_", true},
        {"-", true},
        {"Req-42_ok", true},
        {"with space", false},
        {"dot.ted", false},
        {"plus+", false},
        {"caf\xc3\xa9", false},  // é
        {std::string("nul\0x", 5), false},
        {"tab\t", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_id(c.text), c.valid) << c.text;
}

TEST(AddressRule, NormalizesOrRefusesWithItsKind) {
    using Want = std::variant<std::string, CaptureUrlError>;
    struct Case {
        std::string input;
        Want want;
    };
    const Case cases[] = {
        {"  HTTPS://Example.COM:443/a/b/../c?q=1&r#frag \n",
         std::string("https://example.com/a/c?q=1&r")},
        {"http://example.com:80/", std::string("http://example.com/")},
        {"http://example.com:8080/x", std::string("http://example.com:8080/x")},
        {"\xc2\xa0http://example.com/\xe3\x80\x80",
         std::string("http://example.com/")},  // NBSP, U+3000
        {"http://b\xc3\xbc"
         "cher.example/",
         std::string("http://xn--bcher-kva.example/")},
        {"http://example.com/#only", std::string("http://example.com/")},
        {"http://@example.com/", std::string("http://example.com/")},
        {"ftp://example.com/file", CaptureUrlError::UnsupportedScheme},
        {"file:///etc/passwd", CaptureUrlError::UnsupportedScheme},
        {"mailto:someone@example.com", CaptureUrlError::UnsupportedScheme},
        {"example.com/no-scheme", CaptureUrlError::Invalid},
        {"https://", CaptureUrlError::Invalid},
        {"", CaptureUrlError::Invalid},
        {"http://user@example.com/", CaptureUrlError::Credentials},
        {"http://:secret@example.com/", CaptureUrlError::Credentials},
        {"http://user:secret@example.com/", CaptureUrlError::Credentials},
    };
    for (const auto& c : cases) {
        auto got = normalize_capture_url(c.input);
        if (const auto* text = std::get_if<std::string>(&c.want)) {
            ASSERT_TRUE(got.has_value()) << c.input;
            EXPECT_EQ(*got, *text) << c.input;
        } else {
            ASSERT_FALSE(got.has_value()) << c.input << " gave " << *got;
            EXPECT_EQ(got.error(), std::get<CaptureUrlError>(c.want)) << c.input;
        }
    }
}

}  // namespace
}  // namespace browser_native_host::ipc
