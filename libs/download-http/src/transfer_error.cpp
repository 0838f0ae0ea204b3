/*
 * Builds DownloadError values, turns them into message and debug text, and parses a Retry-After
 * header into a wait in milliseconds. The tables hold the fixed names and texts, while kinds that
 * carry fields get their text formatted from them. The header is tried as plain seconds first and
 * then as a date measured against a clock, and anything that gives no usable wait yields nullopt.
 */
#include "download_http/transfer_error.hpp"

#include <array>
#include <chrono>
#include <enum_text/enum_text.hpp>
#include <limits>

#include "download_core/text.hpp"
#include "download_http/header_text.hpp"

namespace download_http {

// 128-bit intermediates for rate and date arithmetic (a GCC extension).
__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

namespace {

constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();

using R = RedirectErrorKind;
constexpr enum_text::Table<RedirectErrorKind, 5> kRedirectKinds = {{
    {R::MissingLocation, "MissingLocation", "the server sent a redirect without a destination"},
    {R::UnusableTarget, "UnusableTarget",
     "the server redirected to an invalid or unsupported destination"},
    {R::LimitExceeded, "LimitExceeded", "the server redirected too many times"},
    {R::InsecureDowngrade, "InsecureDowngrade",
     "the server tried to redirect to an insecure HTTP connection"},
    {R::RedirectLoop, "RedirectLoop", "redirect loop detected"},
}};
static_assert(enum_text::is_ordered_and_distinct(kRedirectKinds));

using K = DownloadError::Kind;
// HttpStatus, SizeMismatch and Redirect build their text from their fields.
constexpr enum_text::Table<DownloadError::Kind, 18> kKinds = {{
    {K::HttpStatus, "HttpStatus"},
    {K::Network, "Network", "the network connection was interrupted"},
    {K::Timeout, "Timeout", "the network connection timed out"},
    {K::UnexpectedEof, "UnexpectedEof", "the connection ended before the download was complete"},
    {K::SizeMismatch, "SizeMismatch"},
    {K::RangeIgnored, "RangeIgnored", "the server ignored the resume range request"},
    {K::InvalidContentRange, "InvalidContentRange", "the server sent an invalid content range"},
    {K::RangeUnsatisfiable, "RangeUnsatisfiable", "the requested range is not satisfiable"},
    {K::DiskFull, "DiskFull", "the destination volume is full"},
    {K::MetadataPersistFailed, "MetadataPersistFailed", "could not record the download metadata"},
    {K::RepresentationMismatch, "RepresentationMismatch", "the server representation changed"},
    {K::ControlChannelClosed, "ControlChannelClosed", "the download control channel closed"},
    {K::Redirect, "Redirect"},
    {K::DiskWrite, "DiskWrite", "failed to write to disk"},
    {K::Finalize, "Finalize", "failed to finalize the downloaded file"},
    {K::ClientBuild, "ClientBuild", "could not initialize the HTTP client"},
    {K::ResponseIsPage, "ResponseIsPage", "the server sent a web page instead of the file"},
    {K::PlaceTaken, "PlaceTaken", "another file took the partial file's place"},
}};
static_assert(enum_text::is_ordered_and_distinct(kKinds));

}  // namespace

std::string_view message(RedirectErrorKind kind) { return enum_text::text(kRedirectKinds, kind); }

std::string_view as_str(RedirectErrorKind kind) { return enum_text::name(kRedirectKinds, kind); }

std::string_view as_str(DownloadError::Kind kind) { return enum_text::name(kKinds, kind); }

DownloadError DownloadError::http_status(std::uint16_t status,
                                         std::optional<std::uint64_t> retry_after_ms) {
    DownloadError e;
    e.kind = Kind::HttpStatus;
    e.status = status;
    e.retry_after_ms = retry_after_ms;
    return e;
}

DownloadError DownloadError::size_mismatch(std::int64_t expected, std::int64_t actual) {
    DownloadError e;
    e.kind = Kind::SizeMismatch;
    e.expected = expected;
    e.actual = actual;
    return e;
}

DownloadError DownloadError::redirect_error(RedirectErrorKind kind) {
    DownloadError e;
    e.kind = Kind::Redirect;
    e.redirect = kind;
    return e;
}

DownloadError DownloadError::no_answer_error() {
    // The kind stays Network, so code that switches on the kind treats this as any other network
    // failure; the flag changes only the text from message(), not from debug().
    DownloadError e = of(Kind::Network);
    e.no_answer = true;
    return e;
}

// Fits the kinds without fields of their own; HttpStatus, SizeMismatch and Redirect have builders
// above that also fill in their details.
DownloadError DownloadError::of(Kind kind) {
    DownloadError e;
    e.kind = kind;
    return e;
}

std::string DownloadError::message() const {
    // Tested before the switch, because the kind alone would give the general Network text from
    // the table.
    if (kind == Kind::Network && no_answer)
        return "the server closed the connection without answering";
    switch (kind) {
        case Kind::HttpStatus:
            return fmt::format("the server responded with HTTP status {}", status);
        case Kind::SizeMismatch:
            return fmt::format("downloaded {} bytes but expected {}", actual, expected);
        case Kind::Redirect:
            // The namespace is spelled out because the member message() hides the free function of
            // the same name.
            return std::string(download_http::message(redirect));
        default:
            return std::string(enum_text::text(kKinds, kind));
    }
}

// Fields are shown next to the name, for example "HttpStatus { status: 503, retry_after_ms:
// Some(2000) }"; kinds without fields give the bare name.
std::string DownloadError::debug() const {
    const std::string_view name = as_str(kind);
    switch (kind) {
        case Kind::HttpStatus:
            if (retry_after_ms) {
                return fmt::format("{} {{ status: {}, retry_after_ms: Some({}) }}", name, status,
                                   *retry_after_ms);
            }
            return fmt::format("{} {{ status: {}, retry_after_ms: None }}", name, status);
        case Kind::SizeMismatch:
            return fmt::format("{} {{ expected: {}, actual: {} }}", name, expected, actual);
        case Kind::Redirect:
            return fmt::format("{}({})", name, as_str(redirect));
        default:
            return std::string(name);
    }
}

// ------------------------------------------------------------- Retry-After

namespace {

using download_core::text::parse_i64;
using download_core::text::trim_blanks;

// Unsigned decimal with an optional "+".
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    // One sign at most is dropped: "+5" gives 5, while "+" and "++5" give nullopt.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const unsigned digit = static_cast<unsigned>(c - '0');
        // Tested before multiplying, so the value cannot wrap. The maximum is
        // 18446744073709551615: with 1844674407370955161 read so far, a digit 5 still fits, but
        // for a 6 the bound drops to 1844674407370955160 and the number is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The product is formed in 128 bits and then capped, so 120 gives 120000 and a huge count gives
// i64_max. There is no lower cap; both callers pass zero or more.
std::int64_t saturating_ms(i128 seconds) {
    const i128 ms = seconds * 1000;
    return ms > i64_max ? i64_max : static_cast<std::int64_t>(ms);
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
i128 days_from_civil(i128 y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts the leap day last and
    // keeps the month formula below regular.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted by 399 first to round down;
    // `yoe` then stays within 0 to 399.
    const i128 era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Days are counted from 1 March, which gives 0; 1 January gives (153 * 10 + 2) / 5 = 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and the last constant moves day 0 to 1970-01-01. For
    // that date y is 1969, era 4, yoe 369 and doe 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<i128>(doe) - 719468;
}

// Gives Unix seconds for a date such as "Thu, 01 Jan 1970 00:01:00 GMT", here 60. The weekday
// before the comma only has to be followed by ", "; its text is not compared with the date.
std::optional<i128> parse_imf_fixdate(std::string_view value) {
    const auto comma = value.find(", ");
    if (comma == std::string_view::npos) return std::nullopt;
    std::string_view rest = value.substr(comma + 2);
    std::array<std::string_view, 5> fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (rest.data() == nullptr) return std::nullopt;  // fewer than five fields
        // After the last space-separated field `rest` becomes a null view, which the check above
        // sees on the next round. An empty piece after a trailing space still has a pointer and
        // counts as a field.
        const auto space = rest.find(' ');
        fields[i] = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    const auto [day_text, month_text, year_text, time_text, zone] = fields;
    if (zone != "GMT") return std::nullopt;

    static constexpr std::array<std::string_view, 12> months{
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    unsigned month = 0;
    for (unsigned i = 0; i < months.size(); ++i) {
        if (months[i] == month_text) month = i + 1;
    }
    if (month == 0) return std::nullopt;

    const auto day = parse_i64(day_text);
    const auto year = parse_i64(year_text);
    // The day must be in range before it is cast to unsigned below; the year may be any 64-bit
    // value, since the date arithmetic is done in 128 bits.
    if (!day || !year || *day < 1 || *day > 31) return std::nullopt;

    std::array<std::uint64_t, 3> hms{};
    std::string_view t = time_text;
    for (std::size_t i = 0; i < hms.size(); ++i) {
        const auto colon = t.find(':');
        // The first two parts need a colon after them and the third must have none, so "08:49"
        // fails on its second part and "08:49:37:00" on its third.
        if ((i < 2) == (colon == std::string_view::npos)) return std::nullopt;
        const auto part = parse_u64(t.substr(0, colon));
        if (!part) return std::nullopt;
        hms[i] = *part;
        t = i < 2 ? t.substr(colon + 1) : std::string_view();
    }
    // Second 60 is let through for leap seconds.
    if (hms[0] >= 24 || hms[1] >= 60 || hms[2] > 60) return std::nullopt;

    const i128 days = days_from_civil(*year, month, static_cast<unsigned>(*day));
    return days * 86'400 + hms[0] * 3'600 + hms[1] * 60 + hms[2];
}

}  // namespace

std::optional<std::int64_t> parse_retry_after_ms_at(std::optional<std::string_view> retry_after,
                                                    std::int64_t now_unix_seconds) {
    if (!retry_after) return std::nullopt;
    if (!is_header_text(*retry_after)) return std::nullopt;
    const std::string_view value = trim_blanks(*retry_after);

    if (const auto seconds = parse_i64(value)) {
        // A negative number ends here and is not tried as a date; zero is accepted and gives a
        // wait of 0.
        if (*seconds < 0) return std::nullopt;
        return saturating_ms(*seconds);
    }

    const auto date = parse_imf_fixdate(value);
    if (!date || now_unix_seconds < 0) return std::nullopt;
    // The date must lie at least one second ahead: with the clock at 1000, a date at 1060 gives
    // 60000, while one at 1000 gives nullopt. The cast keeps the addition from overflowing at the
    // largest clock value.
    if (*date < static_cast<i128>(now_unix_seconds) + 1) return std::nullopt;
    return saturating_ms(*date - now_unix_seconds);
}

// Only this form reads the system clock; the one above depends on its arguments alone.
std::optional<std::int64_t> parse_retry_after_ms(std::optional<std::string_view> retry_after) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return parse_retry_after_ms_at(retry_after, static_cast<std::int64_t>(now));
}

}  // namespace download_http
