// The transfer error both engines report, and the Retry-After reading that
// fills its HTTP status kind.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace download_http {

// Why a manual redirect was refused.
enum class RedirectErrorKind : std::uint8_t {
    MissingLocation,
    UnusableTarget,
    LimitExceeded,
    InsecureDowngrade,
    RedirectLoop,
};

// "the server redirected too many times", ...
std::string_view message(RedirectErrorKind kind);
// The kind's name, e.g. "LimitExceeded".
std::string_view as_str(RedirectErrorKind kind);

// Every failure of a transfer. The download service decides from `kind`
// (and the data of the three kinds that carry some); it never reads the
// text.
struct DownloadError {
    enum class Kind : std::uint8_t {
        HttpStatus,
        Network,
        Timeout,
        UnexpectedEof,
        SizeMismatch,
        RangeIgnored,
        InvalidContentRange,
        RangeUnsatisfiable,
        DiskFull,
        MetadataPersistFailed,
        RepresentationMismatch,
        ControlChannelClosed,
        Redirect,
        DiskWrite,
        Finalize,
        ClientBuild,
        ResponseIsPage,  // a web page where the probe saw a file
        PlaceTaken,      // another file took the partial file's place
    };

    Kind kind = Kind::Network;
    std::uint16_t status = 0;                     // HttpStatus
    std::optional<std::uint64_t> retry_after_ms;  // HttpStatus
    std::int64_t expected = 0;                    // SizeMismatch: bytes the transfer was to reach
    std::int64_t actual = 0;                      // SizeMismatch: bytes it has
    RedirectErrorKind redirect = RedirectErrorKind::MissingLocation;  // Redirect
    // Network: the server closed the connection before any of its answer
    // (one that allows a single connection per client turns others away so).
    bool no_answer = false;

    static DownloadError http_status(std::uint16_t status,
                                     std::optional<std::uint64_t> retry_after_ms);
    static DownloadError size_mismatch(std::int64_t expected, std::int64_t actual);
    static DownloadError redirect_error(RedirectErrorKind kind);
    static DownloadError no_answer_error();
    // A kind without data (the data fields stay at their defaults).
    static DownloadError of(Kind kind);

    // The display text, e.g. "downloaded 900 bytes but expected 1000".
    std::string message() const;
    // The kind's name with its fields, e.g.
    // SizeMismatch { expected: 1000, actual: 900 }.
    std::string debug() const;

    friend bool operator==(const DownloadError&, const DownloadError&) = default;
};

// The kind's name, e.g. "HttpStatus".
std::string_view as_str(DownloadError::Kind kind);

// The delay a Retry-After header asks for, in milliseconds (never
// negative): delta-seconds, or an IMF-fixdate at least one second ahead of
// the system clock. Pass the header's first value (nothing when absent).
std::optional<std::int64_t> parse_retry_after_ms(std::optional<std::string_view> retry_after);

// The same against a given wall-clock reading, whole seconds since
// 1970-01-01 UTC (a reading before 1970 gives nothing for a date).
std::optional<std::int64_t> parse_retry_after_ms_at(std::optional<std::string_view> retry_after,
                                                    std::int64_t now_unix_seconds);

}  // namespace download_http

template <>
struct fmt::formatter<download_http::DownloadError> : fmt::formatter<std::string_view> {
    auto format(const download_http::DownloadError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
