/*
 * Creates, reads and prints download ids, which are 16-byte UUIDs. New ids come from libsodium's
 * random source; parsing accepts five lengths, each standing for one written form, and reduces
 * them all to 32 hex digits. text() always writes the lower-case hyphenated form, so an id read in
 * another form prints differently from its input.
 */
#include "download_core/ids.hpp"

#include <sodium.h>

#include <cstring>
#include <enum_text/enum_text.hpp>
#include <stdexcept>

namespace download_core {
namespace {

// Returns -1 for a character that is no hex digit, which callers must test before combining
// digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 32 hex digits, nothing else.
std::expected<DownloadId::Bytes, UuidError> parse_simple(std::string_view digits) {
    DownloadId::Bytes bytes{};
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = hex_value(digits[2 * i]);
        const int lo = hex_value(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::unexpected(UuidError::InvalidCharacter);
        // The first digit is the high half: "a7" gives 10 * 16 + 7 = 167.
        bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return bytes;
}

// 8-4-4-4-12 with hyphens exactly at the group boundaries.
std::expected<DownloadId::Bytes, UuidError> parse_hyphenated(std::string_view text) {
    std::string digits;
    digits.reserve(32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool boundary = i == 8 || i == 13 || i == 18 || i == 23;
        // One comparison refuses both a missing hyphen at a boundary and a stray one elsewhere.
        // With 36 characters given, exactly 32 remain for parse_simple.
        if (boundary != (text[i] == '-')) return std::unexpected(UuidError::InvalidCharacter);
        if (!boundary) digits.push_back(text[i]);
    }
    return parse_simple(digits);
}

void ensure_sodium() {
    // sodium_init is safe to call from several threads; doing it once keeps
    // the hot path free of it.
    static const int status = sodium_init();
    // sodium_init returns 1 when the library was already initialised, so only negative values are
    // failures. The status is kept, so after a failure every later call throws too.
    if (status < 0) throw std::runtime_error("the system random source could not be initialised");
}

constexpr enum_text::Table<UuidError, 2> kErrors = {{
    {UuidError::InvalidLength, "InvalidLength",
     "a UUID must be 32, 34, 36, 38 or 45 characters long"},
    {UuidError::InvalidCharacter, "InvalidCharacter", "a UUID holds an unexpected character"},
}};
static_assert(enum_text::is_ordered_and_distinct(kErrors));

}  // namespace

std::string_view message(UuidError error) {
    return enum_text::text(kErrors, error, "invalid UUID");
}

DownloadId DownloadId::generate() {
    ensure_sodium();
    Bytes bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    // Only the high four bits are replaced: 0xFF becomes 0x4F.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    // The top two bits become 10, so 0xFF becomes 0xBF; 122 random bits remain in the id.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return DownloadId(bytes);
}

std::expected<DownloadId, UuidError> DownloadId::parse(std::string_view text) {
    // Starts as the length error, which stands when no case below matches.
    std::expected<Bytes, UuidError> bytes = std::unexpected(UuidError::InvalidLength);
    // front() and back() need a non-empty text, so this is called only once the length is known.
    const auto braced = [&] { return text.front() == '{' && text.back() == '}'; };
    switch (text.size()) {
        case 32:
            bytes = parse_simple(text);
            break;
        case 36:
            bytes = parse_hyphenated(text);
            break;
        case 34:
            bytes = braced() ? parse_simple(text.substr(1, 32))
                             : std::unexpected(UuidError::InvalidCharacter);
            break;
        case 38:
            bytes = braced() ? parse_hyphenated(text.substr(1, 36))
                             : std::unexpected(UuidError::InvalidCharacter);
            break;
        case 45:
            // The prefix is 9 characters, leaving 36 for the hyphenated form; it must be
            // lower-case.
            bytes = text.starts_with("urn:uuid:") ? parse_hyphenated(text.substr(9))
                                                  : std::unexpected(UuidError::InvalidCharacter);
            break;
        default:
            break;
    }
    if (!bytes) return std::unexpected(bytes.error());
    return DownloadId(*bytes);
}

std::string DownloadId::text() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Two digits per byte put hyphens after 8, 12, 16 and 20 digits, giving 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kDigits[bytes_[i] >> 4]);
        out.push_back(kDigits[bytes_[i] & 0x0F]);
    }
    return out;
}

}  // namespace download_core

std::size_t std::hash<download_core::DownloadId>::operator()(
    const download_core::DownloadId& id) const noexcept {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    // memcpy reads the bytes without alignment demands. The values depend on the machine's byte
    // order, so the hash is not a form to store.
    std::memcpy(&a, id.bytes().data(), 8);
    std::memcpy(&b, id.bytes().data() + 8, 8);
    // Multiplying one half keeps the halves from being interchangeable; a plain XOR would give 0
    // for every id whose halves are equal.
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}
