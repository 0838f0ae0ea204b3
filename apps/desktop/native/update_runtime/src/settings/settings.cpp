#include "persistence/settings.hpp"

#include <charconv>
#include <limits>

#include "update_runtime/settings.hpp"

namespace update_runtime {
namespace {

std::optional<std::string> read(const persistence::Store& store, std::string_view key) {
    auto value = store.run(persistence::get_setting, key);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// The length in bytes of the Unicode white space character at the start of
// `text` (Unicode's White_Space property), or 0.
std::size_t white_space_prefix(std::string_view text) {
    if (text.empty()) return 0;
    const auto b = [&](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    };
    const unsigned c0 = b(0);
    if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
    if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c0 == 0xE2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
        return 3;  // U+2000..200A, U+2028, U+2029, U+202F
    }
    if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// The same at the end of `text`.
std::size_t white_space_suffix(std::string_view text) {
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
        const auto tail = text.substr(text.size() - length);
        if (white_space_prefix(tail) == length) return length;
    }
    return 0;
}

std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

}  // namespace

std::optional<std::string> stored_version(std::string_view text) {
    while (const auto n = white_space_prefix(text)) text.remove_prefix(n);
    while (const auto n = white_space_suffix(text)) text.remove_suffix(n);
    const auto count = scalar_count(text);
    if (count < 1 || count > 64) return std::nullopt;
    return std::string(text);
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Accumulated negatively so that the smallest value fits.
    std::int64_t value = 0;
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    for (const char c : text) {
        const int digit = c - '0';
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == kMin) return std::nullopt;
        value = -value;
    }
    return value;
}

std::optional<std::uint32_t> parse_unsigned_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

NoticeSettings read_notice_settings(const persistence::Store& store) {
    NoticeSettings settings;
    if (auto text = read(store, setting_keys::kSnoozedVersion)) {
        settings.snoozed_version = stored_version(*text);
    }
    std::optional<std::int64_t> remind_after;
    if (auto text = read(store, setting_keys::kRemindAfterMs)) {
        remind_after = parse_signed_decimal(*text);
    }
    if (settings.snoozed_version) settings.remind_after_ms = remind_after;
    if (auto text = read(store, setting_keys::kSkippedVersion)) {
        settings.skipped_version = stored_version(*text);
    }
    return settings;
}

CheckSchedule read_check_schedule(const persistence::Store& store) {
    CheckSchedule schedule;
    if (auto text = read(store, setting_keys::kLastCheckMs)) {
        schedule.last_check_ms = parse_signed_decimal(*text);
    }
    if (auto text = read(store, setting_keys::kBackoffStep)) {
        schedule.backoff_step = parse_unsigned_decimal(*text).value_or(0);
    }
    return schedule;
}

std::chrono::milliseconds check_interval(std::uint32_t backoff_step) {
    using std::chrono::milliseconds;
    constexpr std::int64_t kDay = 86'400'000;
    constexpr std::int64_t kHour = 3'600'000;
    switch (backoff_step) {
        case 1:
            return milliseconds(kHour);
        case 2:
            return milliseconds(2 * kHour);
        case 3:
            return milliseconds(4 * kHour);
        case 4:
            return milliseconds(8 * kHour);
        default:
            return milliseconds(kDay);
    }
}

}  // namespace update_runtime
