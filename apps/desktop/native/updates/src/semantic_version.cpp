/*
 * Parses version text into numbers and identifier lists and puts two parsed versions in order.
 * Parsing cuts from the back: the build part goes first, then the pre-release, and what is left
 * must be three dotted numbers. A malformed part makes the whole parse return nothing. compare
 * walks the fields from major to build and stops at the first difference.
 */
#include "updates/semantic_version.hpp"

#include <charconv>

namespace updates {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (!is_digit(c)) return false;
    }
    return true;
}

// Leading zeros are refused, so 0 passes and 01 does not. A value beyond 64 bits also gives
// nothing, through the from_chars error.
std::optional<std::uint64_t> number(std::string_view text) {
    if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones in a pre-release
// have no leading zero.
std::optional<std::vector<std::string>> identifiers(std::string_view text, bool pre_release) {
    std::vector<std::string> out;
    while (true) {
        const auto dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        // Catches empty text as well as a leading, trailing or doubled dot.
        if (part.empty()) return std::nullopt;
        for (const char c : part) {
            const bool ok =
                is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok) return std::nullopt;
        }
        if (pre_release && all_digits(part) && part.size() > 1 && part.front() == '0') {
            return std::nullopt;
        }
        out.emplace_back(part);
        if (dot == std::string_view::npos) return out;
        text.remove_prefix(dot + 1);
    }
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const bool a_number = all_digits(a[i]);
        const bool b_number = all_digits(b[i]);
        if (a_number && b_number) {
            // Without leading zeros, a longer number is a larger one.
            if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
            // At equal length the text order of digits is their numeric order, so numbers too long
            // for an integer type still compare.
            if (auto c = a[i] <=> b[i]; c != 0) return c;
        } else if (a_number != b_number) {
            // Numeric identifiers rank below those with letters or hyphens: 1.0.0-1 comes before
            // 1.0.0-rc.
            return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = a[i] <=> b[i]; c != 0) {
            return c;
        }
    }
    // The shared identifiers are equal here, so the longer list is greater: rc comes before rc.1.
    return a.size() <=> b.size();
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    SemanticVersion version;
    // The plus is sought before the dash because a build part may hold dashes: 1.2.3+a-b has no
    // pre-release.
    const auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        version.build = std::move(*build);
        text = text.substr(0, plus);
    }
    const auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        version.pre_release = std::move(*pre);
        text = text.substr(0, dash);
    }
    const auto first = text.find('.');
    const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const auto major = number(text.substr(0, first));
    const auto minor = number(text.substr(first + 1, second - first - 1));
    const auto patch = number(text.substr(second + 1));
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::strong_ordering compare(const SemanticVersion& a, const SemanticVersion& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A pre-release comes before its release: 1.0.0-rc.1 is below 1.0.0.
    if (a.pre_release.empty() != b.pre_release.empty()) {
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
    // Build identifiers break a remaining tie, so 1.0.0+1 is above 1.0.0 and not equal to it.
    return compare_identifiers(a.build, b.build);
}

}  // namespace updates
