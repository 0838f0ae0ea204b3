/*
 * Accepts a small signed JSON release description only when its signature, form and values match
 * what the caller expects. verify_release_metadata checks the size first, then the key and the
 * signature over the raw bytes, and only then parses the JSON, so a document with a bad signature
 * does not reach the parser. Its failed checks share one refusal reason, which does not tell the
 * caller the step that failed. The checks for version text, times and digests are plain functions
 * without shared state.
 */
#include "updates/release_metadata.hpp"

#include <array>
#include <charconv>
#include <set>

#include "contract/json_value.hpp"
#include "updates/minisign.hpp"
#include "updates/text.hpp"

namespace updates {
namespace {

constexpr auto kRefused = NotOfferedReason::UntrustedCandidateMetadata;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Fixed-width decimal digits of `text` at `at`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!is_digit(text[i])) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be within 1 to 12, as it indexes the table.
int days_in_month(int year, int month) {
    static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March so that the leap day falls last. 1970-01-01 becomes month 10 of
    // 1969: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A missing member and one of another type both give null, so callers need a single test.
const contract::Value* string_member(const contract::Value& object, std::string_view key) {
    const auto* value = object.find(key);
    return value && value->is_string() ? value : nullptr;
}

}  // namespace

std::string_view as_str(NotOfferedReason) { return "untrusted_candidate_metadata"; }

// The leading digit rules out a v prefix, and the character set rules out white space and path
// separators. The arrangement of the parts is not checked, so 1..2 passes.
bool is_release_version(std::string_view text) {
    if (text.empty() || text.size() > 64 || !is_digit(text.front())) return false;
    for (const char c : text) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !is_digit(c) && c != '.' && c != '+' && c != '-') return false;
    }
    return true;
}

// Returns milliseconds since 1970-01-01 UTC, negative for earlier times. The whole text must
// match: Z or an offset is required and nothing may follow it.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    // The digit checks come first in the chain: once second has been read, the text has at least
    // 19 characters and the separators can be indexed.
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' ||
        text[7] != '-' || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const char separator = text[10];
    if (separator != 'T' && separator != 't' && separator != ' ') return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) ||
        *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    std::size_t at = 19;
    std::int64_t millis = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t first = at;
        while (at < text.size() && is_digit(text[at])) {
            // Digits past the third are consumed but dropped, not rounded: .1239 gives 123.
            if (at - first < 3) millis = millis * 10 + (text[at] - '0');
            ++at;
        }
        if (at == first) return std::nullopt;
        // Pads short fractions: .5 gives 500.
        for (std::size_t n = at - first; n < 3; ++n) millis *= 10;
    }
    if (at >= text.size()) return std::nullopt;
    std::int64_t offset_minutes = 0;
    if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        const auto oh = digits(text, at + 1, 2);
        const auto om = digits(text, at + 4, 2);
        if (!oh || !om || at + 3 >= text.size() || text[at + 3] != ':' || *oh > 23 || *om > 59) {
            return std::nullopt;
        }
        // Subtracted further down to reach UTC: 01:00 at +01:00 is 00:00.
        offset_minutes = (*oh * 60 + *om) * (text[at] == '-' ? -1 : 1);
        // Sign, two digits, colon and two digits make six characters.
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    const std::int64_t days =
        days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    // A leap second counts as the next second's start.
    const std::int64_t seconds =
        days * 86'400 + *hour * 3'600 + *minute * 60 + *second - offset_minutes * 60;
    return seconds * 1000 + millis;
}

// Upper-case digits are refused, so that a digest has one spelling and can be compared as text.
bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
    }
    return true;
}

std::expected<VerifiedRelease, NotOfferedReason> verify_release_metadata(
    std::span<const std::byte> document, std::string_view signature_text,
    std::string_view public_key_text, const ExpectedRelease& expected) {
    if (document.size() > kMaxReleaseFileBytes) return std::unexpected(kRefused);

    auto key_file = minisign::decode_base64(public_key_text);
    if (!key_file || !is_valid_utf8(*key_file)) return std::unexpected(kRefused);
    auto key = minisign::parse_public_key_file(*key_file);
    if (!key) return std::unexpected(kRefused);

    auto signature_file = minisign::decode_base64(signature_text);
    if (!signature_file || !is_valid_utf8(*signature_file)) return std::unexpected(kRefused);
    auto signature = minisign::parse_signature_file(*signature_file);
    if (!signature || !minisign::verify(*key, *signature, document)) {
        return std::unexpected(kRefused);
    }

    // Exactly one object, with only JSON white space around it (no byte
    // order mark, which the parser would otherwise skip).
    const std::string_view text(reinterpret_cast<const char*>(document.data()), document.size());
    std::size_t first = 0;
    while (first < text.size() && is_json_space(text[first])) ++first;
    if (first == text.size() || text[first] != '{') return std::unexpected(kRefused);
    auto parsed = contract::parse_json(text);
    if (!parsed || !parsed->is_object()) return std::unexpected(kRefused);

    static const std::set<std::string_view> kMembers = {"schema_version", "product_id", "version",
                                                        "released_at",    "platform",   "arch",
                                                        "artifact_sha256"};
    std::set<std::string_view> seen;
    // Unknown and repeated keys are refused here, missing ones by the size test below: with no
    // strangers and no repeats, seven seen keys are exactly the seven allowed.
    for (const auto& member : parsed->members) {
        if (!kMembers.contains(member.key) || !seen.insert(member.key).second) {
            return std::unexpected(kRefused);
        }
    }
    if (seen.size() != kMembers.size()) return std::unexpected(kRefused);

    const auto* schema = parsed->find("schema_version");
    const auto* product = string_member(*parsed, "product_id");
    const auto* version = string_member(*parsed, "version");
    const auto* released = string_member(*parsed, "released_at");
    const auto* platform = string_member(*parsed, "platform");
    const auto* arch = string_member(*parsed, "arch");
    const auto* digest = string_member(*parsed, "artifact_sha256");
    // schema needs no null test, since the member check has shown that the key is present; the
    // others are also null when they are not strings.
    if (schema->kind != contract::Value::Kind::Unsigned || schema->unsigned_value > 0xFFFF'FFFFu ||
        !product || !version || !released || !platform || !arch || !digest) {
        return std::unexpected(kRefused);
    }
    if (schema->unsigned_value != 1) return std::unexpected(kRefused);
    if (product->text != expected.product_id) return std::unexpected(kRefused);
    // Compared as text, not by version order: 1.0.0 and v1.0.0 differ.
    if (version->text != expected.version) return std::unexpected(kRefused);
    if (platform->text != expected.platform || arch->text != expected.arch) {
        return std::unexpected(kRefused);
    }
    const auto released_at = parse_rfc3339_ms(released->text);
    if (!released_at) return std::unexpected(kRefused);
    // Only the form is checked: the digest goes back in the result, and no artifact is read here.
    if (!is_sha256_hex(digest->text)) return std::unexpected(kRefused);
    return VerifiedRelease{version->text, digest->text, *released_at};
}

}  // namespace updates
