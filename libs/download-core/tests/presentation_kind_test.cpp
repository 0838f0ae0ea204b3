/*
 * Checks how a download is sorted into a display kind from its media type and its name. classify
 * asks the media type first and turns to the name only when the type is missing, generic or
 * without an essence. The other tests cover the pieces on their own: taking an extension from a
 * name or address, mapping it to a kind, recognising generic types and naming the kinds.
 */
#include "download_core/presentation_kind.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

namespace pk = download_core::presentation_kind;
using K = pk::PresentationKind;

// Image, audio and video types are recognised by their family, as "audio/x-whatever" shows, but
// text types are not: "text/csv" is a document and "text/html" is unknown. "setup.exe" gives
// Program without a type, yet stays Unknown beside "application/x-msdownload".
TEST(PresentationKindClassify, MediaTypeDecidesUnlessGeneric) {
    const struct {
        std::optional<std::string_view> media_type;
        std::optional<std::string_view> name;
        K expected;
    } cases[] = {
        // A specific type decides alone, even when it knows no kind.
        {"text/html", "archive.zip", K::Unknown},
        {"application/vnd.rar", "notes.txt", K::Archive},
        {"application/octet-stream", "clip.MP4", K::Video},
        {"Binary/Octet-Stream; x=y", "a.zip", K::Archive},
        {"application/octet-stream", std::nullopt, K::Unknown},
        // A type without an essence counts as none.
        {"; charset=x", "song.flac", K::Audio},
        {std::nullopt, "https://h.example/get/setup.exe?ver=2", K::Program},
        {std::nullopt, std::nullopt, K::Unknown},
        {"IMAGE/WebP; q=1", std::nullopt, K::Image},
        {"audio/x-whatever", std::nullopt, K::Audio},
        {"video/quicktime", std::nullopt, K::Video},
        {"application/vnd.oasis.opendocument.text", std::nullopt, K::Document},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", std::nullopt,
         K::Document},
        {"application/vnd.openxmlformats-officedocument.custom", std::nullopt, K::Document},
        {"application/x-iso9660-image", std::nullopt, K::Archive},
        {"text/csv", std::nullopt, K::Document},
        {"application/epub+zip", std::nullopt, K::Document},
        {"application/x-msdownload", "setup.exe", K::Unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pk::classify(c.media_type, c.name), c.expected)
            << c.media_type.value_or("<none>") << " / " << c.name.value_or("<none>");
    }
}

TEST(PresentationKindExtension, TakesTheLastSegmentsExtension) {
    // An extension of 16 letters passes and one of 17 gives nothing. A dot that opens the name
    // starts no extension, so ".bashrc" has none, whereas the last dot of "..zip" is its second
    // character and gives "zip".
    const struct {
        std::string_view name;
        std::optional<std::string> expected;
    } cases[] = {
        {"archive.tar.GZ", "gz"},
        {"https://h/p/setup.exe?x=1.zip", "exe"},
        {"file.zip#frag.exe", "zip"},
        {"C:\\dir\\tool.MSI", "msi"},
        {"x.abcdefghijklmnop", "abcdefghijklmnop"},  // 16
        {"x.abcdefghijklmnopq", std::nullopt},       // 17
        {"name.", std::nullopt},
        {".bashrc", std::nullopt},
        {"..zip", "zip"},
        {"a.z\u00EFp", std::nullopt},
        {"dir.v2/readme", std::nullopt},
        {"dir.v2/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pk::extension_of(c.name), c.expected) << c.name;
}

TEST(PresentationKindExtension, OneExampleOfEveryKind) {
    const struct {
        std::string_view name;
        K expected;
    } cases[] = {
        {"pic.heic", K::Image},       {"movie.m2ts", K::Video},   {"song.opus", K::Audio},
        {"notes.md", K::Document},    {"sheet.XLS", K::Document}, {"a.lzma", K::Archive},
        {"app.AppImage", K::Program}, {"run.sh", K::Program},     {"x.unknownext", K::Unknown},
        {"README", K::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(pk::kind_by_extension(c.name), c.expected) << c.name;
}

// Parameters, blanks and case are ignored, but the rest must match exactly, so "octet-streams" is
// not generic. An empty type is not generic either.
TEST(PresentationKindGeneric, OnlyTheTwoOctetStreamTypes) {
    EXPECT_TRUE(pk::is_generic_media_type("application/octet-stream; charset=binary"));
    EXPECT_TRUE(pk::is_generic_media_type(" BINARY/OCTET-STREAM"));
    EXPECT_FALSE(pk::is_generic_media_type("application/zip"));
    EXPECT_FALSE(pk::is_generic_media_type("application/octet-streams"));
    EXPECT_FALSE(pk::is_generic_media_type(""));
}

TEST(PresentationKindNames, LowerCaseNamesInOrder) {
    const std::string_view names[] = {"image",   "video",   "audio",  "document",
                                      "archive", "program", "unknown"};
    // The cast ties the values 0 to 6 to this order of names, so reordering the enumerators breaks
    // the test. The bound must grow with the array.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(pk::as_str(static_cast<K>(i)), names[i]);
}

}  // namespace
