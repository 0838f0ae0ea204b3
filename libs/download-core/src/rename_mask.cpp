/*
 * Compiles a rename mask such as "*name*-*num*.*ext*" into literal and token segments, then
 * renders those segments for a given download. parse must succeed before there is anything to
 * render; it reports the first error it meets. MaskContext::create gathers the values, cleaning
 * those taken from the URL so that they fit in one file name. stamp_parts supplies the date and
 * time texts that the context carries. Two further queries walk the same segments to tell which
 * tokens are provisional and whether a needed text is absent.
 */
#include "download_core/rename_mask.hpp"

#include <fmt/format.h>

#include <array>
#include <enum_text/enum_text.hpp>
#include <stdexcept>

#include "download_core/source_url.hpp"
#include "download_core/text.hpp"

namespace download_core {
namespace {

using T = MaskToken;
// The names include their asterisks, so a lookup has to put them back around the bare word.
constexpr enum_text::Table<MaskToken, kMaskTokenCount> kTokens = {{
    {T::Name, "*name*"},
    {T::Ext, "*ext*"},
    {T::Text, "*text*"},
    {T::Url, "*url*"},
    {T::Domain, "*domain*"},
    {T::Subdirs, "*subdirs*"},
    {T::Qstring, "*qstring*"},
    {T::Num, "*num*"},
    {T::Date, "*date*"},
    {T::Time, "*time*"},
}};
static_assert(enum_text::is_ordered_and_distinct(kTokens));

using E = MaskError::Kind;
// UnknownToken builds its text from the name and the tokens.
constexpr enum_text::Table<MaskError::Kind, 4> kErrors = {{
    {E::Empty, "Empty", "the mask is empty"},
    {E::Unclosed, "Unclosed", "a token was opened with * and never closed"},
    {E::EmptyToken, "EmptyToken", "** is not a token"},
    {E::UnknownToken, "UnknownToken"},
}};
static_assert(enum_text::is_ordered_and_distinct(kErrors));

MaskError mask_error(MaskError::Kind kind, std::string name = {}) {
    MaskError error;
    error.kind = kind;
    error.name = std::move(name);
    return error;
}

std::optional<MaskToken> token_named(std::string_view name) {
    // Lower-casing makes "*NAME*" and "*name*" the same token.
    return enum_text::parse(kTokens, '*' + text::ascii_lower(name) + '*');
}

bool is_invalid_ascii(unsigned char c) {
    switch (c) {
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
            return true;
        default:
            // Control characters and DEL. Bytes from 0x80 up pass, which keeps UTF-8 sequences
            // whole.
            return c < 0x20 || c == 0x7F;
    }
}

// Rounds towards negative infinity where plain division rounds towards zero: floor_div(-1, 1000)
// is -1, not 0. Times before 1970 depend on it.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

std::string_view as_str(MaskToken token) {
    const std::string_view written = enum_text::name(kTokens, token);
    // No fallback here: a wrong token name would end up in text shown as mask syntax, so a value
    // without a row throws.
    if (written.empty()) throw std::out_of_range("value outside its enumeration");
    return written;
}

std::string MaskError::message() const {
    if (kind == Kind::UnknownToken) {
        std::string known;
        // The list is read from the table, so a new token appears in the message without further
        // edits.
        for (const auto& row : kTokens) {
            if (!known.empty()) known += ", ";
            known += row.name;
        }
        return fmt::format("*{}* is not a token. The ones this version knows are {}", name, known);
    }
    return std::string(enum_text::text(kErrors, kind, "the mask is invalid"));
}

// For "a*name*b" the first asterisk is at 1 and the next at 6, giving the segments "a", Name and
// "b". An asterisk cannot be written as a literal, since each one opens or closes a token.
std::expected<RenameMask, MaskError> RenameMask::parse(std::string_view mask) {
    // Only the blank test trims; spaces around a mask with other content stay in its literals.
    if (text::trim(mask).empty()) return std::unexpected(mask_error(MaskError::Kind::Empty));
    RenameMask result;
    std::string pending;
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = mask.find('*', pos);
        if (open == std::string_view::npos) {
            pending.append(mask.substr(pos));
            break;
        }
        pending.append(mask.substr(pos, open - pos));
        const std::size_t close = mask.find('*', open + 1);
        if (close == std::string_view::npos) {
            return std::unexpected(mask_error(MaskError::Kind::Unclosed));
        }
        if (close == open + 1) return std::unexpected(mask_error(MaskError::Kind::EmptyToken));
        // Taken without the asterisks, which is also the form the error message expects.
        const std::string_view name = mask.substr(open + 1, close - open - 1);
        const auto token = token_named(name);
        if (!token) {
            return std::unexpected(mask_error(MaskError::Kind::UnknownToken, std::string(name)));
        }
        // Skipping empty literals means adjacent tokens, as in "*name**ext*", leave no blank
        // segment between them.
        if (!pending.empty()) result.segments_.emplace_back(std::move(pending));
        // A moved-from string has an unspecified value, so it is cleared before being reused.
        pending.clear();
        result.segments_.emplace_back(*token);
        pos = close + 1;
    }
    if (!pending.empty()) result.segments_.emplace_back(std::move(pending));
    return result;
}

// Joins literals and values in mask order, adding nothing between them and changing none of them;
// any cleaning has to happen before this.
std::string RenameMask::render(const MaskContext& context) const {
    std::string out;
    for (const MaskSegment& segment : segments_) {
        if (const auto* literal = std::get_if<std::string>(&segment)) {
            out += *literal;
            continue;
        }
        switch (std::get<MaskToken>(segment)) {
            case MaskToken::Name:
                out += context.name;
                break;
            case MaskToken::Ext:
                out += context.ext;
                break;
            case MaskToken::Text:
                // An absent text renders as nothing. missing_inputs lets a caller notice that
                // beforehand.
                out += context.text.value_or("");
                break;
            case MaskToken::Url:
                out += context.url;
                break;
            case MaskToken::Domain:
                out += context.domain;
                break;
            case MaskToken::Subdirs:
                out += context.subdirs;
                break;
            case MaskToken::Qstring:
                out += context.qstring;
                break;
            case MaskToken::Num:
                out += std::to_string(context.num);
                break;
            case MaskToken::Date:
                out += context.date;
                break;
            case MaskToken::Time:
                out += context.time;
                break;
        }
    }
    return out;
}

// Lists each of the name, ext, date and time tokens that the mask uses, once, in order of first
// appearance.
std::vector<std::string> RenameMask::provisional_tokens() const {
    std::vector<std::string> out;
    std::array<bool, kMaskTokenCount> seen{};
    for (const MaskSegment& segment : segments_) {
        const auto* token = std::get_if<MaskToken>(&segment);
        if (token == nullptr) continue;
        const bool provisional = *token == MaskToken::Name || *token == MaskToken::Ext ||
                                 *token == MaskToken::Date || *token == MaskToken::Time;
        // The enumerator serves as the index, so MaskToken values must run from 0 to
        // kMaskTokenCount - 1.
        auto& flag = seen[static_cast<std::size_t>(*token)];
        if (provisional && !flag) {
            flag = true;
            out.emplace_back(as_str(*token));
        }
    }
    return out;
}

std::vector<std::string> RenameMask::missing_inputs(const MaskContext& context) const {
    // A text that is present but empty counts as supplied.
    if (context.text) return {};
    for (const MaskSegment& segment : segments_) {
        const auto* token = std::get_if<MaskToken>(&segment);
        if (token != nullptr && *token == MaskToken::Text) {
            return {std::string(as_str(MaskToken::Text))};
        }
    }
    return {};
}

MaskContext MaskContext::create(const whatwg::Url& url, std::string_view file_name,
                                std::optional<std::string> text, std::uint32_t num,
                                const StampParts& stamp) {
    MaskContext context;
    auto [name, ext] = rename_mask::split_name_ext(file_name);
    context.name = std::move(name);
    context.ext = std::move(ext);
    context.domain = rename_mask::sanitize_value(url_host(url));
    // An opaque path is a single string rather than a list of segments, and a path of one segment
    // has no directories.
    if (!url.opaque_path && url.path.size() > 1) {
        std::string subdirs;
        // Stops before the last segment, so the path a, b, c.zip gives "a/b", which cleaning turns
        // into "a-b".
        for (std::size_t i = 0; i + 1 < url.path.size(); ++i) {
            if (i > 0) subdirs += '/';
            subdirs += url.path[i];
        }
        context.subdirs = rename_mask::sanitize_value(subdirs);
    }
    context.qstring = rename_mask::sanitize_value(url.query.value_or(""));
    context.url = rename_mask::sanitize_value(display_url(url));
    context.date = stamp.date;
    context.time = stamp.time;
    context.text = std::move(text);
    context.num = num;
    return context;
}

namespace rename_mask {

std::string sanitize_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool dropped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // U+0080..U+009F are the two-byte sequences C2 80..C2 9F.
        const bool c1_control = c == 0xC2 && i + 1 < text.size() &&
                                static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                                static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c1_control || is_invalid_ascii(c)) {
            dropped = true;
            // Skips the second byte of the pair, which would otherwise be copied alone as broken
            // UTF-8.
            if (c1_control) ++i;
            continue;
        }
        // The hyphen is written only once a kept character follows, and not at the very start, so
        // runs at either end leave no mark.
        if (dropped && !out.empty()) out += '-';
        dropped = false;
        out += static_cast<char>(c);
    }
    // Also strips hyphens that were in the text itself: "-x-" becomes "x", and a value of hyphens
    // alone becomes empty.
    const std::size_t first = out.find_first_not_of('-');
    if (first == std::string::npos) return {};
    const std::size_t last = out.find_last_not_of('-');
    return out.substr(first, last - first + 1);
}

NameExt split_name_ext(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    // ".env" stays a name without an extension, while "a.tar.gz" splits into "a.tar" and "gz".
    if (dot == std::string_view::npos || dot == 0) return {std::string(file_name), {}};
    return {std::string(file_name.substr(0, dot)), std::string(file_name.substr(dot + 1))};
}

// Takes milliseconds since 1970-01-01 and applies no time zone, so a caller wanting local time
// must shift the stamp first.
StampParts stamp_parts(std::int64_t stamp_ms) {
    const std::int64_t seconds = floor_div(stamp_ms, 1000);
    const std::int64_t days = floor_div(seconds, 86400);
    // Stays within 0 to 86399 for negative stamps too, because days was rounded down.
    const std::int64_t second_of_day = seconds - days * 86400;

    // Proleptic Gregorian civil date from a day count (H. Hinnant's algorithm).
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    // Day within a 400-year era of 146097 days. For stamp 0, z is 719468, era 4 and doe 135080,
    // leading to yoe 369, doy 306 and mp 10: 1970-01-01.
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a March-based year, so they belong to the next calendar year.
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    StampParts parts;
    // The sign is written apart because the width would count it: year -5 gives "-0005", not
    // "-005".
    parts.date = year < 0 ? fmt::format("-{:04}-{:02}-{:02}", -year, month, day)
                          : fmt::format("{:04}-{:02}-{:02}", year, month, day);
    // Hyphens stand in for colons, which is_invalid_ascii rules out. Second 3661 gives "01-01-01".
    parts.time = fmt::format("{:02}-{:02}-{:02}", second_of_day / 3600, second_of_day / 60 % 60,
                             second_of_day % 60);
    return parts;
}

}  // namespace rename_mask
}  // namespace download_core
