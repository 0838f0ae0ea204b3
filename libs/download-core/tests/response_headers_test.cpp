/*
 * Checks the parsers that turn raw response header values into typed answers: media type,
 * disposition kind and file name, total size and range support. Each test runs a table of inputs
 * through one function, with the input printed on failure. Malformed or useless input is expected
 * to give an empty optional or the neutral enum value. File names get the most cases, because text
 * chosen by a server must be reduced to a single path component before it can name a file on disk.
 */
#include "download_core/response_headers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using download_core::probe::content_range_total;
using download_core::probe::disposition_filename;
using download_core::probe::disposition_kind;
using download_core::probe::DispositionKind;
using download_core::probe::media_essence;
using download_core::probe::range_support;
using download_core::probe::RangeSupport;
using download_core::probe::sanitize_file_name;

using Text = std::optional<std::string>;

TEST(MediaEssence, TakesTrimmedLowerCaseTypeBeforeParameters) {
    // The value is cut at the first ";", trimmed and lower-cased. If nothing is left before the
    // parameters, the result is empty and not an empty string.
    const struct {
        std::string_view input;
        Text expected;
    } cases[] = {
        {"text/html", "text/html"},
        {"  Text/HTML ; charset=UTF-8", "text/html"},
        {"IMAGE/SVG+XML", "image/svg+xml"},
        {"application/json;", "application/json"},
        {";charset=utf-8", std::nullopt},
        {"", std::nullopt},
        {" \t ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(media_essence(c.input), c.expected) << c.input;
}

TEST(DispositionKind, ReadsTheTypeBeforeTheFirstSemicolon) {
    // The type must match as a whole word, in any case: "attachments" is not an attachment. Other
    // types, known or not, count as Inline, so Absent is left for headers that name no type.
    const struct {
        std::optional<std::string_view> header;
        DispositionKind expected;
    } cases[] = {
        {std::nullopt, DispositionKind::Absent},
        {"", DispositionKind::Absent},
        {"   ", DispositionKind::Absent},
        {"ATTACHMENT", DispositionKind::Attachment},
        {" attachment ; filename=a.zip", DispositionKind::Attachment},
        {"inline; filename=\"a.pdf\"", DispositionKind::Inline},
        {"form-data; name=x", DispositionKind::Inline},
        {"attachments", DispositionKind::Inline},
        // A parameter without a type carries no type.
        {"filename=a.zip", DispositionKind::Absent},
        {" ; filename=a.zip", DispositionKind::Absent},
    };
    // An absent header has no text to print, so failures show a placeholder for it.
    for (const auto& c : cases) {
        EXPECT_EQ(disposition_kind(c.header), c.expected) << c.header.value_or("<none>");
    }
}

TEST(DispositionFilename, FollowsPlainAndExtendedParameters) {
    // Parameters are split at each ";", keys match in any case, and the chosen value then follows
    // the same path rules as sanitize_file_name. Percent escapes are decoded before those rules
    // apply: "..%2F..%2Fetc%2Fpasswd" first becomes "../../etc/passwd" and then "passwd". In the
    // other order the decoded slashes would remain in the name. In "100%25%zz.txt" the "%25"
    // becomes "%" and "%zz" stays, which gives "100%%zz.txt". Splitting before unquoting is why
    // "a;b.txt" in quotes yields just "a".
    const struct {
        std::string_view header;
        Text expected;
    } cases[] = {
        {"attachment; filename=\"report.pdf\"", "report.pdf"},
        {"attachment; filename=plain.txt", "plain.txt"},
        {"attachment ; FileName = \"spaced.txt\" ", "spaced.txt"},
        // A later parameter of the same key wins.
        {"attachment; filename=a.txt; filename=b.txt", "b.txt"},
        // The extended name wins whichever comes first.
        {"attachment; filename=\"fallback.txt\"; filename*=UTF-8''%E2%82%AC%20rates.txt",
         "\u20AC rates.txt"},
        {"attachment; filename*=UTF-8''%e2%82%ac.txt; filename=\"fallback.txt\"", "\u20AC.txt"},
        {"attachment; filename*=UTF-8'en'na%C3%AFve.txt", "na\u00EFve.txt"},
        {"attachment; FILENAME*=utf-8''plain%20name.txt", "plain name.txt"},
        // No charset part at all: the whole value is the encoded name.
        {"attachment; filename*=no%20quotes.txt", "no quotes.txt"},
        // A "%" that is no escape stays.
        {"attachment; filename*=UTF-8''100%25%zz.txt", "100%%zz.txt"},
        // ISO-8859-1 bytes are their code points; under any other charset,
        // bytes that are not UTF-8 become U+FFFD.
        {"attachment; filename*=ISO-8859-1''caf%E9.txt", "caf\u00E9.txt"},
        {"attachment; filename*= iso-8859-1 'fr'%C0%20la%20carte.txt", "\u00C0 la carte.txt"},
        {"attachment; filename*=windows-1252''caf%E9.txt", "caf\uFFFD.txt"},
        // An escaped separator cannot climb out of the folder.
        {"attachment; filename*=UTF-8''..%2F..%2Fetc%2Fpasswd", "passwd"},
        // An unusable extended name does not fall back to the plain one.
        {"attachment; filename=\"good.txt\"; filename*=UTF-8''..", std::nullopt},
        {"attachment; filename=\"../../etc/passwd\"", "passwd"},
        {"attachment; filename=\"..\\..\\boot.ini\"", "boot.ini"},
        {"attachment; filename=\"..\"", std::nullopt},
        {"attachment; filename=\"\"", std::nullopt},
        // Quoting is not parsed: a ";" inside quotes ends the value.
        {"attachment; filename=\"a;b.txt\"", "a"},
        {"attachment; filename=\"tab\tinside.txt\"", "tabinside.txt"},
        // Malformed or unrelated parameters.
        {"attachment", std::nullopt},
        {"attachment; filename", std::nullopt},
        {"attachment; name=\"field\"", std::nullopt},
        {"", std::nullopt},
        {";;;=;", std::nullopt},
    };
    // An empty result means that the header offers no usable name, so the caller has to find one
    // elsewhere.
    for (const auto& c : cases) EXPECT_EQ(disposition_filename(c.header), c.expected) << c.header;
}

TEST(SanitizeFileName, KeepsOneSafePathComponent) {
    // Both slash kinds separate folders and only the last component survives, so "dir/" leaves
    // nothing. Controls are dropped, not replaced, whereas bytes that aren't UTF-8 turn into
    // U+FFFD. The trim includes Unicode spaces such as U+00A0 and U+3000. "." and ".." are refused
    // because they mean folders, but "..." is an ordinary name. The NUL case passes its length, 8,
    // since the literal would otherwise end at the NUL.
    const struct {
        std::string_view input;
        Text expected;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"a/b/c.txt", "c.txt"},
        {"a\\b\\c.txt", "c.txt"},
        {"dir/", std::nullopt},
        {"\tname.txt \n", "name.txt"},
        {"\u00A0name.txt\u3000", "name.txt"},
        {"na\x7Fme", "name"},
        {"na\u0085me", "name"},  // C1 control
        {std::string_view("nul\0byte", 8), "nulbyte"},
        {"caf\u00E9 \u2026.txt",
         "caf\u00E9 \u2026.txt"},  // UTF-8 continuation bytes are no controls
        {"bad\xFF.txt", "bad\uFFFD.txt"},
        {"...", "..."},
        {".", std::nullopt},
        {"..", std::nullopt},
        {" .. ", std::nullopt},
        {"", std::nullopt},
        {"\x01\x02", std::nullopt},
        // Controls are removed before the trim and the dot check.
        {".\t.", std::nullopt},
        {"\x01..\x1F", std::nullopt},
        {".\u0085.", std::nullopt},
        {"\x01 name.txt", "name.txt"},
        // Reordering controls would show "invoice\u202Efdp.exe" as
        // "invoiceexe.pdf"; a right-to-left mark reorders no letters.
        {"invoice\u202Efdp.exe", "invoicefdp.exe"},
        {"\u2067a\u2069.txt", "a.txt"},
        {"\u202E", std::nullopt},
        {"\u05D0\u200F.txt", "\u05D0\u200F.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.input), c.expected) << c.input;
}

TEST(ContentRangeTotal, ReadsTheCompleteLength) {
    // The total is what follows the slash, or the whole value if there is no slash. Outer spaces
    // and one leading "+" are accepted; inner spaces, a minus sign, letters and "*" give no total.
    // Although the result is unsigned, the limit is the signed 64-bit maximum: 9223372036854775807
    // passes and one more is refused, so a returned total always fits a signed size.
    const struct {
        std::string_view header;
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {"bytes 0-0/1048576", 1048576},
        {"bytes */1000", 1000},
        {"bytes 0-0/ 42 ", 42},
        {"bytes 0-0/+7", 7},
        {"bytes 0-0/0", 0},
        {"1024", 1024},
        {"bytes 0-0/9223372036854775807", 9223372036854775807ULL},
        {"bytes 0-0/*", std::nullopt},
        {"bytes 0-0/", std::nullopt},
        {"bytes 0-0/-1", std::nullopt},
        {"bytes 0-0/12a", std::nullopt},
        {"bytes 0-0/1 000", std::nullopt},
        {"bytes 0-0/9223372036854775808", std::nullopt},
        {"bytes 0-0/+", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(content_range_total(c.header), c.expected) << c.header;
}

TEST(RangeSupport, ReadsAcceptRangesTokens) {
    // The header is a comma-separated list whose tokens are trimmed and matched whole, in any
    // case. "bytes" beats "none" in either order, and other tokens are ignored, so "items, none"
    // is Unsupported. With neither word present, as in "bytesx", the answer is Unknown and not
    // Unsupported.
    const struct {
        std::optional<std::string_view> header;
        RangeSupport expected;
    } cases[] = {
        {std::nullopt, RangeSupport::Unknown},      {"", RangeSupport::Unknown},
        {"bytes", RangeSupport::Supported},         {" Bytes ", RangeSupport::Supported},
        {"none", RangeSupport::Unsupported},        {" NONE ", RangeSupport::Unsupported},
        {"bytes, none", RangeSupport::Supported},   {"none,bytes", RangeSupport::Supported},
        {"items, none", RangeSupport::Unsupported}, {"bytesx", RangeSupport::Unknown},
        {"bytes=0-", RangeSupport::Unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(range_support(c.header), c.expected) << c.header.value_or("<none>");
    }
}

TEST(ResponseHeaderTexts, MatchTheRecordNames) {
    using download_core::probe::as_str;
    // These texts are pinned letter by letter, so renaming an enumerator must not change them.
    EXPECT_EQ(as_str(DispositionKind::Attachment), "attachment");
    EXPECT_EQ(as_str(DispositionKind::Inline), "inline");
    EXPECT_EQ(as_str(DispositionKind::Absent), "absent");
    EXPECT_EQ(as_str(RangeSupport::Supported), "supported");
    EXPECT_EQ(as_str(RangeSupport::Unsupported), "unsupported");
    EXPECT_EQ(as_str(RangeSupport::Unknown), "unknown");
}

}  // namespace
