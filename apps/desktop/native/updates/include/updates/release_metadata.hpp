// The signed description of one release (`metadata.json` and its detached
// minisign signature): the checks that decide whether a candidate the
// updater found may be offered, and the values installation relies on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace updates {

// The most bytes the metadata document and its signature file may have.
inline constexpr std::size_t kMaxReleaseFileBytes = 8192;

// The one reason a candidate is not offered; which check failed is not
// kept.
enum class NotOfferedReason : std::uint8_t { UntrustedCandidateMetadata };
// "untrusted_candidate_metadata".
std::string_view as_str(NotOfferedReason reason);

struct VerifiedRelease {
    std::string version;
    std::string artifact_sha256;  // 64 lower-case hexadecimal characters
    std::int64_t released_at_ms = 0;
    friend bool operator==(const VerifiedRelease&, const VerifiedRelease&) = default;
};

// What the document must say.
struct ExpectedRelease {
    std::string product_id;
    std::string version;
    std::string platform;
    std::string arch;
};

// 1 to 64 bytes, a decimal digit first, then ASCII letters, digits, ".",
// "+" and "-" only.
bool is_release_version(std::string_view text);

// An RFC 3339 date and time (a "T", "t" or space between them, fractions of
// a second allowed, "Z" or a numeric offset) as milliseconds since 1970,
// finer parts dropped.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// 64 characters from "0"-"9" and "a"-"f".
bool is_sha256_hex(std::string_view text);

// The signature and content checks, in order: the document's size, the key
// and the signature (both base64 of minisign files), the signature over the
// document exactly as fetched, then the document's seven members and their
// values.
std::expected<VerifiedRelease, NotOfferedReason> verify_release_metadata(
    std::span<const std::byte> document, std::string_view signature_text,
    std::string_view public_key_text, const ExpectedRelease& expected);

}  // namespace updates
