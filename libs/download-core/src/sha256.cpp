/*
 * Turns text into a SHA-256 digest in one canonical form, 64 lowercase hexadecimal digits, or
 * reports why it cannot. Surrounding white space is ignored, and message supplies the wording for
 * either error.
 */
#include "download_core/sha256.hpp"

#include <enum_text/enum_text.hpp>

#include "download_core/text.hpp"

namespace download_core {
namespace {

constexpr enum_text::Table<Sha256Error, 2> kErrors = {{
    {Sha256Error::WrongLength, "WrongLength", "a SHA-256 digest must be 64 hexadecimal digits"},
    {Sha256Error::NonHexDigit, "NonHexDigit",
     "a SHA-256 digest may only hold the digits 0-9 and a-f"},
}};
static_assert(enum_text::is_ordered_and_distinct(kErrors));

}  // namespace

std::string_view message(Sha256Error error) {
    return enum_text::text(kErrors, error, "invalid SHA-256 digest");
}

std::expected<Sha256Hex, Sha256Error> Sha256Hex::parse(std::string_view text) {
    const std::string_view trimmed = text::trim(text);
    // Length is tested before content, in bytes, so 63 characters that include a "g" report
    // WrongLength and not NonHexDigit.
    if (trimmed.size() != 64) return std::unexpected(Sha256Error::WrongLength);
    std::string hex;
    hex.reserve(64);
    for (const char c : trimmed) {
        if (c >= '0' && c <= '9') {
            hex.push_back(c);
        } else if (c >= 'a' && c <= 'f') {
            hex.push_back(c);
        } else if (c >= 'A' && c <= 'F') {
            // Folding to lowercase gives digests that differ only in letter case the same stored
            // text.
            hex.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            return std::unexpected(Sha256Error::NonHexDigit);
        }
    }
    return Sha256Hex(std::move(hex));
}

}  // namespace download_core
