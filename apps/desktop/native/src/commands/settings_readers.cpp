/*
 * Turns the text rows of the settings store into typed values: flags, numbers, times of day and
 * paths. All readers but read_bool_setting fetch through stored, which hides store errors, and
 * answer a missing or unusable row with a default or nullopt. read_bool_setting reports an
 * unreadable store and an invalid text as errors instead. Strictness differs by reader: some trim
 * white space first, others need the exact text. The functions keep no state and write nothing
 * back.
 */
#include "desktop_native/commands/settings_readers.hpp"

#include <algorithm>
#include <limits>

#include "desktop_native/download_window/time_of_day.hpp"
#include "persistence/settings.hpp"

namespace commands {

namespace {

// Decodes one UTF-8 sequence at `text[i]`; nothing for an invalid one.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view text, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) return std::pair{static_cast<char32_t>(b0), std::size_t{1}};
    std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > text.size()) return std::nullopt;
    // Keeps the payload bits of the first byte: 5, 4 or 3 of them for a length of 2, 3 or 4. E2 80
    // 83 starts as 2, becomes 0x80 and then 0x2003, an em space.
    char32_t cp = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The smallest code point that needs each length. C0 A0 would give 0x20, below 0x80, so this
    // overlong form is refused and trim does not take it for a space.
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return std::pair{cp, len};
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence ending at `end` (exclusive), or 0.
std::size_t sequence_before(std::string_view text, std::size_t end) {
    // Needs `end` above 0, which trim's loop ensures. Steps back over at most three continuation
    // bytes to a possible first byte.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    auto decoded = decode_at(text, start);
    // The sequence must stop exactly at `end`. For "a" and a stray 80 with `end` 2, one byte
    // decodes at 0 and stops at 1, so the answer is 0.
    if (!decoded || start + decoded->second != end) return 0;
    return decoded->second;
}

// The result is a view into the caller's text, which must outlive it. An invalid byte counts as
// content and stops the trimming on its side.
std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto decoded = decode_at(text, begin);
        if (!decoded || !is_white_space(decoded->first)) break;
        begin += decoded->second;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t len = sequence_before(text, end);
        if (len == 0) break;
        // Has a value without a check, since sequence_before has just decoded the same bytes.
        auto decoded = decode_at(text, end - len);
        if (!is_white_space(decoded->first)) break;
        end -= len;
    }
    return text.substr(begin, end - begin);
}

// An optional "+" or "-" and at least one ASCII digit, within 64 bits.
std::optional<std::int64_t> parse_i64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    const std::uint64_t limit =
        negative ? std::uint64_t{1} << 63 : std::numeric_limits<std::int64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the magnitude never passes the limit. With
        // 922337203685477580 read so far and a positive limit, a 7 still fits and an 8 is refused.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // 2^63 has no positive int64_t, so the minimum is returned directly instead of by negating a
    // cast.
    if (negative)
        return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

// Folds only A to Z, whatever the locale. Sizes are compared first because std::equal takes its
// length from `a` and would read past a shorter `b`.
bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// The stored text; a store error reads as no row.
std::optional<std::string> stored(const persistence::Store& store, std::string_view key) {
    auto value = persistence::get_setting(store, key);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// Does not trim or clamp: "+3" gives 3, while " 3", "0" and "9" give nothing and leave the
// fallback to the caller.
std::optional<std::uint32_t> one_to_eight(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto number = parse_i64(*text);
    if (!number || *number < 1 || *number > 8) return std::nullopt;
    return static_cast<std::uint32_t>(*number);
}

}  // namespace

std::string_view as_str(SettingFault fault) {
    return fault == SettingFault::Invalid ? "invalid" : "unreadable";
}

std::expected<bool, SettingFault> read_bool_setting(const persistence::Store& store,
                                                    std::string_view key) {
    auto value = persistence::get_setting(store, key);
    if (!value) return std::unexpected(SettingFault::Unreadable);
    // No row means true here, whereas read_completion_sound_enabled reads a missing row as false.
    if (!*value) return true;
    if (**value == "true") return true;
    if (**value == "false") return false;
    return std::unexpected(SettingFault::Invalid);
}

bool read_completion_sound_enabled(const persistence::Store& store) {
    return stored(store, setting_keys::kSoundCompleted) == std::optional<std::string>("true");
}

std::uint8_t read_sound_volume(const persistence::Store& store) {
    auto text = stored(store, setting_keys::kSoundVolume);
    if (!text) return kDefaultSoundVolume;
    auto number = parse_i64(trim(*text));
    if (!number) return kDefaultSoundVolume;
    // Clamps in 64 bits before narrowing: 300 becomes 100, where a direct cast would wrap to 44. A
    // negative number becomes 0.
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(*number, 0, 100));
}

std::optional<std::string> read_window_time(const persistence::Store& store, std::string_view key) {
    auto text = stored(store, key);
    if (!text) return std::nullopt;
    auto time = download_window::parse_time_of_day(*text);
    if (!time) return std::nullopt;
    // Gives the parsed time written out again, not the stored text, so callers see one form.
    return download_window::format_time_of_day(*time);
}

std::optional<std::string> read_text_setting(const persistence::Store& store,
                                             std::string_view key) {
    auto text = stored(store, key);
    // Trimming only decides whether the text is blank; the value is returned with its outer
    // spaces.
    if (!text || trim(*text).empty()) return std::nullopt;
    return text;
}

std::optional<std::string> read_download_dir(const persistence::Store& store) {
    auto text = stored(store, setting_keys::kDownloadDir);
    // Only an empty text counts as unset; unlike read_text_setting, a path of spaces is returned
    // as it is.
    if (!text || text->empty()) return std::nullopt;
    return text;
}

std::uint32_t read_max_active_downloads(const persistence::Store& store) {
    return one_to_eight(stored(store, setting_keys::kMaxActiveDownloads))
        .value_or(kDefaultMaxActiveDownloads);
}

// 0 stands for a missing or invalid row and cannot come from a stored number, since one_to_eight
// starts at 1.
std::uint32_t read_per_host_download_limit(const persistence::Store& store) {
    return one_to_eight(stored(store, setting_keys::kPerHostDownloadLimit)).value_or(0);
}

std::optional<std::uint64_t> read_global_download_limit_bps(const persistence::Store& store) {
    auto text = stored(store, setting_keys::kGlobalDownloadLimitBps);
    if (!text) return std::nullopt;
    std::string_view value = trim(*text);
    if (value.empty() || ascii_iequals(value, "unlimited")) return std::nullopt;
    if (value.front() == '+') value.remove_prefix(1);
    // A lone "+" ends here; otherwise it would reach the range check as 0.
    if (value.empty()) return std::nullopt;
    std::uint64_t limit = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        if (limit > kMaxGlobalLimitBps)
            return std::nullopt;  // far out of range; stop before overflow
        limit = limit * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Still needed after the loop, whose test runs before each digit is added. A number out of
    // range is dropped, not clamped as the volume is.
    if (limit < kMinGlobalLimitBps || limit > kMaxGlobalLimitBps) return std::nullopt;
    return limit;
}

// Only the exact text "paused" stops dispatch; a missing row, a store error or any other text
// reads as running.
bool read_dispatch_running(const persistence::Store& store) {
    return stored(store, setting_keys::kSchedulerDispatch) != std::optional<std::string>("paused");
}

}  // namespace commands
